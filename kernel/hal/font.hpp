// The console font: printable ASCII as 8x8 glyphs, one byte per row, MSB leftmost.
#pragma once

#include <array>
#include <cstdint>

namespace hal::font {

inline constexpr std::uint8_t FIRST = 0x20;  // space
inline constexpr std::uint8_t LAST = 0x7E;   // tilde
inline constexpr std::size_t GLYPHS = LAST - FIRST + 1;
inline constexpr std::size_t ROWS = 8;

using Glyph = std::array<std::uint8_t, ROWS>;
extern const std::array<Glyph, GLYPHS> FONT;

// The glyph of b for printable ASCII, else the (blank) space glyph.
const Glyph& glyph(std::uint8_t b);

}  // namespace hal::font
