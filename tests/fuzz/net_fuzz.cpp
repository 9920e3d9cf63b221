// Frames, DHCP messages and DNS answers from the wire on arbitrary bytes:
// every view the parsers hand out lies inside the input, and the waits take
// or skip a fuzzed frame without reading past it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/dhcp.hpp"
#include "net/dns.hpp"
#include "net/net.hpp"
#include "net_fakes.hpp"

namespace {

void inside(kest::Bytes part, const std::vector<std::uint8_t>& whole) {
    if (part.empty()) return;
    if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so any read past it trips ASan.
    const std::vector<std::uint8_t> in(data, data + size);
    const kest::Bytes b(in);
    auto& n = fake::net();
    n.reset();
    net::apply_config({10, 0, 2, 15}, {255, 255, 255, 0}, {10, 0, 2, 2}, {10, 0, 2, 3});

    // As a frame: the input checks, the ARP answer, one poll of a UDP wait.
    if (auto ip = net::ipv4_in(b, n.mac, net::our_ip())) {
        inside(ip->payload, in);
        if (auto u = net::udp_in(*ip)) inside(u->payload, in);
    }
    net::arp_reply_if_needed(b);
    for (const auto& f : n.sent)
        if (f.size() != net::ARP_FRAME) std::abort();
    n.inbox.push_back(in);
    std::uint8_t buf[576];
    if (auto got =
            net::recv_udp_from(size % 2 ? 68 : 53, buf, net::UdpWait{std::nullopt, std::nullopt, 1, 0}))
        if (got->len > sizeof buf) std::abort();

    // As a DHCP message.
    for (std::uint8_t code : {1, 3, 6, 53, 54})
        if (auto v = net::dhcp::option(b, code)) inside(*v, in);
    (void)net::dhcp::msg_type(b);
    if (net::dhcp::is_reply(b, net::dhcp::ACK, 0x4B576702, n.mac)) (void)net::dhcp::lease_of(b);

    // As a DNS answer.
    (void)net::answer_of(b, size >= 2 ? static_cast<std::uint16_t>(in[0] << 8 | in[1]) : 0);
    for (std::size_t pos = 0; pos <= size; ++pos)
        if (auto p = net::skip_name(b, pos); p && *p > size) std::abort();
    std::uint8_t q[64];
    if (auto e = net::encode_qname(b, q); e && *e > sizeof q) std::abort();
    return 0;
}
