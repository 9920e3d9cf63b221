// Ethernet, ARP, IPv4, ICMP echo and UDP: framing, input checks and the
// polled waits, over the NIC layer.
#include "net/net.hpp"

#include "hal/tsc.hpp"
#include "kest/build_settings.hpp"

namespace net {

using kest::load_be16;
using kest::store_be16;

// Builds and checks Ethernet, ARP, IPv4, ICMP and UDP frames, and waits for answers by polling the
// card. Going out, a UDP payload is wrapped by udp_build, ipv4_build and eth_frame, with next_hop
// and resolve_mac choosing the destination MAC. Coming in, poll_frame answers ARP requests and
// hands the frame to ipv4_in and udp_in, which return views into the caller's buffer. The waits
// take frames straight from the card, so a frame that one wait does not want is dropped. The
// settings are separate atomics, each read on its own.
constinit std::atomic<u32> IP4{to_u32(kest::settings::NET_ADDRESS)};
constinit std::atomic<u32> MASK4{to_u32(kest::settings::NET_NETMASK)};
constinit std::atomic<u32> GW4{to_u32(kest::settings::NET_GATEWAY)};
constinit std::atomic<u32> DNS4{to_u32(kest::settings::DEFAULT_DNS)};
constinit std::atomic<u16> ARP_NEXT{0};

Ip4 our_ip() { return from_u32(IP4.load(std::memory_order_relaxed)); }
Ip4 netmask() { return from_u32(MASK4.load(std::memory_order_relaxed)); }
Ip4 gateway() { return from_u32(GW4.load(std::memory_order_relaxed)); }
Ip4 dns_server() { return from_u32(DNS4.load(std::memory_order_relaxed)); }

void apply_config(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns) {
    IP4.store(to_u32(addr), std::memory_order_relaxed);
    MASK4.store(to_u32(mask), std::memory_order_relaxed);
    GW4.store(to_u32(gw), std::memory_order_relaxed);
    DNS4.store(to_u32(dns), std::memory_order_relaxed);
    // Entries learned under the old settings may name other machines on the new network, so the
    // cache is emptied once the new values are stored.
    arp_clear();
}

std::optional<Ip4> parse_ipv4(Bytes text) {
    Ip4 out{};
    std::size_t part = 0, digits = 0;
    u32 value = 0;
    // Going one step past the end closes the last part the same way as a dot does.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // Catches empty parts, as in "1..2", and a fifth part before it could be written past
            // the array.
            if (digits == 0 || part >= 4) return std::nullopt;
            out[part++] = static_cast<u8>(value);
            value = 0;
            digits = 0;
            continue;
        }
        u8 c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value never exceeds 2559 and cannot overflow on a long run
        // of digits. Leading zeros are accepted and read as decimal.
        if (value > 255) return std::nullopt;
        ++digits;
    }
    if (part != 4) return std::nullopt;
    return out;
}

// ---- Checksums ----

u32 checksum_add(u32 sum, Bytes b) {
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        sum += static_cast<u32>(b[i] << 8 | b[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16);  // keeps the sum from overflowing on long inputs
    }
    // An odd last byte counts as the high half of a word whose low half is zero. When a sum is
    // built from several pieces, only the last piece may therefore have an odd length.
    if (i < b.size()) sum += static_cast<u32>(b[i] << 8);
    return sum;
}

u16 checksum_fold(u32 sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // One fold may carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the result is
    // 0xFFFE. A block summed with its correct checksum in place folds to 0xFFFF and gives 0.
    return static_cast<u16>(sum ^ 0xFFFF);
}

u16 checksum(Bytes b) { return checksum_fold(checksum_add(0, b)); }

namespace {

u32 pseudo_header(Ip4 src, Ip4 dst, u8 proto, std::size_t len) {
    // Both addresses have an even length, so the datagram that is summed next starts on a word
    // boundary.
    u32 sum = checksum_add(0, src);
    sum = checksum_add(sum, dst);
    return sum + proto + static_cast<u32>(len);
}

}  // namespace

u16 udp_checksum(Ip4 src, Ip4 dst, Bytes dgram) {
    u16 c = checksum_fold(checksum_add(pseudo_header(src, dst, PROTO_UDP, dgram.size()), dgram));
    // In UDP a zero field means that no checksum was sent, so a computed 0 goes out as 0xFFFF, its
    // equal in one's complement. The checksum field in dgram must be zero when this is called.
    return c == 0 ? 0xFFFF : c;
}

// ---- Framing ----

std::size_t eth_frame(const Mac& dst, const Mac& src, u16 type, Bytes payload, MutBytes out) {
    // The header test comes first so that the subtraction cannot wrap. A result of 0 means the
    // frame did not fit and nothing was written.
    if (out.size() < ETH_HEADER || payload.size() > out.size() - ETH_HEADER) return 0;
    kest::copy(out, dst);
    kest::copy(out.subspan(6), src);
    store_be16(&out[12], type);
    kest::copy(out.subspan(ETH_HEADER), payload);
    return ETH_HEADER + payload.size();
}

Ip4 next_hop(Ip4 dst) {
    Ip4 mask = netmask(), ours = our_ip();
    for (std::size_t i = 0; i < 4; ++i)
        if ((dst[i] & mask[i]) != (ours[i] & mask[i])) return gateway();
    return dst;
}

namespace {

bool same(Bytes a, Bytes b) { return kest::equal(a, b); }

Bytes field(Bytes b, std::size_t at, std::size_t n) { return b.subspan(at, n); }

}  // namespace

// Accepts a frame addressed to our MAC or to broadcast that holds a whole, unfragmented IPv4
// packet with a correct header checksum. The tests run from the outside in, each one proving the
// bytes that the next one reads. The returned payload points into frame, so it lasts only as long
// as that buffer is left unchanged.
std::optional<Ipv4In> ipv4_in(Bytes frame, const Mac& ours, Ip4 our_ip) {
    if (frame.size() < ETH_HEADER + IPV4_HEADER) return std::nullopt;
    Bytes dst_mac = field(frame, 0, 6);
    if (!same(dst_mac, ours) && !same(dst_mac, BROADCAST_MAC)) return std::nullopt;
    if (load_be16(&frame[12]) != ETH_IPV4) return std::nullopt;
    Bytes ip = frame.subspan(ETH_HEADER);
    if ((ip[0] >> 4) != 4) return std::nullopt;
    // The low four bits count 32-bit words: 5 means 20 bytes, 15 means 60 with options.
    std::size_t hl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    if (hl < IPV4_HEADER || hl > ip.size()) return std::nullopt;
    if (checksum(ip.first(hl)) != 0) return std::nullopt;
    u16 frag = load_be16(&ip[6]);
    if ((frag & 0x2000) != 0 || (frag & 0x1FFF) != 0) return std::nullopt;  // MF or an offset; DF is fine
    std::size_t total = load_be16(&ip[2]);
    // The frame may be longer than the packet, because Ethernet pads short ones: a 28-byte packet
    // in a 46-byte payload leaves 18 bytes of padding. Cutting at total below keeps them out of
    // the payload.
    if (total < hl || total > ip.size()) return std::nullopt;
    Ipv4In in{};
    kest::copy(in.src, field(ip, 12, 4));
    kest::copy(in.dst, field(ip, 16, 4));
    in.proto = ip[9];
    in.ttl = ip[8];
    in.header_len = hl;
    in.payload = ip.subspan(hl, total - hl);
    if (in.dst != our_ip && in.dst != BROADCAST_IP) {
        // A DHCP server may address its reply to the address it is offering, which is not ours
        // yet. UDP to port 68 is therefore let through for any destination; four payload bytes are
        // enough to read that port.
        bool to_dhcp_client =
            in.proto == PROTO_UDP && in.payload.size() >= 4 && load_be16(&in.payload[2]) == 68;
        if (!to_dhcp_client) return std::nullopt;
    }
    return in;
}

std::optional<UdpIn> udp_in(const Ipv4In& ip) {
    if (ip.proto != PROTO_UDP || ip.payload.size() < UDP_HEADER) return std::nullopt;
    Bytes u = ip.payload;
    std::size_t len = load_be16(&u[4]);
    // The UDP length may be smaller than the IP payload but not larger. Exactly 8 is a valid
    // datagram with no data.
    if (len < UDP_HEADER || len > u.size()) return std::nullopt;
    u16 sum = load_be16(&u[6]);
    // Zero means the sender computed no checksum, so there is nothing to compare.
    if (sum != 0) {
        // Summing the datagram with its own checksum in place gives 0 (or
        // 0xFFFF for a sum sent as 0xFFFF in place of 0).
        u16 c = checksum_fold(checksum_add(pseudo_header(ip.src, ip.dst, PROTO_UDP, len), u.first(len)));
        if (c != 0 && !(c == 0xFFFF && sum == 0xFFFF)) return std::nullopt;
    }
    return UdpIn{ip.src, load_be16(&u[0]), load_be16(&u[2]), u.subspan(UDP_HEADER, len - UDP_HEADER)};
}

// ---- ARP ----

std::optional<Mac> ArpTable::lookup(Ip4 addr) const {
    for (const auto& e : entries)
        if (e.valid && e.addr == addr) return e.mac;
    return std::nullopt;
}

void ArpTable::insert(Ip4 addr, const Mac& mac) {
    // Slots are handed out in turn, so a new entry replaces the one written longest ago. The mask
    // works as a remainder only while ARP_ENTRIES is a power of two, which also keeps the turn
    // intact when the 16-bit counter wraps.
    u16 slot = ARP_NEXT.fetch_add(1, std::memory_order_relaxed);
    entries[slot & (ARP_ENTRIES - 1)] = ArpEntry{true, addr, mac};
}

void ArpTable::clear() {
    // Address and MAC stay behind, but lookup tests valid before it compares.
    for (auto& e : entries) e.valid = false;
}

namespace {

constexpr u16 ARP_REQUEST = 1, ARP_REPLY = 2;

// The 42-byte frame of a request or reply.
void arp_build(u16 op, const Mac& dst_mac, const Mac& target_mac, Ip4 target_ip,
               std::span<u8, ARP_FRAME> out) {
    Mac ours = hal::nic::mac();
    // The first six bytes say Ethernet (1), IPv4 (0x0800) and address lengths 6 and 4. The
    // operation follows at 6, the sender's MAC and address at 8 and 14, the target's at 18 and 24:
    // 28 bytes, or 42 with the Ethernet header.
    u8 body[28] = {0, 1, 0x08, 0x00, 6, 4};
    store_be16(&body[6], op);
    kest::copy(MutBytes(body + 8, 6), ours);
    kest::copy(MutBytes(body + 14, 4), our_ip());
    kest::copy(MutBytes(body + 18, 6), target_mac);
    kest::copy(MutBytes(body + 24, 4), target_ip);
    (void)eth_frame(dst_mac, ours, ETH_ARP, body, out);
}

// One poll of the card into buf. Frames that are not the caller's answer are
// dropped by the caller; an ARP request for us is answered first, so a peer
// that checks our address mid-exchange keeps talking to us.
std::optional<Bytes> poll_frame(std::span<u8, FRAME_BUF> buf) {
    auto n = hal::nic::recv(buf);
    if (!n) return std::nullopt;
    // The view covers buf itself, so the next poll into the same buffer overwrites it.
    Bytes f(buf.data(), *n);
    arp_reply_if_needed(f);
    return f;
}

}  // namespace

void arp_reply_if_needed(Bytes f) {
    if (f.size() < ARP_FRAME || load_be16(&f[12]) != ETH_ARP) return;
    Bytes a = f.subspan(ETH_HEADER);
    if (load_be16(&a[6]) != ARP_REQUEST) return;
    Ip4 ours = our_ip();
    if (ours == ANY_IP || !same(field(a, 24, 4), ours)) return;
    Mac requester;
    Ip4 requester_ip;
    // The asker's sender fields become the target of the reply, which goes to that MAC directly
    // and not by broadcast.
    kest::copy(requester, field(a, 8, 6));
    kest::copy(requester_ip, field(a, 14, 4));
    std::array<u8, ARP_FRAME> out{};
    arp_build(ARP_REPLY, requester, requester, requester_ip, out);
    (void)hal::nic::send(out);
}

// Sends one request and polls up to WAIT_POLLS times for a reply whose sender address is addr. The
// target MAC is left zero, as it is what we are asking for. An empty poll and an unrelated frame
// each use up one turn.
std::optional<Mac> arp_probe(Ip4 addr) {
    std::array<u8, ARP_FRAME> req{};
    arp_build(ARP_REQUEST, BROADCAST_MAC, Mac{}, addr, req);
    if (!hal::nic::send(req)) return std::nullopt;
    std::array<u8, FRAME_BUF> buf;
    for (u32 i = 0; i < WAIT_POLLS; ++i) {
        auto f = poll_frame(buf);
        if (!f || f->size() < ARP_FRAME || load_be16(&(*f)[12]) != ETH_ARP) continue;
        Bytes a = f->subspan(ETH_HEADER);
        if (load_be16(&a[6]) != ARP_REPLY || !same(field(a, 14, 4), addr)) continue;
        Mac m;
        kest::copy(m, field(a, 8, 6));
        return m;
    }
    return std::nullopt;
}

std::optional<Mac> resolve_mac(Ip4 addr) {
    if (auto m = arp_lookup(addr)) return m;
    auto m = arp_probe(addr);  // without the cache's lock: it polls
    // Only a success is stored, so an address that did not answer is probed again on the next
    // call.
    if (m) arp_insert(addr, *m);
    return m;
}

// ---- IPv4 out ----

namespace {

// Header and payload into out (at least 20 + payload bytes); the length.
std::size_t ipv4_build(Ip4 src, Ip4 dst, u8 proto, Bytes payload, MutBytes out) {
    u8* h = out.data();
    // Clears the checksum field, which must be zero while the header is summed; identification,
    // flags and fragment offset stay zero as well.
    kest::fill(out.first(IPV4_HEADER), 0);
    // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
    h[0] = 0x45;
    store_be16(h + 2, static_cast<u16>(IPV4_HEADER + payload.size()));
    h[8] = IP_TTL;
    h[9] = proto;
    kest::copy(out.subspan(12, 4), src);
    kest::copy(out.subspan(16, 4), dst);
    // Has to come after the other header fields, since it covers them all. The payload is not part
    // of this sum.
    store_be16(h + 10, checksum(out.first(IPV4_HEADER)));
    kest::copy(out.subspan(IPV4_HEADER), payload);
    return IPV4_HEADER + payload.size();
}

}  // namespace

bool send_ip_via(const Mac& mac, Ip4 dst, u8 proto, Bytes payload) {
    // Both stack buffers below are sized for IP_PAYLOAD_MAX, and ipv4_build does not check the
    // room itself.
    if (payload.size() > IP_PAYLOAD_MAX) return false;
    std::array<u8, IPV4_HEADER + IP_PAYLOAD_MAX> dgram;
    std::size_t n = ipv4_build(our_ip(), dst, proto, payload, dgram);
    std::array<u8, ETH_HEADER + IPV4_HEADER + IP_PAYLOAD_MAX> frame;
    std::size_t len = eth_frame(mac, hal::nic::mac(), ETH_IPV4, Bytes(dgram.data(), n), frame);
    return hal::nic::send(Bytes(frame.data(), len));
}

bool send_ip(Ip4 dst, u8 proto, Bytes payload) {
    auto mac = resolve_mac(next_hop(dst));  // first, so even a refused payload costs the probe
    if (!mac) return false;
    return send_ip_via(*mac, dst, proto, payload);
}

// ---- ICMP echo ----

std::optional<u8> ping(Ip4 addr) {
    std::array<u8, ICMP_ECHO_LEN> req{};
    req[0] = 8;
    store_be16(&req[4], 0x1234);
    store_be16(&req[6], 1);
    // The filler runs through the letters a to z and starts over: i = 25 gives z, i = 26 gives a
    // again.
    for (std::size_t i = 0; i < 32; ++i) req[8 + i] = static_cast<u8>(0x61 + i % 26);
    // Computed last, over the whole message, while its own field still holds the zero from the
    // initializer.
    store_be16(&req[2], checksum(req));
    if (!send_ip(addr, PROTO_ICMP, req)) return std::nullopt;
    std::array<u8, FRAME_BUF> buf;
    for (u32 i = 0; i < WAIT_POLLS; ++i) {
        auto f = poll_frame(buf);
        if (!f) continue;
        auto ip = ipv4_in(*f, hal::nic::mac(), our_ip());
        // The 8-byte minimum covers the ICMP header, so the type byte read next is there.
        if (!ip || ip->proto != PROTO_ICMP || ip->payload.size() < 8 || ip->src != addr) continue;
        if (ip->payload[0] != 0) continue;  // echo reply
        return ip->ttl;
    }
    return std::nullopt;
}

// ---- UDP ----

namespace {

// The UDP datagram (header and payload) into out; its length.
std::size_t udp_build(Ip4 src, Ip4 dst, u16 sport, u16 dport, Bytes payload, MutBytes out) {
    std::size_t len = UDP_HEADER + payload.size();
    store_be16(&out[0], sport);
    store_be16(&out[2], dport);
    store_be16(&out[4], static_cast<u16>(len));
    // The checksum is taken over the datagram with this field at zero, and only then stored in it.
    store_be16(&out[6], 0);
    kest::copy(out.subspan(UDP_HEADER), payload);
    store_be16(&out[6], udp_checksum(src, dst, out.first(len)));
    return len;
}

}  // namespace

bool send_udp(Ip4 dst, u16 sport, u16 dport, Bytes payload) {
    if (payload.size() > UDP_PAYLOAD_MAX) return false;
    std::array<u8, UDP_HEADER + UDP_PAYLOAD_MAX> dgram;
    std::size_t n = udp_build(our_ip(), dst, sport, dport, payload, dgram);
    return send_ip(dst, PROTO_UDP, Bytes(dgram.data(), n));
}

bool send_udp_broadcast(u16 sport, u16 dport, Bytes payload) {
    if (payload.size() > UDP_BROADCAST_MAX) return false;
    std::array<u8, UDP_HEADER + UDP_BROADCAST_MAX> dgram;
    std::size_t n = udp_build(ANY_IP, BROADCAST_IP, sport, dport, payload, dgram);
    std::array<u8, IPV4_HEADER + UDP_HEADER + UDP_BROADCAST_MAX> ip;
    std::size_t m = ipv4_build(ANY_IP, BROADCAST_IP, PROTO_UDP, Bytes(dgram.data(), n), ip);
    std::array<u8, ETH_HEADER + IPV4_HEADER + UDP_HEADER + UDP_BROADCAST_MAX> frame;
    std::size_t len = eth_frame(BROADCAST_MAC, hal::nic::mac(), ETH_IPV4, Bytes(ip.data(), m), frame);
    return hal::nic::send(Bytes(frame.data(), len));
}

std::optional<UdpGot> recv_udp_from(u16 port, MutBytes out, const UdpWait& wait) {
    std::array<u8, FRAME_BUF> buf;
    // The clock is read only when a minimum time was asked for.
    const u64 start = wait.min_us ? hal::tsc::now_us() : 0;
    for (u32 i = 0;; ++i) {
        // The poll budget is spent first. If it runs out after 0.2 s under a floor of 1.5 s,
        // polling goes on for the remaining 1.3 s; with no floor the wait ends here.
        if (i >= wait.polls) {
            // A card may hold its first frames for a while after start-up: a
            // wait with a floor ends only once that much time has passed too.
            if (wait.min_us == 0 || hal::tsc::now_us() - start >= wait.min_us) return std::nullopt;
        }
        auto f = poll_frame(buf);
        if (!f) continue;
        auto ip = ipv4_in(*f, hal::nic::mac(), our_ip());
        if (!ip) continue;
        auto u = udp_in(*ip);
        // Datagrams for other ports or from other senders do not end the wait; the loop simply
        // goes on to the next frame.
        if (!u || u->dst_port != port) continue;
        if (wait.from && u->src != *wait.from) continue;
        if (wait.from_port && u->src_port != *wait.from_port) continue;
        // A datagram longer than out is cut, its rest is lost, and the reported length is the
        // number of bytes copied.
        std::size_t n = u->payload.size() < out.size() ? u->payload.size() : out.size();
        kest::copy(out.first(n), u->payload);
        return UdpGot{n, u->src, u->src_port};
    }
}

std::optional<std::size_t> recv_udp(u16 port, MutBytes out) {
    auto got = recv_udp_from(port, out, UdpWait{});
    if (!got) return std::nullopt;
    return got->len;
}

}  // namespace net
