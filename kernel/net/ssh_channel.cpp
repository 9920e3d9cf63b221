// The session channel: shell or exec on the console's command code, output
// within the peer's window, input kept for the line editor and for tools.
#include "net/ssh.hpp"

namespace net::ssh {

namespace {

Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// For the messages that consist of a type and the peer's channel number and nothing else.
bool send_simple(Channel& ch, u8 type) {
    u8 buf[8];
    W w{MutBytes(buf)};
    w.byte(type);
    w.uint32(ch.peer);
    return send_packet(*ch.t, w.bytes());
}

// Channel data kept until the editor or a tool reads it; the window is topped
// up once half of it has arrived.
void keep(Channel& ch, Bytes data) {
    // Everything has been read, so the buffer starts over at the front without moving a byte.
    if (ch.in_pos >= ch.in_len) {
        ch.in_pos = 0;
        ch.in_len = 0;
    } else if (ch.in_pos > 0 && data.size() > INPUT_BYTES - ch.in_len) {
        // The new data does not fit behind the unread bytes, so these move to the front. The copy
        // runs upward because source and target may overlap.
        const std::size_t left = ch.in_len - ch.in_pos;
        for (std::size_t i = 0; i < left; ++i) ch.in[i] = ch.in[ch.in_pos + i];
        ch.in_pos = 0;
        ch.in_len = left;
    }
    const std::size_t room = INPUT_BYTES - ch.in_len;
    const std::size_t n = data.size() < room ? data.size() : room;
    kest::copy(MutBytes(ch.in + ch.in_len, n), data.first(n));
    ch.in_len += n;
    // Counts all that arrived, not just what was stored, because the peer has spent its window on
    // every byte.
    ch.granted += static_cast<u32>(data.size());
    if (ch.granted >= WINDOW / 2) {
        u8 buf[12];
        W w{MutBytes(buf)};
        w.byte(CHANNEL_WINDOW_ADJUST);
        w.uint32(ch.peer);
        w.uint32(ch.granted);
        ch.granted = 0;
        if (!send_packet(*ch.t, w.bytes())) ch.dead = true;
    }
}

// One packet of an open channel. False when the session is over.
bool handle(Channel& ch, Bytes p) {
    if (p.empty()) return true;
    R r(p.subspan(1));
    switch (p[0]) {
        case CHANNEL_WINDOW_ADJUST: {
            (void)r.uint32();
            if (auto n = r.uint32()) {
                // Added in 64 bits and capped: 0xFFFFFFF0 plus 0x20 would otherwise wrap to 0x10
                // and nearly stall the output.
                const u64 w = static_cast<u64>(ch.peer_window) + *n;
                ch.peer_window = w > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(w);
            }
            return true;
        }
        case CHANNEL_DATA: {
            (void)r.uint32();
            // The string is a view into the payload buffer, which the next read overwrites, so its
            // bytes are copied out here.
            if (auto d = r.string()) keep(ch, *d);
            return !ch.dead;
        }
        case CHANNEL_EOF:
            // Not the end of the session: input already kept can still be read, and output still
            // flows to the peer.
            ch.eof = true;
            return true;
        case CHANNEL_CLOSE:
        case DISCONNECT:
            ch.dead = true;
            return false;
        case GLOBAL_REQUEST: {
            (void)r.string();
            // The peer wants an answer. No global request is supported, so each gets a refusal.
            if (r.byte().value_or(0) != 0) {
                const u8 f = REQUEST_FAILURE;
                if (!send_packet(*ch.t, Bytes(&f, 1))) ch.dead = true;
            }
            return !ch.dead;
        }
        default:
            return true;  // later channel requests (window changes) and the rest
    }
}

bool contains(Bytes hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (is(hay.subspan(i, needle.size()), needle)) return true;
    return false;
}

// After this side's CLOSE: the peer's CLOSE is awaited a little, so the
// connection is not cut while its last packets are in flight.
constexpr u64 CLOSE_WAIT_US = 5'000'000;

// Pumps until the peer's CLOSE, a failed read or the deadline sets dead. Call it after sending
// CLOSE, as the shortened deadline stays on the transport.
void await_close(Channel& ch) {
    Transport& t = *ch.t;
    const u64 limit = t.machine->now_us() + CLOSE_WAIT_US;
    // Zero means no deadline, so it must not take part in the comparison as the earlier time; an
    // earlier real deadline is kept.
    if (t.deadline_us == 0 || limit < t.deadline_us) t.deadline_us = limit;
    while (!ch.dead && pump(ch)) {
    }
}

void bye(Channel& ch) {
    (void)chan_data(ch, text("bye\r\n"));
    if (send_simple(ch, CHANNEL_CLOSE)) await_close(ch);
}

}  // namespace

void SshSink::put(Bytes bytes) { (void)chan_data(ch, bytes); }

// A failed read marks the channel dead for good, so later calls return at once. Each call
// overwrites the payload buffer, so views into the previous packet end here.
bool pump(Channel& ch) {
    if (ch.dead) return false;
    auto p = read_payload(*ch.t);
    if (!p) {
        ch.dead = true;
        return false;
    }
    return handle(ch, *p);
}

// Cuts the output to the packet limit and the peer's window. With a large window and a limit of
// 4000, 10000 bytes go out as 4000, 4000 and 2000. It may read packets while waiting for window,
// so bytes must not point into the payload buffer.
bool chan_data(Channel& ch, Bytes bytes) {
    u8 head[9];
    while (!bytes.empty()) {
        if (ch.dead) return false;
        if (ch.peer_window == 0) {
            // Window spent: wait for the peer to grant more, keeping its data.
            if (!pump(ch)) return false;
            continue;
        }
        std::size_t n = bytes.size();
        const u32 max = ch.peer_max < MAX_PACKET ? ch.peer_max : MAX_PACKET;
        if (max != 0 && n > max) n = max;
        if (n > ch.peer_window) n = ch.peer_window;
        W w{MutBytes(head)};
        w.byte(CHANNEL_DATA);
        w.uint32(ch.peer);
        // This is the length field of the data string; the data itself follows as the second
        // piece, without being copied into head.
        w.uint32(static_cast<u32>(n));
        if (!send_packet(*ch.t, w.bytes(), bytes.first(n))) {
            ch.dead = true;
            return false;
        }
        ch.peer_window -= static_cast<u32>(n);
        bytes = bytes.subspan(n);
    }
    return true;
}

// Translates through the scratch buffer, so bytes must not lie there.
bool chan_data_crlf(Channel& ch, Bytes bytes) {
    u8* out = ch.t->bufs->scratch;
    std::size_t n = 0;
    for (u8 c : bytes) {
        // One input byte can become two, so room for two is needed before each: at 4095 bytes held
        // the buffer is sent first.
        if (n + 2 > PACKET_BYTES) {
            if (!chan_data(ch, Bytes(out, n))) return false;
            n = 0;
        }
        if (c == '\n') out[n++] = '\r';
        out[n++] = c;
    }
    return chan_data(ch, Bytes(out, n));
}

bool flush_out(Channel& ch) {
    if (ch.out_len == 0) return true;
    const std::size_t n = ch.out_len;
    // Cleared before sending, so the buffer is empty again even when the send fails; that output
    // is dropped, not repeated.
    ch.out_len = 0;
    return chan_data(ch, Bytes(ch.obuf, n));
}

bool chan_status(Channel& ch, bool success) {
    return send_simple(ch, success ? CHANNEL_SUCCESS : CHANNEL_FAILURE);
}

// The order matters: the exit status must come before CLOSE, after which the channel carries
// nothing more. The first failed send skips the rest.
bool exec_finish(Channel& ch, u32 status) {
    u8 buf[32];
    W w{MutBytes(buf)};
    w.byte(CHANNEL_REQUEST);
    w.uint32(ch.peer);
    w.string("exit-status");
    w.byte(0);
    w.uint32(status);
    return send_packet(*ch.t, w.bytes()) && send_simple(ch, CHANNEL_EOF) && send_simple(ch, CHANNEL_CLOSE);
}

void prompt(Channel& ch, Console& c, std::string_view user) {
    u8 label[LABEL_BYTES]{};
    const std::size_t n = c.cwd_label(MutBytes(label));
    (void)chan_data(ch, text(user));
    (void)chan_data(ch, text("@kest:"));
    (void)chan_data(ch, Bytes(label, n < LABEL_BYTES ? n : LABEL_BYTES));
    (void)chan_data(ch, text("> "));
}

// In buffered mode small writes gather into full packets, and a rest below MAX_PACKET stays until
// flush_out is called. The direct modes send at once, with or without line-end translation.
void stream_to(Channel& ch, Bytes bytes) {
    if (ch.buffered) {
        while (!bytes.empty()) {
            const std::size_t room = MAX_PACKET - ch.out_len;
            const std::size_t n = bytes.size() < room ? bytes.size() : room;
            kest::copy(MutBytes(ch.obuf + ch.out_len, n), bytes.first(n));
            ch.out_len += n;
            bytes = bytes.subspan(n);
            // Flushing at exactly full keeps room above zero on the next round, without which the
            // loop would not advance.
            if (ch.out_len == MAX_PACKET && !flush_out(ch)) return;
        }
    } else if (ch.crlf) {
        (void)chan_data_crlf(ch, bytes);
    } else {
        (void)chan_data(ch, bytes);
    }
}

// Bytes already kept are handed out first, so input typed before an EOF or a close still reaches
// the tool.
u8 getc(Channel& ch) {
    while (ch.in_pos >= ch.in_len) {
        if (ch.eof || !pump(ch)) return CTRL_X;
    }
    return ch.in[ch.in_pos++];
}

// Each round takes in one packet through pump and then filters just the bytes it added. With two
// unread bytes and "a", Ctrl-C, "b" arriving, the two stay in front, "ab" follows them and the
// result is CtrlC.
Watched watch_input(Channel& ch, Waiting waiting) {
    // A bound on one look, should the peer keep sending.
    constexpr unsigned PACKETS_PER_LOOK = 8;
    for (unsigned k = 0; k < PACKETS_PER_LOOK && !ch.dead; ++k) {
        const std::size_t unread = ch.in_len - ch.in_pos;
        // Up to 4096 unread bytes leave space for a whole packet. With more, the packet stays in
        // the connection until the tool has read some input.
        if (INPUT_BYTES - unread < PACKET_BYTES) return Watched::Quiet;
        // Asking first keeps pump from waiting on an idle connection. An ended connection gives no
        // value and goes on to pump, whose failed read marks the channel dead.
        const auto n = waiting(ch.t->conn);
        if (n && *n == 0) return Watched::Quiet;
        if (!pump(ch)) return Watched::Gone;
        // keep() moves what was unread to in_pos; what came now follows it.
        std::size_t w = ch.in_pos + unread;
        bool seen = false;
        for (std::size_t i = w; i < ch.in_len; ++i) {
            if (ch.in[i] == CTRL_C)
                seen = true;
            else
                ch.in[w++] = ch.in[i];
        }
        ch.in_len = w;
        if (seen) return Watched::CtrlC;
    }
    return ch.dead ? Watched::Gone : Watched::Quiet;
}

// Compares the whole first word, so "quill notes" matches and "quills" does not. The result
// decides about line-end translation and the reboot check in server_shell.
bool is_interactive_cmd(Bytes line) {
    std::size_t s = 0;
    while (s < line.size() && (line[s] == ' ' || line[s] == '\t')) ++s;
    std::size_t e = s;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') ++e;
    return is(line.subspan(s, e - s), "quill");
}

// Both markers must occur, anywhere in the command and in either order; such a command is answered
// by print_metrics and never run.
bool is_metrics_probe(Bytes command) { return contains(command, "##LOAD##") && contains(command, "##MEM##"); }

// Opens the channel, collects requests until shell or exec arrives, then runs the one command or
// the prompt loop. The channel object is reused, so its state is reset first. The reasons returned
// stem from the set-up; once a command or shell has begun, the result is nullptr.
const char* server_shell(Transport& t, Channel& ch, Console& c, std::string_view user) {
    ch.t = &t;
    ch.dead = ch.eof = ch.crlf = ch.buffered = false;
    ch.in_len = ch.in_pos = ch.out_len = 0;
    ch.granted = 0;
    Bytes open;
    for (;;) {
        auto p = read_payload(t);
        if (!p) return "no CHANNEL_OPEN";
        if (!p->empty() && (*p)[0] == CHANNEL_OPEN) {
            open = *p;
            break;
        }
    }
    // The open message is still a view into the payload buffer, so all its fields are taken before
    // the next packet is read.
    R r(open.subspan(1));
    if (!r.string()) return "chan type";
    auto sender = r.uint32();
    if (!sender) return "sender chan";
    ch.peer = *sender;
    ch.peer_window = r.uint32().value_or(0);
    ch.peer_max = r.uint32().value_or(0);
    {
        u8 buf[17];
        W w{MutBytes(buf)};
        w.byte(CHANNEL_OPEN_CONFIRMATION);
        w.uint32(ch.peer);
        w.uint32(0);
        w.uint32(WINDOW);
        w.uint32(MAX_PACKET);
        if (!send_packet(t, w.bytes())) return "no channel request";
    }

    u32 cols = DEFAULT_COLS, rows = DEFAULT_ROWS;
    u8 cmd[EXEC_BYTES];
    std::size_t cmd_len = 0;
    bool exec = false, shell = false;
    u32 counted = 0;
    // Two limits apply: every packet counts towards REQUEST_PACKETS, while env requests are left
    // out of the smaller CHANNEL_REQUESTS.
    for (u32 i = 0; i < REQUEST_PACKETS && !exec && !shell; ++i) {
        auto p = read_payload(t);
        if (!p) return "no channel request";
        if (p->empty() || (*p)[0] != CHANNEL_REQUEST) {
            // Data or window grants may arrive before the shell starts; handle keeps them, so
            // early input is there for the editor.
            if (!handle(ch, *p)) return "no channel request";
            if (++counted >= CHANNEL_REQUESTS) return "no shell request";
            continue;
        }
        R q(p->subspan(1));
        (void)q.uint32();
        auto name = q.string();
        if (!name) return "parse req";
        const bool want = q.byte().value_or(0) != 0;
        bool ok = false;
        if (is(*name, "env")) {
            // Environment variables are refused without using up the request budget.
            if (want && !chan_status(ch, false)) return "no channel request";
            continue;
        }
        if (is(*name, "pty-req")) {
            (void)q.string();
            const u32 w = q.uint32().value_or(DEFAULT_COLS);
            const u32 h = q.uint32().value_or(DEFAULT_ROWS);
            // A size of 0 or above 999 leaves the earlier value in place, so both sizes fit the
            // u16 casts below.
            if (w >= 1 && w <= WINSIZE_MAX) cols = w;
            if (h >= 1 && h <= WINSIZE_MAX) rows = h;
            ok = true;
        } else if (is(*name, "shell")) {
            shell = ok = true;
        } else if (is(*name, "exec")) {
            if (auto s = q.string()) {
                cmd_len = s->size() < EXEC_BYTES ? s->size() : EXEC_BYTES;
                // The command is copied because the next packet read overwrites the payload
                // buffer, and sending its output may already read one while waiting for window.
                kest::copy(MutBytes(cmd, cmd_len), s->first(cmd_len));
            }
            exec = ok = true;
        }
        if (want && !chan_status(ch, ok)) return "no channel request";
        if (!exec && !shell && ++counted >= CHANNEL_REQUESTS) return "no shell request";
    }
    if (!exec && !shell) return "no shell request";

    c.begin(user, static_cast<u16>(cols), static_cast<u16>(rows));
    if (exec) {
        ch.crlf = false;
        ch.buffered = true;
        // From here on the command's console output goes to the channel. The last partial packet
        // is flushed after the command, before the exit status follows.
        c.stream(&ch);
        if (is_metrics_probe(Bytes(cmd, cmd_len)))
            c.print_metrics();
        else
            c.run_line(user, Bytes(cmd, cmd_len));
        (void)flush_out(ch);
        c.stream(nullptr);
        (void)c.take_end_request();
        // Waiting for the peer's CLOSE comes before the reboot check, so a restart does not cut
        // off the last output.
        if (exec_finish(ch, 0)) await_close(ch);
        c.reboot_if_pending();
        return nullptr;
    }

    SshSink sink(ch);
    (void)chan_data(ch, text(BANNER));
    // Asked anew each time, since a command may change the session's user; the name from
    // authentication stands in when there is no session.
    auto who = [&]() { return c.session().value_or(user); };
    prompt(ch, c, who());
    c.editor_new(who());
    for (;;) {
        if (STOP.load(std::memory_order_acquire)) break;
        if (ch.in_pos >= ch.in_len) {
            // Checked once the kept input is used up, so lines sent before an EOF still run.
            if (ch.eof || !pump(ch)) break;
            continue;
        }
        const u8 b = ch.in[ch.in_pos++];
        auto n = c.editor_feed(b, sink);
        if (ch.dead) break;
        if (!n) continue;
        u8 line_buf[256];
        const Bytes typed = c.editor_line();
        const std::size_t ll = typed.size() < sizeof line_buf ? typed.size() : sizeof line_buf;
        // The copy keeps the line available through run_line and history_add, whatever becomes of
        // the editor's own storage. Text past 256 bytes is cut off.
        kest::copy(MutBytes(line_buf, ll), typed.first(ll));
        const Bytes line = trim_space(Bytes(line_buf, ll));
        if (is(line, "exit") || is(line, "logout") || is(line, "quit")) {
            bye(ch);
            break;
        }
        if (!line.empty()) {
            const std::string_view u = who();
            const bool interactive = is_interactive_cmd(line);
            // The interactive tool gets its bytes through unchanged; output of other commands has
            // its line ends translated. The prompt and the editor's sink call chan_data directly
            // and do not depend on this flag.
            ch.crlf = !interactive;
            ch.buffered = false;
            c.stream(&ch);
            c.run_line(u, line);
            c.stream(nullptr);
            if (ch.dead) break;
            if (c.take_end_request()) {
                bye(ch);
                break;
            }
            if (!interactive) c.reboot_if_pending();
            c.history_add(line);
        }
        // An empty line comes straight here: it runs nothing and enters no history. The prompt and
        // editor are renewed together, so both show the current user.
        prompt(ch, c, who());
        c.editor_new(who());
    }
    return nullptr;
}

const char* run_session(Transport& t, Channel& ch, Console& c, Accounts& a, const std::optional<Seed>& seed) {
    // One deadline covers both key exchange and authentication, so time spent in the first is
    // missing from the second.
    t.deadline_us = t.machine->now_us() + LOGIN_GRACE_US;
    if (const char* e = server_transport(t, seed)) return e;
    auto user = server_auth(t, a);
    if (!user) return user.error();
    // Lifted after login, or an open shell would end when the grace time ran out.
    t.deadline_us = 0;
    t.timed_out = false;
    return server_shell(t, ch, c, user.value());
}

}  // namespace net::ssh
