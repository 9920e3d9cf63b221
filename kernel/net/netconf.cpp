// The saved network settings: the NETC sector's layout.
#include "net/netconf.hpp"

namespace net {

// Bytes 0..3 hold the magic and 4..19 the four addresses, first octet first. The fill has to come
// before the copies: save_netconf passes an uninitialised array, and bytes 20..511 must reach the
// disk as zeros.
void encode_netconf(const Config& c, std::span<u8, 512> s) {
    kest::fill(s, 0);
    kest::copy(s, NETC_MAGIC);
    kest::copy(s.subspan(4, 4), c.addr);
    kest::copy(s.subspan(8, 4), c.mask);
    kest::copy(s.subspan(12, 4), c.gw);
    kest::copy(s.subspan(16, 4), c.dns);
}

std::optional<Config> decode_netconf(std::span<const u8, 512> s) {
    if (!kest::equal(s.first(4), NETC_MAGIC)) return std::nullopt;
    Config c{};
    kest::copy(c.addr, s.subspan(4, 4));
    kest::copy(c.mask, s.subspan(8, 4));
    kest::copy(c.gw, s.subspan(12, 4));
    kest::copy(c.dns, s.subspan(16, 4));
    return c;
}

// The running settings change even when nothing can be saved.
void set_config(Ip4 addr, Ip4 mask, Ip4 gw, Ip4 dns) {
    apply_config(addr, mask, gw, dns);
    save_netconf(addr, mask, gw, dns);
}

}  // namespace net
