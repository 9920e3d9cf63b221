// RTL8139 set-up, receive and send over the Ports interface.
#include "hal/rtl8139.hpp"

namespace hal::rtl8139 {

namespace {

// A byte of the ring at any offset: the card wraps at 65,536 whatever the
// WRAP bit says, so every read is taken modulo the ring.
u8 ring_byte(const Dma& dma, u32 off) {
    return static_cast<volatile const u8*>(dma.virt)[RX_RING + off % RING];
}

}  // namespace

bool start(Ports& p, const Dma& dma, u16 io, Nic& nic) {
    p.out8(reg::CONFIG1, 0);
    p.out8(reg::CR, CR_RESET);
    bool reset = false;
    for (u32 i = 0; i < RESET_READS; ++i)
        if ((p.in8(reg::CR) & CR_RESET) == 0) {
            reset = true;
            break;
        }
    if (!reset) return false;
    Mac m{};
    for (u16 i = 0; i < 6; ++i) m[i] = p.in8(static_cast<u16>(reg::IDR0 + i));
    // The ring address and receive settings are in place before CR turns the receiver on.
    p.out32(reg::RBSTART, static_cast<u32>(dma.phys + RX_RING));
    // Masks every interrupt source, since the driver polls.
    p.out16(reg::IMR, 0);
    p.out32(reg::RCR, RCR_VALUE);
    p.out8(reg::CR, CR_RX_TX);
    nic = Nic{0, 0, io, m, true};
    return true;
}

std::optional<std::size_t> recv(Ports& p, const Dma& dma, Nic& nic, kest::MutBytes out) {
    if (!nic.ready || (p.in8(reg::CR) & CR_BUFE)) return std::nullopt;
    const u32 off = nic.rx_off;
    // Each entry starts with a four-byte header, status then length, both little-endian.
    u16 status = static_cast<u16>(ring_byte(dma, off) | ring_byte(dma, off + 1) << 8);
    u16 length = static_cast<u16>(ring_byte(dma, off + 2) | ring_byte(dma, off + 3) << 8);
    std::size_t n = 0;
    if ((status & RX_OK) && length >= 4) {
        n = length - 4u;  // the check sequence stays behind
        if (n > out.size()) n = out.size();
        for (std::size_t k = 0; k < n; ++k) out[k] = ring_byte(dma, off + 4 + static_cast<u32>(k));
    }
    // Steps over header and data, rounded up to 4; the mask also wraps at 65,536. Length 64 moves
    // offset 0 to 68, and 65,532 to 64. A bad entry is stepped over the same way.
    nic.rx_off = static_cast<u16>((off + length + 4 + 3) & 0xFFFC);
    // The card expects CAPR 16 bytes behind the read position; for offset 0 the cast wraps it to
    // 65,520.
    p.out16(reg::CAPR, static_cast<u16>(nic.rx_off - 16));
    // Writing a one clears that status bit.
    p.out16(reg::ISR, ISR_ROK);
    return n;
}

bool send(Ports& p, const Dma& dma, Nic& nic, kest::Bytes frame) {
    if (!nic.ready || frame.size() > BUF) return false;
    const unsigned slot = nic.tx_cur;
    const std::size_t size = frame.size() < MIN_FRAME ? MIN_FRAME : frame.size();
    volatile u8* buf = dma.virt + TX_BUFS + slot * BUF;
    // Zero padding keeps bytes of an earlier frame in this slot from going out with a short one.
    for (std::size_t k = 0; k < size; ++k) buf[k] = k < frame.size() ? frame[k] : 0;
    const u16 tsd = static_cast<u16>(reg::TSD0 + 4 * slot);
    p.out32(static_cast<u16>(reg::TSAD0 + 4 * slot), static_cast<u32>(dma.phys + TX_BUFS + slot * BUF));
    // Writing the size starts the transmission, so the data and address must already be set.
    p.out32(tsd, static_cast<u32>(size));
    for (u32 i = 0; i < SEND_READS; ++i)
        if (p.in32(tsd) & TSD_TOK) {
            // The card takes its slots in turn, so the index moves on only after a confirmed send.
            nic.tx_cur = static_cast<u8>((slot + 1) % SLOTS);
            return true;
        }
    return false;
}

}  // namespace hal::rtl8139
