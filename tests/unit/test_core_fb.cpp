// Framebuffer text console on an in-memory buffer: layout, cursor rules, scroll, colours.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "hal/fb.hpp"
#include "hal/font.hpp"

namespace {

using hal::fb::Fb;

struct Screen {
    std::uint64_t w, h, bpp;
    std::vector<std::uint8_t> mem;
    Fb fb;
    Screen(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_pp = 4,
           hal::fb::Format f = hal::fb::Format::Bgr)
        : w(width), h(height), bpp(bytes_pp), mem(width * height * bytes_pp, 0xEE) {
        auto made = Fb::from({reinterpret_cast<std::uint64_t>(mem.data()), mem.size(), w, h, w, bpp, f});
        EXPECT_TRUE(made.has_value());
        fb = *made;
        fb.clear();
    }
    const std::uint8_t* px(std::uint64_t x, std::uint64_t y) const { return &mem[(y * w + x) * bpp]; }
    // True when the pixel shows colour c (R, G, B in the order of the format).
    bool is(std::uint64_t x, std::uint64_t y, hal::fb::Rgb c) const {
        const std::uint8_t* p = px(x, y);
        if (fb.format == hal::fb::Format::Rgb) return p[0] == c.r && p[1] == c.g && p[2] == c.b;
        return p[0] == c.b && p[1] == c.g && p[2] == c.r;
    }
    // The cell shows exactly glyph ch at double size.
    bool cell_shows(std::uint64_t col, std::uint64_t row, char ch) const {
        const auto& g = hal::font::glyph(static_cast<std::uint8_t>(ch));
        for (std::uint64_t y = 0; y < 16; ++y)
            for (std::uint64_t x = 0; x < 16; ++x) {
                bool on = g[y / 2] & (0x80 >> (x / 2));
                if (!is(col * 16 + x, row * 16 + y, on ? hal::fb::FOREGROUND : hal::fb::BACKGROUND))
                    return false;
            }
        return true;
    }
    void print(std::string_view s) {
        for (char c : s) fb.putc(static_cast<std::uint8_t>(c));
    }
};

TEST(Fb, GeometryAndWrapOnNextCharacter) {
    Screen s(1024, 768);
    EXPECT_EQ(s.fb.cols, 64u);
    EXPECT_EQ(s.fb.rows, 48u);
    s.print(std::string(64, 'x'));
    EXPECT_EQ(s.fb.col, 64u);
    EXPECT_EQ(s.fb.row, 0u);  // no wrap until the next character
    s.print("y");
    EXPECT_EQ(s.fb.row, 1u);
    EXPECT_EQ(s.fb.col, 1u);
    EXPECT_TRUE(s.cell_shows(0, 1, 'y'));
    EXPECT_TRUE(s.cell_shows(63, 0, 'x'));
    Screen t(160, 64);
    t.print(std::string(10, 'z'));
    t.print("\n");  // a full line and a line feed leave no empty row
    EXPECT_EQ(t.fb.row, 1u);
    EXPECT_EQ(t.fb.col, 0u);
}

TEST(Fb, ColoursInBothByteOrdersAndFourthByteUntouched) {
    Screen bgr(32, 32, 4, hal::fb::Format::Bgr);
    EXPECT_EQ(bgr.px(0, 0)[0], 0x1C);
    EXPECT_EQ(bgr.px(0, 0)[1], 0x14);
    EXPECT_EQ(bgr.px(0, 0)[2], 0x10);
    EXPECT_EQ(bgr.px(0, 0)[3], 0xEE);
    Screen rgb(32, 32, 3, hal::fb::Format::Rgb);
    EXPECT_EQ(rgb.px(5, 5)[0], 0x10);
    EXPECT_EQ(rgb.px(5, 5)[1], 0x14);
    EXPECT_EQ(rgb.px(5, 5)[2], 0x1C);
    rgb.print("#");  // '#' lights pixel (2,0) of its glyph: drawn at x 4..5, y 0..1
    EXPECT_EQ(rgb.px(4, 0)[0], 0xD0);
    EXPECT_EQ(rgb.px(4, 0)[1], 0xD4);
    EXPECT_EQ(rgb.px(4, 0)[2], 0xDA);
    EXPECT_TRUE(rgb.cell_shows(0, 0, '#'));
}

TEST(Fb, BackspaceTabReturnAndNonAscii) {
    Screen s(320, 64);
    s.print("ab\bc");
    EXPECT_TRUE(s.cell_shows(0, 0, 'a'));
    EXPECT_TRUE(s.cell_shows(1, 0, 'c'));
    EXPECT_EQ(s.fb.col, 2u);
    s.print("\r\b");  // backspace at column 0 stays
    EXPECT_EQ(s.fb.col, 0u);
    EXPECT_EQ(s.fb.row, 0u);
    s.print("12345\t");
    EXPECT_EQ(s.fb.col, 8u);
    for (int c = 5; c < 8; ++c) EXPECT_TRUE(s.cell_shows(c, 0, ' '));
    s.print("\t");
    EXPECT_EQ(s.fb.col, 12u);
    s.print("\r\xE2\x80\x94!");  // an em dash draws three blank cells
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(s.cell_shows(c, 0, ' '));
    EXPECT_TRUE(s.cell_shows(3, 0, '!'));
    Screen n(48, 16);  // three columns: a tab stops at the edge
    n.print("\t\t");
    EXPECT_EQ(n.fb.col, 3u);
}

TEST(Fb, LineFeedOnLastRowScrolls) {
    Screen s(64, 48);  // 4 x 3 cells
    s.print("A\nB\nC");
    EXPECT_EQ(s.fb.row, 2u);
    s.print("\n");
    EXPECT_EQ(s.fb.row, 2u);
    EXPECT_EQ(s.fb.col, 0u);
    EXPECT_TRUE(s.cell_shows(0, 0, 'B'));
    EXPECT_TRUE(s.cell_shows(0, 1, 'C'));
    for (std::uint64_t y = 32; y < 48; ++y)
        for (std::uint64_t x = 0; x < 64; ++x) ASSERT_TRUE(s.is(x, y, hal::fb::BACKGROUND));
    Screen odd(70, 40);  // height not a multiple of 16: rows 32..39 are painted too
    odd.print("Q\nR\n");
    EXPECT_TRUE(odd.cell_shows(0, 0, 'R'));
    for (std::uint64_t y = 16; y < 40; ++y)
        for (std::uint64_t x = 0; x < 70; ++x) ASSERT_TRUE(odd.is(x, y, hal::fb::BACKGROUND));
}

TEST(Fb, UnsafeFramebuffersAreTreatedAsAbsent) {
    std::vector<std::uint8_t> mem(64 * 64 * 4);
    auto base = reinterpret_cast<std::uint64_t>(mem.data());
    using hal::fb::Format;
    struct Case {
        hal::fb::Desc d;
        bool ok;
    } cases[] = {
        {{base, mem.size(), 64, 64, 64, 4, Format::Bgr}, true},
        {{base, mem.size(), 15, 64, 64, 4, Format::Bgr}, false},          // narrower than a cell
        {{base, mem.size(), 64, 15, 64, 4, Format::Bgr}, false},          // lower than a cell
        {{base, mem.size(), 64, 64, 64, 2, Format::Other}, false},        // grey-scale
        {{base, mem.size(), 64, 64, 32, 4, Format::Bgr}, false},          // stride below width
        {{base, mem.size() - 1, 64, 64, 64, 4, Format::Bgr}, false},      // last row past the end
        {{base, mem.size(), 64, 65, 64, 4, Format::Bgr}, false},          // height too large
        {{base, mem.size(), 64, 64, 1ull << 62, 4, Format::Bgr}, false},  // stride * bpp wraps
        {{0, mem.size(), 64, 64, 64, 4, Format::Bgr}, false},             // no buffer
    };
    for (const Case& c : cases) EXPECT_EQ(Fb::from(c.d).has_value(), c.ok) << c.d.width << "x" << c.d.height;
}

TEST(Fb, GlyphTableShape) {
    EXPECT_EQ(hal::font::FONT.size() * 8, 760u);
    for (std::uint8_t b : hal::font::FONT[0]) EXPECT_EQ(b, 0);
    EXPECT_EQ(&hal::font::glyph(0x7F), &hal::font::FONT[0]);
    EXPECT_EQ(&hal::font::glyph(0x1F), &hal::font::FONT[0]);
    EXPECT_EQ(&hal::font::glyph('~'), &hal::font::FONT[0x7E - 0x20]);
    for (int c = 0x21; c <= 0x7E; ++c) {
        int lit = 0;
        for (std::uint8_t b : hal::font::glyph(static_cast<std::uint8_t>(c))) lit += __builtin_popcount(b);
        EXPECT_GT(lit, 0) << "glyph " << c;
    }
}

}  // namespace
