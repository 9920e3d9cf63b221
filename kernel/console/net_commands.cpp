// The network commands: `net` (status, DHCP, static settings), `ping` and `host`.
#include "console/console_machine.hpp"
#include "hal/serial.hpp"
#include "kest/build_settings.hpp"
#include "net/dhcp.hpp"
#include "net/dns.hpp"
#include "net/netconf.hpp"

namespace console {

namespace {

using hal::serial::print;

bool blank(u8 c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<net::Ip4> parse_ipv4(Bytes text) { return net::parse_ipv4(text); }

void net_cmd(Bytes args) {
    const Bytes a = trim(args);
    if (kest::equal(a, b("dhcp"))) {
        net::dhcp::run_and_report();
        return;
    }
    if (a.size() >= 4 && kest::equal(a.first(4), b("set "))) {
        // The words after "set", blanks between them dropped; a fifth and later are ignored.
        Bytes word[4];
        std::size_t n = 0, i = 4;
        while (n < 4 && i < a.size()) {
            while (i < a.size() && blank(a[i])) ++i;
            std::size_t start = i;
            while (i < a.size() && !blank(a[i])) ++i;
            if (i > start) word[n++] = a.subspan(start, i - start);
        }
        std::optional<net::Ip4> v[3];
        for (std::size_t k = 0; k < 3; ++k)
            if (k < n) v[k] = parse_ipv4(word[k]);
        if (!v[0] || !v[1] || !v[2]) {
            print("usage: net set <ip> <mask> <gateway> [dns]\n");
            return;
        }
        std::optional<net::Ip4> dns = n == 4 ? parse_ipv4(word[3]) : std::nullopt;
        net::set_config(*v[0], *v[1], *v[2], dns.value_or(kest::settings::DEFAULT_DNS));
        print("net: static config applied\n");
    }
    net::report();
}

void ping_cmd(Bytes args) {
    const Bytes a = trim(args);
    net::Ip4 target = net::gateway();
    if (!a.empty()) {
        auto p = parse_ipv4(a);
        if (!p) {
            print("ping: bad address\n");
            return;
        }
        target = *p;
    }
    if (auto ttl = net::ping(target))
        print("reply from {}.{}.{}.{}: ttl={}\n", target[0], target[1], target[2], target[3], *ttl);
    else
        print("no reply from {}.{}.{}.{}\n", target[0], target[1], target[2], target[3]);
}

void host_cmd(Bytes args) {
    const Bytes name = trim(args);
    if (name.empty()) {
        print("host: usage: host <name>\n");
        return;
    }
    if (auto ip = net::resolve(name))
        print("{} is {}.{}.{}.{}\n", s(name), (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
    else
        print("host: no answer for {}\n", s(name));
}

}  // namespace console
