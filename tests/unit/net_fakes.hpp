// A scripted network for the stack's host tests: the NIC layer, the ARP
// cache's lock, the clock and the saved-settings sector, all in memory.
// Frames a test queues are what the next polls read; a responder sees every
// frame sent and may queue answers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "net/net.hpp"
#include "net/netconf.hpp"

namespace fake {

using Frame = std::vector<std::uint8_t>;

struct Net {
    net::Mac mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    bool card = true;
    bool send_ok = true;
    std::deque<Frame> inbox;  // read by recv, front first
    std::vector<Frame> sent;  // every frame handed to send
    std::function<void(const Frame&)> responder;
    std::uint64_t polls = 0;  // recv calls
    std::uint64_t now = 0;    // microseconds; every read advances it by `tick`
    std::uint64_t tick = 0;
    net::ArpTable arp;
    std::vector<net::Config> saved;  // save_netconf calls

    void reset();
};

// The one scripted network every fake reads.
Net& net();

// Frames as peers would send them.
Frame eth(const net::Mac& dst, const net::Mac& src, std::uint16_t type, const Frame& payload);
// An IPv4 datagram (20-byte header, checksum filled) around payload.
Frame ipv4(net::Ip4 src, net::Ip4 dst, std::uint8_t proto, const Frame& payload, std::uint8_t ttl = 64,
           std::uint16_t frag = 0);
// A UDP datagram with its checksum (0 when `sum` is false).
Frame udp(net::Ip4 src, net::Ip4 dst, std::uint16_t sport, std::uint16_t dport, const Frame& payload,
          bool sum = true);
// A whole frame from the peer MAC to ours.
Frame udp_frame(net::Ip4 src, net::Ip4 dst, std::uint16_t sport, std::uint16_t dport, const Frame& payload);
Frame arp(std::uint16_t op, const net::Mac& sender, net::Ip4 sender_ip, const net::Mac& target,
          net::Ip4 target_ip, const net::Mac& eth_dst);

inline constexpr net::Mac PEER{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

}  // namespace fake
