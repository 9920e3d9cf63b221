// Local-APIC timer: enabled once, re-armed at every scheduler call.
#include "arch/x86_64/apic.hpp"

#include "arch/x86_64/x86.hpp"

namespace apic {
namespace {

// Set once by init before any task exists.
constinit std::uint64_t BLOCK = 0;
constinit bool ACTIVE = false;

volatile std::uint32_t& reg(std::uint32_t offset) {
    return *reinterpret_cast<volatile std::uint32_t*>(BLOCK + offset);
}

}  // namespace

bool init(std::uint8_t vector, std::uint64_t block) {
    if ((arch::cpuid(1).edx & CPUID_EDX_APIC) == 0) return false;
    BLOCK = block;
    std::uint32_t sv = reg(REG_SPURIOUS);
    reg(REG_SPURIOUS) = (sv & ~0xFFu) | SPURIOUS_ENABLE | SPURIOUS_VECTOR;
    reg(REG_DIVIDE) = DIVIDE_BY_16;
    reg(REG_LVT_TIMER) = vector;  // one-shot mode (bits 17..18 zero), not masked (bit 16 zero)
    ACTIVE = true;
    rearm();
    return true;
}

void rearm() {
    if (ACTIVE) reg(REG_INITIAL_COUNT) = ONE_SHOT_COUNT;
}

void eoi() {
    if (ACTIVE) reg(REG_EOI) = 0;
}

bool active() { return ACTIVE; }

}  // namespace apic
