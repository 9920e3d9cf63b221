// The TLS client on the machine: the kernel's TCP sockets, RDRAND, the
// time-stamp clock and the scheduler.
#include "hal/rand.hpp"
#include "hal/tsc.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "task/sched.hpp"

namespace net::tls {

namespace {

// Forwards the TLS client's calls to the kernel's TCP, random source, clock and scheduler. It
// keeps no state; the socket number from tcp_connect identifies the connection in later calls.
struct KernelNet final : Env {
    std::optional<unsigned> tcp_connect(const Ipv4& addr, u16 port) override {
        const auto s = net::tcp::connect(addr, port);
        // The reason for a failure is dropped here, so the handshake reports just "tcp connect
        // failed".
        if (!s) return std::nullopt;
        return static_cast<unsigned>(*s);
    }
    bool tcp_send(unsigned s, Bytes data) override { return net::tcp::send(s, data); }
    std::optional<std::size_t> tcp_recv(unsigned s, MutBytes out, u32 polls) override {
        return net::tcp::recv(s, out, polls);
    }
    void tcp_close(unsigned s) override { net::tcp::close(s); }
    bool random(MutBytes out) override { return rand::fill(out); }
    u64 now_us() override { return hal::tsc::now_us(); }
    void yield() override { sched::yield_now(); }
};

// Static storage matters: an open Tls keeps a pointer to this object until close.
constinit KernelNet NET{};

}  // namespace

Env& machine() { return NET; }

Connected connect(const Ipv4& addr, u16 port, Bytes server_name, const Pin& pin) {
    // The leading NET selects the five-argument overload, so this does not recurse.
    return connect(NET, addr, port, server_name, pin);
}

}  // namespace net::tls
