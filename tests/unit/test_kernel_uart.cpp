// The COM1 driver's register steps against a model of a 16550: the line
// settings it ends up with, transmit only into an empty holding register,
// the backspace expansion, and polled receive.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "hal/uart.hpp"

namespace {

// A 16550 as its data sheet describes the registers used here.
struct Model16550 {
    static constexpr unsigned CLOCK_DIV16 = 115200;  // 1.8432 MHz / 16
    // ier starts with every bit set, so a driver that never writes the register fails the check
    // for 0x01 instead of passing by default.
    std::uint8_t dll = 0, dlm = 0, lcr = 0, ier = 0xFF, mcr = 0, fcr = 0;
    bool fifo_rx_cleared = false, fifo_tx_cleared = false;
    std::vector<std::uint8_t> sent;
    std::deque<std::uint8_t> incoming;
    int busy_reads = 0;       // LSR reads that still report the holding register full
    int busy_after_send = 2;  // how long the holding register stays full after a byte
    bool wrote_while_full = false;
    // Holds every write to ier in order, since ier itself keeps just the last value and could not
    // show that interrupts went off first.
    std::vector<std::uint8_t> ier_history;

    bool dlab() const { return lcr & 0x80; }
    // The two latch bytes form a 16-bit divisor: dll = 3 and dlm = 0 give 115200 / 3 = 38400. An
    // unset divisor of 0 reports 0 baud rather than dividing by zero.
    unsigned baud() const { return (dll | (dlm << 8)) ? CLOCK_DIV16 / (dll | (dlm << 8)) : 0; }

    void write(std::uint8_t off, std::uint8_t v) {
        switch (off) {
            case 0:
                if (dlab()) {
                    dll = v;
                } else {
                    // The early write is noted and the byte is still stored, so a test can check
                    // the order of bytes and the waiting separately.
                    if (busy_reads > 0) wrote_while_full = true;
                    sent.push_back(v);
                    busy_reads = busy_after_send;
                }
                break;
            case 1:
                if (dlab()) {
                    dlm = v;
                } else {
                    ier = v;
                    ier_history.push_back(v);
                }
                break;
            case 2:
                fcr = v;
                // The clear bits are gathered with |= because fcr is overwritten by each write; a
                // clear followed by a plain enable would otherwise be lost.
                fifo_rx_cleared |= (v & 0x02) != 0;
                fifo_tx_cleared |= (v & 0x04) != 0;
                break;
            case 3:
                lcr = v;
                break;
            case 4:
                mcr = v;
                break;
            default:
                ADD_FAILURE() << "write to register " << int(off);
        }
    }
    std::uint8_t read(std::uint8_t off) {
        switch (off) {
            case 0: {
                // With DLAB set, offset 0 is the low divisor byte, so a receive at that moment
                // would not be reading data.
                EXPECT_FALSE(dlab());
                if (incoming.empty()) return 0;
                std::uint8_t b = incoming.front();
                incoming.pop_front();
                return b;
            }
            case 5: {
                // Bit 0 reports a waiting byte and does not depend on the transmitter, so receive
                // can be polled while a send is still busy.
                std::uint8_t lsr = incoming.empty() ? 0 : 0x01;
                // Reading the status is what moves the model's time on: each read uses up one busy
                // count, and the ready bits 0x20 and 0x40 appear on the first read after the count
                // reaches 0.
                if (busy_reads > 0)
                    --busy_reads;
                else
                    lsr |= 0x20 | 0x40;
                return lsr;
            }
            default:
                ADD_FAILURE() << "read of register " << int(off);
                return 0;
        }
    }
};

struct UartTest : ::testing::Test {
    Model16550 dev;
    int pauses = 0;
    // The pause callback only counts. It does not shorten the wait, so the driver has to keep
    // reading the line status between pauses.
    void send(std::uint8_t b) {
        hal::uart::send(dev, b, [&] { ++pauses; });
    }
};

TEST_F(UartTest, InitLeavesThe38400Baud8N1LineWithFifosAndReceiveInterrupt) {
    hal::uart::init(dev);
    EXPECT_EQ(dev.baud(), 38400u);
    EXPECT_EQ(dev.dlm, 0);
    EXPECT_FALSE(dev.dlab());
    EXPECT_EQ(dev.lcr & 0x03, 0x03);  // 8 data bits
    EXPECT_EQ(dev.lcr & 0x04, 0);     // 1 stop bit
    EXPECT_EQ(dev.lcr & 0x38, 0);     // no parity
    EXPECT_EQ(dev.lcr & 0x40, 0);     // no break
    EXPECT_TRUE(dev.fcr & 0x01);      // FIFOs on
    EXPECT_TRUE(dev.fifo_rx_cleared && dev.fifo_tx_cleared);
    EXPECT_EQ(dev.fcr >> 6, 3);              // 14-byte receive trigger
    EXPECT_EQ(dev.mcr, 0x01 | 0x02 | 0x08);  // DTR, RTS, OUT2; no loopback
    EXPECT_EQ(dev.ier, 0x01);                // received-data interrupt only
    // Interrupts are switched off before the line is touched.
    ASSERT_FALSE(dev.ier_history.empty());
    EXPECT_EQ(dev.ier_history.front(), 0x00);
}

TEST_F(UartTest, SendsOnlyIntoAnEmptyHoldingRegister) {
    hal::uart::init(dev);
    const std::vector<std::uint8_t> text{'o', 'k', 0xE2, 0x80, 0x94, '\r', '\n'};
    for (std::uint8_t b : text) send(b);
    EXPECT_FALSE(dev.wrote_while_full);
    EXPECT_EQ(dev.sent, text);
    // busy_reads is 0 before the first byte, so that one may go at once. Each of the other six
    // meets two busy reads, which makes at least 6 * 2 = 12 pauses.
    EXPECT_GE(pauses, 6 * dev.busy_after_send);  // it waited, pausing, for every byte after the first
}

TEST_F(UartTest, BackspaceAndDeleteEraseTheCharacterLeftOfTheCursor) {
    struct Case {
        std::vector<std::uint8_t> in, out;
    };
    // Both 0x08 and 0x7F become step left, space, step left, because a bare backspace moves the
    // cursor without wiping the character. Tab, escape and 0x7E, the neighbour of 0x7F, must pass
    // unchanged.
    const Case cases[] = {
        {{0x08}, {0x08, 0x20, 0x08}},
        {{0x7F}, {0x08, 0x20, 0x08}},
        {{'a', 0x7F, 'b'}, {'a', 0x08, 0x20, 0x08, 'b'}},
        {{0x09, 0x1B, 0x7E}, {0x09, 0x1B, 0x7E}},
    };
    for (const auto& c : cases) {
        // Only the record of bytes is cleared. busy_reads carries over, so from the second case on
        // even the first byte has to wait.
        dev.sent.clear();
        for (auto b : c.in) send(b);
        EXPECT_EQ(dev.sent, c.out);
        EXPECT_FALSE(dev.wrote_while_full);
    }
}

TEST_F(UartTest, ReceivePollsTheLineStatus) {
    hal::uart::init(dev);
    EXPECT_EQ(hal::uart::try_receive(dev), std::nullopt);
    dev.incoming = {'r', '\r'};
    EXPECT_EQ(hal::uart::try_receive(dev), 'r');
    EXPECT_EQ(hal::uart::try_receive(dev), '\r');  // untranslated
    EXPECT_EQ(hal::uart::try_receive(dev), std::nullopt);
}

TEST_F(UartTest, DrainKeepsEveryByteButCtrlCInOrder) {
    using hal::uart::TypeAhead;
    // Ctrl-C (0x03) is reported through the return value and never queued, and it does not stop
    // the drain: in the 'x', 0x03, 'y', '\r' case the two bytes behind it are still kept.
    struct Case {
        std::deque<std::uint8_t> typed;
        bool interrupt;
        std::vector<std::uint8_t> kept;
    } cases[] = {
        {{}, false, {}},
        {{'a', 'b'}, false, {'a', 'b'}},
        {{0x03}, true, {}},
        {{'x', 0x03, 'y', '\r'}, true, {'x', 'y', '\r'}},
        {{0x1b, '[', 'A', 0x7f}, false, {0x1b, '[', 'A', 0x7f}},
    };
    for (const Case& c : cases) {
        dev.incoming = c.typed;
        TypeAhead ahead;
        EXPECT_EQ(hal::uart::drain_for_interrupt(dev, ahead), c.interrupt);
        std::vector<std::uint8_t> got;
        while (auto b = ahead.pop()) got.push_back(*b);
        EXPECT_EQ(got, c.kept);
        EXPECT_TRUE(dev.incoming.empty());
    }
}

TEST_F(UartTest, FullTypeAheadLeavesTheRestInTheUart) {
    hal::uart::TypeAhead ahead;
    // SIZE + 5 letters and one Ctrl-C are waiting. The queue takes SIZE of them, which leaves 5 +
    // 1 = 6 in the device.
    for (std::size_t i = 0; i < hal::uart::TypeAhead::SIZE + 5; ++i)
        dev.incoming.push_back(static_cast<std::uint8_t>('a' + i % 26));
    dev.incoming.push_back(0x03);
    EXPECT_FALSE(hal::uart::drain_for_interrupt(dev, ahead));  // the Ctrl-C is still behind
    EXPECT_EQ(dev.incoming.size(), 6u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ahead.pop(), static_cast<std::uint8_t>('a' + i % 26));
    EXPECT_TRUE(hal::uart::drain_for_interrupt(dev, ahead));  // room again: the rest and the Ctrl-C
    // Ten pops made room for the six waiting bytes. Five are stored and the Ctrl-C is only
    // reported, hence SIZE - 10 + 5.
    EXPECT_EQ(ahead.count, hal::uart::TypeAhead::SIZE - 10 + 5);
    EXPECT_TRUE(dev.incoming.empty());
}

}  // namespace
