// Directory codes and paths into (store slot, area, path): the plain codes,
// the working directory, and root's service and root views. Portable: the
// system is reached only through the Who record.
#include "kest_cert/authz.hpp"
#include "syscalls/syscalls.hpp"
#include "trust/users.hpp"

namespace syscalls {
namespace {

// These three codes have no case in dir_from_u32, since their area depends on the working
// directory or on the path itself.
constexpr std::uint64_t CODE_CWD = 3, CODE_SERVICE = 5, CODE_ROOT = 6;

bool eq(Bytes a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<u8>(b[i])) return false;
    return true;
}

// A view of the same bytes, not a copy. Both callers check valid_utf8 before using it on a name.
std::string_view text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Appends b at pos; false (and nothing written past the end) when it does not fit.
bool put(MutBytes out, std::size_t& pos, Bytes b) {
    // Comparing with the room left avoids an overflowing pos + size; pos never exceeds out.size(),
    // so the subtraction can't wrap. With 192 bytes and pos 190, three more bytes are refused and
    // pos stays 190.
    if (b.size() > out.size() - pos) return false;
    for (std::size_t i = 0; i < b.size(); ++i) out[pos + i] = b[i];
    pos += b.size();
    return true;
}

std::optional<Resolved> copy_rest(std::optional<std::uint8_t> slot, vfs::Dir dir, Bytes rest, MutBytes out) {
    std::size_t n = 0;
    if (!put(out, n, rest)) return std::nullopt;
    return Resolved{slot, dir, n};
}

// Second segment "files", "logs", "tmp" picks the area; an empty one is the
// top of files; anything else is a path in files.
std::optional<Resolved> area_of(std::uint8_t slot, Bytes rest, MutBytes out) {
    // "logs/a.txt" becomes Logs with "a.txt". An unknown first segment is kept as part of the
    // path, so "docs/a" and "files/docs/a" name the same file.
    Seg s = first_seg(rest);
    if (eq(s.seg, "files")) return copy_rest(slot, vfs::Dir::Files, s.rest, out);
    if (eq(s.seg, "logs")) return copy_rest(slot, vfs::Dir::Logs, s.rest, out);
    if (eq(s.seg, "tmp")) return copy_rest(slot, vfs::Dir::Tmp, s.rest, out);
    if (s.seg.empty()) return copy_rest(slot, vfs::Dir::Files, {}, out);
    return copy_rest(slot, vfs::Dir::Files, rest, out);
}

}  // namespace

std::optional<vfs::Dir> dir_from_u32(std::uint32_t code) {
    switch (code) {
        case 0:
            return vfs::Dir::Files;
        case 1:
            return vfs::Dir::Logs;
        case 2:
            return vfs::Dir::Tmp;
        case 4:
            return vfs::Dir::Mnt;
        default:
            return std::nullopt;
    }
}

// The slash itself is dropped: "a/b/c" gives "a" and "b/c", while "a" and "a/" both give "a" and
// an empty rest. Both parts are views into path.
Seg first_seg(Bytes path) {
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/') return {path.first(i), path.subspan(i + 1)};
    return {path, {}};
}

std::optional<Expanded> expand_in(const Cwd& cwd, std::uint64_t code, Bytes path, MutBytes out) {
    const auto c = static_cast<std::uint32_t>(code);
    std::size_t n = 0;
    if (c == CODE_CWD) {
        // The clamp keeps the span inside cwd.path whatever len holds.
        Bytes base(cwd.path, cwd.len < CWD_MAX ? cwd.len : CWD_MAX);
        if (!put(out, n, base)) return std::nullopt;
        // A slash is added only between two non-empty parts: "docs" and "a" give "docs/a", and an
        // empty path names the working directory itself, with no trailing slash.
        if (!base.empty() && !path.empty() && !put(out, n, kest::as_bytes("/", 1))) return std::nullopt;
        if (!put(out, n, path)) return std::nullopt;
        return Expanded{cwd.dir, n};
    }
    auto d = dir_from_u32(c);
    if (!d || !put(out, n, path)) return std::nullopt;
    return Expanded{*d, n};
}

std::optional<Resolved> resolve_service_as(const Who& who, Bytes path, MutBytes out) {
    Seg s = first_seg(path);
    if (!kest_cert::authz::valid_utf8(s.seg)) return std::nullopt;
    const std::string_view name = text(s.seg);
    // Tested before the slot lookup, so an ordinary user's name is refused here even if it has a
    // slot.
    if (!who.is_service(name)) return std::nullopt;
    auto slot = who.index(name);
    if (!slot) return std::nullopt;
    Seg sub = first_seg(s.rest);
    if (sub.seg.empty() || eq(sub.seg, "files")) return copy_rest(slot, vfs::Dir::Files, sub.rest, out);
    if (eq(sub.seg, "logs")) return copy_rest(slot, vfs::Dir::Logs, sub.rest, out);
    if (eq(sub.seg, "tmp")) return copy_rest(slot, vfs::Dir::Tmp, sub.rest, out);
    // Stricter than area_of: an unknown segment after the service name fails instead of being
    // taken as a path in files.
    return std::nullopt;
}

std::optional<Resolved> resolve_root_as(const Who& who, Bytes path, MutBytes out) {
    Seg s = first_seg(path);
    if (eq(s.seg, "mnt")) return copy_rest(std::nullopt, vfs::Dir::Mnt, s.rest, out);
    // Root's own area uses the fixed slot, with no user-table lookup.
    if (eq(s.seg, "root")) return area_of(static_cast<std::uint8_t>(vfs::ROOT_SLOT), s.rest, out);
    if (eq(s.seg, "data")) {
        // "data/<name>/logs/x" becomes that identity's slot, Logs and "x"; an unknown name fails.
        Seg u = first_seg(s.rest);
        if (!kest_cert::authz::valid_utf8(u.seg)) return std::nullopt;
        auto slot = who.index(text(u.seg));
        if (!slot) return std::nullopt;
        return area_of(*slot, u.rest, out);
    }
    return std::nullopt;
}

// Codes 5 and 6 are refused unless the acting name is root; the remaining codes go through
// expand_in and then get a slot.
std::optional<Resolved> resolve_owned_as(const Who& who, std::uint64_t code, Bytes path, MutBytes out) {
    const auto c = static_cast<std::uint32_t>(code);
    const bool root = users::is_root(who.name);
    if (c == CODE_SERVICE) return root ? resolve_service_as(who, path, out) : std::nullopt;
    if (c == CODE_ROOT) return root ? resolve_root_as(who, path, out) : std::nullopt;
    auto e = expand_in(*who.cwd, c, path, out);
    if (!e) return std::nullopt;
    // Returned before the slot test, so an identity without a slot can still resolve paths in Mnt.
    if (e->dir == vfs::Dir::Mnt) return Resolved{std::nullopt, e->dir, e->len};
    std::optional<std::uint8_t> slot = who.slot;
    // The working directory's owner replaces the slot only for root and only with code 3. With
    // codes 0 to 2 root stays in its own slot, wherever its working directory is.
    if (c == CODE_CWD && root && who.cwd->owner) slot = who.cwd->owner;
    if (!slot) return std::nullopt;
    return Resolved{slot, e->dir, e->len};
}

}  // namespace syscalls
