// PS/2 scan-code translation against the US layout of scan-code set 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/ps2.hpp"

namespace {

// The layout written out by rows of the keyboard, as make-code ranges.
struct Row {
    // The scan code of the key at string index i is first + i, so 'd', at index 2 of the row from
    // 0x1E, is code 0x20.
    std::uint8_t first;
    // The test loop stops at the end of this string alone, so upper must be at least as long.
    const char* lower;
    const char* upper;
};
const Row ROWS[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\", "|"},
    {0x2C, "zxcvbnm,./", "ZXCVBNM<>?"},
    {0x37, "*", "*"},
    {0x39, " ", " "},
};
struct Single {
    std::uint8_t code, lower, upper;
};
// These are the codes between the rows. A pair of zeros marks a key that has no byte of its own,
// such as 0x2A and 0x36, the two shift keys.
const Single SINGLES[] = {{0x01, 0x1B, 0x1B}, {0x0E, 0x08, 0x08}, {0x0F, 0x09, 0x09},
                          {0x1C, 0x0D, 0x0D}, {0x00, 0, 0},       {0x1D, 0, 0},
                          {0x2A, 0, 0},       {0x36, 0, 0},       {0x38, 0, 0}};

TEST(Ps2, TablesMatchLayout) {
    std::array<int, hal::ps2::TABLE_SIZE> seen{};
    for (const Row& r : ROWS) {
        for (std::size_t i = 0; r.lower[i]; ++i) {
            std::size_t c = r.first + i;
            EXPECT_EQ(hal::ps2::LOWER[c], static_cast<std::uint8_t>(r.lower[i])) << std::hex << c;
            EXPECT_EQ(hal::ps2::UPPER[c], static_cast<std::uint8_t>(r.upper[i])) << std::hex << c;
            seen[c]++;
        }
    }
    for (const Single& s : SINGLES) {
        EXPECT_EQ(hal::ps2::LOWER[s.code], s.lower);
        EXPECT_EQ(hal::ps2::UPPER[s.code], s.upper);
        seen[s.code]++;
    }
    // A count of exactly one shows that rows and singles cover codes 0x00 to 0x39 with neither gap
    // nor overlap. An entry added to the tables needs one here too, or its count stays 0.
    for (std::size_t c = 0; c < seen.size(); ++c) EXPECT_EQ(seen[c], 1) << "code " << std::hex << c;
}

// The decoder comes in by reference, so shift and caps lock carry over from one call to the next.
// Codes that yield no byte leave no trace in the result.
std::string type(hal::ps2::Decoder& d, std::initializer_list<std::uint8_t> codes) {
    std::string out;
    for (std::uint8_t c : codes)
        if (auto b = d.feed(c)) out.push_back(static_cast<char>(*b));
    return out;
}

TEST(Ps2, ShiftAndCapsLock) {
    hal::ps2::Decoder d;
    // A release is the make code with bit 7 set: 0x1E becomes 0x9E and shift 0x2A becomes 0xAA.
    // The checks below build on each other's state, so their order matters.
    EXPECT_EQ(type(d, {0x2A, 0x1E, 0x9E, 0xAA}), "A");
    EXPECT_EQ(type(d, {0x1E, 0x9E}), "a");  // shift released
    EXPECT_EQ(type(d, {0x3A, 0xBA}), "");   // caps lock on
    EXPECT_EQ(type(d, {0x1E, 0x9E}), "A");
    EXPECT_EQ(type(d, {0x2A, 0x1E, 0x9E, 0xAA}), "a");  // shift with caps gives lower case
    EXPECT_EQ(type(d, {0x02, 0x82}), "1");              // caps leaves digits alone
    EXPECT_EQ(type(d, {0x36, 0x02, 0x82, 0xB6}), "!");  // right shift
    EXPECT_EQ(type(d, {0x3A, 0xBA, 0x1E}), "a");        // caps off again
}

TEST(Ps2, ControlAndExtendedKeysProduceNothing) {
    hal::ps2::Decoder d;
    EXPECT_EQ(type(d, {0x1D, 0x2E, 0xAE, 0x9D}), "c");  // Ctrl+C is just "c"
    // The prefix 0xE0 covers just the one code after it, hence its repeat before the release 0xC8.
    EXPECT_EQ(type(d, {0xE0, 0x48, 0xE0, 0xC8}), "");   // up arrow
    EXPECT_FALSE(d.extended);
    EXPECT_FALSE(d.shift);
    EXPECT_EQ(type(d, {0xE0, 0x1C}), "");              // keypad Enter is extended
    // Without its prefix, 0x2A would be left shift and would turn later letters into capitals.
    EXPECT_EQ(type(d, {0xE0, 0x2A, 0xE0, 0x37}), "");  // print screen: no shift latched
    EXPECT_FALSE(d.shift);
    EXPECT_EQ(type(d, {0x38, 0x1E, 0xB8}), "a");  // Alt gives nothing itself
    for (int c = 0x3B; c < 0x80; ++c)
        if (c != 0x3A) {
            EXPECT_EQ(type(d, {static_cast<std::uint8_t>(c)}), "") << std::hex << c;
        }
    EXPECT_EQ(type(d, {0x1C}), "\r");  // Enter is CR, not LF
}

struct FakeIo {
    std::vector<std::uint8_t> queue;
    std::vector<std::uint16_t> reads;
    std::uint8_t in8(std::uint16_t port) {
        reads.push_back(port);
        // Bit 0 of the status says that a byte is waiting: 0x1D has it set, 0x1C has it clear. A
        // data read on an empty queue would call front() on an empty vector, so the status must be
        // read first.
        if (port == hal::ps2::STATUS_PORT) return queue.empty() ? 0x1C : 0x1D;
        std::uint8_t b = queue.front();
        queue.erase(queue.begin());
        return b;
    }
};

TEST(Ps2, PollReadsStatusThenAtMostOneByte) {
    FakeIo io;
    hal::ps2::Decoder d;
    EXPECT_FALSE(hal::ps2::poll(io, d));
    EXPECT_EQ(io.reads, std::vector<std::uint16_t>{0x64});
    io.queue = {0x2A, 0x23};
    io.reads.clear();
    // The shift code is consumed but gives no byte, so an empty result does not mean that the
    // queue was empty.
    EXPECT_FALSE(hal::ps2::poll(io, d));
    EXPECT_EQ(hal::ps2::poll(io, d), std::optional<std::uint8_t>('H'));
    EXPECT_EQ(io.reads, (std::vector<std::uint16_t>{0x64, 0x60, 0x64, 0x60}));
}

TEST(Ps2, DrainStopsAtSixteenOrWhenEmpty) {
    FakeIo io;
    io.queue.assign(20, 0x1E);
    hal::ps2::drain(io);
    // The first call takes 16 of the 20 bytes. The second finds 4 and must stop on the status,
    // before its limit.
    EXPECT_EQ(io.queue.size(), 4u);
    hal::ps2::drain(io);
    EXPECT_TRUE(io.queue.empty());
}

}  // namespace
