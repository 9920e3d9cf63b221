// The local APIC's one-shot timer, the preemption timer when the processor has one.
#pragma once

#include <cstdint>

namespace apic {

inline constexpr std::uint64_t BASE_PHYS = 0xFEE00000;  // architectural default; the base MSR is not read
inline constexpr std::uint32_t REG_EOI = 0x0B0;
inline constexpr std::uint32_t REG_SPURIOUS = 0x0F0;
inline constexpr std::uint32_t REG_LVT_TIMER = 0x320;
inline constexpr std::uint32_t REG_INITIAL_COUNT = 0x380;
inline constexpr std::uint32_t REG_DIVIDE = 0x3E0;
inline constexpr std::uint32_t SPURIOUS_ENABLE = 1u << 8;
inline constexpr std::uint32_t SPURIOUS_VECTOR = 0xFF;
inline constexpr std::uint32_t DIVIDE_BY_16 = 3;
inline constexpr std::uint32_t ONE_SHOT_COUNT = 1'000'000;  // timer clocks per slice at divide-by-16
inline constexpr std::uint32_t CPUID_EDX_APIC = 1u << 9;

// Enables the local APIC with its one-shot timer on vector, its registers
// mapped at block (the caller maps BASE_PHYS); false without one.
[[nodiscard]] bool init(std::uint8_t vector, std::uint64_t block);
// Restarts the count-down; nothing when the PIT is the timer.
void rearm();
void eoi();
[[nodiscard]] bool active();

}  // namespace apic
