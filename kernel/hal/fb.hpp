// Framebuffer text console: 16x16 cells of the 8x8 font at double size, with a
// cursor that wraps, scrolls and knows backspace, tab, line feed and return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hal::fb {

enum class Format : std::uint8_t { Rgb, Bgr, Other };

inline constexpr std::uint64_t CELL = 16;                // pixels per cell side (8x8 glyph drawn 2x)
inline constexpr std::uint64_t TAB = 4;                  // tab stops every 4 columns
inline constexpr std::uint64_t MIN_BYTES_PER_PIXEL = 3;  // grey-scale screens are left off

struct Rgb {
    std::uint8_t r, g, b;
};
inline constexpr Rgb BACKGROUND{0x10, 0x14, 0x1C};
inline constexpr Rgb FOREGROUND{0xD0, 0xD4, 0xDA};

// What the boot loader says about its framebuffer.
struct Desc {
    std::uint64_t buffer;    // address of the first byte
    std::uint64_t byte_len;  // length of the mapped buffer
    std::uint64_t width, height, stride, bytes_per_pixel;
    Format format;
};

struct Fb {
    Format format;
    std::uint64_t buffer;
    std::uint64_t width, height, stride, bytes_per_pixel;
    std::uint64_t cols, rows;
    std::uint64_t col, row;

    // The console for a framebuffer, or none when it cannot be drawn on safely:
    // smaller than one cell, fewer than three bytes per pixel, a stride narrower
    // than the width, or rows that do not fit the buffer's length.
    static std::optional<Fb> from(const Desc& d);

    void clear();
    void putc(std::uint8_t b);
    void put_pixel(std::uint64_t x, std::uint64_t y, Rgb c);
    void draw_cell(std::uint8_t ch, std::uint64_t col, std::uint64_t row);
    void new_line();
    void scroll();
};

// Sets up the one console and paints it; a framebuffer that fails the checks is
// treated as absent.
void init(const Desc& d);
// Draws bytes on the console; nothing without a framebuffer.
void print_bytes(std::span<const std::uint8_t> bytes);
void putc(std::uint8_t b);
// For a failing kernel: draws only when the console lock is free.
void try_print_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] bool present();

}  // namespace hal::fb
