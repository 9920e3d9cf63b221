// Published-resource calls: share a file or directory of the caller's own
// files area, read a shared file, list what an owner shares.
#include "store/resource.hpp"

#include "kest_cert/authz.hpp"
#include "syscalls/syscalls.hpp"

namespace syscalls {
namespace {

struct Query {
    Bytes owner, path;
    bool colon;  // the query had one
};

// "owner:path" split at the first colon; without one the whole query is the
// owner and the path is empty.
Query split_query(Bytes q) {
    for (std::size_t i = 0; i < q.size(); ++i)
        if (q[i] == ':') return {q.first(i), q.subspan(i + 1), true};
    return {q, Bytes{}, false};
}

}  // namespace

// Call 8: (code, path, audience). The path must name something in the
// caller's own files area; the table decides who may be the audience.
std::int64_t sys_publish(u64 code, u64 p, u64 plen, u64 a, u64 alen) {
    auto path = user_span(p, plen);
    auto audience = user_span(a, alen);
    if (!path || !audience) return FAIL;
    u8 buf[PATH_BUF];
    auto e = cwd_expand(code, *path, buf);
    if (!e || e->dir != vfs::Dir::Files) return FAIL;
    const Current cur = snapshot_current();
    if (!cur.slot) return FAIL;  // a name that is no identity has no files area
    const Bytes name(buf, e->len);
    auto is_dir = vfs::kind(*cur.slot, vfs::Dir::Files, name);
    if (!is_dir) return FAIL;
    const Bytes owner_name = kest::as_bytes(cur.name.data(), cur.name.size());
    return resource::publish(*cur.slot, owner_name, name, *audience, *is_dir) ? 0 : FAIL;
}

// Call 9: (query "owner:path", buffer): bytes read from a shared file.
std::int64_t sys_fetch(u64 q, u64 qlen, u64 b, u64 cap, u64) {
    auto query = user_span(q, qlen);
    auto buf = user_span(b, cap);
    if (!query || !buf) return FAIL;
    const Query parts = split_query(*query);
    if (!parts.colon || !kest_cert::authz::valid_utf8(parts.owner)) return FAIL;
    const Current cur = snapshot_current();
    if (!cur.slot) return FAIL;
    auto n = resource::fetch(*cur.slot, parts.owner, parts.path, *buf);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

// Call 11: (query "owner" or "owner:path", buffer): an owner's shares that
// admit the caller, or the listing of a shared directory.
std::int64_t sys_list_pub(u64 q, u64 qlen, u64 b, u64 cap, u64) {
    auto query = user_span(q, qlen);
    auto buf = user_span(b, cap);
    if (!query || !buf) return FAIL;
    const Query parts = split_query(*query);
    if (!kest_cert::authz::valid_utf8(parts.owner)) return FAIL;
    const Current cur = snapshot_current();
    if (!cur.slot) return FAIL;
    return static_cast<std::int64_t>(resource::list_for(*cur.slot, parts.owner, parts.path, *buf));
}

}  // namespace syscalls
