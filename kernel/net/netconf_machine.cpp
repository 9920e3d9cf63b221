// The saved settings on the root volume, the `net` status report and the
// DHCP client's report lines.
#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "net/dhcp.hpp"
#include "net/netconf.hpp"

namespace net {

namespace {

// The four octets as arguments of one "{}.{}.{}.{}".
struct Dotted {
    Ip4 a;
    void display(auto& out) const {
        kest::fmt::Buffer<16> b;
        kest::fmt::format_to(b, "{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        out.write(b.data, b.len);
    }
};

}  // namespace

void save_netconf(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns) {
    // With no root volume the settings last only as long as the running system.
    if (!hal::disk::root_present()) return;
    std::array<u8, 512> s;
    encode_netconf(Config{addr, mask, gw, dns}, s);
    (void)hal::disk::root_write_sector(NETC_SECTOR, s.data());  // a failed write keeps the old sector
}

// No volume, a failed read and a sector without the magic all give nullopt, and each leaves the
// running settings as they were.
std::optional<Ip4> restore_netconf() {
    if (!hal::disk::root_present()) return std::nullopt;
    std::array<u8, 512> s;
    if (!hal::disk::root_read_sector(NETC_SECTOR, s.data())) return std::nullopt;
    auto c = decode_netconf(s);
    if (!c) return std::nullopt;
    // apply_config rather than set_config, so the sector just read is not written back.
    apply_config(c->addr, c->mask, c->gw, c->dns);
    return c->addr;
}

void report() {
    if (!hal::nic::present()) {
        hal::serial::print("net: no NIC found\n");
        return;
    }
    const Mac m = hal::nic::mac();
    hal::serial::print("NIC: {}  MAC {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}\n", hal::nic::backend_name(),
                       m[0], m[1], m[2], m[3], m[4], m[5]);
    hal::serial::print("IP {}  mask {}  gateway {}  dns {}\n", Dotted{our_ip()}, Dotted{netmask()},
                       Dotted{gateway()}, Dotted{dns_server()});
    // Read once, so the address probed is also the one printed with the answer.
    const Ip4 gw = gateway();
    if (auto g = arp_probe(gw))  // always a fresh probe, not cached
        hal::serial::print("ARP {} is-at {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}  (link OK)\n", Dotted{gw},
                           (*g)[0], (*g)[1], (*g)[2], (*g)[3], (*g)[4], (*g)[5]);
    else
        hal::serial::print("ARP: no reply from gateway (link down?)\n");
}

}  // namespace net

namespace net::dhcp {

void run_and_report() {
    hal::serial::print("dhcp: requesting a lease...\n");
    // configure hands back only the address; the gateway and DNS server on the report line are
    // read from the running settings. When it gives nothing, no address is printed, just the line
    // that the current configuration stays.
    if (auto ip = configure()) {
        const Ip4 gw = gateway(), dns = dns_server();
        hal::serial::print("dhcp: IP {}.{}.{}.{}  gateway {}.{}.{}.{}  dns {}.{}.{}.{}\n", (*ip)[0], (*ip)[1],
                           (*ip)[2], (*ip)[3], gw[0], gw[1], gw[2], gw[3], dns[0], dns[1], dns[2], dns[3]);
    } else {
        hal::serial::print("dhcp: no response (keeping current config)\n");
    }
}

}  // namespace net::dhcp
