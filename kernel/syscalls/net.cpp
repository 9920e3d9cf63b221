// The network calls: HTTP GET, TCP sockets, the local address and name
// resolution. A program reaches only its own sockets; a tool run inline on a
// kernel task only those it opened itself, never its session's. Waits give the
// processor away between polls, so a silent peer stalls only its own caller.
#include "net/net.hpp"

#include "hal/tsc.hpp"
#include "net/dns.hpp"
#include "net/http.hpp"
#include "net/tcp.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"

namespace syscalls {

namespace {

constexpr u64 IP_BYTES = 4;

// The four bytes of an address into a program's buffer: 4, or -1 when it has less room.
std::int64_t put_ip(MutBytes out, const net::Ip4& ip) {
    if (out.size() < IP_BYTES) return FAIL;
    kest::copy(out, ip);
    return static_cast<std::int64_t>(IP_BYTES);
}

namespace tcp = net::tcp;
using kest::u16;

constexpr u64 ACCEPT_POLLS = 20'000;  // per round of call 17, then a yield
constexpr u64 RECV_POLLS = 20'000;    // per round of call 18
constexpr u16 PORT_30021 = 30021;
constexpr u64 HANDLE_30021 = u64{PORT_30021} << 16;  // call 24's result carries the port above the handle

// A call from a kernel task comes from a tool it runs inline.
tcp::Opener opener() { return {!sched::in_process()}; }

// The caller's socket behind a handle, with its state; none for a value outside
// 0..31, a free slot, another task's socket, or (inline) one the run did not open.
std::optional<tcp::State> own(u64 handle) {
    if (handle >= tcp::SOCKETS_MAX) return std::nullopt;
    return tcp::usable_by(handle, sched::current_id(), opener());
}

std::int64_t handle_or_fail(std::optional<std::size_t> i) { return i ? static_cast<std::int64_t>(*i) : FAIL; }

u64 saturating_add(u64 a, u64 b) { return a > ~u64{0} - b ? ~u64{0} : a + b; }
u64 saturating_mul(u64 a, u64 b) { return b != 0 && a > ~u64{0} / b ? ~u64{0} : a * b; }

}  // namespace

// Call 15: (text "host/path", buffer): bytes of the response.
std::int64_t sys_http_get(u64 t, u64 tlen, u64 b, u64 cap, u64) {
    auto text = user_span(t, tlen);
    auto buf = user_span(b, cap);
    if (!text || !buf) return FAIL;
    Bytes host = *text, path = kest::as_bytes("/", 1);
    for (std::size_t i = 0; i < text->size(); ++i)
        if ((*text)[i] == '/') {
            host = text->first(i);
            path = text->subspan(i);
            break;
        }
    if (host.empty()) return FAIL;
    auto n = net::http_get(host, path, *buf, tcp::Wait::Yield);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

// Call 16: (port): a listening socket's handle.
std::int64_t sys_tcp_listen(u64 port, u64, u64, u64, u64) {
    return handle_or_fail(tcp::listen(static_cast<u16>(port), opener()));
}

// Call 17: (listening handle): a connection's handle, waiting as long as it takes.
std::int64_t sys_tcp_accept(u64 h, u64, u64, u64, u64) {
    if (own(h) != tcp::State::Listen) return FAIL;
    for (;;) {
        if (auto c = tcp::accept(h, ACCEPT_POLLS, opener())) return static_cast<std::int64_t>(*c);
        wait_turn();
        if (own(h) != tcp::State::Listen) return FAIL;
    }
}

// Call 18: (handle, buffer, capacity, time-out in ms, 0 = none): bytes; 0 when
// the connection ended or the time-out passed.
std::int64_t sys_tcp_recv(u64 h, u64 b, u64 cap, u64 ms, u64) {
    auto buf = user_span(b, cap);
    if (!buf || !own(h)) return FAIL;
    if (buf->empty()) return 0;  // nothing can arrive into it: waiting would never end
    const bool timed = ms != 0;
    const u64 deadline = saturating_add(hal::tsc::now_us(), saturating_mul(ms, 1000));
    for (;;) {
        auto n = tcp::recv(h, *buf, RECV_POLLS);
        if (!n) return 0;
        if (*n > 0) return static_cast<std::int64_t>(*n);
        if (timed && hal::tsc::now_us() >= deadline) return 0;
        wait_turn();
    }
}

// Call 19: (handle, data, length): the length once all of it is acknowledged.
std::int64_t sys_tcp_send(u64 h, u64 d, u64 len, u64, u64) {
    auto data = user_span(d, len);
    if (!data || !own(h)) return FAIL;
    return tcp::send(h, *data, tcp::Wait::Yield) ? static_cast<std::int64_t>(len) : FAIL;
}

// Call 20: (handle): 0.
std::int64_t sys_tcp_close(u64 h, u64, u64, u64, u64) {
    if (!own(h)) return FAIL;
    tcp::close(h);
    return 0;
}

// Call 23: (IPv4 number, lowest byte the first octet; port): a connection's handle.
std::int64_t sys_tcp_connect(u64 ip, u64 port, u64, u64, u64) {
    net::Ip4 a{static_cast<u8>(ip), static_cast<u8>(ip >> 8), static_cast<u8>(ip >> 16),
               static_cast<u8>(ip >> 24)};
    return handle_or_fail(tcp::connect(a, static_cast<u16>(port), opener(), tcp::Wait::Yield));
}

// Call 24: a listener on 30021, returned as 30021 x 65,536 + handle.
std::int64_t sys_tcp_listen_30021(u64, u64, u64, u64, u64) {
    auto l = tcp::listen(PORT_30021, opener());
    return l ? static_cast<std::int64_t>(HANDLE_30021 + *l) : FAIL;
}

// Call 25: (buffer, capacity): our IPv4 address, network order.
std::int64_t sys_tcp_local_ip(u64 b, u64 cap, u64, u64, u64) {
    auto out = user_span(b, cap);
    if (!out) return FAIL;
    return put_ip(*out, net::our_ip());
}

// Call 27: (name, buffer, capacity): the name's IPv4 address from the DNS server.
std::int64_t sys_dns_resolve(u64 n, u64 nlen, u64 b, u64 cap, u64) {
    auto name = user_span(n, nlen);
    auto out = user_span(b, cap);
    if (!name || !out || out->size() < IP_BYTES) return FAIL;  // before the lookup's wait
    auto ip = net::resolve(*name);
    if (!ip) return FAIL;
    return put_ip(*out, *ip);
}

}  // namespace syscalls
