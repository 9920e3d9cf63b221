// TCP sockets: a fixed table of 32 connection slots, the operations on them
// (listen, accept, connect, send, receive, close), segment output, and the
// housekeeping other subsystems call. Every wait drives input by polling the
// card in the waiting task (tcp_input.cpp); the machine is reached through Env.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/table_lock.hpp"
#include "kest/bytes.hpp"
#include "net/tcp_input.hpp"

namespace net::tcp {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;
using net::Ip4;
using net::Mac;

inline constexpr std::size_t SOCKETS_MAX = 32;   // connection slots in the whole system
inline constexpr std::size_t RX_BUF = 49'152;    // received, unread bytes per socket
inline constexpr std::size_t MSS = 1'400;        // data bytes per segment sent
inline constexpr std::size_t FRAME_BUF = 1'600;  // one received frame
// Most data bytes one received frame can carry: a whole payload is taken.
inline constexpr std::size_t DATA_MAX = FRAME_BUF - tcp_input::FRAME_MIN;  // 1,546
// A read announces the reopened window when the window before it was below one
// whole frame's data.
inline constexpr std::size_t WINDOW_UPDATE_AT = RX_BUF - DATA_MAX + 1;  // rx_len >= 47,607
// A peer's segment size until a larger one arrives: we send no MSS option, so
// peers that follow RFC 1122 send 536-byte segments.
inline constexpr std::size_t SEG_ASSUMED = 536;
inline constexpr u32 ISN_START = 1u << 29;
inline constexpr u32 ISN_STEP = 4'096;
inline constexpr unsigned CONNECT_WAITS = 8;      // SYN resends
inline constexpr u32 CONNECT_PASSES = 2'000'000;  // polls per wait
inline constexpr unsigned SEND_TIMEOUTS = 9;      // the ninth consecutive time-out ends a send
inline constexpr u64 HALF_OPEN_US = 5'000'000;    // reap_dead frees older SYN-RCVD slots
inline constexpr unsigned PUMP_POLLS = 64;
inline constexpr u32 YIELD_AFTER = 256;  // empty polls of a yielding wait between two yields
inline constexpr u8 NO_OWNER = 0xFF;

enum class State : u8 {
    Free = 0,
    Listen = 1,
    SynSent = 2,
    SynRcvd = 3,
    Estab = 4,
    CloseWait = 5,
    Closed = 6
};

// The label in listings ("LISTEN", ... "CLOSED"); empty for Free.
[[nodiscard]] std::string_view label(State s);

struct Socket {
    u8 rx_buf[RX_BUF];
    std::size_t rx_len;
    tcp_input::Rtt rtt;
    u8 owner;  // task id
    u64 rtt_sent_at;
    u64 syn_rcvd_at;  // 0 once established
    Ip4 remote_ip;
    u32 snd_nxt;
    u32 snd_una;
    u32 snd_max;  // highest sequence ever sent; snd_nxt falls below it after a go-back
    u32 rcv_nxt;
    u32 snd_wnd;
    u32 snd_wl1;
    u32 rtt_seq_mark;
    tcp_input::Cong cong;
    u16 local_port;
    u16 remote_port;
    State state;
    bool fin_received;
    bool accepted;
    bool active_open;
    bool rtt_pending;
    // Opened through a system call by a tool running inline on a kernel task
    // (or a connection to a listener so opened): closed when that tool ends.
    bool run_opened;
    u16 rx_seg;  // the largest data length received from the peer
};

// Every field zero except the timers' and windows' starting values.
void clear(Socket& s);

struct Table {
    Socket slots[SOCKETS_MAX];
    u32 isn = ISN_START;  // next initial sequence number (taken under the table's lock)
    u16 port = 0;         // active-open port counter
};

// One row of a listing, copied out of the table.
struct Row {
    std::size_t index;
    State state;
    u16 local_port;
    Ip4 remote_ip;
    u16 remote_port;
    u8 owner;
};

// What TCP needs from the machine. Table access goes through lock/unlock; the
// send operations are called with the table held.
class Env {
public:
    virtual Table& lock() = 0;
    virtual void unlock() = 0;
    // One attempt; nullptr when the table is held elsewhere.
    virtual Table* try_lock() = 0;
    virtual u64 now_us() = 0;
    virtual u8 current_task() = 0;
    virtual void yield() = 0;
    // hal::nic::recv: one frame or none, never waits.
    [[nodiscard]] virtual std::optional<std::size_t> nic_recv(MutBytes frame) = 0;
    virtual void arp_reply_if_needed(Bytes frame) = 0;
    virtual Ip4 our_ip() = 0;
    virtual Mac our_mac() = 0;
    virtual Ip4 next_hop(Ip4 dst) = 0;
    // An IPv4 datagram of protocol 6; resolves the next hop (may probe ARP).
    virtual void send_ip(Ip4 dst, Bytes segment) = 0;
    // The same to a known MAC, without resolution.
    virtual void send_ip_via(const Mac& mac, Ip4 dst, Bytes segment) = 0;
    // How many frames the card's receive buffer holds (0: more than any window
    // brings); a peer sending more at once overruns it and the frames are lost.
    virtual std::size_t rx_frames() = 0;
    [[nodiscard]] virtual std::optional<Mac> arp_lookup(Ip4 hop) = 0;
    virtual void arp_insert(Ip4 hop, const Mac& mac) = 0;

protected:
    ~Env() = default;
};

// The table for one scope.
using Held = kernel::TableHeld<Env, Table>;

// How a wait spends its empty polls: the system calls give the processor to the
// other tasks; kernel callers keep it (they may hold output locks).
enum class Wait : u8 { Spin, Yield };

// Who opens a socket: the current task, and whether for a tool run inline.
struct Opener {
    bool run = false;
};

[[nodiscard]] std::optional<std::size_t> listen(Env& e, u16 port, Opener by = {});
[[nodiscard]] std::optional<std::size_t> accept(Env& e, std::size_t listener, u32 budget, Opener by = {},
                                                Wait w = Wait::Spin);
[[nodiscard]] std::optional<std::size_t> connect(Env& e, Ip4 ip, u16 port, Opener by = {},
                                                 Wait w = Wait::Spin);
[[nodiscard]] bool send(Env& e, std::size_t i, Bytes data, Wait w = Wait::Spin);
// A count above 0: bytes delivered; 0: nothing within the budget; none: end of stream.
[[nodiscard]] std::optional<std::size_t> recv(Env& e, std::size_t i, MutBytes buf, u32 budget,
                                              Wait w = Wait::Spin);
// What recv would give at once: the bytes already received (0: none yet), or
// none when the stream has ended.
[[nodiscard]] std::optional<std::size_t> waiting(Env& e, std::size_t i);
void close(Env& e, std::size_t i);
// Reads one frame and processes it; false when the card had nothing.
bool poll(Env& e);
void pump(Env& e);
[[nodiscard]] State state_of(Env& e, std::size_t i);
void set_owner(Env& e, std::size_t i, u8 task);
void close_owned_by(Env& e, u8 task);
// Closes the sockets a tool run inline on this task opened.
void close_run_opened(Env& e, u8 task);
[[nodiscard]] std::size_t reap_dead(Env& e);
void reset_all(Env& e);
using RowFn = void (*)(const Row&, void*);
void for_each_socket(Env& e, RowFn fn, void* ctx);
// None when the table was busy (one try only).
[[nodiscard]] std::optional<u32> sockets_in_use(Env& e);
// The socket's state when the task may use it: held by it, and, for a tool
// run inline, opened by that run. None otherwise (a FREE slot included).
[[nodiscard]] std::optional<State> usable_by(Env& e, std::size_t i, u8 task, Opener by);

// Segment output, with the table held; neither advances snd_nxt.
void tx(Env& e, Socket& s, u8 flags, Bytes payload);
void tx_seq(Env& e, Socket& s, u32 seq, u8 flags, Bytes payload);
// The same to a MAC already known (the input path's answers), or resolved when null.
void tx_via(Env& e, Socket& s, const Mac* mac, u32 seq, u8 flags, Bytes payload);
using tcp_input::tcp_checksum;
// The window we announce: the free room of the receive buffer, but no more
// segments of the peer's size than the card can hold before it is read.
[[nodiscard]] u16 advertised(const Socket& s, std::size_t rx_frames);
// Writes the 20-byte header and the payload into out (at least 20 + payload bytes);
// returns the segment's length.
std::size_t build(const Socket& s, Ip4 our_ip, u32 seq, u8 flags, u16 window, Bytes payload, MutBytes out);

[[nodiscard]] constexpr bool seq_after(u32 a, u32 b) { return tcp_input::after(a, b); }
[[nodiscard]] constexpr bool seq_geq(u32 a, u32 b) { return static_cast<std::int32_t>(a - b) >= 0; }

// Input processing on a matched socket, with the table held (tcp_input.cpp).
// reply_mac is where answers go, found without an ARP probe.
void process(Env& e, Socket& s, const tcp_input::Segment& seg, const Mac& reply_mac);
// false: the segment ends here (an acknowledgment of data never sent).
[[nodiscard]] bool process_ack(Env& e, Socket& s, const tcp_input::Segment& seg, const Mac& reply_mac);

// ---- Kernel only (tcp_machine.cpp): the same operations on net::tcp::SOCKETS ----
[[nodiscard]] std::optional<std::size_t> listen(u16 port, Opener by = {});
[[nodiscard]] std::optional<std::size_t> accept(std::size_t listener, u32 budget, Opener by = {},
                                                Wait w = Wait::Spin);
[[nodiscard]] std::optional<std::size_t> connect(Ip4 ip, u16 port, Opener by = {}, Wait w = Wait::Spin);
[[nodiscard]] bool send(std::size_t i, Bytes data, Wait w = Wait::Spin);
[[nodiscard]] std::optional<std::size_t> recv(std::size_t i, MutBytes buf, u32 budget, Wait w = Wait::Spin);
[[nodiscard]] std::optional<std::size_t> waiting(std::size_t i);
void close(std::size_t i);
bool poll();
void pump();
[[nodiscard]] State state_of(std::size_t i);
void set_owner(std::size_t i, std::size_t task);
void close_owned_by(std::size_t task);
void close_run_opened(std::size_t task);
[[nodiscard]] std::size_t reap_dead();
void reset_all();
void for_each_socket(RowFn fn, void* ctx);
[[nodiscard]] std::uint32_t sockets_in_use();
[[nodiscard]] std::optional<State> usable_by(std::size_t i, std::size_t task, Opener by);

}  // namespace net::tcp
