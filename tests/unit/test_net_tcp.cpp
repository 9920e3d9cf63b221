// TCP on the host: segments, windows, timers, the socket table and its owners,
// against a scripted peer on a fake clock.
#include <gtest/gtest.h>

#include <string>

#include "tcp_fakes.hpp"

using namespace tcptest;

namespace {

std::vector<u8> hex(const char* h) {
    std::vector<u8> v;
    for (std::size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back(static_cast<u8>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return v;
}

std::vector<u8> bytes(std::size_t n, u8 start = 0) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(start + i * 7);
    return v;
}

// Frames written by scapy 2.5 (Debian's python3-scapy): a SYN with DF, "hello" with
// PSH|ACK (odd length), and an ACK carrying MSS/window-scale options and data.
constexpr const char* SCAPY_SYN =
    "52540012345652550a00020208004500002800074000400622b90a0002020a00020f9c400050000003e8000000005002faf0fc68"
    "0000";
constexpr const char* SCAPY_HELLO =
    "52540012345652550a00020208004500002d00010000400662ba0a0002020a00020f9c400050000003e9200000015018faf09879"
    "00"
    "0068656c6c6f";
constexpr const char* SCAPY_OPTIONS =
    "52540012345652550a00020208004500003800010000400662af0a0002020a00020f9c400050000003e9200000017010faf0ea1c"
    "00"
    "00020405b4010303076f7074696f6e7321";

}  // namespace

TEST(TcpParse, ScapyFramesCheckOutAndSplit) {
    auto syn = hex(SCAPY_SYN);
    auto p = ti::parse(syn, OUR_MAC, OUR_IP);
    ASSERT_EQ(p.kind, ti::Frame::Tcp);
    EXPECT_EQ(p.seg.src, PEER_IP);
    EXPECT_EQ(p.seg.src_port, 40000);
    EXPECT_EQ(p.seg.dst_port, 80);
    EXPECT_EQ(p.seg.seq, 1000u);
    EXPECT_EQ(p.seg.flags, ti::SYN);
    EXPECT_EQ(p.seg.window, 64240);
    EXPECT_TRUE(p.seg.data.empty());

    auto hello = hex(SCAPY_HELLO);
    p = ti::parse(hello, OUR_MAC, OUR_IP);
    ASSERT_EQ(p.kind, ti::Frame::Tcp);
    EXPECT_EQ(std::string(p.seg.data.begin(), p.seg.data.end()), "hello");
    EXPECT_EQ(p.seg.ack, 536870913u);

    auto opts = hex(SCAPY_OPTIONS);  // options are skipped by the data offset, never read
    p = ti::parse(opts, OUR_MAC, OUR_IP);
    ASSERT_EQ(p.kind, ti::Frame::Tcp);
    EXPECT_EQ(std::string(p.seg.data.begin(), p.seg.data.end()), "options!");

    // Our own frame builder agrees with scapy's bytes (scapy numbered the datagram 1, we 0).
    auto ours = frame(PEER_IP, 40000, 80, 1001, 536870913, ti::PSH | ti::ACK, 64240,
                      Bytes(reinterpret_cast<const u8*>("hello"), 5));
    auto theirs = hello;
    theirs[19] = 0;
    kest::store_be16(&theirs[24], 0);
    kest::store_be16(&theirs[24], net::checksum(Bytes(theirs).subspan(14, 20)));
    EXPECT_EQ(ours, theirs);
}

TEST(TcpParse, MalformedFramesAreDropped) {
    auto good = hex(SCAPY_HELLO);
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> edit;
        ti::Frame kind;
    };
    auto set_ihl = [](u8 ihl) { return [ihl](std::vector<u8>& f) { f[14] = static_cast<u8>(0x40 | ihl); }; };
    auto resum_ip = [](std::vector<u8>& f) {
        kest::store_be16(&f[24], 0);
        std::size_t ihl = (f[14] & 0x0F) * 4u;
        if (ihl >= 20 && 14 + ihl <= f.size())
            kest::store_be16(&f[24], net::checksum(Bytes(f).subspan(14, ihl)));
    };
    auto set_total = [resum_ip](u16 total) {
        return [total, resum_ip](std::vector<u8>& f) {
            kest::store_be16(&f[16], total);
            resum_ip(f);
        };
    };
    auto set_offset = [](u8 words) {
        return [words](std::vector<u8>& f) { f[46] = static_cast<u8>(words << 4); };
    };
    Case cases[] = {
        {"as written", [](std::vector<u8>&) {}, ti::Frame::Tcp},
        {"not IPv4", [](std::vector<u8>& f) { f[12] = 0x08, f[13] = 0x06; }, ti::Frame::Other},
        {"UDP", [](std::vector<u8>& f) { f[23] = 17; }, ti::Frame::Other},
        {"short frame", [](std::vector<u8>& f) { f.resize(53); }, ti::Frame::Other},
        {"IHL 0", set_ihl(0), ti::Frame::Dropped},
        {"IHL 4", set_ihl(4), ti::Frame::Dropped},
        {"IHL 15", set_ihl(15), ti::Frame::Dropped},
        {"version 6", [](std::vector<u8>& f) { f[14] = 0x65; }, ti::Frame::Dropped},
        {"total length past the frame", set_total(46), ti::Frame::Dropped},
        {"total length below the headers", set_total(39), ti::Frame::Dropped},
        {"total length below the IPv4 header", set_total(19), ti::Frame::Dropped},
        {"total length cuts the data", set_total(42), ti::Frame::Dropped},  // TCP sum then fails
        {"bad IPv4 sum", [](std::vector<u8>& f) { f[24] ^= 1; }, ti::Frame::Dropped},
        {"bad TCP sum", [](std::vector<u8>& f) { f[50] ^= 1; }, ti::Frame::Dropped},
        {"data offset 0", set_offset(0), ti::Frame::Dropped},
        {"data offset 4", set_offset(4), ti::Frame::Dropped},
        {"data offset 15", set_offset(15), ti::Frame::Dropped},
        {"fragment", [resum_ip](std::vector<u8>& f) { f[20] = 0x20, resum_ip(f); }, ti::Frame::Dropped},
        {"to another address", [resum_ip](std::vector<u8>& f) { f[33] = 16, resum_ip(f); },
         ti::Frame::Dropped},
        {"to another MAC", [](std::vector<u8>& f) { f[5] ^= 1; }, ti::Frame::Dropped},
    };
    for (const Case& c : cases) {
        auto f = good;
        c.edit(f);
        EXPECT_EQ(ti::parse(f, OUR_MAC, OUR_IP).kind, c.kind) << c.what;
    }
    // Ethernet padding past the total length is no data.
    auto padded = good;
    padded.resize(good.size() + 6, 0xEE);
    auto p = ti::parse(padded, OUR_MAC, OUR_IP);
    ASSERT_EQ(p.kind, ti::Frame::Tcp);
    EXPECT_EQ(p.seg.data.size(), 5u);
}

TEST(TcpPoll, NonTcpFramesGoToTheArpResponder) {
    FakeEnv e;
    std::vector<u8> arp(42, 0);
    arp[12] = 0x08, arp[13] = 0x06;
    e.feed(arp);
    ASSERT_EQ(e.arp_seen.size(), 1u);
    EXPECT_EQ(e.arp_seen[0], arp);
    EXPECT_FALSE(poll(e));  // nothing waiting
}

TEST(TcpRtt, EstimatorBackoffAndLimits) {
    struct Case {
        u64 sample;
        u64 rto;
    } cases[] = {{50'000, 250'000}, {1'000, 201'000}, {200'000'000, 120'000'000}};
    for (auto c : cases) {
        ti::Rtt r{ti::RTO_INITIAL, 0, 0, 0, 0, 0};
        r.estimator(c.sample, 0, 0);
        EXPECT_EQ(r.rto, c.rto) << c.sample;
    }
    ti::Rtt r{ti::RTO_INITIAL, 0, 0, 0, 0, 0};
    r.estimator(50'000, 0, 0);
    EXPECT_EQ(r.srtt, 400'000u);
    EXPECT_EQ(r.mdev, 100'000u);
    EXPECT_EQ(r.rttvar, 200'000u);

    ti::Rtt b{ti::RTO_INITIAL, 0, 0, 0, 0, 0};
    u64 expect[] = {2'000'000,  4'000'000,  8'000'000,   16'000'000,
                    32'000'000, 64'000'000, 120'000'000, 120'000'000};
    for (u64 x : expect) {
        b.backoff();
        EXPECT_EQ(b.rto, x);
    }
    // A second, steady sample keeps the floor; a window acknowledged decays rttvar toward mdev_max.
    ti::Rtt s{ti::RTO_INITIAL, 0, 0, 0, 0, 0};
    s.estimator(10'000, 0, 100);
    s.estimator(10'000, 200, 300);
    EXPECT_EQ(s.srtt, 80'000u);
    EXPECT_EQ(s.rto, 210'000u);
    // A huge sample neither wraps srtt nor escapes the ceiling.
    s.estimator(~0ull, 400, 500);
    EXPECT_EQ(s.rto, ti::RTO_MAX);
    EXPECT_GT(s.srtt, 80'000u);
}

TEST(TcpCong, RenoInSegments) {
    auto fresh = [] { return ti::Cong{ti::CWND_INITIAL, ti::SSTHRESH_INITIAL, 0, 0, false}; };
    ti::Cong c = fresh();
    c.enter_recovery();
    EXPECT_EQ(c.ssthresh, 5u);
    EXPECT_EQ(c.cwnd, 5u);
    EXPECT_TRUE(c.in_recovery);
    c = fresh();
    c.enter_loss();
    EXPECT_EQ(c.ssthresh, 5u);
    EXPECT_EQ(c.cwnd, 1u);
    for (u32 w : {2u, 3u}) {
        ti::Cong d{w, 100, 0, 0, false};
        EXPECT_EQ(d.reno_ssthresh(), 2u);
    }
    ti::Cong s{10, 12, 0, 0, false};
    s.cong_avoid(5);
    EXPECT_EQ(s.cwnd, 12u);
    EXPECT_EQ(s.cwnd_cnt, 3u);
    ti::Cong big = fresh();
    for (int i = 0; i < 100; ++i) big.cong_avoid(1000);
    EXPECT_EQ(big.cwnd, ti::CWND_MAX);
    ti::Cong ca{20, 10, 0, 2, true};
    ca.cong_avoid(20);  // one window's worth: one segment more
    EXPECT_EQ(ca.cwnd, 21u);
    ca.on_ack_advance();
    EXPECT_EQ(ca.dupacks, 0u);
    EXPECT_FALSE(ca.in_recovery);
}

TEST(TcpTable, IsnAndPortSequences) {
    FakeEnv e;
    Peer p;
    // First connection after start: passive, ISN 2^29; the next (active) 2^29 + 4096.
    ASSERT_TRUE(listen(e, 80));
    e.feed(p.seg(ti::SYN));
    EXPECT_EQ(e.out.back().seq(), 536'870'912u);
    e.out.clear();
    e.on_idle = [](FakeEnv& env) {
        if (env.out.empty()) return;
        const Sent& syn = env.out.back();
        env.deliver(
            frame(syn.dst, syn.dst_port(), syn.src_port(), 5000, syn.seq() + 1, ti::SYN | ti::ACK, 8192));
        env.out.clear();
    };
    auto a = connect(e, PEER_IP, 7);
    ASSERT_TRUE(a);
    EXPECT_EQ(e.sock(*a).local_port, 32'768);
    EXPECT_EQ(e.sock(*a).snd_una, 536'875'009u);
    auto b = connect(e, PEER_IP, 7);
    ASSERT_TRUE(b);
    EXPECT_EQ(e.sock(*b).local_port, 32'769);
    // The counter wraps from 65,535 to 32,768.
    close(e, *a);
    close(e, *b);
    e.table->port = 0x7FFF;
    auto c = connect(e, PEER_IP, 7);
    auto d = connect(e, PEER_IP, 7);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(e.sock(*c).local_port, 65'535);
    EXPECT_EQ(e.sock(*d).local_port, 32'768);
}

TEST(TcpTable, ActiveOpensToNoHostFailAtOnce) {
    FakeEnv e;
    struct Case {
        Ip4 ip;
        u16 port;
    } cases[] = {{{0, 0, 0, 0}, 80}, {{255, 255, 255, 255}, 80}, {PEER_IP, 0}};
    for (auto c : cases) {
        EXPECT_FALSE(connect(e, c.ip, c.port));
        EXPECT_TRUE(e.out.empty());
        EXPECT_EQ(e.polls, 0u);
        EXPECT_EQ(e.table->isn, ISN_START);
    }
}

TEST(TcpTable, ActiveOpensSkipPortsInUse) {
    FakeEnv e;
    ASSERT_TRUE(listen(e, 32'768));
    ASSERT_TRUE(listen(e, 32'769));
    e.on_idle = [](FakeEnv& env) {
        for (const Sent& syn : env.out)
            env.deliver(
                frame(syn.dst, syn.dst_port(), syn.src_port(), 5000, syn.seq() + 1, ti::SYN | ti::ACK, 8192));
        env.out.clear();
    };
    auto a = connect(e, PEER_IP, 7);
    ASSERT_TRUE(a);
    EXPECT_EQ(e.sock(*a).local_port, 32'770);
}

TEST(TcpTable, SlotsRunOutAndHalfOpenOnesAreTakenOver) {
    FakeEnv e;
    auto l = listen(e, 80);
    ASSERT_TRUE(l);
    // Two half-open connections, then fill the table.
    Peer a, b;
    a.port = 1001, b.port = 1002;
    e.feed(a.seg(ti::SYN));
    e.clock += 1000;
    e.feed(b.seg(ti::SYN));
    std::size_t used = 3;
    for (; used < SOCKETS_MAX; ++used) ASSERT_TRUE(listen(e, static_cast<u16>(9000 + used)));
    EXPECT_EQ(sockets_in_use(e), 32u);
    EXPECT_FALSE(listen(e, 9999));  // the 33rd
    EXPECT_FALSE(connect(e, PEER_IP, 7));
    // A new SYN takes over the older half-open slot (a's), silently.
    Peer c;
    c.port = 1003;
    std::size_t a_slot = 1;
    ASSERT_EQ(e.sock(a_slot).remote_port, 1001);
    e.out.clear();
    e.feed(c.seg(ti::SYN));
    EXPECT_EQ(e.sock(a_slot).remote_port, 1003);
    EXPECT_EQ(e.sock(a_slot).state, State::SynRcvd);
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_EQ(e.out[0].dst_port(), 1003);
    // With no half-open slot left, a SYN is dropped.
    e.sock(2).state = State::Estab;
    e.sock(a_slot).state = State::Estab;
    e.out.clear();
    Peer d;
    d.port = 1004;
    e.feed(d.seg(ti::SYN));
    EXPECT_TRUE(e.out.empty());
    // sockets_in_use never waits: a busy table gives none (the kernel keeps the last count).
    e.fail_try = true;
    EXPECT_FALSE(sockets_in_use(e));
}

TEST(TcpTable, DuplicateListenersAndOwners) {
    FakeEnv e;
    auto l1 = listen(e, 80);
    auto l2 = listen(e, 80);  // the same task may listen twice
    ASSERT_TRUE(l1 && l2);
    e.task = 2;
    EXPECT_FALSE(listen(e, 80));  // another task may not
    e.task = 1;
    Peer p;
    e.feed(p.seg(ti::SYN));
    std::size_t conn = 2;
    EXPECT_EQ(e.sock(conn).owner, 1);
    p.seq += 1;
    p.ack = e.out.back().seq() + 1;
    e.feed(p.seg(ti::ACK));
    // Another task's accept gets nothing; the owner's on the second listener gets it.
    e.task = 2;
    EXPECT_FALSE(accept(e, *l2, 3));
    e.task = 1;
    EXPECT_EQ(accept(e, *l2, 1), conn);
    EXPECT_FALSE(accept(e, *l1, 0));  // budget 0: none at once
    EXPECT_EQ(e.polls, 5u);           // the two segments fed, task 2's three empty polls, none for the hit
}

TEST(TcpTable, ListingCountsOwnersAndHousekeeping) {
    FakeEnv e;
    Peer p;
    std::size_t c = established(e, p);
    e.task = 3;
    ASSERT_TRUE(listen(e, 8080));
    struct Collect {
        std::vector<Row> rows;
    } got;
    for_each_socket(
        e, [](const Row& r, void* ctx) { static_cast<Collect*>(ctx)->rows.push_back(r); }, &got);
    ASSERT_EQ(got.rows.size(), 3u);
    EXPECT_EQ(label(got.rows[0].state), "LISTEN");
    EXPECT_EQ(label(got.rows[1].state), "ESTAB");
    EXPECT_EQ(got.rows[1].remote_port, 40000);
    EXPECT_EQ(got.rows[1].remote_ip, PEER_IP);
    EXPECT_EQ(got.rows[2].owner, 3);
    // Task 0's sockets stay; task 3's go; set_owner moves one.
    set_owner(e, c, 0);
    close_owned_by(e, 0);
    EXPECT_EQ(sockets_in_use(e), 3u);
    close_owned_by(e, 3);
    EXPECT_EQ(sockets_in_use(e), 2u);
    close_owned_by(e, 1);  // the listener; the connection is task 0's now
    EXPECT_EQ(state_of(e, c), State::Estab);
    // reset_all: RST|ACK at snd_nxt, then CLOSED; recv then says end of stream.
    e.out.clear();
    reset_all(e);
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_EQ(e.out[0].flags(), ti::RST | ti::ACK);
    EXPECT_EQ(e.out[0].seq(), e.sock(c).snd_nxt);
    EXPECT_EQ(state_of(e, c), State::Closed);
    u8 buf[4];
    EXPECT_FALSE(recv(e, c, buf, 5));
    EXPECT_FALSE(send(e, c, Bytes(buf, 4)));
    // reap_dead: a held CLOSED slot stays; an unaccepted CLOSE-WAIT and an old SYN-RCVD go.
    ASSERT_TRUE(listen(e, 81));
    Peer q;
    q.our_port = 81;
    q.port = 2000;
    e.feed(q.seg(ti::SYN));
    EXPECT_EQ(reap_dead(e), 0u);
    e.clock += HALF_OPEN_US + 1;
    EXPECT_EQ(reap_dead(e), 1u);
    EXPECT_EQ(state_of(e, c), State::Closed);
    close(e, c);
    EXPECT_EQ(state_of(e, c), State::Free);
    // Out-of-range indexes are refused.
    EXPECT_FALSE(accept(e, SOCKETS_MAX, 5));
    EXPECT_FALSE(send(e, SOCKETS_MAX, Bytes(buf, 1)));
    EXPECT_EQ(state_of(e, 99), State::Free);
}

TEST(TcpSend, SegmentsFollowCongestionAndPeerWindows) {
    struct Case {
        u16 window;
        std::size_t len;
        std::vector<std::size_t> before_first_poll;
    } cases[] = {
        {64240, 3000, {1400, 1400, 200}},
        {2000, 3000, {1400}},  // the next waits for its acknowledgment
        {0, 3000, {1400}},     // a zero window counts as one segment's worth
        {500, 3000, {500}},    // smaller than a segment, nothing in flight: what fits
        {1399, 1000, {1000}},
    };
    for (const Case& c : cases) {
        FakeEnv e;
        Peer p;
        p.window = c.window;  // announced by the handshake's last ACK
        std::size_t i = established(e, p);
        EXPECT_EQ(e.sock(i).snd_wnd, c.window);
        std::vector<std::size_t> first;
        bool seen = false;
        e.on_idle = [&](FakeEnv& env) {
            if (!seen) {
                for (const Sent& s : env.out) first.push_back(s.data_len());
                seen = true;
            }
            ack_everything(env, p);
        };
        auto data = bytes(c.len);
        EXPECT_TRUE(send(e, i, data)) << c.window;
        EXPECT_EQ(first, c.before_first_poll) << c.window;
        EXPECT_EQ(p.ack, e.sock(i).snd_una);
        EXPECT_EQ(e.sock(i).snd_una - e.sock(i).snd_max, 0u);
    }
}

TEST(TcpSend, NoMoreSegmentsBetweenPollsThanTheCardHolds) {
    // The peer's acknowledgments of a burst must find room in the card.
    for (std::size_t ring : {0u, 4u, 15u}) {
        FakeEnv e;
        e.ring = ring;
        Peer p;
        std::size_t i = established(e, p);
        std::size_t most = 0;
        e.on_idle = [&](FakeEnv& env) {
            most = std::max(most, env.out.size());
            ack_everything(env, p);
        };
        // Each poll finds something, so polls without on_idle also count.
        auto data = bytes(100 * 1400);
        ASSERT_TRUE(send(e, i, data));
        if (ring)
            EXPECT_LE(most, ring) << ring;
        else
            EXPECT_GT(most, 15u);  // the congestion window alone: up to cwnd segments
    }
}

TEST(TcpSend, SilentPeerTimesOutAfter367Seconds) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    e.tick_us = 1000;
    std::vector<u64> resend_at;
    u64 start = e.clock;
    e.on_idle = [&](FakeEnv& env) {
        for (std::size_t k = 0; k < env.out.size(); ++k) resend_at.push_back((env.clock - start) / 1'000'000);
        env.out.clear();
    };
    auto data = bytes(100);
    EXPECT_FALSE(send(e, i, data));
    u64 took = (e.clock - start) / 1'000'000;
    EXPECT_EQ(took, 367u);
    // The first segment, then resends after 1, 3, 7, ... 247 s (rto 1 s doubling to 120 s).
    std::vector<u64> expect = {0, 1, 3, 7, 15, 31, 63, 127, 247};
    EXPECT_EQ(resend_at, expect);
    EXPECT_EQ(e.sock(i).cong.cwnd, 1u);
    EXPECT_EQ(e.sock(i).state, State::Estab);
    // The stream now has a hole: a later send fails at once instead of claiming delivery.
    EXPECT_FALSE(send(e, i, data));
}

TEST(TcpSend, ProgressBetweenTimeoutsRestartsTheCount) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    e.tick_us = 1000;
    // The peer stays silent except that after each of the first eight time-outs it
    // acknowledges the resent segment.
    u32 base = e.sock(i).snd_nxt;
    unsigned lone_resends = 0;
    e.on_idle = [&](FakeEnv& env) {
        if (env.out.size() == 1 && env.clock > 2'000'000) {  // a lone resend: a time-out
            if (++lone_resends <= 8) {
                p.ack = env.out[0].seq() + static_cast<u32>(env.out[0].data_len());
                env.deliver(p.seg(ti::ACK));
            }
        }
        env.out.clear();
    };
    auto data = bytes(14 * 1400);
    u64 start = e.clock;
    EXPECT_FALSE(send(e, i, data));
    // Each acknowledged time-out restarted the count: eight more resends followed
    // the last progress before the ninth time-out ended the send.
    EXPECT_EQ(lone_resends, 16u);
    EXPECT_EQ(e.sock(i).snd_una - base, 8u * 1400);
    EXPECT_GT((e.clock - start) / 1'000'000, 367u);
}

TEST(TcpSend, FastRetransmitAfterThreeDuplicates) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    u32 base = e.sock(i).snd_nxt;
    int round = 0;
    std::vector<u32> resent;
    e.on_idle = [&](FakeEnv& env) {
        ++round;
        if (round == 1) {  // the first segment was lost: three duplicate ACKs at base
            env.out.clear();
            p.ack = base;
            for (int k = 0; k < 3; ++k) env.deliver(p.seg(ti::ACK));
            return;
        }
        for (const Sent& s : env.out) resent.push_back(s.seq());
        env.out.clear();
        // The peer kept the other two; it answers once the hole is filled.
        if (p.ack == base + 4200 || resent.empty()) return;
        p.ack = base + 4200;
        env.deliver(p.seg(ti::ACK));
    };
    auto data = bytes(4200);
    ASSERT_TRUE(send(e, i, data));
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(resent[0], base);  // the hole is filled from snd_una
    EXPECT_EQ(e.sock(i).cong.ssthresh, 5u);
}

TEST(TcpSend, AckBeyondSndMaxIsAnsweredAndIgnored) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    u32 una = e.sock(i).snd_una;
    p.ack = una + 5000;
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(e.sock(i).snd_una, una);
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_EQ(e.out[0].flags(), ti::ACK);
    EXPECT_EQ(e.out[0].ack(), e.sock(i).rcv_nxt);
}

TEST(TcpSend, GoBackThenLateAckAdvancesSnd_nxt) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    e.tick_us = 1000;
    u32 base = e.sock(i).snd_nxt;
    int timeouts = 0;
    std::vector<std::pair<u32, std::size_t>> after_ack;
    bool late_sent = false;
    e.on_idle = [&](FakeEnv& env) {
        if (late_sent) {
            for (const Sent& s : env.out) after_ack.push_back({s.seq() - base, s.data_len()});
            ack_everything(env, p);
            return;
        }
        if (env.out.size() == 1 && env.clock > 2'000'000) ++timeouts;
        env.out.clear();
        if (timeouts == 1) {
            // The peer had the first 2,800 bytes all along: its ACK lands between snd_nxt and snd_max.
            EXPECT_EQ(env.sock(i).snd_nxt - base, 1400u);
            EXPECT_EQ(env.sock(i).snd_max - base, 4200u);
            p.ack = base + 2800;
            env.deliver(p.seg(ti::ACK));
            late_sent = true;
        }
    };
    auto data = bytes(4200);
    ASSERT_TRUE(send(e, i, data));
    // Sending continued from 2,800, not from the old 1,400.
    ASSERT_FALSE(after_ack.empty());
    EXPECT_EQ(after_ack[0].first, 2800u);
    EXPECT_EQ(after_ack[0].second, 1400u);
}

TEST(TcpSend, SamplesNeverTimeRetransmittedData) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    e.tick_us = 1000;
    int idle = 0;
    e.on_idle = [&](FakeEnv& env) {
        ++idle;
        if (env.clock < 2'100'000) {  // silent through the first time-out (rto 1 s)
            env.out.clear();
            return;
        }
        ack_everything(env, p);
    };
    auto data = bytes(1400);
    ASSERT_TRUE(send(e, i, data));
    EXPECT_EQ(e.sock(i).rtt.srtt, 0u);  // the only ack covered a resent segment: no sample
    e.on_idle = [&](FakeEnv& env) { ack_everything(env, p); };
    ASSERT_TRUE(send(e, i, data));
    EXPECT_NE(e.sock(i).rtt.srtt, 0u);
}

TEST(TcpRecv, ReadsDeliverInOrderThenEndOfStream) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    auto d = bytes(25);
    e.feed(p.seg(ti::PSH | ti::ACK, d));
    p.seq += 25;
    EXPECT_EQ(e.out.back().ack(), p.seq);
    u8 buf[10];
    std::vector<u8> got;
    for (std::size_t want : {10u, 10u, 5u}) {
        auto n = recv(e, i, buf, 1);
        ASSERT_EQ(n, want);
        got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_EQ(got, d);
    EXPECT_EQ(recv(e, i, buf, 3), 0u);  // waits: nothing within the budget
    EXPECT_EQ(recv(e, i, MutBytes(buf, 0), 3), 0u);
    e.feed(p.seg(ti::PSH | ti::ACK, d));
    p.seq += 25;
    e.feed(p.seg(ti::FIN | ti::ACK));
    EXPECT_EQ(e.sock(i).state, State::CloseWait);
    EXPECT_EQ(recv(e, i, MutBytes(buf, 0), 3), 0u);  // a zero-length buffer gets 0 even now
    std::size_t total = 0;
    while (auto n = recv(e, i, buf, 1)) total += *n;
    EXPECT_EQ(total, 25u);  // buffered data before the end of stream
    EXPECT_FALSE(recv(e, i, buf, 1));
}

TEST(TcpRecv, WindowUpdateAfterAReadOnlyWhenTheWindowWasBelowAFrame) {
    struct Case {
        std::size_t buffered;
        bool update;
    } cases[] = {{47'606, false}, {47'607, true}, {RX_BUF, true}};
    for (auto c : cases) {
        FakeEnv e;
        Peer p;
        std::size_t i = established(e, p);
        e.sock(i).rx_len = c.buffered;
        e.out.clear();
        u8 buf[100];
        ASSERT_EQ(recv(e, i, buf, 1), 100u);
        ASSERT_EQ(e.out.size(), c.update ? 1u : 0u) << c.buffered;
        if (c.update) {
            EXPECT_EQ(e.out[0].flags(), ti::ACK);
            EXPECT_EQ(e.out[0].window(), RX_BUF - c.buffered + 100);
        }
    }
}

TEST(TcpRecv, WholePayloadsAndAFullBuffer) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    auto big = bytes(DATA_MAX);  // the most one 1,600-byte frame holds
    e.feed(p.seg(ti::ACK, big));
    EXPECT_EQ(e.sock(i).rx_len, DATA_MAX);
    p.seq += static_cast<u32>(DATA_MAX);
    // Fill to the brim: what does not fit is neither kept nor acknowledged, and a
    // FIN on that segment does not count.
    e.sock(i).rx_len = RX_BUF - 100;
    e.feed(p.seg(ti::FIN | ti::ACK, bytes(300)));
    EXPECT_EQ(e.sock(i).rx_len, RX_BUF);
    EXPECT_EQ(e.out.back().ack(), p.seq + 100);
    EXPECT_EQ(e.out.back().window(), 0);
    EXPECT_FALSE(e.sock(i).fin_received);
    EXPECT_EQ(e.sock(i).state, State::Estab);
    // The same FIN with all its data taken does.
    e.sock(i).rx_len = 0;
    p.seq += 100;
    e.feed(p.seg(ti::FIN | ti::ACK, bytes(200)));
    EXPECT_TRUE(e.sock(i).fin_received);
    EXPECT_EQ(e.out.back().ack(), p.seq + 201);
}

TEST(TcpInput, SegmentTable) {
    // One row per situation: what the socket does with the segment, what it sends.
    struct Case {
        const char* what;
        std::function<std::vector<u8>(Peer&, const Socket&)> seg;
        std::size_t replies;
        State after;
        u32 rcv_advance;
    } cases[] = {
        {"data in order", [](Peer& p, const Socket&) { return p.seg(ti::ACK, bytes(10)); }, 1, State::Estab,
         10},
        {"out of order: duplicate ACK",
         [](Peer& p, const Socket&) { return p.seg_at(p.seq + 1400, ti::ACK, bytes(10)); }, 1, State::Estab,
         0},
        {"repeated data: duplicate ACK",
         [](Peer& p, const Socket&) { return p.seg_at(p.seq - 10, ti::ACK, bytes(10)); }, 1, State::Estab, 0},
        {"retransmitted FIN: no answer",
         [](Peer& p, const Socket&) { return p.seg_at(p.seq - 1, ti::FIN | ti::ACK); }, 0, State::Estab, 0},
        {"bare ACK: no answer", [](Peer& p, const Socket&) { return p.seg(ti::ACK); }, 0, State::Estab, 0},
        {"FIN", [](Peer& p, const Socket&) { return p.seg(ti::FIN | ti::ACK); }, 1, State::CloseWait, 1},
        {"1,460 bytes and a FIN",
         [](Peer& p, const Socket&) { return p.seg(ti::FIN | ti::ACK, bytes(1460)); }, 1, State::CloseWait,
         1461},
        {"RST at rcv_nxt", [](Peer& p, const Socket&) { return p.seg(ti::RST); }, 0, State::Closed, 0},
        {"RST in the window: one challenge ACK",
         [](Peer& p, const Socket&) { return p.seg_at(p.seq + 100, ti::RST); }, 1, State::Estab, 0},
        {"RST outside the window", [](Peer& p, const Socket&) { return p.seg_at(p.seq + 60'000, ti::RST); },
         0, State::Estab, 0},
        {"RST just behind", [](Peer& p, const Socket&) { return p.seg_at(p.seq - 1, ti::RST); }, 0,
         State::Estab, 0},
        {"SYN|RST at rcv_nxt", [](Peer& p, const Socket&) { return p.seg(ti::SYN | ti::RST); }, 0,
         State::Closed, 0},
        {"SYN|FIN at rcv_nxt: the FIN", [](Peer& p, const Socket&) { return p.seg(ti::SYN | ti::FIN); }, 1,
         State::CloseWait, 1},
    };
    for (const Case& c : cases) {
        FakeEnv e;
        Peer p;
        std::size_t i = established(e, p);
        u32 rcv = e.sock(i).rcv_nxt;
        e.feed(c.seg(p, e.sock(i)));
        EXPECT_EQ(e.out.size(), c.replies) << c.what;
        for (const Sent& s : e.out) {
            EXPECT_EQ(s.flags(), ti::ACK) << c.what;
            EXPECT_EQ(s.ack(), e.sock(i).rcv_nxt) << c.what;
            EXPECT_TRUE(s.via_known_mac) << c.what;
        }
        EXPECT_EQ(e.sock(i).state, c.after) << c.what;
        EXPECT_EQ(e.sock(i).rcv_nxt - rcv, c.rcv_advance) << c.what;
    }
}

TEST(TcpInput, DuplicateAcksAndWindowChanges) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    Socket& s = e.sock(i);
    s.snd_nxt += 1400;  // data outstanding
    s.snd_max = s.snd_nxt;
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(s.cong.dupacks, 1u);
    p.window = 1000;  // a window change is no duplicate
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(s.cong.dupacks, 1u);
    e.feed(p.seg(ti::ACK, bytes(5)));  // carries data: no duplicate either
    EXPECT_EQ(s.cong.dupacks, 1u);
    p.seq += 5;
    p.ack = s.snd_una + 1;  // 1 byte acknowledged counts as one segment
    u32 cwnd = s.cong.cwnd;
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(s.cong.dupacks, 0u);
    EXPECT_EQ(s.cong.cwnd, cwnd + 1);
}

TEST(TcpInput, HandshakesOpenAndDuplicateSynIsAnswered) {
    FakeEnv e;
    Peer p;
    auto l = listen(e, 80);
    ASSERT_TRUE(l);
    // No listener on 81: silence, no slot used.
    Peer q;
    q.our_port = 81;
    e.feed(q.seg(ti::SYN));
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(sockets_in_use(e), 1u);
    // A stray segment for no connection: silence.
    e.feed(q.seg(ti::ACK, bytes(5)));
    e.feed(p.seg(ti::FIN | ti::ACK));
    EXPECT_TRUE(e.out.empty());
    // SYN|RST to a listener opens nothing.
    e.feed(p.seg(ti::SYN | ti::RST));
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(sockets_in_use(e), 1u);
    e.feed(p.seg(ti::SYN));
    ASSERT_EQ(e.out.size(), 1u);
    Sent synack = e.out[0];
    EXPECT_EQ(synack.ack(), p.seq + 1);
    EXPECT_EQ(synack.window(), RX_BUF);
    EXPECT_EQ(synack.bytes[12], 0x50);
    // The SYN again (our SYN+ACK was lost): the same SYN+ACK again.
    e.feed(p.seg(ti::SYN));
    ASSERT_EQ(e.out.size(), 2u);
    EXPECT_EQ(e.out[1].bytes, synack.bytes);
    // The handshake's last ACK with a wrong number does nothing; the right one establishes.
    p.seq += 1;
    p.ack = synack.seq();
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(e.sock(1).state, State::SynRcvd);
    p.ack = synack.seq() + 1;
    e.feed(p.seg(ti::ACK));
    EXPECT_EQ(e.sock(1).state, State::Estab);
    EXPECT_EQ(e.sock(1).syn_rcvd_at, 0u);
    // A FIN before anyone accepted frees it with its data.
    e.feed(p.seg(ti::ACK, bytes(10)));
    p.seq += 10;
    e.feed(p.seg(ti::FIN | ti::ACK));
    EXPECT_EQ(e.sock(1).state, State::Free);
    EXPECT_FALSE(accept(e, *l, 2));
}

TEST(TcpInput, ActiveOpenResetsAndRetries) {
    struct Case {
        const char* what;
        u8 flags;
        int ack_delta;  // relative to ISN + 1
        bool connected;
        unsigned syns;
    } cases[] = {
        {"SYN+ACK", ti::SYN | ti::ACK, 0, true, 1},
        {"RST|ACK acknowledging the SYN", ti::RST | ti::ACK, 0, false, 1},
        {"RST|ACK with another number: ignored", ti::RST | ti::ACK, 5, false, 9},
        {"bare RST: ignored", ti::RST, 0, false, 9},
        {"SYN+ACK with a wrong number: ignored", ti::SYN | ti::ACK, 1, false, 9},
    };
    for (const Case& c : cases) {
        FakeEnv e;
        unsigned syns = 0;
        e.on_idle = [&](FakeEnv& env) {
            for (const Sent& s : env.out) {
                if (s.flags() != ti::SYN) continue;
                ++syns;
                if (syns == 1)
                    env.deliver(frame(s.dst, s.dst_port(), s.src_port(), 9000,
                                      s.seq() + 1 + static_cast<u32>(c.ack_delta), c.flags, 4096));
            }
            env.out.clear();
        };
        auto got = connect(e, PEER_IP, 80);
        for (const Sent& s : e.out) syns += s.flags() == ti::SYN;  // the last resend, never polled after
        EXPECT_EQ(got.has_value(), c.connected) << c.what;
        EXPECT_EQ(syns, c.syns) << c.what;
        EXPECT_EQ(sockets_in_use(e), c.connected ? 1u : 0u) << c.what;
    }
}

TEST(TcpInput, AnswersUseTheCachedMacOrTheFrameSource) {
    FakeEnv e;
    Peer p;
    ASSERT_TRUE(listen(e, 80));
    // A SYN from an unknown host: answered to the frame's source, which is cached.
    e.feed(p.seg(ti::SYN));
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_TRUE(e.out[0].via_known_mac);
    EXPECT_EQ(e.out[0].mac, PEER_MAC);
    EXPECT_EQ(e.arp.at(PEER_IP), PEER_MAC);
    // A cached MAC wins over the frame's source.
    Mac other{2, 0, 0, 0, 0, 9};
    e.arp[PEER_IP] = other;
    e.feed(p.seg(ti::SYN));
    EXPECT_EQ(e.out.back().mac, other);
    // An off-link sender is cached under the gateway; a segment for no socket caches nothing.
    e.arp.clear();
    Peer far;
    far.ip = {192, 0, 2, 7};
    far.our_port = 99;
    e.feed(far.seg(ti::SYN));
    EXPECT_TRUE(e.arp.empty());
    far.our_port = 80;
    e.feed(far.seg(ti::SYN));
    EXPECT_EQ(e.arp.at(GATEWAY), PEER_MAC);
}

TEST(TcpOwners, RunOpenedSocketsAndTheirConnections) {
    FakeEnv e;
    e.task = 0;
    Peer p;
    std::size_t session = established(e, p);  // the session's own connection
    auto l = listen(e, 8080, Opener{true});   // a tool run inline listens
    ASSERT_TRUE(l);
    EXPECT_TRUE(usable_by(e, *l, 0, Opener{true}));
    EXPECT_FALSE(usable_by(e, session, 0, Opener{true}));  // not the run's
    EXPECT_TRUE(usable_by(e, session, 0, Opener{}));
    EXPECT_FALSE(usable_by(e, *l, 1, Opener{}));  // another task's
    EXPECT_FALSE(usable_by(e, 20, 0, Opener{}));  // a FREE slot
    Peer q;
    q.our_port = 8080;
    q.port = 5555;
    e.feed(q.seg(ti::SYN));
    q.seq += 1;
    q.ack = e.out.back().seq() + 1;
    e.feed(q.seg(ti::ACK));
    // Inline runs accept only connections to their own listeners.
    auto c = accept(e, *l, 1, Opener{true});
    ASSERT_TRUE(c);
    EXPECT_TRUE(e.sock(*c).run_opened);
    close_run_opened(e, 0);
    EXPECT_EQ(state_of(e, *l), State::Free);
    EXPECT_EQ(state_of(e, *c), State::Free);
    EXPECT_EQ(state_of(e, session), State::Estab);
}

TEST(TcpWait, YieldingWaitsGiveTheProcessorOnEmptyPolls) {
    FakeEnv e;
    Peer p;
    std::size_t i = established(e, p);
    u8 buf[8];
    EXPECT_EQ(recv(e, i, buf, 5 * YIELD_AFTER, Wait::Yield), 0u);
    EXPECT_EQ(e.yields, 5u);
    EXPECT_EQ(recv(e, i, buf, 5 * YIELD_AFTER), 0u);
    EXPECT_EQ(e.yields, 5u);
    // A zero-window peer: a yielding send gives way between its polls.
    p.window = 0;
    e.feed(p.seg(ti::ACK));
    int idle = 0;
    e.on_idle = [&](FakeEnv& env) {
        if (++idle < 10 * static_cast<int>(YIELD_AFTER)) return;
        ack_everything(env, p);
    };
    auto data = bytes(3000);
    ASSERT_TRUE(send(e, i, data, Wait::Yield));
    EXPECT_GE(e.yields, 5u + 9u);
}

TEST(TcpRecv, WindowStaysWithinWhatTheCardHolds) {
    // A card holding 15 frames: no more than 15 of the peer's segments at once,
    // 536 bytes each until it shows larger ones. The window is read from the ACK
    // of one more byte, so the free room is 49,151 - buffered.
    struct Case {
        std::size_t ring, seg, buffered;
        u16 window;
    } cases[] = {
        {15, 0, 0, 15 * 536},  {15, 1440, 0, 15 * 1440}, {15, 1440, 40'000, 9'151}, {0, 1440, 0, 49'151},
        {40, 1440, 0, 49'151}, {15, 1546, 0, 15 * 1546}, {15, 100, 0, 15 * 536},
    };
    for (auto c : cases) {
        FakeEnv e;
        e.ring = c.ring;
        Peer p;
        std::size_t i = established(e, p);
        if (c.seg) {
            e.feed(p.seg(ti::ACK, bytes(c.seg)));
            p.seq += static_cast<u32>(c.seg);
        }
        e.sock(i).rx_len = c.buffered;
        e.out.clear();
        e.feed(p.seg(ti::ACK, bytes(1)));
        ASSERT_EQ(e.out.size(), 1u);
        EXPECT_EQ(e.out[0].window(), c.window) << c.ring << " " << c.seg << " " << c.buffered;
    }
}
