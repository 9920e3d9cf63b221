// HTTP GET on the kernel's resolver, sockets and clock.
#include "hal/tsc.hpp"
#include "net/dns.hpp"
#include "net/http.hpp"

namespace net {

namespace {

// Connects the portable HTTP client to the kernel: the four-argument http_get builds this adapter
// on its stack and runs the HttpEnv version with it. The chosen wait mode reaches connect, send
// and recv; name lookup and close take none.
struct KernelHttp final : HttpEnv {
    tcp::Wait wait;
    explicit KernelHttp(tcp::Wait w) : wait(w) {}
    // Without net:: the name would find this member and call itself.
    std::optional<Ip4> resolve(Bytes host) override { return net::resolve(host); }
    std::optional<std::size_t> connect(Ip4 ip, u16 port) override { return tcp::connect(ip, port, {}, wait); }
    bool send(std::size_t s, Bytes data) override { return tcp::send(s, data, wait); }
    std::optional<std::size_t> recv(std::size_t s, MutBytes buf, u32 budget) override {
        return tcp::recv(s, buf, budget, wait);
    }
    void close(std::size_t s) override { tcp::close(s); }
    u64 now_us() override { return hal::tsc::now_us(); }
};

}  // namespace

std::optional<std::size_t> http_get(Bytes host, Bytes path, MutBytes out, tcp::Wait w) {
    KernelHttp e(w);
    return http_get(e, host, path, out);
}

}  // namespace net
