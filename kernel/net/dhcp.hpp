// DHCP client: a lease asked for at start-up and by the console's `net dhcp`.
#pragma once

#include <cstddef>
#include <optional>

#include "net/net.hpp"

namespace net::dhcp {

inline constexpr std::size_t MSG_BUF = 300;   // a message as built
inline constexpr std::size_t RECV_BUF = 576;  // a reply as read
inline constexpr std::size_t FIXED = 240;     // fixed fields and the magic cookie
inline constexpr u16 CLIENT_PORT = 68;
inline constexpr u16 SERVER_PORT = 67;
inline constexpr unsigned ATTEMPTS = 3;
inline constexpr u32 XID_MASK = 0x4B455354;      // XORed onto the MAC's last four bytes
inline constexpr u64 WAIT_FLOOR_US = 1'500'000;  // a silent wait lasts at least this long
inline constexpr u8 COOKIE[4] = {99, 130, 83, 99};

inline constexpr u8 DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5, NAK = 6;
inline constexpr u8 OPT_PAD = 0, OPT_NETMASK = 1, OPT_ROUTER = 3, OPT_DNS = 6, OPT_REQUESTED = 50,
                    OPT_TYPE = 53, OPT_SERVER_ID = 54, OPT_PARAMS = 55, OPT_END = 255;

// The run's transaction id from the MAC.
[[nodiscard]] u32 xid_for(const Mac& mac);
// A DISCOVER (249 bytes) or REQUEST (261, 255 without a server id) into out.
[[nodiscard]] std::size_t build(u8 type, u32 xid, std::optional<Ip4> requested, std::optional<Ip4> server,
                                const Mac& mac, std::span<u8, MSG_BUF> out);
// The value bytes of the first option with this code; none when the message
// has no fixed part and cookie, the walk meets the end option, or an option
// runs past the message.
[[nodiscard]] std::optional<Bytes> option(Bytes msg, u8 code);
// The first byte of option 53 (an empty one is no type).
[[nodiscard]] std::optional<u8> msg_type(Bytes msg);
[[nodiscard]] u32 xid_of(Bytes msg);  // bytes 4..8; the caller checked the fixed part
[[nodiscard]] Ip4 yiaddr(Bytes msg);  // bytes 16..20; the same
// The first four value bytes, when there are at least four.
[[nodiscard]] std::optional<Ip4> ip4(std::optional<Bytes> value);

// The settings a lease gives.
struct Lease {
    Ip4 addr, mask, gw, dns;
};
// Whether msg is a reply of this run of the given type: fixed part and
// cookie, a reply of our xid addressed to our MAC (chaddr).
[[nodiscard]] bool is_reply(Bytes msg, u8 type, u32 xid, const Mac& mac);
// The settings of an ACK (defaults for the missing options); none when its
// yiaddr is no address (0.0.0.0 or 255.255.255.255).
[[nodiscard]] std::optional<Lease> lease_of(Bytes ack);

// Runs the client and, with a lease, applies and saves it: our new address.
[[nodiscard]] std::optional<Ip4> configure();
// Prints "dhcp: requesting a lease...", runs the client and prints the outcome.
void run_and_report();

}  // namespace net::dhcp
