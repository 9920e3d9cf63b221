// Round-trip timing, congestion control and the frame checks of TCP input.
#include "net/tcp_input.hpp"

#include "net/tcp.hpp"

namespace net::tcp_input {

namespace {

using i64 = std::int64_t;

// Callers clamp negative results to zero first, since a negative value would turn into a huge
// unsigned one here.
constexpr u32 to_u32(i64 v) { return static_cast<u32>(v); }

}  // namespace

void Rtt::estimator(u64 sample, u32 snd_una, u32 snd_nxt) {
    // A sample past the ceiling says no more than the ceiling does, and larger
    // ones would overflow the scaled 32-bit estimate.
    i64 m = static_cast<i64>(sample < SAMPLE_MAX ? sample : SAMPLE_MAX);
    if (srtt == 0) {
        // The first sample stands for the whole history. With 100,000 us, srtt becomes 800,000
        // (100,000 x 8), mdev 200,000 (half the sample x 4) and rttvar 200,000, so set_rto gives
        // 300,000.
        srtt = to_u32(8 * m);
        mdev = to_u32(2 * m);
        rttvar = mdev > RTO_MIN ? mdev : static_cast<u32>(RTO_MIN);
        mdev_max = rttvar;
        rtt_seq = snd_nxt;
    } else {
        // Adding the unscaled error to the scaled srtt moves the average by an eighth of it. After
        // a first sample of 100,000, one of 180,000 gives err 80,000 and srtt 880,000, which is
        // 110,000 us.
        i64 err = m - static_cast<i64>(srtt / 8);
        i64 s = static_cast<i64>(srtt) + err;
        srtt = to_u32(s < 0 ? 0 : s);
        i64 d;
        if (err < 0) {
            d = -err - static_cast<i64>(mdev / 4);
            // A sample below the average that would raise the deviation counts only an eighth, so
            // a round trip that suddenly gets shorter does not inflate the time-out.
            if (d > 0) d /= 8;
        } else {
            // Continuing with the 180,000 sample: 80,000 - 50,000 adds 30,000, mdev becomes
            // 230,000 and pulls rttvar up with it, and the time-out is 340,000.
            d = err - static_cast<i64>(mdev / 4);
        }
        i64 md = static_cast<i64>(mdev) + d;
        mdev = to_u32(md < 0 ? 0 : md);
        if (mdev > mdev_max) {
            mdev_max = mdev;
            if (mdev_max > rttvar) rttvar = mdev_max;
        }
        // Rises of rttvar take effect at once, but it falls only here, once per window of data, by
        // a quarter of the gap to that window's largest deviation. Restarting mdev_max at RTO_MIN
        // keeps rttvar from sinking below that floor.
        if (after(snd_una, rtt_seq)) {
            if (mdev_max < rttvar) rttvar -= (rttvar - mdev_max) / 4;
            rtt_seq = snd_nxt;
            mdev_max = static_cast<u32>(RTO_MIN);
        }
    }
    // Zero is reserved for "no sample yet"; leaving it here would make the next sample restart the
    // estimate.
    if (srtt == 0) srtt = 1;
    set_rto();
}

void Rtt::set_rto() {
    u64 r = static_cast<u64>(srtt / 8) + rttvar;
    rto = r < RTO_MIN ? RTO_MIN : r > RTO_MAX ? RTO_MAX : r;
}

// Comparing with half the ceiling before doubling makes the time-out stop at RTO_MAX: 50 s becomes
// 100 s, then 120 s.
void Rtt::backoff() {
    rto = rto > RTO_MAX / 2 ? RTO_MAX : 2 * rto;
    if (rto > RTO_MAX) rto = RTO_MAX;
}

// Half the window, but at least two segments: 10 gives 5, 3 gives 2.
u32 Cong::reno_ssthresh() const { return cwnd / 2 > 2 ? cwnd / 2 : 2; }

// Needs cwnd below ssthresh, which cong_avoid checks; otherwise c - cwnd would wrap. With cwnd 10,
// ssthresh 12 and 5 acknowledged, cwnd becomes 12 and 3 are returned. The sum is 64-bit because
// ssthresh starts at the largest 32-bit value.
u32 Cong::slow_start(u32 acked) {
    u64 sum = static_cast<u64>(cwnd) + acked;
    u32 c = sum < ssthresh ? static_cast<u32>(sum) : ssthresh;
    u32 left = acked - (c - cwnd);
    cwnd = c < CWND_MAX ? c : CWND_MAX;
    return left;
}

// Grows cwnd by one segment for each w segments acknowledged and carries the remainder. With w 10,
// cwnd_cnt 8 and 5 acknowledged, the count reaches 13: cwnd gains 1 and 3 stay counted.
void Cong::cong_avoid_ai(u32 w, u32 acked) {
    if (w == 0) w = 1;  // cwnd is never 0; keeps the division defined all the same
    if (cwnd_cnt >= w) {
        cwnd_cnt = 0;
        cwnd += 1;
    }
    cwnd_cnt += acked;
    if (cwnd_cnt >= w) {
        cwnd += cwnd_cnt / w;
        cwnd_cnt %= w;
    }
    if (cwnd > CWND_MAX) cwnd = CWND_MAX;
}

void Cong::cong_avoid(u32 acked) {
    if (in_slow_start()) {
        acked = slow_start(acked);
        if (acked == 0) return;
    }
    // Reads cwnd after slow_start has raised it, so the leftover segments are counted against the
    // new window.
    cong_avoid_ai(cwnd, acked);
}

void Cong::enter_recovery() {
    ssthresh = reno_ssthresh();
    // With cwnd equal to ssthresh, in_slow_start is false, so growth continues additively from the
    // halved window.
    cwnd = ssthresh;
    in_recovery = true;
    cwnd_cnt = 0;
}

void Cong::enter_loss() {
    // Must come before cwnd is set to 1, or the threshold would always come out as 2. A cwnd of 20
    // leaves ssthresh 10, and slow start climbs from 1 back to it.
    ssthresh = reno_ssthresh();
    cwnd = 1;
    cwnd_cnt = 0;
    dupacks = 0;
    in_recovery = false;
}

void Cong::on_ack_advance() {
    dupacks = 0;
    in_recovery = false;
}

bool may_update_window(u32 ack, u32 seq, u32 window, u32 snd_una, u32 snd_wl1, u32 snd_wnd) {
    return after(ack, snd_una) || after(seq, snd_wl1) ||
           (seq == snd_wl1 && (window > snd_wnd || window == 0));
}

u16 tcp_checksum(net::Ip4 src, net::Ip4 dst, Bytes segment) {
    u8 pseudo[12] = {src[0],
                     src[1],
                     src[2],
                     src[3],
                     dst[0],
                     dst[1],
                     dst[2],
                     dst[3],
                     0,
                     net::PROTO_TCP,
                     static_cast<u8>(segment.size() >> 8),
                     static_cast<u8>(segment.size())};
    return net::checksum_fold(net::checksum_add(net::checksum_add(0, pseudo), segment));
}

Parsed parse(Bytes f, const net::Mac& our_mac, net::Ip4 our_ip) {
    Parsed out{Frame::Other, {}};
    // The length test comes first because it makes the reads at offsets 12 and 23 valid.
    if (f.size() < FRAME_MIN || kest::load_be16(&f[12]) != net::ETH_IPV4 || f[23] != net::PROTO_TCP)
        return out;
    // From here on the frame is IPv4 TCP, so each early return reports Dropped, and poll does not
    // pass it to the ARP responder.
    out.kind = Frame::Dropped;
    auto ip = net::ipv4_in(f, our_mac, our_ip);
    if (!ip || ip->dst != our_ip) return out;
    Bytes tcp = ip->payload;
    if (tcp.size() < TCP_HEADER) return out;
    // The header length is given in 32-bit words: 5 means 20 bytes, 8 means 32 with options. The
    // bounds test that follows keeps subspan inside the segment.
    std::size_t off = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (off < TCP_HEADER || off > tcp.size()) return out;
    if (tcp_checksum(ip->src, our_ip, tcp) != 0) return out;

    Segment& s = out.seg;
    for (std::size_t i = 0; i < 6; ++i) s.eth_src[i] = f[6 + i];
    s.src = ip->src;
    s.src_port = kest::load_be16(&tcp[0]);
    s.dst_port = kest::load_be16(&tcp[2]);
    s.seq = kest::load_be32(&tcp[4]);
    s.ack = kest::load_be32(&tcp[8]);
    s.flags = tcp[13];
    s.window = kest::load_be16(&tcp[14]);
    s.data = tcp.subspan(off);
    out.kind = Frame::Tcp;
    return out;
}

}  // namespace net::tcp_input

namespace net::tcp {

using namespace tcp_input;

namespace {

// Where answers from the input path go, without an ARP probe: the cached MAC of
// the sender's next hop, else the frame's own source, which is cached when the
// segment belongs to a connection.
Mac reply_mac(Env& e, const Segment& seg, bool cache) {
    Ip4 hop = e.next_hop(seg.src);
    if (auto m = e.arp_lookup(hop)) return *m;
    if (cache) e.arp_insert(hop, seg.eth_src);
    return seg.eth_src;
}

// Sends an empty segment at snd_nxt; it uses up no sequence number, so snd_nxt stays as it is.
void answer(Env& e, Socket& s, const Mac& mac, u8 flags) { tx_via(e, s, &mac, s.snd_nxt, flags, {}); }

// An RST counts only at rcv_nxt (in SYN-SENT: only when it acknowledges our SYN).
// One elsewhere in the receive window draws a single acknowledgment at rcv_nxt,
// so a peer whose reset was real sends it again at the right place.
bool reset_counts(Env& e, Socket& s, const Segment& seg, const Mac& mac) {
    if (s.state == State::SynSent) return (seg.flags & ACK) && seg.ack == s.snd_nxt + 1;
    if (seg.seq == s.rcv_nxt) return true;
    u32 wnd = advertised(s, e.rx_frames());
    // With rcv_nxt 1,000 and a window of 5,000, sequences 1,001 to 5,999 are answered; anything
    // outside is ignored silently.
    if (seq_after(seg.seq, s.rcv_nxt) && seg.seq - s.rcv_nxt < wnd) answer(e, s, mac, ACK);
    return false;
}

bool held_by_a_task(const Socket& s) { return s.accepted || s.active_open; }

}  // namespace

bool process_ack(Env& e, Socket& s, const Segment& seg, const Mac& mac) {
    if (!(seg.flags & ACK)) return true;
    // Compared with snd_max rather than snd_nxt: after a go-back, an acknowledgment above snd_nxt
    // can still cover data that was really sent.
    if (seq_after(seg.ack, s.snd_max)) {  // acknowledges data never sent
        answer(e, s, mac, ACK);
        return false;
    }
    // Kept because the duplicate test below compares with the window as it was before this segment
    // could change it.
    u32 window_before = s.snd_wnd;
    // Must run before snd_una moves, since an acknowledgment of new data is one of the grounds for
    // taking the window.
    if (may_update_window(seg.ack, seg.seq, seg.window, s.snd_una, s.snd_wl1, s.snd_wnd)) {
        s.snd_wnd = seg.window;
        s.snd_wl1 = seg.seq;
    }
    if (after(seg.ack, s.snd_una)) {
        u32 acked = seg.ack - s.snd_una;
        s.snd_una = seg.ack;
        if (after(seg.ack, s.snd_nxt)) s.snd_nxt = seg.ack;  // the peer had it before a go-back
        s.cong.on_ack_advance();
        if (s.rtt_pending && seq_geq(seg.ack, s.rtt_seq_mark)) {
            u64 now = e.now_us();
            // A clock that did not advance yields 0, which is passed on as 1 us.
            u64 sample = now > s.rtt_sent_at ? now - s.rtt_sent_at : 0;
            s.rtt.estimator(sample ? sample : 1, s.snd_una, s.snd_nxt);
            s.rtt_pending = false;
        }
        // Rounds up, so 1,400 bytes count as one segment and 1,401 as two; small acknowledgments
        // still open the window.
        u32 segments = static_cast<u32>((static_cast<u64>(acked) + SEGMENT - 1) / SEGMENT);
        if (segments > 0) s.cong.cong_avoid(segments);
    } else if (seg.ack == s.snd_una && seg.data.empty() && !(seg.flags & (SYN | FIN)) &&
               seg.window == window_before && s.snd_nxt != s.snd_una) {
        // Counted only when data is outstanding and the segment carries no data, SYN, FIN or
        // window change, so ordinary traffic and window updates are not taken for signs of loss.
        s.cong.dupacks += 1;
    }
    return true;
}

void process(Env& e, Socket& s, const Segment& seg, const Mac& mac) {
    const u8 f = seg.flags;
    if (s.state == State::Free || s.state == State::Listen || s.state == State::Closed) return;
    if (f & RST) {
        if (!reset_counts(e, s, seg, mac)) return;
        // A socket some task holds keeps its slot as Closed, so its index is not reused under the
        // holder; one nobody accepted is freed at once.
        if (held_by_a_task(s))
            s.state = State::Closed;
        else
            clear(s);
        return;
    }
    switch (s.state) {
        case State::SynSent:
            // In SYN-SENT snd_nxt does not yet count our SYN, hence the + 1 here and the step once
            // it is acknowledged.
            if ((f & SYN) && (f & ACK) && seg.ack == s.snd_nxt + 1) {
                s.rcv_nxt = seg.seq + 1;
                s.snd_nxt += 1;
                s.snd_max = s.snd_nxt;
                s.snd_una = seg.ack;
                s.state = State::Estab;
                s.snd_wnd = seg.window;
                s.snd_wl1 = seg.seq;
                answer(e, s, mac, ACK);
            }
            return;
        case State::SynRcvd:
            if ((f & SYN) && !(f & ACK) && seg.seq == s.rcv_nxt - 1) {  // our SYN+ACK was lost
                // The SYN+ACK is repeated at its original number, because snd_nxt already counts
                // the SYN.
                tx_via(e, s, &mac, s.snd_nxt - 1, SYN | ACK, {});
                return;
            }
            if ((f & ACK) && seg.ack == s.snd_nxt) {
                s.snd_una = seg.ack;
                s.snd_wnd = seg.window;
                s.snd_wl1 = seg.seq;
                s.state = State::Estab;
                s.syn_rcvd_at = 0;
            }
            return;
        case State::Estab:
        case State::CloseWait:
            break;
        default:
            return;
    }
    if (!process_ack(e, s, seg, mac)) return;
    if (seg.seq != s.rcv_nxt) {
        // Empty segments get no answer; otherwise two ends could go on acknowledging each other's
        // acknowledgments.
        if (!seg.data.empty()) answer(e, s, mac, ACK);  // duplicate acknowledgment; the data is not kept
        return;
    }
    if (seg.data.size() > s.rx_seg) s.rx_seg = static_cast<u16>(seg.data.size());
    std::size_t room = RX_BUF - s.rx_len;
    // Only what fits is taken, and rcv_nxt moves by that much, so the peer resends the rest. With
    // 49,000 bytes unread, 152 of a 536-byte segment are kept.
    std::size_t n = seg.data.size() < room ? seg.data.size() : room;
    if (n > 0) {
        __builtin_memcpy(s.rx_buf + s.rx_len, seg.data.data(), n);
        s.rx_len += n;
        s.rcv_nxt += static_cast<u32>(n);
    }
    // A FIN counts only when all of its segment's data was taken: a cut stream
    // must never read as a clean end.
    bool fin = (f & FIN) && n == seg.data.size() && !s.fin_received;
    if (fin) {
        s.rcv_nxt += 1;
        s.fin_received = true;
    }
    // Sent after rcv_nxt has moved and before clear can wipe the socket's addresses. Data that
    // found no room is answered too, so the peer learns where the stream stands.
    if (!seg.data.empty() || fin) answer(e, s, mac, ACK);
    if (!fin) return;
    if (s.state == State::Estab && !held_by_a_task(s))
        clear(s);  // nobody took it: it goes with its data
    else
        s.state = State::CloseWait;
}

bool poll(Env& e) {
    u8 frame[FRAME_BUF];
    auto got = e.nic_recv(MutBytes(frame, FRAME_BUF));
    if (!got) return false;
    Bytes f(frame, *got < FRAME_BUF ? *got : FRAME_BUF);
    Parsed p = parse(f, e.our_mac(), e.our_ip());
    if (p.kind == Frame::Other) {
        e.arp_reply_if_needed(f);
        return true;
    }
    if (p.kind == Frame::Dropped) return true;
    const Segment& seg = p.seg;

    // Taken only after the frame has been read and parsed, and held until poll returns, so
    // matching and processing see one consistent table.
    Held t(e);
    for (Socket& s : t->slots) {
        if (s.state == State::Free || s.state == State::Listen || s.local_port != seg.dst_port ||
            s.remote_port != seg.src_port || s.remote_ip != seg.src)
            continue;
        process(e, s, seg, reply_mac(e, seg, true));
        return true;
    }
    // A passive open: a SYN without ACK (or RST) to a port some task listens on.
    if (!(seg.flags & SYN) || (seg.flags & (ACK | RST))) return true;
    const Socket* listener = nullptr;
    for (const Socket& s : t->slots)
        if (s.state == State::Listen && s.local_port == seg.dst_port) {
            listener = &s;
            break;
        }
    if (!listener) return true;
    Socket* slot = nullptr;
    for (Socket& s : t->slots)
        if (s.state == State::Free) {
            slot = &s;
            break;
        }
    // Only SYN-RCVD slots may be displaced; established connections and listeners never are, and
    // if there are none the SYN is dropped.
    if (!slot)  // the oldest half-open connection makes room
        for (Socket& s : t->slots)
            if (s.state == State::SynRcvd && (!slot || s.syn_rcvd_at < slot->syn_rcvd_at)) slot = &s;
    if (!slot) return true;
    u8 owner = listener->owner;
    bool run_opened = listener->run_opened;
    u32 isn = t->isn;
    t->isn += ISN_STEP;
    Socket& s = *slot;
    clear(s);
    s.state = State::SynRcvd;
    s.local_port = seg.dst_port;
    s.remote_ip = seg.src;
    s.remote_port = seg.src_port;
    s.snd_nxt = s.snd_una = isn;
    // The peer's SYN takes one sequence number: a SYN at 1,000 makes rcv_nxt 1,001, and process
    // recognises its repeat by rcv_nxt - 1.
    s.rcv_nxt = seg.seq + 1;
    s.snd_wnd = seg.window;
    s.snd_wl1 = seg.seq;
    s.owner = owner;
    s.run_opened = run_opened;
    s.syn_rcvd_at = e.now_us();
    Mac mac = reply_mac(e, seg, true);
    tx_via(e, s, &mac, isn, SYN | ACK, {});
    // Our SYN counts from now on, so the acknowledgment that completes the handshake must equal
    // snd_nxt. snd_max follows, or process_ack would treat later acknowledgments as covering data
    // never sent.
    s.snd_nxt = isn + 1;
    s.snd_max = s.snd_nxt;
    return true;
}

}  // namespace net::tcp
