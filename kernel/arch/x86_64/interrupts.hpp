// The IDT, the 8259 interrupt controllers, the CPU fault handlers and the
// entry paths of the timer and system-call vectors.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace interrupts {

inline constexpr std::uint8_t PIC_MASTER_BASE = 0x20;  // IRQ 0-7 on vectors 0x20-0x27
inline constexpr std::uint8_t PIC_SLAVE_BASE = 0x28;   // IRQ 8-15 on vectors 0x28-0x2F
inline constexpr std::uint8_t TIMER_VECTOR = 0x20;
inline constexpr std::uint8_t SYSCALL_VECTOR = 0x80;
inline constexpr std::uint8_t SPURIOUS_VECTOR = 0xFF;  // the local APIC's, returns at once

// What the processor pushes on an interrupt (after an error code, if any).
struct InterruptFrame {
    std::uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(InterruptFrame) == 40);

// The registers saved by the entry stubs, lowest address first.
struct SavedRegs {
    std::uint64_t r15, r14, r13, r12, r11, r10, r9, r8, rbp, rdi, rsi, rdx, rcx, rbx, rax;
};
static_assert(sizeof(SavedRegs) == 120);

// The stack of a CPU exception as the common stub leaves it.
struct ExceptionFrame {
    SavedRegs regs;
    std::uint64_t vector;
    std::uint64_t error_code;  // 0 for exceptions without one
    InterruptFrame cpu;
};
static_assert(__builtin_offsetof(ExceptionFrame, cpu) == 136);

extern std::atomic<std::uint64_t> TICKS;

// Loads the IDT, then remaps the PICs and masks every line but IRQ 0.
void init();

// HLT forever with interrupts disabled.
[[noreturn]] void halt();

// The common ending of the CPU faults: the fault hook logs it and kills a
// program (exit code 139); a fault in kernel mode halts the machine.
[[noreturn]] void fault(const InterruptFrame& frame, std::string_view message);

// Starts the preemption timer: the local APIC's one-shot count when the
// processor has one (the PIC then delivers nothing; true), else the PIT at
// 100 Hz. apic_block is where the APIC's registers are mapped.
bool init_timer(std::uint64_t apic_block);

// Vector 0x20, from the timer entry stub: end of interrupt, then the preempt hook.
void timer_handler();
std::uint64_t ticks();

// Vector 0x80, from the system-call entry stub: the call number and arguments
// from the saved registers, the result back into the saved RAX.
void syscall_dispatch(SavedRegs* regs);

// The name a CPU exception is reported with.
std::string_view exception_name(std::uint64_t vector);

}  // namespace interrupts
