// Reset and power-off at the level of ports and descriptor tables; the
// console's reboot and quit print and settle before they come here.
#include "arch/x86_64/power.hpp"

#include "arch/x86_64/x86.hpp"

namespace power {
namespace {

constexpr arch::u32 KBC_READY_POLLS = 100'000;  // keyboard-controller ready polls
constexpr arch::u8 KBC_INPUT_FULL = 0x02;       // status bit 1: controller busy
constexpr arch::u8 KBC_PULSE_RESET = 0xFE;      // command: pulse the processor reset line
constexpr arch::Port<arch::u8> KBC_STATUS{0x64};
constexpr arch::Port<arch::u8> KBC_COMMAND{0x64};
constexpr arch::Port<arch::u32> DEBUG_EXIT32{arch::DEBUG_EXIT.number};

}  // namespace

void pulse_reset() {
    for (arch::u32 i = 0; i < KBC_READY_POLLS && (KBC_STATUS.read() & KBC_INPUT_FULL) != 0; ++i) {
    }
    KBC_COMMAND.write(KBC_PULSE_RESET);
}

void reset_by_triple_fault() {
    // With no descriptor table any exception is a triple fault, which resets
    // the processor. Interrupts never arrive in kernel code, so an exception
    // is raised on purpose instead of waiting for one.
    const arch::TablePointer none{0, 0};
    arch::lidt(none);
    asm volatile("ud2");
    for (;;) arch::hlt();
}

void debug_exit() {
    DEBUG_EXIT32.write(0);
    for (;;) arch::hlt();
}

}  // namespace power
