// The scripted network behind the stack's host tests.
#include "net_fakes.hpp"

#include "hal/nic.hpp"
#include "hal/tsc.hpp"

namespace fake {

void Net::reset() { *this = Net{}; }

Net& net() {
    static Net n;
    return n;
}

Frame eth(const net::Mac& dst, const net::Mac& src, std::uint16_t type, const Frame& payload) {
    Frame f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Frame ipv4(net::Ip4 src, net::Ip4 dst, std::uint8_t proto, const Frame& payload, std::uint8_t ttl,
           std::uint16_t frag) {
    Frame h(20, 0);
    h[0] = 0x45;
    kest::store_be16(&h[2], static_cast<std::uint16_t>(20 + payload.size()));
    kest::store_be16(&h[6], frag);
    h[8] = ttl;
    h[9] = proto;
    std::copy(src.begin(), src.end(), h.begin() + 12);
    std::copy(dst.begin(), dst.end(), h.begin() + 16);
    kest::store_be16(&h[10], net::checksum(h));
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

Frame udp(net::Ip4 src, net::Ip4 dst, std::uint16_t sport, std::uint16_t dport, const Frame& payload,
          bool sum) {
    Frame u(8, 0);
    kest::store_be16(&u[0], sport);
    kest::store_be16(&u[2], dport);
    kest::store_be16(&u[4], static_cast<std::uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    if (sum) kest::store_be16(&u[6], net::udp_checksum(src, dst, u));
    return u;
}

Frame udp_frame(net::Ip4 src, net::Ip4 dst, std::uint16_t sport, std::uint16_t dport, const Frame& payload) {
    return eth(net().mac, PEER, 0x0800, ipv4(src, dst, 17, udp(src, dst, sport, dport, payload)));
}

Frame arp(std::uint16_t op, const net::Mac& sender, net::Ip4 sender_ip, const net::Mac& target,
          net::Ip4 target_ip, const net::Mac& eth_dst) {
    Frame a{0, 1, 8, 0, 6, 4, 0, static_cast<std::uint8_t>(op)};
    a.insert(a.end(), sender.begin(), sender.end());
    a.insert(a.end(), sender_ip.begin(), sender_ip.end());
    a.insert(a.end(), target.begin(), target.end());
    a.insert(a.end(), target_ip.begin(), target_ip.end());
    return eth(eth_dst, sender, 0x0806, a);
}

}  // namespace fake

// ---- The machine's side, as the stack calls it ----

namespace hal::nic {
void init() {}
bool present() { return fake::net().card; }
const char* backend_name() { return fake::net().card ? name_of(Backend::E1000) : name_of(Backend::None); }
Mac mac() { return fake::net().card ? fake::net().mac : Mac{}; }
bool send(kest::Bytes frame) {
    auto& n = fake::net();
    if (!n.card || frame.size() > MAX_FRAME || !n.send_ok) return false;
    fake::Frame f(frame.begin(), frame.end());
    n.sent.push_back(f);
    if (n.responder) n.responder(f);
    return true;
}
std::optional<std::size_t> recv(kest::MutBytes buf) {
    auto& n = fake::net();
    ++n.polls;
    if (!n.card || n.inbox.empty()) return std::nullopt;
    fake::Frame f = std::move(n.inbox.front());
    n.inbox.pop_front();
    std::size_t len = f.size() < buf.size() ? f.size() : buf.size();
    std::copy(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(len), buf.begin());
    return len;
}
std::size_t rx_frames() { return fake::net().card ? 15 : 0; }
}  // namespace hal::nic

namespace hal::tsc {
std::uint64_t now_us() {
    auto& n = fake::net();
    n.now += n.tick;
    return n.now;
}
}  // namespace hal::tsc

namespace net {
std::optional<Mac> arp_lookup(Ip4 addr) { return fake::net().arp.lookup(addr); }
void arp_insert(Ip4 addr, const Mac& mac) { fake::net().arp.insert(addr, mac); }
void arp_clear() { fake::net().arp.clear(); }
void save_netconf(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns) {
    fake::net().saved.push_back(Config{addr, mask, gw, dns});
}
}  // namespace net
