// Intel gigabit cards of the e1000 family (and the I210-class parts that keep
// its legacy registers and descriptors): polled, 16 receive and 16 transmit
// descriptors in the DMA region. Registers are reached through Regs, so host
// tests can script a card and check the register traffic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "hal/dma_areas.hpp"
#include "hal/nic.hpp"
#include "kest/bytes.hpp"

namespace hal::e1000 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Mac = hal::nic::Mac;

inline constexpr u16 VENDOR = 0x8086;
// Supported device ids, in the order they are preferred.
inline constexpr std::array<u16, 6> DEVICES = {0x100E, 0x10D3, 0x1533, 0x157B, 0x1521, 0x10C9};

namespace reg {
inline constexpr u32 CTRL = 0x0000;
inline constexpr u32 STATUS = 0x0008;
inline constexpr u32 RCTL = 0x0100;
inline constexpr u32 TCTL = 0x0400;
inline constexpr u32 TIPG = 0x0410;
inline constexpr u32 RDBAL = 0x2800, RDBAH = 0x2804, RDLEN = 0x2808, RDH = 0x2810, RDT = 0x2818;
inline constexpr u32 TDBAL = 0x3800, TDBAH = 0x3804, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818;
inline constexpr u32 RAL0 = 0x5400, RAH0 = 0x5404;
}  // namespace reg

inline constexpr u32 CTRL_RESET = 0x04000000;
inline constexpr u32 CTRL_LINK_UP = 0x40;  // set link up
inline constexpr u32 CTRL_ASDE = 0x20;     // automatic speed detection
// Receiver on, unicast and multicast promiscuous, broadcast, strip the FCS; 2,048-byte buffers.
inline constexpr u32 RCTL_VALUE = 0x0400801A;
// Transmitter on, pad short frames, collision threshold 0x10, distance 0x40.
inline constexpr u32 TCTL_VALUE = 0x0004010A;
inline constexpr u32 TIPG_VALUE = 0x0060200A;

inline constexpr unsigned DESCS = 16;
inline constexpr u32 RING_BYTES = DESCS * 16;
inline constexpr std::size_t BUF = 2048;
inline constexpr u8 STATUS_DD = 0x01;  // descriptor done
inline constexpr u8 CMD_EOP_IFCS_RS = 0x0B;
inline constexpr u32 RESET_READS = 1'000'000;
inline constexpr u32 SEND_READS = 1'000'000;

// Where the rings and buffers sit in the DMA region (offsets from its start).
inline constexpr u32 RX_RING = dma_areas::E1000_RX_RING.offset;
inline constexpr u32 TX_RING = dma_areas::E1000_TX_RING.offset;
inline constexpr u32 RX_BUFS = dma_areas::E1000_RX_BUFFERS.offset;
inline constexpr u32 TX_BUFS = dma_areas::E1000_TX_BUFFERS.offset;
static_assert(dma_areas::E1000_RX_RING.bytes == RING_BYTES && dma_areas::E1000_TX_RING.bytes == RING_BYTES);
static_assert(dma_areas::E1000_RX_BUFFERS.bytes == DESCS * BUF &&
              dma_areas::E1000_TX_BUFFERS.bytes == DESCS * BUF);

// The card's registers.
class Regs {
public:
    virtual u32 read(u32 offset) = 0;
    virtual void write(u32 offset, u32 value) = 0;

protected:
    ~Regs() = default;
};

// The DMA region as the processor and the card see it.
struct Dma {
    u8* virt;
    u64 phys;
};

struct Nic {
    u64 base;  // virtual address of the registers
    u8 rx_cur;
    u8 tx_cur;
    Mac mac;
};

// The register base from BAR 0 (and BAR 1 for a 64-bit BAR).
constexpr u64 bar_address(u32 bar0, u32 bar1) {
    u64 a = bar0 & ~0xFull;
    if ((bar0 & 0x6) == 0x4) a |= static_cast<u64>(bar1) << 32;
    return a;
}

// Index in DEVICES of an id, or none.
constexpr std::optional<unsigned> preference(u32 vendor_device) {
    if ((vendor_device & 0xFFFF) != VENDOR) return std::nullopt;
    for (unsigned i = 0; i < DEVICES.size(); ++i)
        if ((vendor_device >> 16) == DEVICES[i]) return i;
    return std::nullopt;
}

// In one pass over the bus, the function-0 device whose id comes first in
// DEVICES (table order, not bus order).
template <typename Space, typename Device>
std::optional<Device> find_in(const Space& cs) {
    std::optional<Device> best;
    unsigned best_rank = DEVICES.size();
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned s = 0; s < 32; ++s) {
            auto bb = static_cast<u8>(b), ss = static_cast<u8>(s);
            auto rank = preference(cs.read32(bb, ss, 0, 0));
            if (rank && *rank < best_rank) {
                best_rank = *rank;
                best = Device{bb, ss, 0};
            }
        }
    return best;
}

// Steps of set-up after the PCI enables: reset, link, MAC, rings, transmitter.
[[nodiscard]] Nic start(Regs& r, const Dma& dma, u64 base);
// One frame each; recv copies at most one buffer's 2,048 bytes.
[[nodiscard]] std::optional<std::size_t> recv(Regs& r, const Dma& dma, Nic& nic, kest::MutBytes out);
[[nodiscard]] bool send(Regs& r, const Dma& dma, Nic& nic, kest::Bytes frame);

// The machine's card (hal/e1000_machine.cpp), behind hal::e1000::NIC.
[[nodiscard]] bool init();
[[nodiscard]] Mac mac();
[[nodiscard]] bool send(kest::Bytes frame);
[[nodiscard]] std::optional<std::size_t> recv(kest::MutBytes out);

}  // namespace hal::e1000
