// The saved network settings (the NETC sector of the root volume) and the
// `net` status report.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "net/net.hpp"

namespace net {

inline constexpr std::uint32_t NETC_SECTOR = 512;  // on the root volume
inline constexpr u8 NETC_MAGIC[4] = {'N', 'E', 'T', 'C'};

struct Config {
    Ip4 addr, mask, gw, dns;
};

// The sector's bytes for these settings, and the settings a sector holds.
void encode_netconf(const Config& c, std::span<u8, 512> sector);
[[nodiscard]] std::optional<Config> decode_netconf(std::span<const u8, 512> sector);

// Applies (ARP cache emptied) and saves.
void set_config(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns);
// Writes the sector when there is a root volume; a failed write is ignored.
void save_netconf(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns);
// Applies a saved configuration, when there is one: its address.
[[nodiscard]] std::optional<Ip4> restore_netconf();
// The `net` status: card, settings and a fresh ARP probe of the gateway.
void report();

}  // namespace net
