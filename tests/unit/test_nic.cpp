// The card drivers on played cards: the e1000's descriptor rings and register
// traffic, the RTL8139's receive ring (its wrap at 65,536 included) and
// transmit slots, and the choice of card on a scripted PCI bus.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hal/e1000.hpp"
#include "hal/rtl8139.hpp"

namespace {

using Frame = std::vector<std::uint8_t>;
constexpr std::uint64_t DMA_PHYS = 0x0123'4000'0000;  // beyond 4 GiB: the high halves must be written

// ---- e1000 ----

// A card that keeps its registers, takes frames off the transmit ring when
// TDT moves and puts frames into the receive ring on request.
struct E1000Card final : hal::e1000::Regs {
    // Filled with 0xAA and not with zeros, so that the start test can tell a transmit ring the
    // driver cleared from memory that was zero anyway.
    std::vector<std::uint8_t> dma = std::vector<std::uint8_t>(0x20000, 0xAA);
    // The MAC lies in these two registers lowest byte first: 0x12005452 gives 52 54 00 12, and the
    // low half of the other gives 34 56.
    std::map<std::uint32_t, std::uint32_t> regs{{hal::e1000::reg::RAL0, 0x12005452},
                                                {hal::e1000::reg::RAH0, 0x80005634}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::vector<Frame> sent;
    // When false, the card takes frames but never sets the done bit, so a driver that polls for it
    // has to run out of tries.
    bool confirm = true;
    unsigned rx_head = 0;

    hal::e1000::Dma area() { return {dma.data(), DMA_PHYS}; }
    // Turns an address the driver wrote into a descriptor back into a pointer into dma. It must
    // lie within the area, as there is no range check.
    std::uint8_t* at(std::uint64_t phys) { return dma.data() + (phys - DMA_PHYS); }
    std::uint32_t read(std::uint32_t off) override {
        std::uint32_t v = regs[off];
        // The value was copied before the bit is cleared, so the driver sees the reset pending
        // once and finished on its next read.
        if (off == hal::e1000::reg::CTRL) regs[off] &= ~hal::e1000::CTRL_RESET;  // reset done after one read
        return v;
    }
    void write(std::uint32_t off, std::uint32_t v) override {
        writes.emplace_back(off, v);
        regs[off] = v;
        if (off != hal::e1000::reg::TDT) return;
        auto& head = regs[hal::e1000::reg::TDH];
        // Takes every descriptor from the head up to, but not including, the new tail. The driver
        // must therefore fill in a descriptor before it moves TDT past it.
        while (head != v) {
            // Each descriptor takes 16 bytes: the buffer address at 0, the length at 8 and the
            // status at 12.
            std::uint8_t* d = dma.data() + hal::e1000::TX_RING + 16 * head;
            std::uint64_t addr = kest::load_le64(d);
            std::uint16_t len = kest::load_le16(d + 8);
            sent.emplace_back(at(addr), at(addr) + len);
            if (confirm) d[12] |= hal::e1000::STATUS_DD;
            head = (head + 1) % 16;
        }
    }
    // Writes a frame into the next receive descriptor the card owns.
    void deliver(const Frame& f, std::uint16_t claimed = 0) {
        // The frame goes to the address that the driver itself put into the descriptor, so a
        // wrongly built receive ring makes the delivery miss.
        std::uint8_t* d = dma.data() + hal::e1000::RX_RING + 16 * rx_head;
        std::uint64_t addr = kest::load_le64(d);
        std::copy(f.begin(), f.end(), at(addr));
        // A claimed length of 0 stands for the true size. Any other value goes into the descriptor
        // as it is, which lets a test play a card that reports a false length.
        kest::store_le16(d + 8, claimed ? claimed : static_cast<std::uint16_t>(f.size()));
        d[12] = hal::e1000::STATUS_DD;
        rx_head = (rx_head + 1) % 16;
    }
};

TEST(E1000, StartProgramsRingsAndReadsMac) {
    E1000Card card;
    auto nic = hal::e1000::start(card, card.area(), 0xFEB00000);
    EXPECT_EQ(nic.mac, (hal::nic::Mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
    using namespace hal::e1000::reg;
    EXPECT_EQ(card.regs[RDBAL], static_cast<std::uint32_t>(DMA_PHYS + hal::e1000::RX_RING));
    EXPECT_EQ(card.regs[RDBAH], static_cast<std::uint32_t>(DMA_PHYS >> 32));
    EXPECT_EQ(card.regs[TDBAH], static_cast<std::uint32_t>(DMA_PHYS >> 32));
    // 16 descriptors of 16 bytes.
    EXPECT_EQ(card.regs[RDLEN], 256u);
    // Equal head and tail mean an empty ring to the card, so the tail stops at the last descriptor
    // and does not wrap to 0.
    EXPECT_EQ(card.regs[RDT], 15u);
    EXPECT_EQ(card.regs[RCTL], 0x0400801Au);
    EXPECT_EQ(card.regs[TCTL], 0x0004010Au);
    EXPECT_EQ(card.regs[TIPG], 0x0060200Au);
    EXPECT_EQ(card.regs[CTRL] & 0x60, 0x60u);
    // Receive descriptor i points at receive buffer i.
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(kest::load_le64(card.dma.data() + hal::e1000::RX_RING + 16 * i),
                  DMA_PHYS + hal::e1000::RX_BUFS + 2048 * i);
    // The transmit ring is cleared.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(card.dma[hal::e1000::TX_RING + i], 0);
}

TEST(E1000, ReceiveRingCycles) {
    E1000Card card;
    auto nic = hal::e1000::start(card, card.area(), 0);
    std::uint8_t buf[1600];
    EXPECT_FALSE(hal::e1000::recv(card, card.area(), nic, buf));
    // Length and first byte differ on each round, so reading a stale descriptor or the wrong
    // buffer cannot pass unnoticed.
    for (unsigned i = 0; i < 16; ++i) {
        card.deliver(Frame(60 + i, static_cast<std::uint8_t>(i)));
        auto n = hal::e1000::recv(card, card.area(), nic, buf);
        ASSERT_EQ(n, 60u + i);
        EXPECT_EQ(buf[0], i);
        EXPECT_EQ(card.regs[hal::e1000::reg::RDT], i);  // one behind the next to read
    }
    // After 16 frames the index has wrapped. Without the wrap, the next read would look past the
    // end of the ring.
    EXPECT_EQ(nic.rx_cur, 0);
    // Cut to the caller's buffer; a length past the 2,048-byte buffer is cut there.
    card.deliver(Frame(1514, 7));
    std::uint8_t small[100];
    EXPECT_EQ(hal::e1000::recv(card, card.area(), nic, small), 100u);
    card.deliver(Frame(10, 1), 0xFFFF);
    // Larger than the greatest length a 16-bit field can claim, 65,535, so the cut to 2,048 can
    // only come from the driver's own limit and not from the caller's buffer.
    std::vector<std::uint8_t> huge(70000);
    EXPECT_EQ(hal::e1000::recv(card, card.area(), nic, huge), 2048u);
}

TEST(E1000, SendLimitsAndDescriptor) {
    E1000Card card;
    auto nic = hal::e1000::start(card, card.area(), 0);
    EXPECT_TRUE(hal::e1000::send(card, card.area(), nic, Frame(60, 1)));
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(card.sent[0].size(), 60u);
    const std::uint8_t* d = card.dma.data() + hal::e1000::TX_RING;
    EXPECT_EQ(d[11], 0x0B);
    EXPECT_EQ(kest::load_le64(d), DMA_PHYS + hal::e1000::TX_BUFS);
    // 2,048 bytes fill a transmit buffer exactly; one more must be refused, or it would run into
    // the next slot.
    EXPECT_TRUE(hal::e1000::send(card, card.area(), nic, Frame(2048, 2)));
    auto writes = card.writes.size();
    EXPECT_FALSE(hal::e1000::send(card, card.area(), nic, Frame(2049, 3)));
    EXPECT_EQ(card.writes.size(), writes);  // the ring is not touched
    // Two frames were accepted, so the refused one has not used up a slot.
    EXPECT_EQ(nic.tx_cur, 2);
    // An unconfirmed transmission still reports true, after its polls.
    card.confirm = false;
    EXPECT_TRUE(hal::e1000::send(card, card.area(), nic, Frame(64, 4)));
}

// The PCI bus as a table of (bus, slot) -> vendor/device.
struct Bus {
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> ids;
    // Function and register offset are ignored, so any register of a listed slot reads as its ID.
    // An empty slot reads as all ones, as on a real PCI bus.
    std::uint32_t read32(std::uint8_t b, std::uint8_t s, std::uint8_t, std::uint8_t) const {
        auto it = ids.find({b, s});
        return it == ids.end() ? 0xFFFFFFFF : it->second;
    }
};
struct Dev {
    std::uint8_t bus, slot, func;
};

TEST(E1000, CardChoiceAndBar) {
    Bus bus;
    // The device ID is in the high half and the vendor ID in the low half, as a 32-bit read at
    // offset 0 gives them.
    bus.ids[{0, 3}] = 0x10D38086;
    bus.ids[{0, 9}] = 0x100E8086;
    // Another maker's card in an earlier slot, which the search must pass over. With both Intel
    // cards gone, it alone remains and nothing is found.
    bus.ids[{0, 1}] = 0x813910EC;
    auto d = hal::e1000::find_in<Bus, Dev>(bus);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->slot, 9);  // table order, not bus order
    bus.ids.erase({0, 9});
    EXPECT_EQ((hal::e1000::find_in<Bus, Dev>(bus)->slot), 3);
    bus.ids.erase({0, 3});
    EXPECT_FALSE((hal::e1000::find_in<Bus, Dev>(bus)));
    EXPECT_EQ(hal::e1000::bar_address(0xFEB80000, 0x12), 0xFEB80000u);  // 32-bit BAR: BAR 1 is another BAR
    EXPECT_EQ(hal::e1000::bar_address(0xFEB80004, 0x12), 0x12FEB80000ull);  // 64-bit BAR
    // The low four bits of a memory BAR are flags and not address. 0xC adds the prefetchable bit
    // to the 64-bit type, and both are masked off.
    EXPECT_EQ(hal::e1000::bar_address(0xFEB8000C, 0x0), 0xFEB80000u);
}

// ---- RTL8139 ----

struct RtlCard final : hal::rtl8139::Ports {
    std::vector<std::uint8_t> dma = std::vector<std::uint8_t>(0x20000, 0);
    std::map<std::uint16_t, std::uint32_t> regs;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> writes;
    std::vector<Frame> sent;
    // When false, the reset bit stays set for good, as on a card that never comes out of reset.
    bool reset_clears = true;
    bool confirm = true;
    // Cleared by entry() and never set again by the card, so after the first entry a test should
    // call recv only when another one lies at rx_off.
    bool empty = true;
    hal::nic::Mac mac{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};

    // The base lies below 4 GiB because this card's address registers are 32 bits wide.
    hal::rtl8139::Dma area() { return {dma.data(), 0x00800000}; }
    std::uint8_t in8(std::uint16_t off) override {
        if (off < 6) return mac[off];
        if (off == hal::rtl8139::reg::CR) {
            // Read before the reset bit is cleared, so the driver sees the reset pending once, as
            // with the e1000 card above.
            std::uint8_t v = static_cast<std::uint8_t>(regs[off]);
            if (reset_clears) regs[off] &= ~hal::rtl8139::CR_RESET;
            return static_cast<std::uint8_t>(empty ? v | hal::rtl8139::CR_BUFE : v);
        }
        return static_cast<std::uint8_t>(regs[off]);
    }
    std::uint16_t in16(std::uint16_t off) override { return static_cast<std::uint16_t>(regs[off]); }
    std::uint32_t in32(std::uint16_t off) override { return regs[off]; }
    void out8(std::uint16_t off, std::uint8_t v) override { put(off, v); }
    void out16(std::uint16_t off, std::uint16_t v) override { put(off, v); }
    void out32(std::uint16_t off, std::uint32_t v) override {
        put(off, v);
        // Writing one of the four transmit status registers is what starts a transmission. Its
        // address register lies 0x10 higher and is read at this moment, so the driver has to write
        // the address first.
        if (off >= hal::rtl8139::reg::TSD0 && off < hal::rtl8139::reg::TSD0 + 16) {
            std::uint32_t addr = regs[static_cast<std::uint16_t>(off + 0x10)] - 0x00800000;
            // The low 13 bits of the value are the frame's length; the bits above them are not
            // part of it.
            sent.emplace_back(dma.begin() + addr, dma.begin() + addr + (v & 0x1FFF));
            if (confirm) regs[off] |= hal::rtl8139::TSD_TOK;
        }
    }
    void put(std::uint16_t off, std::uint32_t v) {
        // All register writes, of whatever width, pass through here, so writes holds them in the
        // order the driver made them.
        writes.emplace_back(off, v);
        regs[off] = v;
    }
    // A ring entry at off, written the way the card writes: modulo 65,536.
    void entry(std::uint32_t off, std::uint16_t status, const Frame& frame_and_fcs) {
        auto w = [&](std::uint32_t o, std::uint8_t b) { dma[o % 65536] = b; };
        // The card puts a 4-byte header before each frame: status, then length, both low byte
        // first. The length includes the 4-byte checksum at the end of the frame.
        w(off, static_cast<std::uint8_t>(status));
        w(off + 1, static_cast<std::uint8_t>(status >> 8));
        w(off + 2, static_cast<std::uint8_t>(frame_and_fcs.size()));
        w(off + 3, static_cast<std::uint8_t>(frame_and_fcs.size() >> 8));
        for (std::size_t i = 0; i < frame_and_fcs.size(); ++i)
            w(off + 4 + static_cast<std::uint32_t>(i), frame_and_fcs[i]);
        empty = false;
    }
};

hal::rtl8139::Nic started(RtlCard& card) {
    hal::rtl8139::Nic nic{};
    EXPECT_TRUE(hal::rtl8139::start(card, card.area(), 0xC000, nic));
    return nic;
}

TEST(Rtl8139, Start) {
    RtlCard card;
    auto nic = started(card);
    EXPECT_EQ(nic.mac, card.mac);
    EXPECT_TRUE(nic.ready);
    using namespace hal::rtl8139::reg;
    EXPECT_EQ(card.regs[RBSTART], 0x00800000u);
    EXPECT_EQ(card.regs[RCR], 0x188Fu);
    // The reset bit is gone by now, and only the value written after the reset is left.
    EXPECT_EQ(card.regs[CR], 0x0Cu);
    EXPECT_EQ(card.writes.front(), (std::pair<std::uint16_t, std::uint32_t>{CONFIG1, 0}));
    RtlCard stuck;
    // start has to give up after a bounded wait, return false and leave the card not ready,
    // instead of polling forever.
    stuck.reset_clears = false;
    hal::rtl8139::Nic none{};
    EXPECT_FALSE(hal::rtl8139::start(stuck, stuck.area(), 0xC000, none));
    EXPECT_FALSE(none.ready);
}

TEST(Rtl8139, ReceiveRing) {
    RtlCard card;
    auto nic = started(card);
    std::uint8_t buf[1600];
    EXPECT_FALSE(hal::rtl8139::recv(card, card.area(), nic, buf));  // buffer empty
    // An entry of length 64 at 0: 60 bytes, rx_off 68, CAPR 52.
    Frame f(64);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i);
    card.entry(0, 1, f);
    // The 4 checksum bytes are taken off the entry's 64. The read position moves by header and
    // entry, 4 + 64 = 68, and CAPR is kept 16 behind it, which gives 52.
    EXPECT_EQ(hal::rtl8139::recv(card, card.area(), nic, buf), 60u);
    EXPECT_EQ(buf[59], 59);
    EXPECT_EQ(nic.rx_off, 68);
    EXPECT_EQ(card.regs[hal::rtl8139::reg::CAPR], 52u);
    EXPECT_EQ(card.regs[hal::rtl8139::reg::ISR], 1u);
    // A bad entry is consumed as length 0.
    card.entry(68, 0, Frame(64, 9));
    // 0 is a result and not "nothing there": the entry is skipped and the offset moves on by 68 to
    // 136. Otherwise the same bad entry would be read again on each call.
    EXPECT_EQ(hal::rtl8139::recv(card, card.area(), nic, buf), 0u);
    EXPECT_EQ(nic.rx_off, 136);
}

TEST(Rtl8139, RingWrapsAt64K) {
    RtlCard card;
    auto nic = started(card);
    std::uint8_t buf[1600];
    // The entry at 65,528 of length 100: 4 bytes from 65,532, then 92 from 0.
    Frame f(100);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i + 1);
    nic.rx_off = 65528;
    card.entry(65528, 1, f);
    EXPECT_EQ(hal::rtl8139::recv(card, card.area(), nic, buf), 96u);
    EXPECT_EQ(Frame(buf, buf + 96), Frame(f.begin(), f.begin() + 96));
    // 65,528 + 4 + 100 is 65,632, which wraps to 96 in a ring of 65,536 bytes.
    EXPECT_EQ(nic.rx_off, 96);
    EXPECT_EQ(card.regs[hal::rtl8139::reg::CAPR], 80u);
    // A header at 65,532: the frame starts at 0.
    nic.rx_off = 65532;
    card.entry(65532, 1, Frame(70, 5));
    EXPECT_EQ(hal::rtl8139::recv(card, card.area(), nic, buf), 66u);
    EXPECT_EQ(buf[0], 5);
    // 65,532 + 4 + 70 is 65,606, rounded up to a multiple of four 65,608, and 72 after the wrap.
    EXPECT_EQ(nic.rx_off, 72);
    EXPECT_EQ(card.regs[hal::rtl8139::reg::CAPR], 56u);
    // Into a 100-byte buffer, a 1,514-byte frame gives 100.
    card.entry(72, 1, Frame(1518, 3));
    std::uint8_t small[100];
    EXPECT_EQ(hal::rtl8139::recv(card, card.area(), nic, small), 100u);
    // The offset moves past the whole entry even though the caller received just 100 bytes: 72 +
    // 1,518 + 4 is 1,594, rounded up to 1,596.
    EXPECT_EQ(nic.rx_off, (72 + 1518 + 4 + 3) & 0xFFFC);
}

TEST(Rtl8139, SendPadsAndCyclesSlots) {
    RtlCard card;
    auto nic = started(card);
    Frame short_frame(42, 0xEE);
    EXPECT_TRUE(hal::rtl8139::send(card, card.area(), nic, short_frame));
    ASSERT_EQ(card.sent.size(), 1u);
    ASSERT_EQ(card.sent[0].size(), 60u);
    EXPECT_EQ(card.sent[0][41], 0xEE);
    // Ethernet frames are at least 60 bytes long without their checksum, so the 42 bytes are
    // filled up with zeros.
    for (std::size_t i = 42; i < 60; ++i) EXPECT_EQ(card.sent[0][i], 0) << i;
    EXPECT_TRUE(hal::rtl8139::send(card, card.area(), nic, Frame(60, 1)));
    EXPECT_EQ(card.sent[1].size(), 60u);
    EXPECT_TRUE(hal::rtl8139::send(card, card.area(), nic, Frame(2048, 1)));
    EXPECT_TRUE(hal::rtl8139::send(card, card.area(), nic, Frame(100, 1)));
    // Four frames have gone out through four slots, so the index is back at 0.
    EXPECT_EQ(nic.tx_cur, 0);
    EXPECT_FALSE(hal::rtl8139::send(card, card.area(), nic, Frame(2049, 1)));
    EXPECT_EQ(card.regs[hal::rtl8139::reg::TSAD0], 0x00800000u + hal::rtl8139::TX_BUFS);
    // The address registers are 4 bytes apart and the slot buffers 2,048, the size of the largest
    // frame accepted.
    EXPECT_EQ(card.regs[hal::rtl8139::reg::TSAD0 + 4], 0x00800000u + hal::rtl8139::TX_BUFS + 2048);
    // Starting a transmission overwrites the status register, so the done bit left from the slot's
    // first use is gone and the driver's wait runs out. Unlike the e1000 driver, this one then
    // reports false.
    card.confirm = false;
    EXPECT_FALSE(hal::rtl8139::send(card, card.area(), nic, Frame(60, 1)));
    EXPECT_EQ(nic.tx_cur, 0);  // a timed-out send stays on its slot
}

}  // namespace
