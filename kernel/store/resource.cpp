// Published resources over the machine's Env. The table lock is released
// before the owner's slot is read, so the two are never held together.
#include "store/resource.hpp"

#include "base/table_lock.hpp"
#include "kest_cert/authz.hpp"
#include "trust/users.hpp"

namespace resource {

namespace {

bool is_blank(u8 c) { return c == ' ' || c == '\t'; }

using Held = kernel::TableHeld<Env, Table>;

// The clamp keeps the view inside the array whatever name_len holds.
Bytes name_of(const Resource& r) { return Bytes(r.name, r.name_len < NAME_BYTES ? r.name_len : NAME_BYTES); }

std::optional<u8> index_of(Env& e, Bytes name) {
    if (!kest_cert::authz::valid_utf8(name)) return std::nullopt;
    return e.user_index(name);
}

// Some component, trimmed of blanks as the store trims it, is "..".
bool climbs(Bytes path) {
    // The bound is inclusive so that an empty path or the empty part after a trailing slash still
    // gets a round. In "a/ .. /b" the second round has i = 2 and j = 6, and trimming leaves 3..5,
    // which is "..".
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::size_t lo = i, hi = j;
        while (lo < hi && is_blank(path[lo])) ++lo;
        while (hi > lo && is_blank(path[hi - 1])) --hi;
        if (hi - lo == 2 && path[lo] == '.' && path[lo + 1] == '.') return true;
        i = j + 1;
    }
    return false;
}

// A share answers only for its own publisher and audience. The path then has to be the shared name
// itself or, for a directory, lie below it.
bool admits(const Resource& r, u64 requester, u64 owner, Bytes path) {
    if (!r.used || r.owner != owner || !audience_ok(r, requester)) return false;
    const Bytes name = name_of(r);
    if (kest::equal(path, name)) return true;
    // The slash must follow the name directly: a directory share "doc" covers "doc/a" but not
    // "docs/a". The size test comes first because it makes the index of that slash valid.
    return r.dir && path.size() > name.size() && kest::equal(path.first(name.size()), name) &&
           path[name.size()] == '/';
}

}  // namespace

// The publisher always passes, even for a share meant for someone else. A kind other than the two
// constants admits nobody but the publisher.
bool audience_ok(const Resource& r, u64 requester) {
    return requester == r.owner || r.audience_kind == AUDIENCE_EVERYONE ||
           (r.audience_kind == AUDIENCE_USER && r.audience_user == requester);
}

bool publish(Env& e, u64 owner, Bytes owner_name, Bytes name, Bytes audience, bool dir) {
    if (name.size() > NAME_BYTES) return false;
    u64 kind, user = 0;
    if (audience.size() == 1 && audience[0] == '*') {
        if (!users::is_root(
                std::string_view(reinterpret_cast<const char*>(owner_name.data()), owner_name.size())))
            return false;
        kind = AUDIENCE_EVERYONE;
    } else {
        // The audience is resolved before the table is locked, so no user lookup runs under that
        // lock, and an unknown name leaves the table unchanged.
        const auto idx = index_of(e, audience);
        if (!idx) return false;
        kind = AUDIENCE_USER;
        user = *idx;
    }
    Held t(e);
    // Publishing the same name again overwrites the owner's entry, audience and dir flag included,
    // so this still works when the table is full.
    Resource* slot = nullptr;
    for (auto& r : t->entries)
        if (r.used && r.owner == owner && kest::equal(name_of(r), name)) {
            slot = &r;
            break;
        }
    // Only a new name needs a free entry; with all 16 in use it is refused.
    if (!slot)
        for (auto& r : t->entries)
            if (!r.used) {
                slot = &r;
                break;
            }
    if (!slot) return false;
    slot->used = true;
    slot->owner = owner;
    // The size check at the top makes this copy fit. Bytes of a longer earlier name may remain
    // behind it, and name_len keeps them out of every comparison.
    kest::copy(MutBytes(slot->name, name.size()), name);
    slot->name_len = name.size();
    slot->audience_kind = kind;
    slot->audience_user = user;
    slot->dir = dir;
    return true;
}

bool covered(Env& e, u64 requester, u64 owner, Bytes path) {
    // The match in admits is purely textual, so "pub/../x" would count as lying below a directory
    // share "pub" if climbing paths were not refused first.
    if (climbs(path)) return false;
    Held t(e);
    for (const auto& r : t->entries)
        if (admits(r, requester, owner, path)) return true;
    return false;
}

std::optional<std::size_t> fetch(Env& e, u64 requester, Bytes owner_name, Bytes path, MutBytes out) {
    const auto owner = index_of(e, owner_name);
    // An unknown owner, a path not shared and a failed read all end as none, so the caller cannot
    // tell them apart.
    if (!owner || !covered(e, requester, *owner, path)) return std::nullopt;
    return e.read(*owner, path, out);
}

// With a path this lists a shared directory from the owner's files. With an empty path it lists
// the owner's shares that the requester may see, one per line, directories marked by a trailing
// slash. A refusal and an empty listing both give 0.
std::size_t list_for(Env& e, u64 requester, Bytes owner_name, Bytes path, MutBytes out) {
    const auto owner = index_of(e, owner_name);
    if (!owner) return 0;
    if (!path.empty()) {
        if (!covered(e, requester, *owner, path)) return 0;
        return e.list(*owner, path, out).value_or(0);
    }
    std::size_t n = 0;
    auto put = [&](u8 c) {
        // Bytes past the end of the output are dropped, so the last line may be cut and n never
        // exceeds the output size.
        if (n < out.size()) out[n++] = c;
    };
    Held t(e);
    for (const auto& r : t->entries) {
        if (!r.used || r.owner != *owner || !audience_ok(r, requester)) continue;
        for (u8 c : name_of(r)) put(c);
        if (r.dir) put('/');
        put('\n');
    }
    return n;
}

}  // namespace resource
