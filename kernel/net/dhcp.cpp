// DHCP client: DISCOVER, OFFER, REQUEST, ACK, three attempts, one lease.
#include "net/dhcp.hpp"

#include "net/netconf.hpp"

namespace net::dhcp {

using kest::load_be32;
using kest::store_be16;
using kest::store_be32;

// Obtains an IPv4 lease by broadcast and hands the result to set_config. configure drives the
// exchange: build writes DISCOVER and then REQUEST into one buffer, wait_reply fetches a single
// datagram, and is_reply decides whether it belongs to this run before yiaddr, option and lease_of
// read it. That order matters, because xid_of and yiaddr index the fixed part without checking the
// length. The transaction id depends on the MAC alone, so the attempts of a run share it.
u32 xid_for(const Mac& mac) { return load_be32(&mac[2]) ^ XID_MASK; }

std::size_t build(u8 type, u32 xid, std::optional<Ip4> requested, std::optional<Ip4> server, const Mac& mac,
                  std::span<u8, MSG_BUF> out) {
    kest::fill(out, 0);
    out[0] = 1;  // request
    out[1] = 1;  // Ethernet
    out[2] = 6;
    store_be32(&out[4], xid);
    store_be16(&out[10], 0x8000);  // answer by broadcast: we have no address yet
    kest::copy(out.subspan(28, 6), mac);
    kest::copy(out.subspan(236, 4), COOKIE);
    // Options start at byte 240. Type (3), parameter list (5) and end mark (1) bring a DISCOVER to
    // 249; the requested address and server id add 6 each, so the longest REQUEST ends at 261,
    // inside the 300-byte buffer.
    std::size_t p = FIXED;
    auto put = [&](u8 code, Bytes value) {
        out[p++] = code;
        out[p++] = static_cast<u8>(value.size());
        kest::copy(out.subspan(p, value.size()), value);
        p += value.size();
    };
    const u8 t[1] = {type};
    put(OPT_TYPE, t);
    const u8 params[3] = {OPT_NETMASK, OPT_ROUTER, OPT_DNS};
    put(OPT_PARAMS, params);
    if (type == REQUEST && requested) put(OPT_REQUESTED, *requested);
    if (type == REQUEST && server) put(OPT_SERVER_ID, *server);
    out[p++] = OPT_END;
    return p;
}

std::optional<Bytes> option(Bytes msg, u8 code) {
    if (msg.size() < FIXED || !kest::equal(msg.subspan(236, 4), COOKIE)) return std::nullopt;
    std::size_t p = FIXED;
    while (p < msg.size()) {
        u8 c = msg[p++];
        if (c == OPT_END) return std::nullopt;
        // Padding is a lone byte without a length, so it must be skipped before the next byte is
        // taken as one.
        if (c == OPT_PAD) continue;
        if (p >= msg.size()) return std::nullopt;
        std::size_t len = msg[p++];
        // p is at most msg.size() here, so the subtraction cannot wrap. A zero length passes and
        // gives an empty value.
        if (len > msg.size() - p) return std::nullopt;
        if (c == code) return msg.subspan(p, len);
        p += len;
    }
    return std::nullopt;
}

std::optional<u8> msg_type(Bytes msg) {
    auto v = option(msg, OPT_TYPE);
    if (!v || v->empty()) return std::nullopt;
    return (*v)[0];
}

u32 xid_of(Bytes msg) { return load_be32(&msg[4]); }

Ip4 yiaddr(Bytes msg) { return Ip4{msg[16], msg[17], msg[18], msg[19]}; }

std::optional<Ip4> ip4(std::optional<Bytes> value) {
    if (!value || value->size() < 4) return std::nullopt;
    return Ip4{(*value)[0], (*value)[1], (*value)[2], (*value)[3]};
}

bool is_reply(Bytes msg, u8 type, u32 xid, const Mac& mac) {
    if (msg.size() < FIXED || !kest::equal(msg.subspan(236, 4), COOKIE)) return false;
    auto t = msg_type(msg);
    if (!t || *t != type) return false;
    return xid_of(msg) == xid && kest::equal(msg.subspan(28, 6), mac);
}

std::optional<Lease> lease_of(Bytes ack) {
    Lease l{};
    l.addr = yiaddr(ack);
    if (l.addr == ANY_IP || l.addr == BROADCAST_IP) return std::nullopt;
    l.mask = ip4(option(ack, OPT_NETMASK)).value_or(Ip4{255, 255, 255, 0});
    // A missing or short router option falls back to host 1 of the leased address's first three
    // bytes. The DNS fallback below copies l.gw, so the gateway has to be settled first.
    l.gw = ip4(option(ack, OPT_ROUTER)).value_or(Ip4{l.addr[0], l.addr[1], l.addr[2], 1});
    l.dns = ip4(option(ack, OPT_DNS)).value_or(l.gw);
    return l;
}

namespace {

// The attempt's one datagram from a server port; the wait skips the rest.
std::optional<std::size_t> wait_reply(std::span<u8, RECV_BUF> buf) {
    auto got = recv_udp_from(CLIENT_PORT, buf, UdpWait{std::nullopt, SERVER_PORT, WAIT_POLLS, WAIT_FLOOR_US});
    if (!got) return std::nullopt;
    return got->len;
}

}  // namespace

std::optional<Ip4> configure() {
    const Mac mac = hal::nic::mac();
    const u32 xid = xid_for(mac);
    std::array<u8, MSG_BUF> msg;
    std::array<u8, RECV_BUF> reply;
    for (unsigned attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::size_t n = build(DISCOVER, xid, std::nullopt, std::nullopt, mac, msg);
        // A refused send ends the run at once; silence or an unsuitable reply costs just this
        // attempt.
        if (!send_udp_broadcast(CLIENT_PORT, SERVER_PORT, Bytes(msg.data(), n))) return std::nullopt;
        auto got = wait_reply(reply);
        if (!got) continue;
        Bytes offer(reply.data(), *got);
        // A mismatch gives up the attempt, and the next one starts again from DISCOVER.
        if (!is_reply(offer, OFFER, xid, mac)) continue;
        const Ip4 offered = yiaddr(offer);
        const auto server = ip4(option(offer, OPT_SERVER_ID));
        n = build(REQUEST, xid, offered, server, mac, msg);
        (void)send_udp_broadcast(CLIENT_PORT, SERVER_PORT, Bytes(msg.data(), n));
        got = wait_reply(reply);
        if (!got) continue;
        Bytes ack(reply.data(), *got);
        if (!is_reply(ack, ACK, xid, mac)) continue;
        auto lease = lease_of(ack);
        if (!lease) continue;
        set_config(lease->addr, lease->mask, lease->gw, lease->dns);
        return lease->addr;
    }
    return std::nullopt;
}

}  // namespace net::dhcp
