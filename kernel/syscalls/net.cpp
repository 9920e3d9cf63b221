// The network calls: HTTP GET, TCP sockets, the local address and name
// resolution. TCP and HTTP are not built into this kernel yet: their calls
// answer -1 until they are.
#include "net/net.hpp"

#include "net/dns.hpp"
#include "syscalls/syscalls.hpp"

namespace syscalls {

namespace {

constexpr u64 IP_BYTES = 4;

// The four bytes of an address into a program's buffer: 4, or -1 when it has less room.
std::int64_t put_ip(MutBytes out, const net::Ip4& ip) {
    if (out.size() < IP_BYTES) return FAIL;
    kest::copy(out, ip);
    return static_cast<std::int64_t>(IP_BYTES);
}

}  // namespace

std::int64_t sys_http_get(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_listen(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_accept(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_recv(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_send(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_close(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_connect(u64, u64, u64, u64, u64) { return FAIL; }
std::int64_t sys_tcp_listen_30021(u64, u64, u64, u64, u64) { return FAIL; }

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
