// e1000 set-up, receive and send over the Regs interface.
#include "hal/e1000.hpp"

namespace hal::e1000 {

namespace {

// Descriptor fields, read and written through volatile accesses: the card
// reads and writes them behind the compiler's back.
volatile u8* at(const Dma& dma, u32 offset) { return dma.virt + offset; }

// Lowest byte first, the order the card expects in its descriptors; put16 turns 0x1234 into 0x34,
// 0x12.
void put64(volatile u8* p, u64 v) {
    for (unsigned i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put16(volatile u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
u16 get16(volatile const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

volatile u8* rx_desc(const Dma& dma, unsigned i) { return at(dma, RX_RING + 16 * i); }
volatile u8* tx_desc(const Dma& dma, unsigned i) { return at(dma, TX_RING + 16 * i); }

}  // namespace

Nic start(Regs& r, const Dma& dma, u64 base) {
    r.write(reg::CTRL, r.read(reg::CTRL) | CTRL_RESET);
    for (u32 i = 0; i < RESET_READS; ++i)
        if ((r.read(reg::CTRL) & CTRL_RESET) == 0) break;  // set-up goes on either way
    r.write(reg::CTRL, r.read(reg::CTRL) | CTRL_LINK_UP | CTRL_ASDE);

    Nic nic{base, 0, 0, {}};
    u32 lo = r.read(reg::RAL0), hi = r.read(reg::RAH0);
    // The registers hold the address lowest byte first: lo = 0x44332211 with 0x6655 in the low
    // half of hi gives 11:22:33:44:55:66.
    for (unsigned i = 0; i < 4; ++i) nic.mac[i] = static_cast<u8>(lo >> (8 * i));
    nic.mac[4] = static_cast<u8>(hi);
    nic.mac[5] = static_cast<u8>(hi >> 8);

    // Zeroing clears the done bits, so recv cannot take leftover memory for a frame. The buffer
    // addresses go in afterwards, or they would be wiped.
    for (u32 i = 0; i < RING_BYTES; ++i) *at(dma, RX_RING + i) = 0;
    for (unsigned i = 0; i < DESCS; ++i) put64(rx_desc(dma, i), dma.phys + RX_BUFS + i * BUF);
    const u64 rx = dma.phys + RX_RING, tx = dma.phys + TX_RING;
    r.write(reg::RDBAL, static_cast<u32>(rx));
    r.write(reg::RDBAH, static_cast<u32>(rx >> 32));
    r.write(reg::RDLEN, RING_BYTES);
    r.write(reg::RDH, 0);
    // Head 0 and tail 15 give the card descriptors 0 to 14. One is held back because equal head
    // and tail mean an empty ring. The receiver is switched on only after this.
    r.write(reg::RDT, DESCS - 1);
    r.write(reg::RCTL, RCTL_VALUE);

    for (u32 i = 0; i < RING_BYTES; ++i) *at(dma, TX_RING + i) = 0;
    r.write(reg::TDBAL, static_cast<u32>(tx));
    r.write(reg::TDBAH, static_cast<u32>(tx >> 32));
    r.write(reg::TDLEN, RING_BYTES);
    r.write(reg::TDH, 0);
    r.write(reg::TDT, 0);

    r.write(reg::TIPG, TIPG_VALUE);
    r.write(reg::TCTL, TCTL_VALUE);
    (void)r.read(reg::STATUS);
    return nic;
}

std::optional<std::size_t> recv(Regs& r, const Dma& dma, Nic& nic, kest::MutBytes out) {
    const unsigned i = nic.rx_cur;
    volatile u8* d = rx_desc(dma, i);
    if ((d[12] & STATUS_DD) == 0) return std::nullopt;
    std::size_t n = get16(d + 8);
    if (n > BUF) n = BUF;  // a length past the buffer is the card's fault, not ours to follow
    // A frame longer than out is cut short, and the rest is lost once the descriptor goes back.
    if (n > out.size()) n = out.size();
    const volatile u8* src = at(dma, RX_BUFS + i * BUF);
    for (std::size_t k = 0; k < n; ++k) out[k] = src[k];
    // Cleared after the copy and before the hand-back; a done bit left set would make recv take
    // the same frame again when the ring comes round.
    d[12] = 0;
    nic.rx_cur = static_cast<u8>((i + 1) % DESCS);
    r.write(reg::RDT, i);  // the emptied descriptor goes back to the card
    return n;
}

bool send(Regs& r, const Dma& dma, Nic& nic, kest::Bytes frame) {
    // Refused before anything is written, so the ring and tx_cur are unchanged.
    if (frame.size() > BUF) return false;
    const unsigned i = nic.tx_cur;
    volatile u8* buf = at(dma, TX_BUFS + i * BUF);
    for (std::size_t k = 0; k < frame.size(); ++k) buf[k] = frame[k];
    volatile u8* d = tx_desc(dma, i);
    put64(d, dma.phys + TX_BUFS + i * BUF);
    put16(d + 8, static_cast<u16>(frame.size()));
    d[10] = 0;
    d[11] = CMD_EOP_IFCS_RS;
    d[12] = 0;
    d[13] = 0;
    put16(d + 14, 0);
    nic.tx_cur = static_cast<u8>((i + 1) % DESCS);
    // Moving the tail hands the descriptor to the card, so buffer and fields must be complete by
    // now. After slot 15 the tail wraps to 0.
    r.write(reg::TDT, nic.tx_cur);
    // A bounded wait for the done bit, which the card writes back because the command asked for a
    // status report.
    for (u32 k = 0; k < SEND_READS; ++k)
        if (d[12] & STATUS_DD) break;
    return true;  // an unconfirmed transmission is not reported
}

}  // namespace hal::e1000
