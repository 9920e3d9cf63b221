// A machine for TCP on the host: a fake clock, a card fed by a scripted peer,
// a four-entry ARP cache, and a record of every segment sent.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "net/tcp.hpp"

namespace tcptest {

using namespace net::tcp;
namespace ti = net::tcp_input;

inline const Mac OUR_MAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline const Ip4 OUR_IP{10, 0, 2, 15};
inline const Mac PEER_MAC{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
inline const Ip4 PEER_IP{10, 0, 2, 2};
inline const Ip4 GATEWAY{10, 0, 2, 2};

// One segment as it left, parsed back.
struct Sent {
    Ip4 dst;
    bool via_known_mac;
    Mac mac;
    std::vector<u8> bytes;
    u16 src_port() const { return kest::load_be16(&bytes[0]); }
    u16 dst_port() const { return kest::load_be16(&bytes[2]); }
    u32 seq() const { return kest::load_be32(&bytes[4]); }
    u32 ack() const { return kest::load_be32(&bytes[8]); }
    u8 flags() const { return bytes[13]; }
    u16 window() const { return kest::load_be16(&bytes[14]); }
    std::size_t data_len() const { return bytes.size() - 20; }
    Bytes data() const { return Bytes(bytes).subspan(20); }
};

// An Ethernet + IPv4 + TCP frame from a peer, with valid sums.
inline std::vector<u8> frame(const Ip4& src, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, u16 window,
                             Bytes data = {}, const Mac& eth_src = PEER_MAC) {
    std::vector<u8> f(54 + data.size());
    for (int i = 0; i < 6; ++i) {
        f[i] = OUR_MAC[i];
        f[6 + i] = eth_src[i];
    }
    f[12] = 0x08;
    u8* ip = &f[14];
    ip[0] = 0x45;
    kest::store_be16(ip + 2, static_cast<u16>(40 + data.size()));
    ip[8] = 64;
    ip[9] = 6;
    for (int i = 0; i < 4; ++i) {
        ip[12 + i] = src[i];
        ip[16 + i] = OUR_IP[i];
    }
    kest::store_be16(ip + 10, net::checksum(Bytes(ip, 20)));
    u8* t = ip + 20;
    kest::store_be16(t, sport);
    kest::store_be16(t + 2, dport);
    kest::store_be32(t + 4, seq);
    kest::store_be32(t + 8, ack);
    t[12] = 0x50;
    t[13] = flags;
    kest::store_be16(t + 14, window);
    for (std::size_t i = 0; i < data.size(); ++i) t[20 + i] = data[i];
    kest::store_be16(t + 16, ti::tcp_checksum(src, OUR_IP, Bytes(t, 20 + data.size())));
    return f;
}

class FakeEnv final : public Env {
public:
    std::unique_ptr<Table> table = std::make_unique<Table>();
    u64 clock = 1'000'000;  // microseconds
    u64 tick_us = 10;       // each poll of the card moves the clock this far
    u8 task = 1;
    unsigned yields = 0;
    unsigned polls = 0;
    unsigned locks = 0;
    bool held = false;
    bool fail_try = false;
    std::deque<std::vector<u8>> inbox;
    std::vector<Sent> out;
    std::vector<std::vector<u8>> arp_seen;  // frames handed to the ARP responder
    std::map<Ip4, Mac> arp;
    // Called when the card is polled with nothing waiting; a peer answers here.
    std::function<void(FakeEnv&)> on_idle;

    FakeEnv() {
        for (Socket& s : table->slots) clear(s);
    }

    Table& lock() override {
        EXPECT_FALSE(held) << "socket table taken twice";
        held = true;
        ++locks;
        return *table;
    }
    void unlock() override {
        EXPECT_TRUE(held);
        held = false;
    }
    Table* try_lock() override {
        if (fail_try || held) return nullptr;
        held = true;
        return table.get();
    }
    u64 now_us() override { return clock; }
    u8 current_task() override { return task; }
    void yield() override {
        EXPECT_FALSE(held) << "yield with the socket table held";
        ++yields;
    }
    std::optional<std::size_t> nic_recv(MutBytes buf) override {
        EXPECT_FALSE(held) << "poll with the socket table held";
        ++polls;
        clock += tick_us;
        if (inbox.empty() && on_idle) on_idle(*this);
        if (inbox.empty()) return std::nullopt;
        std::vector<u8> f = std::move(inbox.front());
        inbox.pop_front();
        std::size_t n = f.size() < buf.size() ? f.size() : buf.size();
        for (std::size_t i = 0; i < n; ++i) buf[i] = f[i];
        return n;
    }
    void arp_reply_if_needed(Bytes f) override { arp_seen.emplace_back(f.begin(), f.end()); }
    Ip4 our_ip() override { return OUR_IP; }
    Mac our_mac() override { return OUR_MAC; }
    Ip4 next_hop(Ip4 dst) override { return dst[0] == 10 && dst[1] == 0 && dst[2] == 2 ? dst : GATEWAY; }
    void send_ip(Ip4 dst, Bytes seg) override {
        EXPECT_TRUE(held) << "segment sent without the socket table";
        out.push_back(Sent{dst, false, {}, std::vector<u8>(seg.begin(), seg.end())});
    }
    void send_ip_via(const Mac& mac, Ip4 dst, Bytes seg) override {
        EXPECT_TRUE(held);
        out.push_back(Sent{dst, true, mac, std::vector<u8>(seg.begin(), seg.end())});
    }
    std::size_t ring = 0;  // frames the card holds; 0 = no limit
    std::size_t rx_frames() override { return ring; }
    std::optional<Mac> arp_lookup(Ip4 hop) override {
        auto it = arp.find(hop);
        if (it == arp.end()) return std::nullopt;
        return it->second;
    }
    void arp_insert(Ip4 hop, const Mac& mac) override { arp[hop] = mac; }

    Socket& sock(std::size_t i) { return table->slots[i]; }
    void deliver(std::vector<u8> f) { inbox.push_back(std::move(f)); }
    // Delivers and polls once.
    void feed(std::vector<u8> f) {
        deliver(std::move(f));
        EXPECT_TRUE(poll(*this));
    }
};

// The far end of one connection: keeps its own sequence numbers.
struct Peer {
    Ip4 ip = PEER_IP;
    u16 port = 40'000;
    u16 our_port = 80;
    u32 seq = 1'000;  // next sequence number it sends
    u32 ack = 0;      // what it acknowledges
    u16 window = 64'240;

    std::vector<u8> seg(u8 flags, Bytes data = {}) const {
        return frame(ip, port, our_port, seq, ack, flags, window, data);
    }
    std::vector<u8> seg_at(u32 at, u8 flags, Bytes data = {}) const {
        return frame(ip, port, our_port, at, ack, flags, window, data);
    }
};

// A listener on 80 and one passive connection from the peer, accepted; the
// peer's ack follows our SYN+ACK.
inline std::size_t established(FakeEnv& e, Peer& p, bool accept_it = true) {
    auto l = listen(e, p.our_port);
    EXPECT_TRUE(l.has_value());
    e.feed(p.seg(ti::SYN));
    EXPECT_FALSE(e.out.empty());
    const Sent& synack = e.out.back();
    EXPECT_EQ(synack.flags(), ti::SYN | ti::ACK);
    p.seq += 1;
    p.ack = synack.seq() + 1;
    e.feed(p.seg(ti::ACK));
    e.out.clear();
    if (!accept_it) return SOCKETS_MAX;
    auto c = accept(e, *l, 1);
    EXPECT_TRUE(c.has_value());
    return c.value_or(0);
}

// A peer that acknowledges every data segment it sees at once (keeping what
// comes out of order); it stays quiet when nothing new arrived.
inline void ack_everything(FakeEnv& e, Peer& p) {
    u32 before = p.ack;
    for (const Sent& s : e.out) {
        if (s.data_len() == 0) continue;
        u32 end = s.seq() + static_cast<u32>(s.data_len());
        if (ti::after(end, p.ack)) p.ack = end;
    }
    e.out.clear();
    if (p.ack != before) e.deliver(p.seg(ti::ACK));
}

}  // namespace tcptest
