// RDRAND: each value tried up to 32 times.
#include "hal/rand.hpp"

#include "arch/x86_64/x86.hpp"

namespace rand {

// Fills buffers from the processor's generator: fill hands an Rdrand adapter to fill_from, which
// checks has_rdrand once, then draws values through rdrand_u64.
inline constexpr std::uint32_t CPUID_ECX_RDRAND = 1u << 30;

bool has_rdrand() { return (arch::cpuid(1).ecx & CPUID_ECX_RDRAND) != 0; }

std::optional<std::uint64_t> rdrand_u64() {
    for (int i = 0; i < RDRAND_TRIES; ++i) {
        std::uint64_t v;
        // v is used only when rdrand64 reports success; otherwise the loop tries again.
        if (arch::rdrand64(v)) return v;
    }
    return std::nullopt;
}

namespace {
struct Rdrand {
    bool has() const { return has_rdrand(); }
    std::optional<std::uint64_t> next() const { return rdrand_u64(); }
};
}  // namespace

bool fill(std::span<std::uint8_t> buf) {
    Rdrand src;
    return fill_from(src, buf);
}

}  // namespace rand
