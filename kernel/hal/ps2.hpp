// PS/2 keyboard: polled scan codes (set 1) turned into ASCII with a US layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace hal::ps2 {

inline constexpr std::uint16_t DATA_PORT = 0x60;
inline constexpr std::uint16_t STATUS_PORT = 0x64;
inline constexpr std::uint8_t STATUS_OUTPUT_FULL = 0x01;  // a byte waits in the data port
inline constexpr int INIT_DRAIN_MAX = 16;                 // stale bytes discarded at start-up

inline constexpr std::uint8_t EXTENDED_PREFIX = 0xE0;
inline constexpr std::uint8_t BREAK_BIT = 0x80;
inline constexpr std::uint8_t LEFT_SHIFT = 0x2A;
inline constexpr std::uint8_t RIGHT_SHIFT = 0x36;
inline constexpr std::uint8_t CAPS_LOCK = 0x3A;
inline constexpr std::uint8_t LAST_MAPPED = 0x39;  // space; every higher make code gives nothing

inline constexpr std::size_t TABLE_SIZE = 58;  // make codes 0x00..0x39

// ASCII by make code without shift; 0 = no character.
inline constexpr std::array<std::uint8_t, TABLE_SIZE> LOWER = {
    0,    0x1B, '1', '2',  '3', '4', '5', '6', '7',  '8', '9', '0', '-', '=', 0x08, 0x09, 'q', 'w', 'e', 'r',
    't',  'y',  'u', 'i',  'o', 'p', '[', ']', 0x0D, 0,   'a', 's', 'd', 'f', 'g',  'h',  'j', 'k', 'l', ';',
    '\'', '`',  0,   '\\', 'z', 'x', 'c', 'v', 'b',  'n', 'm', ',', '.', '/', 0,    '*',  0,   ' '};
// ASCII by make code with shift held.
inline constexpr std::array<std::uint8_t, TABLE_SIZE> UPPER = {
    0,   0x1B, '!', '@', '#', '$', '%', '^', '&',  '*', '(', ')', '_', '+', 0x08, 0x09, 'Q', 'W', 'E', 'R',
    'T', 'Y',  'U', 'I', 'O', 'P', '{', '}', 0x0D, 0,   'A', 'S', 'D', 'F', 'G',  'H',  'J', 'K', 'L', ':',
    '"', '~',  0,   '|', 'Z', 'X', 'C', 'V', 'B',  'N', 'M', '<', '>', '?', 0,    '*',  0,   ' '};

// The keyboard's three flags and the translation of one scan code.
struct Decoder {
    bool extended = false;
    bool shift = false;
    bool caps = false;

    constexpr std::optional<std::uint8_t> feed(std::uint8_t s) {
        if (s == EXTENDED_PREFIX) {
            extended = true;
            return std::nullopt;
        }
        bool was_extended = extended;
        extended = false;
        if (s & BREAK_BIT) {
            std::uint8_t make = s & 0x7F;
            if (make == LEFT_SHIFT || make == RIGHT_SHIFT) shift = false;
            return std::nullopt;
        }
        if (was_extended) return std::nullopt;
        if (s == LEFT_SHIFT || s == RIGHT_SHIFT) {
            shift = true;
            return std::nullopt;
        }
        if (s == CAPS_LOCK) {
            caps = !caps;
            return std::nullopt;
        }
        if (s > LAST_MAPPED) return std::nullopt;
        std::uint8_t c = shift ? UPPER[s] : LOWER[s];
        std::uint8_t lower = LOWER[s];
        if (caps && lower >= 'a' && lower <= 'z') c ^= 0x20;  // invert the case
        if (c == 0) return std::nullopt;
        return c;
    }
};

// One poll of a controller reached through io (in8/out8), at most one byte read.
template <typename Io>
std::optional<std::uint8_t> poll(Io& io, Decoder& d) {
    if ((io.in8(STATUS_PORT) & STATUS_OUTPUT_FULL) == 0) return std::nullopt;
    return d.feed(io.in8(DATA_PORT));
}

// Discards what the controller holds from before start-up.
template <typename Io>
void drain(Io& io) {
    for (int i = 0; i < INIT_DRAIN_MAX; ++i) {
        if ((io.in8(STATUS_PORT) & STATUS_OUTPUT_FULL) == 0) return;
        (void)io.in8(DATA_PORT);
    }
}

// The keyboard of the machine: drains it once at start-up.
void init();
// One poll: an ASCII byte when a key produced one.
[[nodiscard]] std::optional<std::uint8_t> try_receive();

}  // namespace hal::ps2
