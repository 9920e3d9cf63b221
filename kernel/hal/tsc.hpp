// Microsecond clock from the time-stamp counter, calibrated once against PIT channel 2.
#pragma once

#include <cstdint>

namespace hal::tsc {

inline constexpr std::uint64_t CALIBRATION_US = 10'000;  // the PIT count below lasts 10 ms
inline constexpr std::uint64_t RATE_MIN = 50;            // plausible ticks per microsecond
inline constexpr std::uint64_t RATE_MAX = 10'000;
inline constexpr std::uint64_t RATE_FALLBACK = 1'000;   // a 1 GHz counter
inline constexpr std::uint64_t POLL_MAX = 100'000'001;  // channel-2 output polls before giving up

inline constexpr std::uint16_t PIT_CH2 = 0x42;
inline constexpr std::uint16_t PIT_COMMAND = 0x43;
inline constexpr std::uint16_t SPEAKER_PORT = 0x61;
inline constexpr std::uint8_t SPEAKER_GATE = 0x01;  // port 0x61 bit 0: channel-2 gate
inline constexpr std::uint8_t SPEAKER_DATA = 0x02;  // bit 1: speaker on
inline constexpr std::uint8_t CH2_OUTPUT = 0x20;    // bit 5: channel-2 output
inline constexpr std::uint8_t CH2_MODE0_LOHI = 0xB0;
inline constexpr std::uint16_t CALIBRATION_COUNT = 11'931;  // 10 ms at 1,193,182 Hz

// Ticks per microsecond from two counter readings 10 ms apart (end before start counts as 0).
constexpr std::uint64_t measured_rate(std::uint64_t start, std::uint64_t end) {
    return end < start ? 0 : (end - start) / CALIBRATION_US;
}
// A measured rate outside the plausible range gives the fallback.
constexpr std::uint64_t clamp_rate(std::uint64_t r) {
    return (r >= RATE_MIN && r <= RATE_MAX) ? r : RATE_FALLBACK;
}

// One calibration through io (in8/out8/rdtsc); returns the clamped rate.
template <typename Io>
std::uint64_t calibrate_with(Io& io) {
    std::uint8_t kept = io.in8(SPEAKER_PORT);
    io.out8(SPEAKER_PORT, static_cast<std::uint8_t>((kept & ~SPEAKER_DATA) | SPEAKER_GATE));
    io.out8(PIT_COMMAND, CH2_MODE0_LOHI);
    io.out8(PIT_CH2, static_cast<std::uint8_t>(CALIBRATION_COUNT & 0xFF));
    io.out8(PIT_CH2, static_cast<std::uint8_t>(CALIBRATION_COUNT >> 8));
    std::uint8_t v = io.in8(SPEAKER_PORT);
    io.out8(SPEAKER_PORT, static_cast<std::uint8_t>(v & ~SPEAKER_GATE));
    io.out8(SPEAKER_PORT, static_cast<std::uint8_t>(v | SPEAKER_GATE));  // rising edge starts the count
    std::uint64_t start = io.rdtsc();
    for (std::uint64_t i = 0; i < POLL_MAX; ++i) {
        if (io.in8(SPEAKER_PORT) & CH2_OUTPUT) {
            std::uint64_t end = io.rdtsc();
            io.out8(SPEAKER_PORT, kept);
            return clamp_rate(measured_rate(start, end));
        }
    }
    io.out8(SPEAKER_PORT, kept);
    return clamp_rate(0);
}

// Measures the rate on the machine (once; later calls return the stored rate).
std::uint64_t calibrate();
// Microseconds since power-on.
std::uint64_t now_us();

}  // namespace hal::tsc
