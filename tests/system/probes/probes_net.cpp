// Probes of the network stack's timing: an empty NIC poll, a wait that spends
// its whole budget, ping and DNS round trips, each timed with the TSC clock.
#include <cstdint>

#include "hal/nic.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "net/dns.hpp"
#include "net/net.hpp"
#include "probe.hpp"

using hal::serial::print;

namespace {

constexpr std::uint32_t EMPTY_POLLS = 1'000'000;
constexpr unsigned ROUNDS = 10;

struct Span {
    std::uint64_t min = ~std::uint64_t{0}, total = 0;
    unsigned n = 0;
    void add(std::uint64_t us) {
        if (us < min) min = us;
        total += us;
        ++n;
    }
};

void report(const char* what, const Span& s) {
    if (s.n == 0)
        print("net-timing: {} none\n", what);
    else
        print("net-timing: {} min {} us avg {} us ({} of {})\n", what, s.min, s.total / s.n, s.n, ROUNDS);
}

}  // namespace

// DNS is asked for web.test: rig C answers it; elsewhere the line says none.
KEST_PROBE(net_timing) {
    std::uint8_t buf[net::FRAME_BUF];
    std::uint64_t t0 = hal::tsc::now_us();
    for (std::uint32_t i = 0; i < EMPTY_POLLS; ++i) (void)hal::nic::recv(buf);
    std::uint64_t t1 = hal::tsc::now_us();
    print("net-timing: {} empty poll {} ns\n", hal::nic::backend_name(), (t1 - t0) * 1000 / EMPTY_POLLS);
    // The gateway, or the .2 host of the subnet when the gateway is silent
    // (QEMU's user network leases 10.0.2.1 as the router; 10.0.2.2 answers).
    const net::Ip4 gw = net::gateway();
    net::Ip4 target = gw;
    if (!net::ping(target)) target = net::Ip4{gw[0], gw[1], gw[2], 2};
    print("net-timing: ping target {}.{}.{}.{}\n", target[0], target[1], target[2], target[3]);
    Span ping, dns;
    for (unsigned i = 0; i < ROUNDS; ++i) {
        std::uint64_t a = hal::tsc::now_us();
        if (net::ping(target)) ping.add(hal::tsc::now_us() - a);
    }
    report("ping", ping);
    const std::uint8_t name[] = {'w', 'e', 'b', '.', 't', 'e', 's', 't'};
    for (unsigned i = 0; i < ROUNDS; ++i) {
        std::uint64_t a = hal::tsc::now_us();
        if (!net::resolve(name)) break;  // no server here: one full wait is enough to say so
        dns.add(hal::tsc::now_us() - a);
    }
    report("dns", dns);
    // A silent address on the link: the ARP probe spends its 20,000,000 polls.
    std::uint64_t a = hal::tsc::now_us();
    bool answered = net::arp_probe(net::Ip4{gw[0], gw[1], gw[2], 99}).has_value();
    print("net-timing: failed wait {} ms{}\n", (hal::tsc::now_us() - a) / 1000,
          answered ? " (answered!)" : "");
    return 0;
}
