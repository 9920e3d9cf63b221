// The network stack on a scripted network: checksums and sizes, input checks,
// the ARP cache and its answers, ping, UDP waits, DHCP and DNS, against
// frames and messages made by scapy and dnspython.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "net/dhcp.hpp"
#include "net/dns.hpp"
#include "net/net.hpp"
#include "net/netconf.hpp"
#include "net_fakes.hpp"
#include "net_fixtures.inc"

namespace {

using fake::Frame;
using net::Ip4;

// This is a view and not a copy, so the text must outlive its use. A temporary string is fine as
// an argument, because it lives until the end of the full expression.
kest::Bytes B(std::string_view s) {
    return kest::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Copies the fixture, so a test can damage its own frame without changing what later tests see.
template <std::size_t N>
Frame F(const unsigned char (&a)[N]) {
    return Frame(a, a + N);
}

constexpr Ip4 US{10, 0, 2, 15}, GW{10, 0, 2, 2}, DNS{10, 0, 2, 3};

class Net : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake network is one shared object, so it is reset before the configuration is
        // applied; leftovers from an earlier test would otherwise count as this one's traffic.
        fake::net().reset();
        net::apply_config(US, {255, 255, 255, 0}, GW, DNS);
        // The next ARP slot is a global that outlives each test. ArpCacheRoundRobin relies on the
        // first insert going to slot 0.
        net::ARP_NEXT = 0;
    }
    fake::Net& n = fake::net();
    // The gateway answers ARP at once.
    void gateway_answers_arp() {
        n.responder = [this](const Frame& f) {
            // Matches an ARP request: EtherType 0x0806 at bytes 12 and 13, operation 1 at byte 21.
            // The reply speaks for whatever address bytes 38 to 41 ask about, so the DNS server's
            // address resolves to the same MAC.
            if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1)
                n.inbox.push_back(
                    fake::arp(2, fake::PEER, Ip4{f[38], f[39], f[40], f[41]}, n.mac, US, n.mac));
        };
    }
};

// ---- Checksums and sizes ----

TEST(NetChecksum, KnownSums) {
    const std::uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(net::checksum(odd), 0xFBFD);  // 0x0102 + 0x0300 = 0x0402
    // RFC 1071's worked example: the sum 0xddf2 complemented.
    const std::uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(net::checksum(rfc), static_cast<std::uint16_t>(~0xddf2));
    // An empty input sums to 0, and the complement of that is 0xFFFF.
    EXPECT_EQ(net::checksum({}), 0xFFFF);
    // The scapy header checks to zero with its own checksum in place.
    Frame f = F(UDP_FRAME);
    // The IPv4 header starts after 14 bytes of Ethernet header and is 20 bytes long. A sum that
    // includes its own correct checksum comes to 0xFFFF, whose complement is 0.
    EXPECT_EQ(net::checksum(kest::Bytes(f).subspan(14, 20)), 0);
}

TEST(NetChecksum, UdpSumOfZeroIsSentAsFfff) {
    // Pick the payload's last word so the whole sum comes out as 0.
    Ip4 src{10, 0, 2, 15}, dst{10, 0, 2, 3};
    Frame d = fake::udp(src, dst, 1000, 2000, {0, 0}, false);
    std::uint16_t c = net::udp_checksum(src, dst, d);
    kest::store_be16(&d[8], c);  // adding c to a sum s gives 0xFFFF, whose complement is 0
    // In UDP over IPv4 a checksum field of 0 means that no checksum was made, so a computed 0 has
    // to go out as 0xFFFF, which is equal in one's complement.
    EXPECT_EQ(net::udp_checksum(src, dst, d), 0xFFFF);
}

TEST_F(Net, SizesAtTheLimits) {
    gateway_answers_arp();
    // The largest payload is 1480: with 20 bytes of IP header and 14 of Ethernet it fills a
    // 1514-byte frame.
    Frame p1480(1480, 7), p1481(1481, 7);
    EXPECT_TRUE(net::send_ip(GW, net::PROTO_UDP, p1480));
    EXPECT_EQ(n.sent.back().size(), 1514u);
    std::size_t before = n.sent.size();
    EXPECT_FALSE(net::send_ip(GW, net::PROTO_UDP, p1481));
    // An unchanged count shows that the oversized packet was refused outright, with no shortened
    // frame sent.
    EXPECT_EQ(n.sent.size(), before);
    // Unicast and broadcast datagrams have different payload limits, 512 and 1024 bytes, so each
    // is tried at its limit and one byte above.
    EXPECT_TRUE(net::send_udp(GW, 1, 2, Frame(512, 1)));
    EXPECT_FALSE(net::send_udp(GW, 1, 2, Frame(513, 1)));
    EXPECT_TRUE(net::send_udp_broadcast(68, 67, Frame(1024, 1)));
    EXPECT_EQ(n.sent.back().size(), 14u + 20 + 8 + 1024);
    EXPECT_FALSE(net::send_udp_broadcast(68, 67, Frame(1025, 1)));
}

TEST_F(Net, BroadcastDatagramAsSent) {
    ASSERT_TRUE(net::send_udp_broadcast(68, 67, B("abc")));
    const Frame& f = n.sent.back();
    ASSERT_EQ(f.size(), 14u + 20 + 8 + 3);
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 6, net::BROADCAST_MAC.begin()));
    EXPECT_EQ(net::checksum(kest::Bytes(f).subspan(14, 20)), 0);
    EXPECT_EQ(f[14 + 8], 64);  // TTL
    Ip4 any{}, all{255, 255, 255, 255};
    EXPECT_TRUE(std::equal(f.begin() + 26, f.begin() + 30, any.begin()));
    // Summing the datagram with its checksum in place verifies.
    kest::Bytes u = kest::Bytes(f).subspan(34);
    // The comparison works on a copy whose checksum field, bytes 6 and 7, is zeroed, because the
    // sender computes the sum with that field as 0.
    Frame zeroed(u.begin(), u.end());
    zeroed[6] = zeroed[7] = 0;
    EXPECT_EQ(net::udp_checksum(any, all, zeroed), kest::load_be16(&u[6]));
}

// ---- Input checks ----

struct InCase {
    const char* what;
    // Edits a fresh copy of the good frame in place, so each case differs from an accepted frame
    // in just what it names.
    std::function<void(Frame&)> damage;
    bool taken;
};

TEST(NetInput, Ipv4AndUdpChecks) {
    const net::Mac ours = fake::net().mac;
    // Without this, a changed header field would already be turned away by the checksum, and the
    // check the case is named for would never be reached.
    auto refix = [](Frame& f) {  // recompute the header checksum after a change
        std::size_t hl = (f[14] & 0x0F) * 4u;
        // The header length comes from a byte the case may have damaged. It is held between 20 and
        // what the frame contains, so that subspan stays inside the frame.
        if (hl < 20) hl = 20;
        if (hl > f.size() - 14) hl = f.size() - 14;
        f[24] = f[25] = 0;
        kest::store_be16(&f[24], net::checksum(kest::Bytes(f).subspan(14, hl)));
    };
    const InCase cases[] = {
        {"as made", [](Frame&) {}, true},
        {"to another MAC", [](Frame& f) { f[5] ^= 1; }, false},
        {"to a multicast MAC", [](Frame& f) { f[0] = 0x01, f[1] = 0x00, f[2] = 0x5e; }, false},
        {"to broadcast", [](Frame& f) { std::fill(f.begin(), f.begin() + 6, 0xFF); }, true},
        {"version 6", [&](Frame& f) { f[14] = 0x65, refix(f); }, false},
        {"IHL 4", [&](Frame& f) { f[14] = 0x44; }, false},
        {"IHL 0", [&](Frame& f) { f[14] = 0x40; }, false},
        {"IHL 15", [&](Frame& f) { f[14] = 0x4F, refix(f); }, false},
        {"bad header sum", [](Frame& f) { f[25] ^= 1; }, false},
        {"MF set", [&](Frame& f) { f[20] = 0x20, refix(f); }, false},
        {"offset 8", [&](Frame& f) { f[21] = 0x01, refix(f); }, false},
        {"total below header", [&](Frame& f) { kest::store_be16(&f[16], 19), refix(f); }, false},
        {"total past frame", [&](Frame& f) { kest::store_be16(&f[16], 200), refix(f); }, false},
        {"to another host", [&](Frame& f) { f[33] = 99, refix(f); }, false},
        {"to 255.255.255.255",
         [&](Frame& f) { f[30] = f[31] = f[32] = f[33] = 255, f[40] = f[41] = 0, refix(f); }, true},
        {"bad UDP sum", [](Frame& f) { f[41] ^= 1; }, false},
        {"UDP length 7", [](Frame& f) { kest::store_be16(&f[38], 7); }, false},
        {"UDP length past frame", [](Frame& f) { kest::store_be16(&f[38], 100); }, false},
    };
    for (const auto& c : cases) {
        Frame f = F(UDP_FRAME);
        c.damage(f);
        auto ip = net::ipv4_in(f, ours, US);
        // Both layers have to accept. udp_in runs only when ipv4_in returned a packet, so a frame
        // refused by IP is never looked at as UDP.
        bool taken = ip && net::udp_in(*ip);
        EXPECT_EQ(taken, c.taken) << c.what;
    }
    // DF alone is no fragment; a zero UDP sum is not checked; options are skipped.
    for (const Frame& f : {F(UDP_FRAME_DF), F(UDP_FRAME_NOSUM), F(UDP_FRAME_OPTIONS)}) {
        auto ip = net::ipv4_in(f, ours, US);
        ASSERT_TRUE(ip);
        EXPECT_TRUE(net::udp_in(*ip));
    }
    const Frame with_options = F(UDP_FRAME_OPTIONS);
    auto opt = net::ipv4_in(with_options, ours, US);
    // 24 bytes is the plain 20-byte header plus one 4-byte word of options. The payload size below
    // shows that UDP parsing starts after them.
    EXPECT_EQ(opt->header_len, 24u);
    EXPECT_EQ(net::udp_in(*opt)->payload.size(), 3u);
    // Ethernet padding is never payload.
    const Frame pad = F(UDP_FRAME_PADDED);
    auto padded = net::ipv4_in(pad, ours, US);
    ASSERT_TRUE(padded);
    // One byte of data makes 14 + 20 + 8 + 1 = 43 bytes, under Ethernet's 60-byte minimum, so the
    // payload size must come from the length fields and not from the frame size.
    EXPECT_EQ(net::udp_in(*padded)->payload.size(), 1u);
    // A lease offer to an address not yet ours is taken (UDP port 68).
    const Frame offer_frame = F(DHCP_OFFER_FRAME);
    auto offer = net::ipv4_in(offer_frame, ours, Ip4{1, 2, 3, 4});
    ASSERT_TRUE(offer);
    EXPECT_TRUE(net::udp_in(*offer));
}

TEST(NetInput, DottedAddresses) {
    // Leading zeros do not mean octal: 010 is 10, not 8. The number of digits is not limited
    // either, just the value, so a long run of zeros before 4 is accepted while 256 is not. Four
    // non-empty parts are needed and a trailing space is refused.
    struct {
        const char* text;
        std::optional<Ip4> want;
    } cases[] = {
        {"10.0.2.2", Ip4{10, 0, 2, 2}},
        {"010.000.002.002", Ip4{10, 0, 2, 2}},
        {"255.255.255.255", Ip4{255, 255, 255, 255}},
        {"10.0.2", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"1.2.3.00000000000000000000004", Ip4{1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(net::parse_ipv4(B(c.text)), c.want) << c.text;
}

// ---- ARP ----

TEST_F(Net, ArpCacheRoundRobin) {
    net::ArpTable t;
    for (std::uint8_t i = 1; i <= 5; ++i) t.insert(Ip4{10, 0, 2, i}, net::Mac{2, 0, 0, 0, 0, i});
    EXPECT_FALSE(t.lookup(Ip4{10, 0, 2, 1}));  // the fifth overwrote slot 0
    EXPECT_EQ(t.lookup(Ip4{10, 0, 2, 5}), (net::Mac{2, 0, 0, 0, 0, 5}));
    EXPECT_EQ(t.lookup(Ip4{10, 0, 2, 2}), (net::Mac{2, 0, 0, 0, 0, 2}));
    t.clear();
    EXPECT_FALSE(t.lookup(Ip4{10, 0, 2, 5}));
    t.insert(Ip4{10, 0, 2, 6}, net::Mac{});  // after a clear: the slot after the last one written
    // The five inserts used slots 0, 1, 2, 3 and 0, so the next is 1. clear() empties the entries
    // but does not move that position back to 0.
    EXPECT_TRUE(t.entries[1].valid);
}

TEST_F(Net, ResolveCachesAnswersAndNotSilence) {
    gateway_answers_arp();
    auto m = net::resolve_mac(GW);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, fake::PEER);
    const Frame& req = n.sent.at(0);
    // 14 bytes of Ethernet header and 28 of ARP; the request is handed over without padding.
    ASSERT_EQ(req.size(), 42u);
    EXPECT_EQ(req[21], 1);
    EXPECT_TRUE(std::equal(req.begin() + 38, req.end(), GW.begin()));
    EXPECT_EQ(net::resolve_mac(GW), m);
    EXPECT_EQ(n.sent.size(), 1u);  // the second came from the cache
    // A silent address spends the probe's polls and is not cached.
    n.responder = nullptr;
    // The counter is already above zero from the gateway exchange, so the cost of the silent
    // address is taken as a difference.
    std::uint64_t polls = n.polls;
    EXPECT_FALSE(net::resolve_mac(Ip4{10, 0, 2, 99}));
    EXPECT_EQ(n.polls - polls, net::WAIT_POLLS);
    EXPECT_FALSE(n.arp.lookup(Ip4{10, 0, 2, 99}));
}

TEST_F(Net, AnswersArpForUsOnly) {
    net::arp_reply_if_needed(fake::arp(1, fake::PEER, GW, {}, Ip4{10, 0, 2, 77}, net::BROADCAST_MAC));
    EXPECT_TRUE(n.sent.empty());
    // The reply goes to the MAC in the request's body, not the frame's source.
    Frame req = fake::arp(1, net::Mac{2, 2, 2, 2, 2, 2}, GW, {}, US, net::BROADCAST_MAC);
    // Bytes 6 to 11 are the Ethernet source. Overwriting them makes it differ from the sender MAC
    // inside the ARP body, so the reply's destination shows which of the two was used.
    std::copy(fake::PEER.begin(), fake::PEER.end(), req.begin() + 6);
    net::arp_reply_if_needed(req);
    ASSERT_EQ(n.sent.size(), 1u);
    const Frame& r = n.sent[0];
    ASSERT_EQ(r.size(), 42u);
    EXPECT_EQ(Frame(r.begin(), r.begin() + 6), (Frame{2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(r[21], 2);
    // Bytes 28 to 31 are the reply's sender address and 38 to 41 its target: the two addresses of
    // the request, swapped.
    EXPECT_EQ(Frame(r.begin() + 28, r.begin() + 32), Frame(US.begin(), US.end()));
    EXPECT_EQ(Frame(r.begin() + 38, r.begin() + 42), Frame(GW.begin(), GW.end()));
    EXPECT_FALSE(n.arp.lookup(GW));  // requesters are not cached
    // Without an address there is nothing to answer for.
    net::apply_config({}, {}, {}, {});
    n.sent.clear();
    net::arp_reply_if_needed(fake::arp(1, fake::PEER, GW, {}, Ip4{}, net::BROADCAST_MAC));
    EXPECT_TRUE(n.sent.empty());
}

TEST_F(Net, WaitsAnswerArpMeanwhile) {
    // A server asks for our MAC between our query and its answer.
    gateway_answers_arp();
    n.inbox.push_back(fake::arp(1, fake::PEER, DNS, {}, US, net::BROADCAST_MAC));
    // No datagram for port 5000 ever comes, so the wait fails after its 10 polls, but the ARP
    // request it met on the way must still have been answered.
    EXPECT_FALSE(net::recv_udp_from(5000, kest::MutBytes{}, net::UdpWait{std::nullopt, std::nullopt, 10, 0}));
    ASSERT_EQ(n.sent.size(), 1u);
    EXPECT_EQ(n.sent[0][21], 2);
}

// ---- Ping ----

TEST_F(Net, PingTakesAReplyFromThatAddress) {
    gateway_answers_arp();
    // The ARP responder is copied and captured by value, because the next statement replaces
    // n.responder and the new function still has to call the old one.
    auto prev = n.responder;
    n.responder = [&, prev](const Frame& f) {
        prev(f);
        if (f.size() >= 34 && f[23] == 1) {  // ICMP: an unrelated reply first, then the real one
            // The echo reply is built from the request itself, so identifier, sequence number and
            // data match; type 0 in the first byte turns it into a reply.
            Frame echo(f.begin() + 34, f.end());
            echo[0] = 0;
            n.inbox.push_back(
                fake::eth(n.mac, fake::PEER, 0x0800, fake::ipv4(Ip4{10, 0, 2, 3}, US, 1, echo, 9)));
            n.inbox.push_back(fake::eth(n.mac, fake::PEER, 0x0800, fake::ipv4(GW, US, 1, echo, 255)));
        }
    };
    EXPECT_EQ(net::ping(GW), 255);
    const Frame& req = n.sent.back();
    // The 40 bytes are an 8-byte ICMP header and 32 bytes of data, which run through the alphabet
    // and start again at a.
    ASSERT_EQ(req.size(), 14u + 20 + 40);
    kest::Bytes icmp = kest::Bytes(req).subspan(34);
    EXPECT_EQ(icmp[0], 8);
    EXPECT_EQ(kest::load_be16(&icmp[4]), 0x1234);
    EXPECT_EQ(kest::load_be16(&icmp[6]), 1);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&icmp[8]), 32),
              "abcdefghijklmnopqrstuvwxyzabcdef");
    EXPECT_EQ(net::checksum(icmp), 0);
}

TEST_F(Net, PingOfSilentAddressSendsNoEcho) {
    // No responder is installed, so the address never resolves and ping gives up before it builds
    // an echo request.
    EXPECT_FALSE(net::ping(Ip4{10, 0, 2, 99}));
    ASSERT_EQ(n.sent.size(), 1u);  // the ARP request only
    EXPECT_EQ(n.sent[0][13], 0x06);
}

// ---- UDP receive ----

TEST_F(Net, RecvUdpFilterTable) {
    const Frame good = fake::udp_frame(DNS, US, 53, 4000, Frame(600, 'x'));
    // Each of these three differs from the good datagram in one filtered field: destination port,
    // sender address or source port.
    Frame wrong_port = fake::udp_frame(DNS, US, 53, 4001, {'a'});
    Frame other_host = fake::udp_frame(Ip4{10, 0, 2, 9}, US, 53, 4000, {'b'});
    Frame other_sport = fake::udp_frame(DNS, US, 54, 4000, {'c'});
    // The good datagram comes last, so the filter has to discard all three others within the same
    // wait to reach it.
    n.inbox = {wrong_port, other_host, other_sport, good};
    std::array<std::uint8_t, 576> buf{};
    auto got = net::recv_udp_from(4000, buf, net::UdpWait{DNS, 53});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->len, 576u);  // cut to the buffer
    EXPECT_EQ(buf[575], 'x');
    EXPECT_TRUE(n.inbox.empty());
    // The plain form takes any sender.
    n.inbox = {wrong_port, other_sport};
    // Only the destination port counts here: the datagram for 4001 is dropped, and the one from
    // source port 54, refused above, is now taken.
    EXPECT_EQ(net::recv_udp(4000, buf), 1u);
    EXPECT_EQ(buf[0], 'c');
}

TEST_F(Net, UdpWaitFloor) {
    // No answer: the polls are spent and the clock must pass the floor too.
    n.tick = 100'000;
    std::uint64_t polls = n.polls;
    EXPECT_FALSE(net::recv_udp_from(68, kest::MutBytes{}, net::UdpWait{std::nullopt, 67, 1000, 1'500'000}));
    EXPECT_GE(n.now, 1'500'000u);
    EXPECT_GE(n.polls - polls, 1000u);
    // An answer ends it at once.
    n.now = 0;
    n.inbox.push_back(fake::udp_frame(GW, US, 67, 68, {'o'}));
    EXPECT_TRUE(net::recv_udp_from(68, kest::MutBytes{}, net::UdpWait{std::nullopt, 67, 1000, 1'500'000}));
    EXPECT_EQ(n.now, 100'000u);  // read once at the start only
}

// ---- DHCP ----

TEST(NetDhcp, MessagesAsSent) {
    const net::Mac mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const std::uint32_t xid = net::dhcp::xid_for(mac);
    EXPECT_EQ(xid, 0x4B576702u);
    std::array<std::uint8_t, net::dhcp::MSG_BUF> m;
    EXPECT_EQ(net::dhcp::build(net::dhcp::DISCOVER, xid, {}, {}, mac, m), 249u);
    EXPECT_EQ(net::dhcp::msg_type(kest::Bytes(m.data(), 249)), net::dhcp::DISCOVER);
    // This is the broadcast flag. It asks the server to broadcast its replies, as a client without
    // an address cannot yet receive unicast.
    EXPECT_EQ(kest::load_be16(&m[10]), 0x8000);
    // The two addresses add options 50 and 54, each a code, a length and 4 bytes: 249 + 6 + 6 =
    // 261. The build below leaves out the server address and comes to 249 + 6 = 255.
    EXPECT_EQ(net::dhcp::build(net::dhcp::REQUEST, xid, Ip4{10, 0, 2, 15}, Ip4{10, 0, 2, 2}, mac, m), 261u);
    EXPECT_EQ(net::dhcp::ip4(net::dhcp::option(kest::Bytes(m.data(), 261), 50)), (Ip4{10, 0, 2, 15}));
    EXPECT_EQ(net::dhcp::build(net::dhcp::REQUEST, xid, Ip4{10, 0, 2, 15}, {}, mac, m), 255u);
}

TEST(NetDhcp, OptionWalk) {
    Frame ack = F(DHCP_ACK_BARE);
    EXPECT_EQ(net::dhcp::msg_type(ack), net::dhcp::ACK);
    auto lease = net::dhcp::lease_of(ack);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->mask, (Ip4{255, 255, 255, 0}));
    EXPECT_EQ(lease->gw, (Ip4{10, 0, 2, 1}));
    EXPECT_EQ(lease->dns, (Ip4{10, 0, 2, 1}));
    EXPECT_EQ(net::dhcp::lease_of(F(DHCP_ACK_TWO_ROUTERS))->gw, (Ip4{10, 0, 2, 9}));
    EXPECT_EQ(net::dhcp::lease_of(F(DHCP_ACK_SHORT_MASK))->mask, (Ip4{255, 255, 255, 0}));
    // Damaged messages: no cookie, short, an option past the end, no end option, an empty type.
    Frame no_cookie = ack;
    // The options start at byte 240, after 236 fixed bytes and a 4-byte cookie. Breaking the
    // cookie or cutting the message to 239 bytes leaves nothing to read options from.
    no_cookie[236] = 0;
    EXPECT_FALSE(net::dhcp::msg_type(no_cookie));
    EXPECT_FALSE(net::dhcp::msg_type(Frame(ack.begin(), ack.begin() + 239)));
    Frame past = Frame(ack.begin(), ack.begin() + 240);
    past.insert(past.end(), {53, 1, 5, 3, 8, 10, 0});  // option 3 claims 8 bytes, 2 are there
    // Options ahead of the damage are still read. The walk ends at the one that runs past the end,
    // so nothing behind it can be found.
    EXPECT_EQ(net::dhcp::msg_type(past), net::dhcp::ACK);
    EXPECT_FALSE(net::dhcp::option(past, 3));
    EXPECT_FALSE(net::dhcp::option(past, 6));
    Frame pads = Frame(ack.begin(), ack.begin() + 240);
    // A pad is a single zero byte without a length, so the walk moves on by one for each; treating
    // it like other options would take the next code for a length.
    pads.insert(pads.end(), {0, 0, 53, 1, 2});  // pads, then no end and no length byte
    EXPECT_EQ(net::dhcp::msg_type(pads), net::dhcp::OFFER);
    // A code as the very last byte has no length byte after it, and the walk must not read beyond
    // the message to look for one.
    pads.push_back(54);
    EXPECT_FALSE(net::dhcp::option(pads, 54));
    Frame empty_type = Frame(ack.begin(), ack.begin() + 240);
    empty_type.insert(empty_type.end(), {53, 0, 255});
    EXPECT_FALSE(net::dhcp::msg_type(empty_type));
}

class Dhcp : public Net {
protected:
    // The server: each DISCOVER and REQUEST gets the next scripted reply.
    std::deque<Frame> replies;
    void SetUp() override {
        // The base SetUp resets the shared network, so it has to run before this server is
        // installed as the responder.
        Net::SetUp();
        n.responder = [this](const Frame& f) {
            // Takes UDP (protocol 17 at byte 23) to destination port 67. Once the script is used
            // up the server stays silent, and the client's wait has to run out by itself.
            if (f.size() > 42 && f[23] == 17 && kest::load_be16(&f[36]) == 67 && !replies.empty()) {
                n.inbox.push_back(replies.front());
                replies.pop_front();
            }
        };
    }
    std::size_t discovers() const {
        std::size_t c = 0;
        // A DISCOVER is told apart by its size, 14 + 28 + 249 = 291 bytes. A REQUEST with both
        // address options is 303 bytes, so changing the options in a DISCOVER means changing this
        // too.
        for (const auto& f : n.sent)
            if (f.size() == 14 + 28 + 249u) ++c;
        return c;
    }
};

TEST_F(Dhcp, LeaseAppliedAndSaved) {
    // The configuration is emptied first, because the lease holds the same addresses that SetUp
    // applies and the checks below would otherwise pass without it.
    net::apply_config({}, {}, {}, {});
    replies = {F(DHCP_OFFER_FRAME), F(DHCP_ACK_FRAME)};
    EXPECT_EQ(net::dhcp::configure(), US);
    EXPECT_EQ(net::our_ip(), US);
    EXPECT_EQ(net::gateway(), GW);
    EXPECT_EQ(net::dns_server(), DNS);
    ASSERT_EQ(n.saved.size(), 1u);
    EXPECT_EQ(n.saved[0].addr, US);
    // The REQUEST carried the offered address and the server id.
    const Frame& req = n.sent.at(1);
    ASSERT_EQ(req.size(), 14u + 28 + 261);
    Frame msg(req.begin() + 42, req.end());
    EXPECT_EQ(net::dhcp::msg_type(msg), net::dhcp::REQUEST);
    EXPECT_EQ(net::dhcp::ip4(net::dhcp::option(msg, 54)), GW);
}

struct DhcpCase {
    const char* what;
    std::vector<Frame> replies;
    bool leased;
    std::size_t discovers;
};

TEST_F(Dhcp, HostileReplies) {
    // The client makes up to three attempts, each starting with a new DISCOVER. A refused offer
    // uses one reply and a refused ACK two, so three failed rounds need three or six replies. In
    // the first case the offer with the wrong xid spends one attempt and the second succeeds,
    // giving 2.
    const DhcpCase cases[] = {
        {"offer of another xid, then good",
         {F(DHCP_OFFER_OTHER_XID), F(DHCP_OFFER_FRAME), F(DHCP_ACK_FRAME)},
         true,
         2},
        {"NAK each time",
         {F(DHCP_OFFER_FRAME), F(DHCP_NAK_FRAME), F(DHCP_OFFER_FRAME), F(DHCP_NAK_FRAME), F(DHCP_OFFER_FRAME),
          F(DHCP_NAK_FRAME)},
         false,
         3},
        {"foreign ACK",
         {F(DHCP_OFFER_FRAME), F(DHCP_ACK_OTHER_MAC), F(DHCP_OFFER_FRAME), F(DHCP_ACK_OTHER_MAC),
          F(DHCP_OFFER_FRAME), F(DHCP_ACK_OTHER_MAC)},
         false,
         3},
        {"ACK of 0.0.0.0",
         {F(DHCP_OFFER_FRAME), F(DHCP_ACK_ZERO_ADDR), F(DHCP_OFFER_FRAME), F(DHCP_ACK_ZERO_ADDR),
          F(DHCP_OFFER_FRAME), F(DHCP_ACK_ZERO_ADDR)},
         false,
         3},
        {"an ACK for an offer", {F(DHCP_ACK_FRAME), F(DHCP_ACK_FRAME), F(DHCP_ACK_FRAME)}, false, 3},
        {"foreign ACK, then a good run",
         {F(DHCP_OFFER_FRAME), F(DHCP_ACK_OTHER_MAC), F(DHCP_OFFER_FRAME), F(DHCP_ACK_FRAME)},
         true,
         2},
    };
    for (const auto& c : cases) {
        // Every case starts from a reset network and a configured address, so counts of frames and
        // saves do not add up across cases.
        SetUp();
        n.tick = 1'000'000;
        replies.assign(c.replies.begin(), c.replies.end());
        auto got = net::dhcp::configure();
        EXPECT_EQ(got.has_value(), c.leased) << c.what;
        EXPECT_EQ(discovers(), c.discovers) << c.what;
        EXPECT_EQ(n.saved.empty(), !c.leased) << c.what;
        if (!c.leased) {
            // A failed run must leave the earlier address in use, not a half-applied lease.
            EXPECT_EQ(net::our_ip(), US) << c.what;
        }
    }
}

TEST_F(Dhcp, SkipsDatagramsFromOtherPorts) {
    n.inbox.push_back(F(DHCP_OFFER_FROM_68));  // not from a server port: skipped, the wait goes on
    replies = {F(DHCP_OFFER_FRAME), F(DHCP_ACK_FRAME)};
    EXPECT_EQ(net::dhcp::configure(), US);
    // One DISCOVER shows that the stray offer did not use up an attempt.
    EXPECT_EQ(discovers(), 1u);
}

TEST_F(Dhcp, FailedSendEndsAtOnce) {
    n.send_ok = false;
    EXPECT_FALSE(net::dhcp::configure());
    // When the DISCOVER cannot be sent there is no reply to wait for, so not a single poll may be
    // spent.
    EXPECT_EQ(n.polls, 0u);
}

// ---- DNS ----

TEST(NetDns, EncodeAndSkip) {
    std::array<std::uint8_t, 64> out{};
    EXPECT_EQ(net::encode_qname(B("a.b"), out), 5u);
    EXPECT_EQ(Frame(out.begin(), out.begin() + 5), (Frame{1, 'a', 1, 'b', 0}));
    for (const char* bad : {"", "a.", ".a", "a..b"}) EXPECT_FALSE(net::encode_qname(B(bad), out)) << bad;
    std::array<std::uint8_t, 600> big{};
    // 63 is the longest label, since the top two bits of the length byte are taken: 0xC0 marks a
    // compression pointer.
    EXPECT_TRUE(net::encode_qname(B(std::string(63, 'x')), big));
    EXPECT_FALSE(net::encode_qname(B(std::string(64, 'x')), big));
    EXPECT_FALSE(net::encode_qname(B("abc"), kest::MutBytes(out.data(), 4)));  // no room for the zero
    // "abc" needs a length byte, three letters and the closing zero, five bytes in all.
    EXPECT_EQ(net::encode_qname(B("abc"), kest::MutBytes(out.data(), 5)), 5u);
    const std::uint8_t msg[] = {3, 'w', 'e', 'b', 0xC0, 0x0C, 0, 7};
    // The label web takes bytes 0 to 3 and the pointer bytes 4 and 5. A pointer ends the name
    // where it stands and is not followed, so the next field is at 6.
    EXPECT_EQ(net::skip_name(msg, 0), 6u);
    EXPECT_EQ(net::skip_name(msg, 6), 7u);
    EXPECT_FALSE(net::skip_name(kest::Bytes(msg, 5), 4));  // pointer cut in half
    EXPECT_FALSE(net::skip_name(kest::Bytes(msg, 3), 0));  // label past the end
    // Offset 8 is just past the last byte, so there is not even a length byte to read.
    EXPECT_FALSE(net::skip_name(msg, 8));
}

TEST(NetDns, QueryMatchesDnspython) {
    std::array<std::uint8_t, net::DNS_MSG> q;
    auto n = net::build_query(0x1000, B("web.test"), q);
    ASSERT_TRUE(n);
    EXPECT_EQ(Frame(q.begin(), q.begin() + static_cast<long>(*n)), F(DNS_QUERY_WEB_TEST));
    // Seven labels of 63 bytes and one of 46 encode in 496 bytes: the query fills 512.
    std::string name;
    for (int i = 0; i < 7; ++i) name += std::string(63, 'a') + ".";
    // The name takes 7 * 64 + 47 + 1 = 496 bytes; with the 12-byte header and 4 bytes of type and
    // class that is 512. One more letter no longer fits.
    EXPECT_EQ(net::build_query(1, B(name + std::string(46, 'b')), q), 512u);
    EXPECT_FALSE(net::build_query(1, B(name + std::string(47, 'b')), q));
}

TEST(NetDns, AnswerTable) {
    // Records that are not a 4-byte address of type 1 are stepped over and the search goes on, as
    // with the CNAME and the 16-byte record. The short message has 11 bytes, one less than a DNS
    // header.
    struct {
        const char* what;
        Frame msg;
        std::optional<Ip4> want;
    } cases[] = {
        {"A, compressed", F(DNS_A), Ip4{10, 99, 0, 5}},
        {"CNAME then A", F(DNS_CNAME_A), Ip4{10, 99, 0, 5}},
        {"type 1 of 16 bytes, then A", F(DNS_A16_THEN_A), Ip4{10, 99, 0, 6}},
        {"NXDOMAIN", F(DNS_NXDOMAIN), std::nullopt},
        {"wrong id", F(DNS_WRONG_ID), std::nullopt},
        {"truncated", F(DNS_TRUNCATED), std::nullopt},
        {"our own query", F(DNS_QUERY_WEB_TEST), std::nullopt},
        {"short", Frame(11, 0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(net::answer_of(c.msg, 0x1000), c.want) << c.what;
}

TEST_F(Net, ResolveTakesOnlyTheServersAnswer) {
    gateway_answers_arp();
    auto arp = n.responder;
    // The query id is a global counter. It is set to the id that the recorded answers carry, and
    // resolve leaves it one higher.
    net::DNS_ID = 0x1000;
    bool spoof_first = true;
    n.responder = [&](const Frame& f) {
        arp(f);
        if (f.size() > 42 && f[23] == 17 && kest::load_be16(&f[36]) == 53) {
            std::uint16_t sport = kest::load_be16(&f[34]);
            EXPECT_EQ(sport, 0xC000);
            Frame answer = F(DNS_A);
            // Both altered copies are queued ahead of the real answer: one from another host, one
            // from the server's address but port 5353. Taking the first message to arrive would
            // give the wrong result.
            if (spoof_first) {
                Frame spoof = answer;
                spoof[spoof.size() - 1] = 66;
                n.inbox.push_back(fake::udp_frame(Ip4{10, 0, 2, 66}, US, 53, sport, spoof));
                n.inbox.push_back(fake::udp_frame(DNS, US, 5353, sport, spoof));
            }
            n.inbox.push_back(fake::udp_frame(DNS, US, 53, sport, answer));
        }
    };
    EXPECT_EQ(net::resolve(B("web.test")), (Ip4{10, 99, 0, 5}));
    EXPECT_EQ(net::DNS_ID.load(), 0x1001);
    // A spoofed answer alone is no answer.
    n.inbox.clear();
    // Only ARP is answered from here on, so the sole DNS message is the one queued by hand from
    // 10.0.2.66.
    n.responder = arp;
    n.inbox.push_back(fake::udp_frame(Ip4{10, 0, 2, 66}, US, 53, 0xC001, F(DNS_A)));
    EXPECT_FALSE(net::resolve(B("web.test")));
    EXPECT_FALSE(net::resolve(B("a..b")));
}

// ---- Saved settings ----

TEST(NetConf, SectorRoundTrip) {
    net::Config c{{10, 0, 2, 15}, {255, 255, 255, 0}, {10, 0, 2, 2}, {10, 0, 2, 3}};
    std::array<std::uint8_t, 512> s;
    // The sector starts out non-zero, so the zeros checked after byte 20 must have been written by
    // the encoder.
    s.fill(0xEE);
    net::encode_netconf(c, s);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.data()), 4), "NETC");
    // After the 4-byte marker come address, mask, gateway and DNS server, 4 bytes each: byte 4 is
    // the first of the address and byte 19 the last of the DNS server.
    EXPECT_EQ(s[4], 10);
    EXPECT_EQ(s[19], 3);
    EXPECT_TRUE(std::all_of(s.begin() + 20, s.end(), [](std::uint8_t b) { return b == 0; }));
    auto back = net::decode_netconf(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->gw, c.gw);
    // One wrong marker byte makes the whole sector count as holding no settings.
    s[0] = 'X';
    EXPECT_FALSE(net::decode_netconf(s));
}

}  // namespace
