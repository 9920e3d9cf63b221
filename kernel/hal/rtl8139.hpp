// The Realtek RTL8139: I/O ports, polled, its receive ring and four transmit
// slots in the DMA region. Ports are reached through Ports (offsets from the
// card's I/O base), so host tests can script a card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "hal/dma_areas.hpp"
#include "hal/nic.hpp"
#include "kest/bytes.hpp"

namespace hal::rtl8139 {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Mac = hal::nic::Mac;

inline constexpr u16 VENDOR = 0x10EC;
inline constexpr u16 DEVICE = 0x8139;

namespace reg {
inline constexpr u16 IDR0 = 0x00;
inline constexpr u16 TSD0 = 0x10;   // + 4 x slot
inline constexpr u16 TSAD0 = 0x20;  // + 4 x slot
inline constexpr u16 RBSTART = 0x30;
inline constexpr u16 CR = 0x37;
inline constexpr u16 CAPR = 0x38;
inline constexpr u16 IMR = 0x3C;
inline constexpr u16 ISR = 0x3E;
inline constexpr u16 RCR = 0x44;
inline constexpr u16 CONFIG1 = 0x52;
}  // namespace reg

inline constexpr u8 CR_RESET = 0x10;
inline constexpr u8 CR_RX_TX = 0x0C;    // receiver and transmitter on
inline constexpr u8 CR_BUFE = 0x01;     // receive buffer empty
inline constexpr u32 TSD_TOK = 0x8000;  // transmit OK
inline constexpr u16 ISR_ROK = 0x0001;
inline constexpr u16 RX_OK = 0x0001;  // entry status: received OK
// Accept all, physical match, multicast, broadcast; WRAP; 64 KiB + 16 ring.
inline constexpr u32 RCR_VALUE = 0x188F;

inline constexpr u32 RING = 65'536;       // the card wraps its writes here
inline constexpr u32 RING_AREA = 65'552;  // what the ring length code names
inline constexpr unsigned SLOTS = 4;
inline constexpr std::size_t BUF = 2048;
inline constexpr std::size_t MIN_FRAME = 60;
inline constexpr u32 RESET_READS = 1'000'001;
inline constexpr u32 SEND_READS = 2'000'001;

// Where the ring and the transmit buffers sit in the DMA region.
inline constexpr u32 RX_RING = dma_areas::RTL8139_RX.offset;
inline constexpr u32 TX_BUFS = dma_areas::RTL8139_TX.offset;
static_assert(dma_areas::RTL8139_RX.bytes >= RING_AREA && dma_areas::RTL8139_TX.bytes == SLOTS * BUF);

class Ports {
public:
    virtual u8 in8(u16 offset) = 0;
    virtual u16 in16(u16 offset) = 0;
    virtual u32 in32(u16 offset) = 0;
    virtual void out8(u16 offset, u8 v) = 0;
    virtual void out16(u16 offset, u16 v) = 0;
    virtual void out32(u16 offset, u32 v) = 0;

protected:
    ~Ports() = default;
};

struct Dma {
    u8* virt;
    u64 phys;  // below 4 GiB: the card takes 32-bit addresses
};

struct Nic {
    u16 rx_off;  // 0..65,532, a multiple of 4
    u8 tx_cur;
    u16 io;
    Mac mac;
    bool ready;
};

// Steps of set-up after the PCI enables: reset, MAC, ring, receiver and
// transmitter. False when the reset never completes.
[[nodiscard]] bool start(Ports& p, const Dma& dma, u16 io, Nic& nic);
// One ring entry: its frame without the check sequence (length 0 for a bad one).
[[nodiscard]] std::optional<std::size_t> recv(Ports& p, const Dma& dma, Nic& nic, kest::MutBytes out);
// Pads to 60 bytes; false when the card does not confirm (tx_cur stays).
[[nodiscard]] bool send(Ports& p, const Dma& dma, Nic& nic, kest::Bytes frame);

// The machine's card (hal/rtl8139_machine.cpp), behind hal::rtl8139::NIC.
[[nodiscard]] bool init();
[[nodiscard]] Mac mac();
[[nodiscard]] bool send(kest::Bytes frame);
[[nodiscard]] std::optional<std::size_t> recv(kest::MutBytes out);

}  // namespace hal::rtl8139
