// The socket table's operations: opens, waits, output and housekeeping.
#include "net/tcp.hpp"

namespace net::tcp {

using namespace tcp_input;

namespace {

// CLOSE-WAIT counts as open for data because the peer has ended only its own direction; this side
// may still send, and still owes a FIN when it closes.
bool open_for_data(const Socket& s) { return s.state == State::Estab || s.state == State::CloseWait; }

// The polls of one wait. A yielding wait gives the processor away after a run
// of empty polls: often enough that a silent peer stalls nobody else, seldom
// enough that the switch (the scheduler's tick and timer re-arm) costs little.
struct Waiter {
    Env& e;
    Wait w;
    // Empty polls since the last frame or the last yield; counted only for a yielding wait.
    u32 empty = 0;
    // Polls once; true when a frame was read.
    bool step() {
        // accept, connect, recv and send_piece call this with no Held alive, so a task that gets
        // the processor through yield can take the table meanwhile. Keep it that way when adding a
        // caller.
        if (poll(e)) {
            empty = 0;
            return true;
        }
        if (w == Wait::Yield && ++empty >= YIELD_AFTER) {
            empty = 0;
            e.yield();
        }
        return false;
    }
};

u32 take_isn(Table& t) {
    u32 v = t.isn;
    t.isn += ISN_STEP;
    return v;
}

bool port_in_use(const Table& t, u16 port) {
    for (const Socket& s : t.slots)
        if (s.state != State::Free && s.local_port == port) return true;
    return false;
}

// The next counter value not in use as a local port (at most 32 are).
u16 take_port(Table& t) {
    u16 p = 0;
    // The mask keeps candidates within 0x8000 to 0xFFFF: a counter of 0x7FFF gives 0xFFFF, and
    // 0x8000 wraps to 0x8000. The slots can occupy at most SOCKETS_MAX ports, so among SOCKETS_MAX
    // + 1 successive candidates one is unused.
    for (std::size_t tries = 0; tries <= SOCKETS_MAX; ++tries) {
        p = static_cast<u16>((t.port++ & 0x7FFF) | 0x8000);
        if (!port_in_use(t, p)) break;
    }
    return p;
}

std::optional<std::size_t> first_free(const Table& t) {
    // The index is good only while the caller keeps the table locked; listen and connect change
    // the slot's state before they let go.
    for (std::size_t i = 0; i < SOCKETS_MAX; ++i)
        if (t.slots[i].state == State::Free) return i;
    return std::nullopt;
}

// The largest piece of a send handed to one pass; sequence comparisons need
// less than half the sequence space in flight.
constexpr std::size_t SEND_PIECE = std::size_t{1} << 30;

bool send_piece(Env& e, std::size_t i, Bytes data, Wait w);

}  // namespace

std::string_view label(State s) {
    switch (s) {
        case State::Listen:
            return "LISTEN";
        case State::SynSent:
            return "SYN-SENT";
        case State::SynRcvd:
            return "SYN-RCVD";
        case State::Estab:
            return "ESTAB";
        case State::CloseWait:
            return "CLOSE-WAIT";
        case State::Closed:
            return "CLOSED";
        case State::Free:
            break;
    }
    return {};
}

void clear(Socket& s) {
    // Zeroing also empties the receive buffer and drops the owner and the accepted mark. close and
    // reap_dead release a slot with this call alone, so State::Free has to remain the zero value.
    __builtin_memset(static_cast<void*>(&s), 0, sizeof s);
    s.rtt.rto = RTO_INITIAL;
    s.snd_wnd = MSS;
    s.cong.cwnd = CWND_INITIAL;
    s.cong.ssthresh = SSTHRESH_INITIAL;
}

// The window is the free buffer space, cut to what the card can hold when it reports a frame
// count. With seg at 1000 and 4 frames, a room of 10000 becomes 4000, while 3500 stays. RX_BUF
// must not exceed 65535, or the cast would drop high bits.
u16 advertised(const Socket& s, std::size_t rx_frames) {
    std::size_t room = RX_BUF - s.rx_len;
    if (rx_frames != 0) {
        std::size_t seg = s.rx_seg > SEG_ASSUMED ? s.rx_seg : SEG_ASSUMED;
        if (room / seg >= rx_frames) room = rx_frames * seg;
    }
    return static_cast<u16>(room);
}

std::size_t build(const Socket& s, Ip4 our_ip, u32 seq, u8 flags, u16 window, Bytes payload, MutBytes out) {
    std::size_t n = TCP_HEADER + payload.size();
    if (out.size() < n) return 0;
    u8* h = out.data();
    kest::store_be16(h + 0, s.local_port);
    kest::store_be16(h + 2, s.remote_port);
    kest::store_be32(h + 4, seq);
    kest::store_be32(h + 8, s.rcv_nxt);
    // The upper four bits give the header length in 32-bit words: 5 words are 20 bytes, so no
    // options follow.
    h[12] = 0x50;
    h[13] = flags;
    kest::store_be16(h + 14, window);
    kest::store_be16(h + 16, 0);
    kest::store_be16(h + 18, 0);
    kest::copy(out.subspan(TCP_HEADER), payload);
    // Summed last, over header and payload with the checksum field still zero; any later change to
    // the segment would make the peer drop it.
    kest::store_be16(h + 16, tcp_checksum(our_ip, s.remote_ip, out.first(n)));
    return n;
}

// Sends one segment and leaves the sequence state alone: callers advance snd_nxt themselves. A
// payload beyond MSS is cut without notice, which also guarantees that build has room in seg.
void tx_via(Env& e, Socket& s, const Mac* mac, u32 seq, u8 flags, Bytes payload) {
    if (payload.size() > MSS) payload = payload.first(MSS);
    u8 seg[TCP_HEADER + MSS];
    std::size_t n = build(s, e.our_ip(), seq, flags, advertised(s, e.rx_frames()), payload, seg);
    if (mac)
        e.send_ip_via(*mac, s.remote_ip, Bytes(seg, n));
    else
        e.send_ip(s.remote_ip, Bytes(seg, n));
}

void tx(Env& e, Socket& s, u8 flags, Bytes payload) { tx_via(e, s, nullptr, s.snd_nxt, flags, payload); }
void tx_seq(Env& e, Socket& s, u32 seq, u8 flags, Bytes payload) {
    tx_via(e, s, nullptr, seq, flags, payload);
}

std::optional<std::size_t> listen(Env& e, u16 port, Opener by) {
    u8 me = e.current_task();
    Held t(e);
    // A port belongs to one task: another's listener would take its connections.
    for (const Socket& s : t->slots)
        if (s.state == State::Listen && s.local_port == port && s.owner != me) return std::nullopt;
    auto i = first_free(*t);
    if (!i) return std::nullopt;
    Socket& s = t->slots[*i];
    clear(s);
    s.state = State::Listen;
    s.local_port = port;
    s.owner = me;
    s.run_opened = by.run;
    return i;
}

// Connections are matched by the listener's port and the calling task, so the caller must be the
// task that owns them. Each pass scans before it polls: a connection already established is
// returned at once, and a budget of 0 returns nothing.
std::optional<std::size_t> accept(Env& e, std::size_t listener, u32 budget, Opener by, Wait w) {
    if (listener >= SOCKETS_MAX) return std::nullopt;
    u8 me = e.current_task();
    u16 port;
    {
        Held t(e);
        port = t->slots[listener].local_port;
    }
    Waiter wait{e, w};
    for (u32 pass = 0; pass < budget; ++pass) {
        {
            Held t(e);
            for (std::size_t j = 0; j < SOCKETS_MAX; ++j) {
                Socket& s = t->slots[j];
                if (j == listener || s.state != State::Estab || s.local_port != port || s.accepted ||
                    s.active_open || s.owner != me || (by.run && !s.run_opened))
                    continue;
                // This mark keeps the connection from being handed out twice and exempts it from
                // reap_dead.
                s.accepted = true;
                s.owner = me;
                return j;
            }
        }
        wait.step();
    }
    return std::nullopt;
}

std::optional<std::size_t> connect(Env& e, Ip4 ip, u16 port, Opener by, Wait w) {
    // No host has these: the eight waits would be spent on nothing.
    if (port == 0 || ip == net::ANY_IP || ip == net::BROADCAST_IP) return std::nullopt;
    u8 me = e.current_task();
    std::size_t i;
    {
        Held t(e);
        auto f = first_free(*t);
        if (!f) return std::nullopt;
        i = *f;
        Socket& s = t->slots[i];
        u32 isn = take_isn(*t);
        u16 local = take_port(*t);
        clear(s);
        s.state = State::SynSent;
        s.active_open = true;
        s.local_port = local;
        s.remote_ip = ip;
        s.remote_port = port;
        // snd_nxt stays on the SYN's own number instead of moving past it, so a repeated SYN
        // carries the same sequence number.
        s.snd_nxt = s.snd_una = s.snd_max = isn;
        s.owner = me;
        s.run_opened = by.run;
        tx(e, s, SYN, {});
    }
    Waiter waiter{e, w};
    for (unsigned wait = 0; wait < CONNECT_WAITS; ++wait) {
        for (u32 pass = 0; pass < CONNECT_PASSES; ++pass) {
            waiter.step();
            State st = state_of(e, i);
            if (st == State::Estab) return i;
            if (st != State::SynSent) {  // reset (CLOSED), or reset_all took it
                Held t(e);
                clear(t->slots[i]);
                return std::nullopt;
            }
        }
        Held t(e);
        // Checked again because state_of has released the lock since: another task's poll may have
        // moved the slot on, and a SYN belongs only to SYN-SENT.
        if (t->slots[i].state == State::SynSent) tx(e, t->slots[i], SYN, {});
    }
    Held t(e);
    clear(t->slots[i]);
    return std::nullopt;
}

bool send(Env& e, std::size_t i, Bytes data, Wait w) {
    // send_piece returns true only once its whole piece is acknowledged, so pieces never overlap
    // in flight. A failure may come after earlier bytes were delivered, and empty data succeeds
    // without looking at the socket.
    while (!data.empty()) {
        Bytes piece = data.first(data.size() < SEND_PIECE ? data.size() : SEND_PIECE);
        if (!send_piece(e, i, piece, w)) return false;
        data = data.subspan(piece.size());
    }
    return true;
}

namespace {

bool send_piece(Env& e, std::size_t i, Bytes data, Wait w) {
    if (i >= SOCKETS_MAX) return false;
    const u32 len = static_cast<u32>(data.size());
    u32 base;
    {
        Held t(e);
        Socket& s = t->slots[i];
        if (!open_for_data(s)) return false;
        // An earlier send gave up with bytes unacknowledged: the stream has a
        // hole the peer will never fill, so nothing sent now can be delivered.
        if (s.snd_una != s.snd_max) return false;
        base = s.snd_nxt;
    }
    u32 sent = 0;
    unsigned timeouts = 0;
    u32 una_at_timeout = base;
    u64 last = e.now_us();
    Waiter wait{e, w};
    // A peer acknowledges every segment or two, and a card that holds few
    // frames loses those acknowledgments when more segments than it holds go
    // out before a poll; the last one lost leaves the send waiting for the peer's
    // next word.
    const std::size_t ring = e.rx_frames();
    std::size_t burst = 0;
    for (;;) {
        {
            Held t(e);
            Socket& s = t->slots[i];
            if (!open_for_data(s)) return false;
            // Progress is kept as offsets from base, and unsigned subtraction survives the
            // sequence wrap: base 0xFFFFFF00 and snd_una 0x00000100 give 0x200, or 512 bytes
            // acknowledged.
            u32 acked = s.snd_una - base;
            if (acked >= len) return true;
            // After a go-back, acknowledgments of data the peer already had move
            // snd_nxt up again: continue from there.
            u32 at = s.snd_nxt - base;
            if (at > sent && at <= len) sent = at;
            if (sent < len) {
                u32 in_flight = s.snd_nxt - s.snd_una;
                u64 cwnd_bytes = static_cast<u64>(s.cong.cwnd) * MSS;
                // A closed window is treated as one segment, so data still goes out and draws an
                // answer with the current window; otherwise nothing would leave until the
                // retransmission timeout.
                u64 wnd = s.snd_wnd == 0 ? MSS : s.snd_wnd;
                u64 limit = cwnd_bytes < wnd ? cwnd_bytes : wnd;
                u32 chunk = len - sent < MSS ? len - sent : static_cast<u32>(MSS);
                // A window smaller than a segment, with nothing in flight, takes what fits.
                if (in_flight == 0 && s.snd_wnd != 0 && s.snd_wnd < chunk) chunk = s.snd_wnd;
                // With an MSS of 1000, a cwnd of 2 and a window of 1500, the limit is 1500: the
                // first 1000 bytes go, the second segment waits for an acknowledgment.
                if (static_cast<u64>(in_flight) + chunk <= limit) {
                    u64 now = e.now_us();
                    u32 seq = s.snd_nxt;
                    tx_seq(e, s, seq, PSH | ACK, data.subspan(sent, chunk));
                    // One round trip is timed at a time, and only on bytes never sent before. An
                    // acknowledgment of repeated bytes could belong to either copy, which is why
                    // both retransmissions below drop a pending measurement.
                    if (!s.rtt_pending && seq_geq(seq, s.snd_max)) {
                        s.rtt_pending = true;
                        s.rtt_seq_mark = seq + chunk;
                        s.rtt_sent_at = now;
                    }
                    s.snd_nxt += chunk;
                    if (seq_after(s.snd_nxt, s.snd_max)) s.snd_max = s.snd_nxt;
                    sent += chunk;
                    last = now;
                    // Skips polling until a ring's worth of segments is out; a ring of 0 sets no
                    // such bound, leaving the limit above to stop the burst.
                    if (ring == 0 || ++burst < ring) continue;
                }
            }
        }
        // Read what the card holds (at most a burst's acknowledgments) before sending more.
        for (unsigned k = 0; wait.step() && k < PUMP_POLLS; ++k) {
        }
        burst = 0;
        Held t(e);
        Socket& s = t->slots[i];
        if (!open_for_data(s)) return false;
        u32 acked = s.snd_una - base;
        if (acked >= len) return true;
        u64 now = e.now_us();
        u32 again = len - acked < MSS ? len - acked : static_cast<u32>(MSS);
        // Repeated acknowledgments point to a lost segment, so the first unacknowledged one is
        // resent without waiting for the timeout. The in_recovery test stops further duplicates
        // from resending it each time.
        if (s.cong.dupacks >= DUPACK_THRESHOLD && !s.cong.in_recovery) {
            s.cong.enter_recovery();
            tx_seq(e, s, s.snd_una, PSH | ACK, data.subspan(acked, again));
            s.rtt_pending = false;
            last = now;
        } else if ((now > last ? now - last : 0) > s.rtt.rto) {
            // Only timeouts without progress add up: if snd_una moved since the previous one, the
            // count restarts at 1.
            if (s.snd_una != una_at_timeout) timeouts = 0;
            una_at_timeout = s.snd_una;
            if (++timeouts >= SEND_TIMEOUTS) return false;
            s.rtt.backoff();
            s.cong.enter_loss();
            tx_seq(e, s, s.snd_una, PSH | ACK, data.subspan(acked, again));
            // Goes back to just after the resent segment. With 5000 bytes sent, 1000 acknowledged
            // and an MSS of 1000, sent becomes 2000 and the rest follows from there; snd_max keeps
            // the old high mark.
            s.snd_nxt = s.snd_una + again;
            sent = acked + again;
            s.rtt_pending = false;
            last = now;
        }
    }
}

}  // namespace

// A positive count is data, 0 means the budget ran out (or buf is empty while data waits), and
// nullopt means the stream is over. Buffered bytes are delivered before the end is reported.
std::optional<std::size_t> recv(Env& e, std::size_t i, MutBytes buf, u32 budget, Wait w) {
    if (i >= SOCKETS_MAX) return std::nullopt;
    Waiter wait{e, w};
    for (u32 pass = 0; pass < budget; ++pass) {
        {
            Held t(e);
            Socket& s = t->slots[i];
            if (s.rx_len > 0) {
                bool window_was_small = s.rx_len >= WINDOW_UPDATE_AT;
                std::size_t n = s.rx_len < buf.size() ? s.rx_len : buf.size();
                if (n > 0) {
                    __builtin_memcpy(buf.data(), s.rx_buf, n);
                    __builtin_memmove(s.rx_buf, s.rx_buf + n, s.rx_len - n);
                    s.rx_len -= n;
                    // The peer last saw a nearly full buffer and may be holding back; this bare
                    // acknowledgment tells it that room has opened.
                    if (window_was_small) tx(e, s, ACK, {});
                }
                return n;
            }
            // A slot freed under the caller (or never opened) has nothing more to give.
            if (s.fin_received || s.state == State::Closed || s.state == State::Free) return std::nullopt;
        }
        wait.step();
    }
    return 0;
}

// Gives recv's answers without polling or consuming, so new frames count only after a pump or
// another wait has read them.
std::optional<std::size_t> waiting(Env& e, std::size_t i) {
    if (i >= SOCKETS_MAX) return std::nullopt;
    Held t(e);
    const Socket& s = t->slots[i];
    if (s.rx_len > 0) return s.rx_len;
    if (s.fin_received || s.state == State::Closed || s.state == State::Free) return std::nullopt;
    return 0;
}

void close(Env& e, std::size_t i) {
    if (i >= SOCKETS_MAX) return;
    Held t(e);
    Socket& s = t->slots[i];
    // The FIN must precede clear, which wipes the addresses and numbers it is built from. The slot
    // is reusable at once, and the FIN is not repeated.
    if (open_for_data(s)) tx(e, s, FIN | ACK, {});
    clear(s);
}

void pump(Env& e) {
    // The bound keeps a steady stream of frames from holding the caller here.
    for (unsigned k = 0; k < PUMP_POLLS; ++k)
        if (!poll(e)) return;
}

State state_of(Env& e, std::size_t i) {
    if (i >= SOCKETS_MAX) return State::Free;
    Held t(e);
    return t->slots[i].state;
}

void set_owner(Env& e, std::size_t i, u8 task) {
    if (i >= SOCKETS_MAX) return;
    Held t(e);
    Socket& s = t->slots[i];
    if (s.state != State::Free) s.owner = task;
}

namespace {

template <typename Pred>
void close_where(Env& e, Pred p) {
    Held t(e);
    for (Socket& s : t->slots) {
        if (s.state == State::Free || !p(s)) continue;
        if (open_for_data(s)) tx(e, s, FIN | ACK, {});
        clear(s);
    }
}

}  // namespace

void close_owned_by(Env& e, u8 task) {
    if (task == 0) return;  // the console's sockets are closed by their users
    close_where(e, [task](const Socket& s) { return s.owner == task; });
}

void close_run_opened(Env& e, u8 task) {
    // Unlike close_owned_by this has no exception for task 0, and it spares sockets the task
    // opened outside a run.
    close_where(e, [task](const Socket& s) { return s.owner == task && s.run_opened; });
}

std::size_t reap_dead(Env& e) {
    u64 now = e.now_us();
    Held t(e);
    std::size_t n = 0;
    for (Socket& s : t->slots) {
        bool stale =
            s.state == State::SynRcvd && (now > s.syn_rcvd_at ? now - s.syn_rcvd_at : 0) > HALF_OPEN_US;
        // The peer left before accept took the connection. accept returns only ESTAB sockets, so
        // nobody would ever receive this one or close it.
        bool orphan =
            (s.state == State::CloseWait || s.state == State::Closed) && !s.accepted && !s.active_open;
        if (stale || orphan) {
            clear(s);
            ++n;
        }
    }
    return n;
}

void reset_all(Env& e) {
    Held t(e);
    for (Socket& s : t->slots) {
        if (s.state != State::SynRcvd && !open_for_data(s)) continue;
        tx(e, s, RST | ACK, {});
        // Closed, not cleared: the holder's next recv then reports the end, and the slot is not
        // reused under an index it still holds.
        s.state = State::Closed;
    }
}

void for_each_socket(Env& e, RowFn fn, void* ctx) {
    Row rows[SOCKETS_MAX];
    std::size_t n = 0;
    {
        Held t(e);
        for (std::size_t i = 0; i < SOCKETS_MAX; ++i) {
            const Socket& s = t->slots[i];
            if (s.state == State::Free) continue;
            rows[n++] = Row{i, s.state, s.local_port, s.remote_ip, s.remote_port, s.owner};
        }
    }
    // The rows are copied first so that fn runs without the table lock and may take its time or
    // call back into this module.
    for (std::size_t k = 0; k < n; ++k) fn(rows[k], ctx);
}

std::optional<u32> sockets_in_use(Env& e) {
    // Never waits: a busy table gives nullopt. Past this point the lock is held by hand, so any
    // added return must unlock first.
    Table* t = e.try_lock();
    if (!t) return std::nullopt;
    u32 n = 0;
    for (const Socket& s : t->slots)
        if (s.state != State::Free) ++n;
    e.unlock();
    return n;
}

std::optional<State> usable_by(Env& e, std::size_t i, u8 task, Opener by) {
    if (i >= SOCKETS_MAX) return std::nullopt;
    Held t(e);
    const Socket& s = t->slots[i];
    // A free slot, another task's socket and one opened outside the run all give the same nullopt,
    // so the caller cannot tell them apart.
    if (s.state == State::Free || s.owner != task || (by.run && !s.run_opened)) return std::nullopt;
    return s.state;
}

}  // namespace net::tcp
