// TCP's receive-side helpers: sequence arithmetic, the round-trip estimator and
// retransmission time-out, Reno congestion control counted in segments, and the
// parse of one received frame into a segment. Pure: no table, no lock, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kest/bytes.hpp"
#include "net/net.hpp"

namespace net::tcp_input {

using kest::Bytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;

inline constexpr u64 RTO_INITIAL = 1'000'000;   // microseconds, a new socket's time-out
inline constexpr u64 RTO_MIN = 200'000;         // floor of the time-out and of the deviation term
inline constexpr u64 RTO_MAX = 120'000'000;     // ceiling of the time-out (and of its back-off)
inline constexpr u64 SAMPLE_MAX = 500'000'000;  // longest sample kept: 8 x it still fits srtt's 32 bits
inline constexpr u32 CWND_INITIAL = 10;         // segments
inline constexpr u32 CWND_MAX = 128;            // segments
inline constexpr u32 SSTHRESH_INITIAL = 0xFFFF'FFFF;
inline constexpr u32 SEGMENT = 1400;        // bytes per segment when counting acknowledged data
inline constexpr u32 DUPACK_THRESHOLD = 3;  // duplicate acknowledgments before a fast retransmit

// a lies after b (wrapping 32-bit sequence space).
constexpr bool after(u32 a, u32 b) { return static_cast<std::int32_t>(b - a) < 0; }

// Round-trip estimate and retransmission time-out (RFC 6298 with per-window deviation tracking).
struct Rtt {
    u64 rto = 0;       // microseconds
    u32 srtt = 0;      // smoothed round-trip time x 8; 0 = no sample yet
    u32 mdev = 0;      // mean deviation x 4
    u32 mdev_max = 0;  // largest mdev of the current window of data
    u32 rttvar = 0;    // deviation term added to srtt / 8
    u32 rtt_seq = 0;   // snd_nxt when the deviation window began

    // One sample of m microseconds; snd_una and snd_nxt place the deviation window.
    void estimator(u64 m, u32 snd_una, u32 snd_nxt);
    void set_rto();
    void backoff();
};

// Reno congestion control, in segments.
struct Cong {
    u32 cwnd = 0;
    u32 ssthresh = 0;
    u32 cwnd_cnt = 0;  // segments acknowledged toward the next additive increase
    u32 dupacks = 0;
    bool in_recovery = false;

    [[nodiscard]] bool in_slow_start() const { return cwnd < ssthresh; }
    [[nodiscard]] u32 reno_ssthresh() const;
    // Returns the acknowledged segments left over once the threshold is reached.
    u32 slow_start(u32 acked);
    void cong_avoid_ai(u32 w, u32 acked);
    void cong_avoid(u32 acked);
    void enter_recovery();
    void enter_loss();
    void on_ack_advance();
};

// Whether a segment may replace the peer's window (RFC 793's SND.WL1/SND.WL2 test,
// with a larger window at the same sequence, or a zero one, also taken).
[[nodiscard]] bool may_update_window(u32 ack, u32 seq, u32 window, u32 snd_una, u32 snd_wl1, u32 snd_wnd);

// Frame layout of a received TCP segment.
inline constexpr std::size_t TCP_HEADER = 20;
inline constexpr std::size_t FRAME_MIN = net::ETH_HEADER + net::IPV4_HEADER + TCP_HEADER;  // 54

inline constexpr u8 FIN = 0x01;
inline constexpr u8 SYN = 0x02;
inline constexpr u8 RST = 0x04;
inline constexpr u8 PSH = 0x08;
inline constexpr u8 ACK = 0x10;

// One received segment; data points into the frame it came in.
struct Segment {
    net::Mac eth_src;
    net::Ip4 src;
    u16 src_port;
    u16 dst_port;
    u32 seq;
    u32 ack;
    u8 flags;
    u16 window;
    Bytes data;
};

// What a received frame is to TCP.
enum class Frame : u8 {
    Other,    // not IPv4 TCP: the ARP responder looks at it
    Dropped,  // IPv4 TCP, but malformed, not for us, or with a bad checksum
    Tcp,      // a segment for us
};

struct Parsed {
    Frame kind;
    Segment seg;
};

// Checks and splits one frame: the IPv4 input checks every reader shares
// (net::ipv4_in), a destination of our own address, then TCP: data offset 20
// or more within the segment, and the checksum over the pseudo-header.
[[nodiscard]] Parsed parse(Bytes frame, const net::Mac& our_mac, net::Ip4 our_ip);

// The TCP checksum of a segment between two addresses (pseudo-header included);
// on a received segment with its checksum in place, a valid one gives 0.
[[nodiscard]] u16 tcp_checksum(net::Ip4 src, net::Ip4 dst, Bytes segment);

}  // namespace net::tcp_input
