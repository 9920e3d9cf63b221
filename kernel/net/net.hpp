// The lower half of the network stack: the machine's IPv4 settings, Ethernet
// II framing, the four-entry ARP cache, IPv4 output through one gateway, ICMP
// echo requests, UDP out and in. Every wait here polls the NIC in the calling
// task and counts its polls; nothing yields and nothing is queued.
//
// What this portable code asks of the machine: the NIC layer (hal/nic.hpp),
// the ARP cache behind its lock (arp_lookup, arp_insert, arp_clear below),
// the microsecond clock (hal::tsc::now_us) and the root-volume sector of the
// saved settings (net/netconf.hpp). The kernel supplies them; host tests
// link fakes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "hal/nic.hpp"
#include "kest/bytes.hpp"

namespace net {

using kest::Bytes;
using kest::MutBytes;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// An IPv4 address in network order (first octet first), and a MAC address.
using Ip4 = std::array<u8, 4>;
using Mac = hal::nic::Mac;

inline constexpr Mac BROADCAST_MAC{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Ip4 BROADCAST_IP{255, 255, 255, 255};
inline constexpr Ip4 ANY_IP{0, 0, 0, 0};

inline constexpr u16 ETH_IPV4 = 0x0800;
inline constexpr u16 ETH_ARP = 0x0806;
inline constexpr u8 PROTO_ICMP = 1;
inline constexpr u8 PROTO_TCP = 6;
inline constexpr u8 PROTO_UDP = 17;

inline constexpr std::size_t ETH_HEADER = 14;
inline constexpr std::size_t IPV4_HEADER = 20;  // as sent: no options
inline constexpr std::size_t UDP_HEADER = 8;
inline constexpr std::size_t ARP_FRAME = 42;    // 14 + 28: also the shortest frame a wait looks at
inline constexpr std::size_t FRAME_BUF = 1600;  // every received frame is read into this much
inline constexpr std::size_t IP_PAYLOAD_MAX = 1480;
inline constexpr std::size_t UDP_PAYLOAD_MAX = 512;     // unicast
inline constexpr std::size_t UDP_BROADCAST_MAX = 1024;  // broadcast
inline constexpr std::size_t ICMP_ECHO_LEN = 40;
inline constexpr u8 IP_TTL = 64;
inline constexpr u32 WAIT_POLLS = 20'000'000;  // NIC polls of one ARP, ping or UDP wait
inline constexpr unsigned ARP_ENTRIES = 4;

// ---- Settings: big-endian numbers (first octet in the top byte) ----

extern std::atomic<u32> IP4;
extern std::atomic<u32> MASK4;
extern std::atomic<u32> GW4;
extern std::atomic<u32> DNS4;

constexpr u32 to_u32(Ip4 a) { return kest::load_be32(a.data()); }
constexpr Ip4 from_u32(u32 v) {
    return Ip4{static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
               static_cast<u8>(v)};
}

[[nodiscard]] Ip4 our_ip();
[[nodiscard]] Ip4 netmask();
[[nodiscard]] Ip4 gateway();
[[nodiscard]] Ip4 dns_server();
// Stores the four settings, then empties the ARP cache.
void apply_config(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns);

// Dotted address: exactly four non-empty decimal parts, each below 256
// (leading zeros allowed: 010 is 10). The one parser of typed addresses.
[[nodiscard]] std::optional<Ip4> parse_ipv4(Bytes text);

// ---- Checksums (RFC 1071) ----

// Adds bytes as big-endian 16-bit words (an odd last byte is a high byte).
[[nodiscard]] u32 checksum_add(u32 sum, Bytes bytes);
// Folds the carries and complements.
[[nodiscard]] u16 checksum_fold(u32 sum);
[[nodiscard]] u16 checksum(Bytes bytes);
// Over the pseudo-header (src, dst, 0, 17, length) and the whole datagram with
// its checksum field zero; 0 comes back as 0xFFFF.
[[nodiscard]] u16 udp_checksum(Ip4 src, Ip4 dst, Bytes datagram);

// ---- Framing ----

// Writes the 14-byte header and the payload; 14 + payload length, or 0 when
// out is too small.
[[nodiscard]] std::size_t eth_frame(const Mac& dst, const Mac& src, u16 type, Bytes payload, MutBytes out);
// The destination itself when it is in our subnet, else the gateway.
[[nodiscard]] Ip4 next_hop(Ip4 dst);

// A received IPv4 datagram that passed the input checks.
struct Ipv4In {
    Ip4 src;
    Ip4 dst;
    u8 proto;
    u8 ttl;
    std::size_t header_len;  // IHL x 4
    Bytes payload;           // up to the total length: Ethernet padding is no payload
};
// The input checks every IPv4 reader shares: the frame is to `ours` or
// broadcast, EtherType 0x0800, version 4, IHL 5..15 within the frame, a good
// header checksum, no fragment (MF or an offset; DF alone is fine), a total
// length between the header and the frame's end, and a destination of
// `our_ip` or 255.255.255.255 (UDP to port 68 is exempt: a lease offer comes
// before we have an address).
[[nodiscard]] std::optional<Ipv4In> ipv4_in(Bytes frame, const Mac& ours, Ip4 our_ip);

// A received UDP datagram that passed ipv4_in and its own checks.
struct UdpIn {
    Ip4 src;
    u16 src_port;
    u16 dst_port;
    Bytes payload;
};
// Length field 8..the IPv4 payload, a non-zero checksum that verifies.
[[nodiscard]] std::optional<UdpIn> udp_in(const Ipv4In& ip);

// ---- ARP ----

struct ArpEntry {
    bool valid;
    Ip4 addr;
    Mac mac;
};

// The cache's entries; insertion goes round-robin by ARP_NEXT, free or not.
struct ArpTable {
    std::array<ArpEntry, ARP_ENTRIES> entries{};
    [[nodiscard]] std::optional<Mac> lookup(Ip4 addr) const;
    void insert(Ip4 addr, const Mac& mac);  // takes slot ARP_NEXT & 3 and advances it
    void clear();
};

// Insertion counter, wrapping at 65,536.
extern std::atomic<u16> ARP_NEXT;

// The cache behind its lock (the kernel's lock ranks after the socket table,
// before the NIC layer). Cache only: nothing here probes.
[[nodiscard]] std::optional<Mac> arp_lookup(Ip4 addr);
void arp_insert(Ip4 addr, const Mac& mac);
void arp_clear();

// Cache lookup, else a probe whose answer is cached.
[[nodiscard]] std::optional<Mac> resolve_mac(Ip4 addr);
// One broadcast request and the wait for its reply (not cached).
[[nodiscard]] std::optional<Mac> arp_probe(Ip4 addr);
// Answers a request for our address (never while it is 0.0.0.0); any other
// frame is ignored. Every wait calls it on the frames that are not its answer.
void arp_reply_if_needed(Bytes frame);

// ---- IPv4, ICMP, UDP ----

// Resolves the next hop, then sends; false when nothing answers ARP, the
// payload is over 1,480 bytes or the card refuses.
[[nodiscard]] bool send_ip(Ip4 dst, u8 proto, Bytes payload);
// The same with the next hop's MAC already known (no resolution).
[[nodiscard]] bool send_ip_via(const Mac& mac, Ip4 dst, u8 proto, Bytes payload);
// One echo request and the wait for a reply from that address: its TTL.
[[nodiscard]] std::optional<u8> ping(Ip4 addr);

[[nodiscard]] bool send_udp(Ip4 dst, u16 src_port, u16 dst_port, Bytes payload);
[[nodiscard]] bool send_udp_broadcast(u16 src_port, u16 dst_port, Bytes payload);

// Which datagrams a UDP wait takes as its answer; others are skipped and the
// wait goes on.
struct UdpWait {
    std::optional<Ip4> from;       // only this sender, when set
    std::optional<u16> from_port;  // only this source port, when set
    u32 polls = WAIT_POLLS;
    u64 min_us = 0;  // with no answer, give up only this long after the start
};
// What a UDP wait received: bytes copied and who sent them.
struct UdpGot {
    std::size_t len;
    Ip4 src;
    u16 src_port;
};
// Waits for one datagram to `port`; copies min(payload, buffer) bytes.
[[nodiscard]] std::optional<UdpGot> recv_udp_from(u16 port, MutBytes buf, const UdpWait& wait);
[[nodiscard]] std::optional<std::size_t> recv_udp(u16 port, MutBytes buf);

}  // namespace net
