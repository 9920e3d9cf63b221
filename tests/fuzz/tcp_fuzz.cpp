// TCP input on arbitrary segments against a table holding a socket in every
// state: nothing reads past a frame, and the table's invariants hold after
// each one (buffer bounds, snd_una <= snd_nxt <= snd_max, segments we send
// within one frame and correctly summed).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "net/tcp.hpp"

namespace {

using namespace net::tcp;
namespace ti = net::tcp_input;

const Mac OUR_MAC{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const Ip4 OUR_IP{10, 0, 2, 15};
const Ip4 PEER{10, 0, 2, 2};

struct FuzzEnv final : Env {
    std::unique_ptr<Table> table = std::make_unique<Table>();
    std::deque<std::vector<std::uint8_t>> inbox;
    u64 clock = 5'000'000;
    bool held = false;

    Table& lock() override {
        if (held) std::abort();
        held = true;
        return *table;
    }
    void unlock() override { held = false; }
    Table* try_lock() override { return held ? nullptr : (held = true, table.get()); }
    u64 now_us() override { return clock; }
    u8 current_task() override { return 1; }
    void yield() override {}
    std::optional<std::size_t> nic_recv(MutBytes buf) override {
        clock += 997;
        if (inbox.empty()) return std::nullopt;
        auto f = std::move(inbox.front());
        inbox.pop_front();
        std::size_t n = f.size() < buf.size() ? f.size() : buf.size();
        for (std::size_t i = 0; i < n; ++i) buf[i] = f[i];
        return n;
    }
    void arp_reply_if_needed(Bytes) override {}
    Ip4 our_ip() override { return OUR_IP; }
    Mac our_mac() override { return OUR_MAC; }
    Ip4 next_hop(Ip4 d) override { return d; }
    void check(Ip4 dst, Bytes seg) {
        if (!held || seg.size() < 20 || seg.size() > 20 + MSS) std::abort();
        if (ti::tcp_checksum(OUR_IP, dst, seg) != 0) std::abort();
    }
    void send_ip(Ip4 dst, Bytes seg) override { check(dst, seg); }
    void send_ip_via(const Mac&, Ip4 dst, Bytes seg) override { check(dst, seg); }
    std::size_t rx_frames() override { return clock % 3 == 0 ? 15 : 0; }
    std::optional<Mac> arp_lookup(Ip4) override { return std::nullopt; }
    void arp_insert(Ip4, const Mac&) override {}
};

FuzzEnv& env() {
    static FuzzEnv e;
    return e;
}

void open(Socket& s, State st, u16 local, u16 remote, bool accepted, bool active, u32 isn, u32 peer) {
    clear(s);
    s.state = st;
    s.local_port = local;
    s.remote_ip = PEER;
    s.remote_port = remote;
    s.accepted = accepted;
    s.active_open = active;
    s.snd_una = s.snd_nxt = s.snd_max = isn;
    s.rcv_nxt = peer;
    s.owner = 1;
}

void populate(Table& t) {
    for (Socket& s : t.slots) clear(s);
    t.isn = ISN_START;
    t.port = 0;
    open(t.slots[0], State::Listen, 80, 0, false, false, 0, 0);
    open(t.slots[1], State::Estab, 80, 40000, true, false, 1000, 5000);
    open(t.slots[2], State::Estab, 32768, 80, false, true, 2000, 6000);
    t.slots[2].snd_nxt += 2800;  // data in flight
    t.slots[2].snd_max = t.slots[2].snd_nxt + 1400;
    t.slots[2].rtt_pending = true;
    t.slots[2].rtt_seq_mark = 2000 + 1400;
    open(t.slots[3], State::SynRcvd, 80, 40001, false, false, 3001, 7000);
    t.slots[3].snd_una = 3000;
    t.slots[3].syn_rcvd_at = 1;
    open(t.slots[4], State::SynSent, 32769, 81, false, true, 4000, 0);
    open(t.slots[5], State::CloseWait, 80, 40002, true, false, 5000, 8000);
    open(t.slots[6], State::Closed, 80, 40003, true, false, 6000, 9000);
    open(t.slots[7], State::Estab, 80, 40004, false, false, 7000, 10000);  // not yet accepted
    t.slots[7].rx_len = RX_BUF - 10;
    open(t.slots[8], State::Listen, 8080, 0, false, false, 0, 0);
    t.slots[8].run_opened = true;
}

// A frame from the peer around a TCP segment, with good sums unless asked not to.
std::vector<std::uint8_t> wrap(Bytes tcp, bool good_sum, bool use_port_table, std::uint8_t pick) {
    std::vector<std::uint8_t> seg(tcp.begin(), tcp.end());
    if (seg.size() < 20) seg.resize(20, 0);
    if (use_port_table) {  // aim at one of the populated sockets
        static const u16 ports[][2] = {{40000, 80}, {80, 32768}, {40001, 80}, {81, 32769}, {40002, 80},
                                       {40003, 80}, {40004, 80}, {40099, 80}, {5555, 8080}};
        const auto& p = ports[pick % 9];
        kest::store_be16(&seg[0], p[0]);
        kest::store_be16(&seg[2], p[1]);
    }
    if (seg.size() > 1500 - 20) seg.resize(1500 - 20);
    if (good_sum) {
        kest::store_be16(&seg[16], 0);
        kest::store_be16(&seg[16], ti::tcp_checksum(PEER, OUR_IP, seg));
    }
    std::vector<std::uint8_t> f(14 + 20);
    for (int i = 0; i < 6; ++i) f[i] = OUR_MAC[i];
    f[6] = 2;
    f[12] = 0x08;
    f[14] = 0x45;
    kest::store_be16(&f[16], static_cast<u16>(20 + seg.size()));
    f[22] = 64;
    f[23] = 6;
    for (int i = 0; i < 4; ++i) f[26 + i] = PEER[i], f[30 + i] = OUR_IP[i];
    kest::store_be16(&f[24], net::checksum(Bytes(f).subspan(14, 20)));
    f.insert(f.end(), seg.begin(), seg.end());
    return f;
}

void invariants(const Table& t) {
    std::size_t used = 0;
    for (const Socket& s : t.slots) {
        if (s.state == State::Free) continue;
        ++used;
        if (s.rx_len > RX_BUF) std::abort();
        if (!seq_geq(s.snd_nxt, s.snd_una) || !seq_geq(s.snd_max, s.snd_nxt)) std::abort();
    }
    if (used > SOCKETS_MAX) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzEnv& e = env();
    populate(*e.table);
    std::size_t pos = 0;
    while (size - pos >= 3) {
        std::uint8_t mode = data[pos];
        std::size_t len = static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        if (len > size - pos) len = size - pos;
        // An exact-size copy: a read past the segment trips ASan.
        const std::vector<std::uint8_t> piece(data + pos, data + pos + len);
        pos += len;
        if (mode & 1)
            e.inbox.push_back(piece);  // a raw frame
        else
            e.inbox.push_back(wrap(piece, !(mode & 2), mode & 4, mode >> 4));
        (void)poll(e);
        invariants(*e.table);
        u8 buf[64];
        if (mode & 8) {
            std::size_t i = (mode >> 4) % 10;
            auto n = recv(e, i, MutBytes(buf, sizeof buf), 1);
            if (n && *n > sizeof buf) std::abort();
        }
        if ((mode & 0xF0) == 0xF0) (void)reap_dead(e);
        invariants(*e.table);
    }
    e.inbox.clear();
    return 0;
}
