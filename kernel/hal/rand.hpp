// Random bytes from the processor's RDRAND instruction; no pool, no fallback.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

// The hosted headers that <atomic> pulls in declare the C library's ::rand,
// which would clash with this namespace; code says rand::, symbols say kest_rand.
// <cstdlib> comes first so that its declaration is never renamed.
#define rand kest_rand

namespace rand {

inline constexpr int RDRAND_TRIES = 32;  // attempts before one value counts as failed

// Fills buf from src (has() and next() -> optional 64-bit value), 8 bytes per
// value, little-endian, the last value cut to what is left. False without a
// source (buffer untouched) or when a value fails (earlier chunks stay written).
template <typename Src>
bool fill_from(Src& src, std::span<std::uint8_t> buf) {
    if (!src.has()) return false;
    for (std::size_t pos = 0; pos < buf.size(); pos += 8) {
        std::optional<std::uint64_t> v = src.next();
        if (!v) return false;
        for (std::size_t i = 0; i < 8 && pos + i < buf.size(); ++i)
            buf[pos + i] = static_cast<std::uint8_t>(*v >> (8 * i));
    }
    return true;
}

[[nodiscard]] bool has_rdrand();
[[nodiscard]] std::optional<std::uint64_t> rdrand_u64();
[[nodiscard]] bool fill(std::span<std::uint8_t> buf);

}  // namespace rand
