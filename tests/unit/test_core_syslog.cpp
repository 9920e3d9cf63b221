// Kernel log ring: line prefix, cut, wrap, drop-when-busy, and the resource tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/syslog.hpp"

namespace {

// The callback captures nothing and gets the vector through ctx. Each view is copied into a
// string, so the result does not depend on the ring after the dump.
std::vector<std::string> dump_all() {
    std::vector<std::string> out;
    syslog::dump(
        [](std::string_view l, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(l); },
        &out);
    return out;
}

struct SyslogTest : ::testing::Test {
    // The log is shared by all tests in the program, and the expected line numbers count from 0,
    // so each test needs a fresh start.
    void SetUp() override { syslog::reset_for_test(); }
};

TEST_F(SyslogTest, FirstLineHasFiveColumnNumberAndSpace) {
    syslog::log("hello {}", 42);
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "    0 hello 42");
}

TEST_F(SyslogTest, SixDigitNumberTakesMoreRoom) {
    // These calls use up numbers 0 to 123455, so the next line gets 123456. Five columns are a
    // minimum width, not a limit.
    for (int i = 0; i < 123456; ++i) (void)syslog::begin_line();  // spend numbers without storing
    syslog::log("x");
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "123456 x");
}

TEST_F(SyslogTest, LongMessageCutAt92Bytes) {
    std::string msg(200, 'm');
    for (int i = 0; i < 200; ++i) msg[i] = static_cast<char>('a' + i % 26);
    syslog::log("{}", std::string_view(msg));
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 92u);
    // The limit covers the whole line: 6 bytes of prefix leave 86 for the message. The running
    // alphabet shows that the start of the text is what remains.
    EXPECT_EQ(lines[0], "    0 " + msg.substr(0, 86));
}

TEST_F(SyslogTest, WrapKeepsLast256) {
    for (int i = 0; i < 300; ++i) syslog::log("line {}", i);
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.front(), "   44 line 44");
    EXPECT_EQ(lines.back(), "  299 line 299");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "%5zu line %zu", i + 44, i + 44);
        ASSERT_EQ(lines[i], want);
    }
}

TEST_F(SyslogTest, BusyRingDropsLineAndSpendsNumber) {
    syslog::log("a");
    ASSERT_TRUE(syslog::hold_ring_for_test());
    syslog::log("dropped");
    syslog::release_ring_for_test();
    syslog::log("b");
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "    0 a");
    // The dropped line used up number 1, so the gap between 0 and 2 shows a reader that a line was
    // lost.
    EXPECT_EQ(lines[1], "    2 b");
}

// After the flag come free frames, sockets and tasks. Being global, it lets a test change the
// figures between two calls of the hook.
syslog::Figures FIG{true, 1000, 3, 2};
syslog::Figures figures(bool) { return FIG; }

TEST_F(SyslogTest, SnapshotLine) {
    hooks::log_figures.set(figures);
    FIG = {true, 123, 4, 5};
    syslog::snapshot("after-spawn");
    auto lines = dump_all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "    0 RES after-spawn: ram=123 frames free, sockets=4/32, tasks=5");
}

TEST_F(SyslogTest, TickSamplesEvery4MillionCallsAndOnlyOnChange) {
    hooks::log_figures.set(figures);
    FIG = {true, 1000, 0, 1};
    syslog::tick();  // call 0 samples and logs
    ASSERT_EQ(dump_all().size(), 1u);
    EXPECT_EQ(dump_all()[0], "    0 RES tick: ram=1000 frames free, sockets=0/32, tasks=1");
    FIG = {true, 999, 0, 1};
    for (std::uint64_t i = 1; i < syslog::TICK_EVERY; ++i) syslog::tick();  // no sample in between
    EXPECT_EQ(dump_all().size(), 1u);
    syslog::tick();  // call 4,000,000 samples: changed
    EXPECT_EQ(dump_all().size(), 2u);
    // This many calls hold exactly one sampling point, call 8,000,000, so the silence comes from
    // the comparison and not from a missed sample.
    for (std::uint64_t i = 0; i < syslog::TICK_EVERY; ++i) syslog::tick();  // same figures: silent
    EXPECT_EQ(dump_all().size(), 2u);
    // The frame count differs from the last logged 999, so only the false flag can keep this
    // sample from being logged.
    FIG = {false, 5, 0, 1};  // frame pool busy: the sample is skipped
    for (std::uint64_t i = 0; i < syslog::TICK_EVERY; ++i) syslog::tick();
    EXPECT_EQ(dump_all().size(), 2u);
}

}  // namespace
