// The heap-free formatter against the C library's printf for every spec the
// system prints, plus the cases printf cannot express.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "kest/fmt.hpp"
#include "kest/shown.hpp"

namespace {

// Formats into a fixed 512-byte buffer, which drops what does not fit, so expected texts have to
// stay within that size.
template <typename... Args>
[[gnu::noinline]] std::string fmt(std::string_view f, const Args&... args) {
    kest::fmt::Buffer<512> b;
    kest::fmt::format_to(b, f, args...);
    return std::string(b.view());
}

// The arguments go through C varargs, so each must already have the type its conversion names;
// callers cast or use the PRI macros for this.
template <typename... Args>
[[gnu::noinline]] std::string cfmt(const char* f, Args... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

[[gnu::noinline]] void check_unsigned(std::uint64_t v) {
    EXPECT_EQ(fmt("{}", v), cfmt("%" PRIu64, v));
    EXPECT_EQ(fmt("{:>5}", v), cfmt("%5" PRIu64, v));
    EXPECT_EQ(fmt("{:<7}|", v), cfmt("%-7" PRIu64 "|", v));
    EXPECT_EQ(fmt("{:02}", v), cfmt("%02" PRIu64, v));
    EXPECT_EQ(fmt("{:02x}", v), cfmt("%02" PRIx64, v));
    EXPECT_EQ(fmt("{:x}", v), cfmt("%" PRIx64, v));
    // Zero is left out because the two formatters differ there by design; CasesBeyondPrintf pins
    // it to 0x0.
    if (v != 0) {
        EXPECT_EQ(fmt("{:#x}", v), cfmt("%#" PRIx64, v));
    }
}

// Reads the same bits as narrower and signed types: 0xFFFFFFFF is 4294967295 as 64 bits but -1 as
// 32, and 255 as a byte.
[[gnu::noinline]] void check_narrow(std::uint64_t v) {
    auto s = static_cast<std::int64_t>(v);
    EXPECT_EQ(fmt("{}", s), cfmt("%" PRId64, s));
    EXPECT_EQ(fmt("{:>12}", s), cfmt("%12" PRId64, s));
    auto i32 = static_cast<std::int32_t>(v);
    EXPECT_EQ(fmt("{}", i32), cfmt("%" PRId32, i32));
    auto u8 = static_cast<std::uint8_t>(v);
    EXPECT_EQ(fmt("{:02x}", u8), cfmt("%02x", static_cast<unsigned>(u8)));
    // A uint8_t has to print as a number, not as a character, as in the parts of a dotted address.
    EXPECT_EQ(fmt("{}.{}", u8, u8), cfmt("%u.%u", static_cast<unsigned>(u8), static_cast<unsigned>(u8)));
}

TEST(Fmt, NumbersMatchPrintf) {
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(183);
    std::vector<std::uint64_t> values{
        0, 1, 9, 10, 15, 16, 99, 255, 256, 65535, 99999, 100000, 0xFFFFFFFFull, 0xFFFFFFFF80000000ull, ~0ull};
    // The random shift of 0 to 63 bits spreads the values over all lengths; unshifted 64-bit
    // numbers would nearly all have 19 or 20 digits and leave padding untested.
    for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) {
        check_unsigned(v);
        check_narrow(v);
    }
}

TEST(Fmt, TextAlignmentMatchesPrintf) {
    for (const char* s : {"", "a", "free", "ready", "run", "exactly8", "longer than the width"}) {
        EXPECT_EQ(fmt("{:<8}|", std::string_view(s)), cfmt("%-8s|", s));
        EXPECT_EQ(fmt("{:>8}|", std::string_view(s)), cfmt("%8s|", s));
        EXPECT_EQ(fmt("{}|", std::string_view(s)), cfmt("%s|", s));
    }
}

TEST(Fmt, CasesBeyondPrintf) {
    struct Case {
        std::string got, want;
    };
    // Besides the prefixed zero, these pin that a char32_t comes out as UTF-8 of two, three or
    // four bytes, that doubled braces print one brace, and that a placeholder without an argument
    // prints nothing.
    const Case cases[] = {
        {fmt("{:#x}", 0u), "0x0"},  // printf prints plain 0 here
        {fmt("{:#x}", 0xFFFFFFFF80001234ull), "0xffffffff80001234"},
        {fmt("{}", true), "true"},
        {fmt("{}", false), "false"},
        {fmt("{}", 'k'), "k"},
        {fmt("{}", U'\u2014'), "\xE2\x80\x94"},
        {fmt("{}", U'\U0001F600'), "\xF0\x9F\x98\x80"},
        {fmt("{}", U'\u00e9'), "\xC3\xA9"},
        {fmt("{{}} {}", 1), "{} 1"},
        {fmt("a{}b{}c", 1, "x"), "a1bxc"},
        {fmt("no args {}"), "no args "},
        {fmt("{:>5} {}", 0, "first"), "    0 first"},
        {fmt("{}", static_cast<std::int64_t>(INT64_MIN)), "-9223372036854775808"},
        {fmt("[fault addr {:#x}]", 0x1000u), "[fault addr 0x1000]"},
        {fmt("{}", reinterpret_cast<const void*>(0x40000000)), "0x40000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, BufferDropsWhatDoesNotFit) {
    kest::fmt::Buffer<8> b;
    kest::fmt::format_to(b, "{} and {}", 123456, "more text");
    // "123456" takes six of the eight bytes and the next text is cut after " a", so a piece that
    // does not fit is shortened rather than left out whole.
    EXPECT_EQ(b.view(), "123456 a");
}

struct Point {
    int x, y;
    // The sink is a template parameter, so the same display code can write to whatever output the
    // formatter hands it.
    template <typename Out>
    void display(Out& out) const {
        kest::fmt::format_to(out, "({},{})", x, y);
    }
};

TEST(Fmt, SelfDisplayingValuesTakeWidth) {
    EXPECT_EQ(fmt("{}", Point{1, -2}), "(1,-2)");
    // "(1,2)" is five characters, so three spaces go in front; the width applies to the whole
    // value, not to the numbers that display formats inside it.
    EXPECT_EQ(fmt("{:>8}", Point{1, 2}), "   (1,2)");
}

TEST(Fmt, ShownNamesEscapeControlBytes) {
    using kest::Shown;
    // Bytes below 0x20 and 0x7F turn into a visible \x escape, while 0x80 passes through as it is.
    EXPECT_EQ(fmt("[{}]", Shown(std::string_view("a\nb\x1b[2J\x7f~ \x80"))), "[a\\x0ab\\x1b[2J\\x7f~ \x80]");
    // The width counts the escaped text: \x09 is four characters, so two spaces fill it to six.
    EXPECT_EQ(fmt("[{:<6}]", Shown(std::string_view("\t"))), "[\\x09  ]");
    // Without a width the value is not cut at the formatter's 128-byte buffer.
    const std::string ctl(64, '\x01');
    std::string want;
    // Each control byte grows to four characters, so the 64 bytes need 256, twice that buffer.
    for (int i = 0; i < 64; ++i) want += "\\x01";
    EXPECT_EQ(fmt("{}", Shown(std::string_view(ctl))), want);
}

}  // namespace
