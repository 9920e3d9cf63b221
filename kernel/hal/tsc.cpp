// Time-stamp counter rate, measured once against PIT channel 2.
#include "hal/tsc.hpp"

#include "arch/x86_64/x86.hpp"

namespace hal::tsc {
namespace {

struct MachineIo {
    std::uint8_t in8(std::uint16_t p) { return arch::in8(p); }
    void out8(std::uint16_t p, std::uint8_t v) { arch::out8(p, v); }
    std::uint64_t rdtsc() { return arch::rdtsc(); }
};

// 0 until the first use, then fixed (one processor, interrupts off: no lock).
constinit std::uint64_t RATE = 0;

}  // namespace

std::uint64_t calibrate() {
    if (RATE == 0) {
        MachineIo io;
        RATE = calibrate_with(io);
    }
    return RATE;
}

std::uint64_t now_us() { return arch::rdtsc() / calibrate(); }

}  // namespace hal::tsc
