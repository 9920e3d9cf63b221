// TSC calibration, PCI searches and RDRAND buffer filling, each over a scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "hal/pci.hpp"
#include "hal/rand.hpp"
#include "hal/tsc.hpp"

namespace {

TEST(Tsc, RateArithmeticAndClamps) {
    using namespace hal::tsc;
    // The window is 10 ms, or 10,000 microseconds, so 30,000,000 ticks make 3000 per microsecond.
    EXPECT_EQ(measured_rate(1000, 1000 + 30'000'000), 3000u);
    // An end before the start gives 0 instead of a huge wrapped difference, and clamp_rate then
    // turns 0 into the default of 1000.
    EXPECT_EQ(measured_rate(5, 4), 0u);
    struct {
        std::uint64_t in, out;
    } cases[] = {{3000, 3000}, {20000, 1000}, {50, 50}, {49, 1000}, {10000, 10000}, {10001, 1000}, {0, 1000}};
    for (auto c : cases) EXPECT_EQ(clamp_rate(c.in), c.out) << c.in;
}

// Models the timer's channel 2 as seen through port 0x61, where bit 0 is the gate, bit 1 the
// speaker and bit 5 the channel's output.
struct PitIo {
    std::uint8_t port61 = 0x82;  // speaker data bit set, gate clear, other bits to keep
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::uint64_t polls_until_out = 5, polls = 0, tsc = 0, tsc_step = 0;
    bool counting = false;
    std::uint8_t in8(std::uint16_t port) {
        EXPECT_EQ(port, 0x61);
        // Polls count only once the channel runs. With polls_until_out at 5, the sixth read is the
        // first to show the output bit.
        if (counting && ++polls > polls_until_out) return port61 | 0x20;
        return port61;
    }
    void out8(std::uint16_t port, std::uint8_t v) {
        writes.emplace_back(port, v);
        if (port == 0x61) {
            // Counting starts when the gate goes from 0 to 1, but not on the very first write,
            // which also raises it: the list must hold more than two writes, this one included.
            if (!(port61 & 1) && (v & 1) && writes.size() > 2) counting = true;
            port61 = v;
        }
    }
    // Time moves only when it is read, so two successive reads lie exactly one tsc_step apart,
    // however many polls come between them.
    std::uint64_t rdtsc() { return tsc += tsc_step; }
};

TEST(Tsc, CalibrationRegisterSequence) {
    PitIo io;
    io.tsc_step = 30'000'000;  // 30,000,000 ticks across the 10 ms window
    EXPECT_EQ(hal::tsc::calibrate_with(io), 3000u);
    std::vector<std::pair<std::uint16_t, std::uint8_t>> want = {
        {0x61, 0x81},                              // speaker off, gate on
        {0x43, 0xB0}, {0x42, 0x9B}, {0x42, 0x2E},  // channel 2, mode 0, 11,931
        {0x61, 0x80}, {0x61, 0x81},                // gate edge
        {0x61, 0x82},                              // restored
    };
    EXPECT_EQ(io.writes, want);
}

TEST(Tsc, FastCounterFallsBackAndTimeoutRestoresPort) {
    PitIo fast;
    fast.tsc_step = 200'000'000;  // 20,000 ticks/us: implausible
    EXPECT_EQ(hal::tsc::calibrate_with(fast), 1000u);
    PitIo dead;
    // The poll count can never exceed this value, so only the limit POLL_MAX ends the wait.
    dead.polls_until_out = ~0ull;  // channel 2 never signals
    dead.tsc_step = 1;
    EXPECT_EQ(hal::tsc::calibrate_with(dead), 1000u);
    EXPECT_EQ(dead.polls, hal::tsc::POLL_MAX);
    EXPECT_EQ(dead.writes.back(), (std::pair<std::uint16_t, std::uint8_t>{0x61, 0x82}));
}

TEST(Pci, AddressLayout) {
    EXPECT_EQ(hal::pci::address(0, 0, 0, 0), 0x80000000u);
    // Bus 1 gives 0x10000, slot 2 shifted by 11 gives 0x1000, function 3 gives 0x300 and the
    // offset 0x10, all below the enable bit 31.
    EXPECT_EQ(hal::pci::address(1, 2, 3, 0x10), 0x80011310u);
    // The two low bits of the offset are dropped, since an access covers a whole 32-bit word: 0xFF
    // becomes 0xFC.
    EXPECT_EQ(hal::pci::address(255, 31, 7, 0xFF), 0x80FFFFFCu);
}

// A scripted configuration space. The counters are mutable because read32 is const, and they also
// record reads of functions that do not exist.
struct FakeSpace {
    std::map<std::tuple<int, int, int>, std::pair<std::uint32_t, std::uint32_t>> dev;  // id, class word
    std::set<std::pair<int, int>> multi;  // devices whose function 0 has the multi-function bit
    mutable int reads = 0;
    mutable std::set<std::tuple<int, int, int>> read_funcs;
    std::uint32_t read32(std::uint8_t b, std::uint8_t s, std::uint8_t f, std::uint8_t o) const {
        ++reads;
        read_funcs.insert({b, s, f});
        auto it = dev.find({b, s, f});
        // An absent function reads as all ones, as on a real PCI bus, and this is how the searches
        // recognise an empty slot.
        if (it == dev.end()) return 0xFFFFFFFF;
        if (o == hal::pci::REG_HEADER) return multi.count({b, s}) ? hal::pci::HEADER_MULTI_FUNCTION : 0;
        return o == 0 ? it->second.first : o == 8 ? it->second.second : 0;
    }
};

TEST(Pci, FindByIdLowestBusThenSlotFunctionZeroOnly) {
    FakeSpace cs;
    cs.dev[{1, 3, 0}] = {0x100E8086, 0x02000000};
    // The id word holds the device in its upper half and the vendor in its lower half. This entry
    // must win over bus 1, slot 3: the bus counts before the slot.
    cs.dev[{0, 7, 0}] = {0x100E8086, 0x02000000};
    cs.dev[{0, 2, 1}] = {0x81398086, 0x02000000};  // function 1: invisible to find
    auto d = hal::pci::find_in(cs, 0x8086, 0x100E);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bus, 0);
    EXPECT_EQ(d->slot, 7);
    EXPECT_FALSE(hal::pci::find_in(cs, 0x8086, 0x8139));
    EXPECT_FALSE(hal::pci::find_in(cs, 0x10EC, 0x8139));
}

TEST(Pci, FindClassSearchesFunctions) {
    FakeSpace cs;
    cs.dev[{0, 31, 0}] = {0x29188086, 0x06010002};
    // Class 1 and subclass 6 are the top two bytes of 0x01060100. Without the multi-function mark
    // set below, the search would stop at function 0.
    cs.dev[{0, 31, 2}] = {0x29228086, 0x01060100};  // AHCI is function 2
    cs.multi.insert({0, 31});
    auto d = hal::pci::find_class_in(cs, 1, 6);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->slot, 31);
    EXPECT_EQ(d->func, 2);
    EXPECT_FALSE(hal::pci::find_in(cs, 0x8086, 0x2922));
    EXPECT_FALSE(hal::pci::find_class_in(cs, 2, 0));
}

TEST(Pci, FindClassReadsOtherFunctionsOnlyOfMultiFunctionDevices) {
    FakeSpace cs;
    cs.dev[{0, 1, 0}] = {0x70008086, 0x06010000};  // multi-function: IDE is function 1
    cs.dev[{0, 1, 1}] = {0x70108086, 0x01018000};
    cs.multi.insert({0, 1});
    cs.dev[{0, 2, 0}] = {0x11111234, 0x03000000};  // single function
    cs.dev[{0, 3, 5}] = {0x22221234, 0x01010000};  // no function 0: not a device
    auto d = hal::pci::find_class_in(cs, 1, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->slot, 1);
    EXPECT_EQ(d->func, 1);
    // The whole bus range without a match: one read per empty slot, three
    // (id, header, class) per single-function device, and each function of
    // the multi-function one: an id, and a class where one exists.
    cs.reads = 0;
    cs.read_funcs.clear();
    EXPECT_FALSE(hal::pci::find_class_in(cs, 9, 9));
    EXPECT_EQ(cs.read_funcs.count({0, 2, 1}), 0u);
    EXPECT_EQ(cs.read_funcs.count({0, 3, 5}), 0u);
    EXPECT_EQ(cs.read_funcs.count({0, 1, 7}), 1u);
    // Of 8192 slots only 1 and 2 count as devices, as slot 3 lacks function 0. That makes 8190 + 3
    // + 3 + 2 + 6 = 8204 reads.
    const int empty_slots = 256 * 32 - 2;
    EXPECT_EQ(cs.reads,
              empty_slots + 3 /* slot 2 */ + 3 + 2 + 6 /* slot 1: functions 0, 1, then 2..7 absent */);
}

struct FakeRdrand {
    bool present = true;
    std::vector<std::optional<std::uint64_t>> values;
    std::size_t calls = 0;
    bool has() const { return present; }
    // Asking for more values than scripted makes at() throw, which fails the test, so superfluous
    // draws cannot go unnoticed.
    std::optional<std::uint64_t> next() { return values.at(calls++); }
};

TEST(Rand, TwelveBytesTakeTwoValues) {
    // Each value is stored lowest byte first. The second one supplies just its low four bytes,
    // 0x11 to 0x14, and the rest is discarded.
    FakeRdrand src{true, {0x0807060504030201ull, 0x1817161514131211ull}};
    std::uint8_t buf[12];
    ASSERT_TRUE(rand::fill_from(src, std::span<std::uint8_t>(buf)));
    const std::uint8_t want[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14};
    EXPECT_EQ(0, std::memcmp(buf, want, 12));
    EXPECT_EQ(src.calls, 2u);
}

TEST(Rand, NoRdrandLeavesBufferAndSecondFailureKeepsFirst) {
    FakeRdrand none{false, {}};
    std::uint8_t buf[12];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_FALSE(rand::fill_from(none, std::span<std::uint8_t>(buf)));
    for (std::uint8_t b : buf) EXPECT_EQ(b, 0xAA);
    FakeRdrand half{true, {0x1111111111111111ull, std::nullopt}};
    // The eight bytes from the first value stay in place after the failure, so a caller must go by
    // the result and not by the contents of the buffer.
    EXPECT_FALSE(rand::fill_from(half, std::span<std::uint8_t>(buf)));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0x11);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(buf[i], 0xAA);
    FakeRdrand empty{true, {}};
    // An empty span succeeds without drawing a value; one call to next() would throw here.
    EXPECT_TRUE(rand::fill_from(empty, std::span<std::uint8_t>()));
}

}  // namespace
