// Published resources: a user shares a file, or a directory and everything
// below it, from its own files area with one other user (root: with all).
// The table lives in memory only, until the next start.
#pragma once

#include <cstddef>
#include <optional>

#include "kest/bytes.hpp"

namespace resource {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

inline constexpr unsigned ENTRIES = 16;        // shares in the whole system
inline constexpr std::size_t NAME_BYTES = 48;  // longest shared path
inline constexpr u64 AUDIENCE_EVERYONE = 1;
inline constexpr u64 AUDIENCE_USER = 2;

struct Resource {
    u64 audience_kind;  // 1 everyone, 2 one user, 0 never used
    u64 audience_user;  // user index, for kind 2
    u64 owner;          // user index of the publisher: its store slot
    u8 name[NAME_BYTES];
    u64 name_len;
    bool used;
    bool dir;  // also covers every path below the name
};

struct Table {
    Resource entries[ENTRIES];
};

// What shares need from the machine: the table behind its lock, the user
// table and the owner's files area.
class Env {
public:
    virtual Table& lock() = 0;
    virtual void unlock() = 0;
    // The user index of a name (valid UTF-8 already checked); none for no identity.
    [[nodiscard]] virtual std::optional<u8> user_index(Bytes name) = 0;
    // vfs::read and vfs::list in Dir Files of the slot.
    [[nodiscard]] virtual std::optional<std::size_t> read(unsigned slot, Bytes path, MutBytes out) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> list(unsigned slot, Bytes path, MutBytes out) = 0;

protected:
    ~Env() = default;
};

[[nodiscard]] bool audience_ok(const Resource& r, u64 requester);
[[nodiscard]] bool publish(Env& e, u64 owner, Bytes owner_name, Bytes name, Bytes audience, bool dir);
[[nodiscard]] bool covered(Env& e, u64 requester, u64 owner, Bytes path);
[[nodiscard]] std::optional<std::size_t> fetch(Env& e, u64 requester, Bytes owner_name, Bytes path,
                                               MutBytes out);
[[nodiscard]] std::size_t list_for(Env& e, u64 requester, Bytes owner_name, Bytes path, MutBytes out);

// ---- Kernel only (resource_kernel.cpp) ----
[[nodiscard]] bool publish(u64 owner, Bytes owner_name, Bytes name, Bytes audience, bool dir);
[[nodiscard]] bool covered(u64 requester, u64 owner, Bytes path);
[[nodiscard]] std::optional<std::size_t> fetch(u64 requester, Bytes owner_name, Bytes path, MutBytes out);
[[nodiscard]] std::size_t list_for(u64 requester, Bytes owner_name, Bytes path, MutBytes out);

}  // namespace resource
