// DNS resolver: one A query over UDP to the configured server, one wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "net/net.hpp"

namespace net {

inline constexpr std::size_t DNS_MSG = 512;  // query and answer buffers
inline constexpr std::size_t DNS_HEADER = 12;
inline constexpr u16 DNS_PORT = 53;
inline constexpr u16 DNS_FIRST_ID = 0x1000;
inline constexpr u16 DNS_SRC_PORT_BASE = 0xC000;  // source port = base | (id & 0x0FFF)

// The next query's id; every query takes it and increments it.
extern std::atomic<u16> DNS_ID;

// Labels of 1..63 bytes split at '.', each as its length and bytes, then a
// zero byte; none for an empty label or when out is too small.
[[nodiscard]] std::optional<std::size_t> encode_qname(Bytes name, MutBytes out);
// The position after the name at pos (a compression pointer is not followed).
[[nodiscard]] std::optional<std::size_t> skip_name(Bytes msg, std::size_t pos);
// The whole query for an A record of name with this id; none when it does not fit.
[[nodiscard]] std::optional<std::size_t> build_query(u16 id, Bytes name, MutBytes out);
// The first A record of the answer section (type 1, 4 data bytes), when msg is
// a response to query `id`.
[[nodiscard]] std::optional<Ip4> answer_of(Bytes msg, u16 id);
// Name to address through the configured DNS server.
[[nodiscard]] std::optional<Ip4> resolve(Bytes name);

}  // namespace net
