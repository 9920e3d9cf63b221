// The ARP cache behind its lock.
#include "base/sync.hpp"
#include "net/net.hpp"

namespace net {

// After the socket table, before the NIC layer; held only for a lookup, an
// insertion or the invalidation, never across a poll.
constinit kernel::SpinLock<ArpTable> ARP_CACHE{kernel::LockRank::ArpCache};

std::optional<Mac> arp_lookup(Ip4 addr) { return ARP_CACHE.lock()->lookup(addr); }
void arp_insert(Ip4 addr, const Mac& mac) { ARP_CACHE.lock()->insert(addr, mac); }
void arp_clear() { ARP_CACHE.lock()->clear(); }

}  // namespace net
