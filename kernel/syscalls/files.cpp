// File and directory calls: whole-file reads and writes, listings, deletion,
// sizes, directories, moves, open-file handles, and root's `sys` files.
#include "base/version.hpp"
#include "hal/disk.hpp"
#include "kest/fmt.hpp"
#include "store/cache.hpp"
#include "syscalls/syscalls.hpp"
#include "trust/users.hpp"

namespace syscalls {
namespace {

// Under this code a path starts with data, mnt, root or sys. The sys branch is answered in this
// file, because resolve_root_as has no case for it and returns none.
constexpr std::uint64_t CODE_ROOT = 6;

// Sizes are compared first, so a prefix such as "sy" doesn't match "sys" and the loop can't index
// past b.
bool eq(Bytes a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<u8>(b[i])) return false;
    return true;
}

bool acting_as_root() { return users::is_root(snapshot_current().name); }
bool logs_writer_ok() { return users::is_service(snapshot_current().name); }

// A bounded writer over a program's buffer: bytes past the capacity are dropped.
struct BufW {
    MutBytes buf;
    // Both the next free index and the byte count the handlers return. It stops at buf.size(), so
    // a cut text reports the capacity: the 22-byte top listing in a 10-byte buffer gives 10.
    std::size_t pos = 0;
    void write(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (pos < buf.size()) buf[pos++] = static_cast<u8>(p[i]);
    }
    void text(std::string_view s) { write(s.data(), s.size()); }
};

// What the log rule allows a call to do in logs/.
enum class LogRule { Read, ServiceWrite, Never };

// The common steps: ranges, translation, the rule on logs/.
struct Target {
    std::uint8_t slot;
    vfs::Dir dir;
    Bytes path;
};
// Translates the path, then applies the logs/ rule. The returned path borrows buf, so the caller's
// array has to outlive the Target; the handlers keep it in their own frame.
std::optional<Target> target(u64 code, u64 addr, u64 len, LogRule rule, u8 (&buf)[PATH_BUF]) {
    auto path = user_span(addr, len);
    if (!path) return std::nullopt;
    auto r = resolve_owned(code, *path, buf);
    if (!r) return std::nullopt;
    // Tested on the resolved area, not on the code, so logs/ reached through the working directory
    // or as "data/<name>/logs/..." meets the same rule as code 1.
    if (r->dir == vfs::Dir::Logs) {
        if (rule == LogRule::Never) return std::nullopt;
        // The acting identity is what counts here, not the owner of the slot being written.
        if (rule == LogRule::ServiceWrite && !logs_writer_ok()) return std::nullopt;
    }
    // Mnt is the one area that resolves without a slot; 0 merely fills the field there.
    return Target{r->slot.value_or(0), r->dir, Bytes(buf, r->len)};
}

// Turns a store status into a call result. The caller picks the success value: 0, or a byte count
// for an append.
std::int64_t status(const vfs::Status& s, std::int64_t ok) { return s ? ok : FAIL; }

// ---- the sys files ----

void sys_version(BufW& w) { kest::fmt::format_to(w, "Kestrin v{} \u2014 build {}\n", VERSION, BUILD); }

void sys_disk(BufW& w) {
    using namespace hal::disk;
    // Counted in 512-byte sectors, so dividing by 2048 gives whole MiB, rounded down: 204,800
    // sectors print as 100 MiB.
    const u32 cap = capacity_sectors();
    kest::fmt::format_to(
        w, "/data   {} @ {}\n        {}, {} sectors (~{} MiB), base LBA {}\n", backend_name(), position(),
        dedicated() ? "dedicated disk" : "shared with boot image", cap, cap / 2048, base_lba());
    if (root_present())
        kest::fmt::format_to(w,
                             "/root   dedicated disk @ {} ({} sectors, ~{} MiB) \u2014 secrets off /data "
                             "(stolen-disk safe)\n",
                             root_position(), root_capacity(), root_capacity() / 2048);
    else
        w.text(
            "/root   on the /data disk (no dedicated /root disk \u2014 add one for stolen-disk "
            "protection)\n");
}

void sys_users(BufW& w) {
    w.text("identities:\n");
    users::for_each_name([&](std::string_view n) {
        kest::fmt::format_to(w, "  {:<12} {}\n", n, users::is_service(n) ? "service" : "login");
    });
}

void sys_services(BufW& w) {
    w.text("services (no-login identities):\n");
    users::for_each_name([&](std::string_view n) {
        if (users::is_service(n)) kest::fmt::format_to(w, "  {}\n", n);
    });
}

// Reports only whether a key has been set up; the key itself is not printed.
void sys_recovery(BufW& w) {
    kest::fmt::format_to(w, "recovery key: {}\n",
                         vfs::is_provisioned()
                             ? "provisioned \u2014 `recover <key>` at the login prompt resets root"
                             : "not provisioned");
}

// A sys file by name into the buffer; false for an unknown name.
bool sys_file(Bytes name, BufW& w) {
    // The match is on everything after "sys/", so "version" is found but "version/x" is not. These
    // names also appear in the fixed listing in sys_list_dir, and the two have to be changed
    // together.
    if (eq(name, "version"))
        sys_version(w);
    else if (eq(name, "disk"))
        sys_disk(w);
    else if (eq(name, "users"))
        sys_users(w);
    else if (eq(name, "services"))
        sys_services(w);
    else if (eq(name, "recovery"))
        sys_recovery(w);
    else
        return false;
    return true;
}

}  // namespace

// Both ranges are checked before any work, so a bad buffer fails without touching the store.
std::int64_t sys_read_file(u64 code, u64 p, u64 plen, u64 b, u64 cap) {
    auto path = user_span(p, plen);
    auto buf = user_span(b, cap);
    if (!path || !buf) return FAIL;
    // The code is cut to 32 bits exactly as resolve_owned_as does it, so both places choose the
    // same view. A bare "sys" enters this branch too and fails in sys_file, its remaining name
    // being empty.
    if (static_cast<std::uint32_t>(code) == CODE_ROOT && eq(first_seg(*path).seg, "sys")) {
        if (!acting_as_root()) return FAIL;
        BufW w{*buf};
        if (!sys_file(first_seg(*path).rest, w)) return FAIL;
        return static_cast<std::int64_t>(w.pos);
    }
    u8 pbuf[PATH_BUF];
    // Takes the raw address and length again, since target does its own range check.
    auto t = target(code, p, plen, LogRule::Read, pbuf);
    if (!t) return FAIL;
    auto n = vfs::read(t->slot, t->dir, t->path, *buf);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

std::int64_t sys_list_dir(u64 code, u64 p, u64 plen, u64 b, u64 cap) {
    auto path = user_span(p, plen);
    auto buf = user_span(b, cap);
    if (!path || !buf) return FAIL;
    // Three listings of root's view are built here because they are no single store directory: the
    // top, sys and data. Other paths, such as "data/<name>/logs", fall through to target and the
    // store.
    if (static_cast<std::uint32_t>(code) == CODE_ROOT) {
        BufW w{*buf};
        if (path->empty()) {
            w.text("data/\nmnt/\nroot/\nsys/\n");
            return static_cast<std::int64_t>(w.pos);
        }
        if (eq(*path, "sys")) {
            w.text("version\ndisk\nservices\nusers\nrecovery\n");
            return static_cast<std::int64_t>(w.pos);
        }
        // The resolver needs an identity name after "data", so the bare word is answered from the
        // user table, one "name/" line per identity.
        if (eq(*path, "data")) {
            if (!acting_as_root()) return FAIL;
            users::for_each_name([&](std::string_view n) {
                w.text(n);
                w.text("/\n");
            });
            return static_cast<std::int64_t>(w.pos);
        }
    }
    u8 pbuf[PATH_BUF];
    auto t = target(code, p, plen, LogRule::Read, pbuf);
    if (!t) return FAIL;
    auto n = vfs::list(t->slot, t->dir, t->path, *buf);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

namespace {
// Shared body of the replacing and the appending write. Logs are open here to service identities
// only, through LogRule::ServiceWrite.
std::int64_t write_common(u64 code, u64 p, u64 plen, u64 d, u64 dlen, bool append) {
    auto data = user_span(d, dlen);
    if (!data) return FAIL;
    u8 pbuf[PATH_BUF];
    auto t = target(code, p, plen, LogRule::ServiceWrite, pbuf);
    if (!t) return FAIL;
    // Success values differ: appending 12 bytes returns 12, while a plain write of the same data
    // returns 0.
    return status(vfs::write(t->slot, t->dir, t->path, *data, append),
                  append ? static_cast<std::int64_t>(dlen) : 0);
}
}  // namespace

std::int64_t sys_write_file(u64 code, u64 p, u64 plen, u64 d, u64 dlen) {
    return write_common(code, p, plen, d, dlen, false);
}

std::int64_t sys_append_file(u64 code, u64 p, u64 plen, u64 d, u64 dlen) {
    return write_common(code, p, plen, d, dlen, true);
}

namespace {
// Calls 7, 12 and 14: one changing operation on a path outside logs/.
using PathOp = vfs::Status (*)(unsigned slot, vfs::Dir d, Bytes path);
// LogRule::Never refuses logs/ to service identities as well, so they can write logs but not
// delete them or change directories there.
std::int64_t path_op(PathOp op, u64 code, u64 p, u64 plen) {
    u8 pbuf[PATH_BUF];
    auto t = target(code, p, plen, LogRule::Never, pbuf);
    return t ? status(op(t->slot, t->dir, t->path), 0) : FAIL;
}
}  // namespace

std::int64_t sys_delete(u64 code, u64 p, u64 plen, u64, u64) {
    return path_op(vfs::delete_file, code, p, plen);
}
std::int64_t sys_mkdir(u64 code, u64 p, u64 plen, u64, u64) { return path_op(vfs::mkdir, code, p, plen); }
std::int64_t sys_rmdir(u64 code, u64 p, u64 plen, u64, u64) { return path_op(vfs::rmdir, code, p, plen); }

// Uses the Read rule, so sizes of files in logs/ can be asked for even where writing them is
// refused.
std::int64_t sys_stat(u64 code, u64 p, u64 plen, u64, u64) {
    u8 pbuf[PATH_BUF];
    auto t = target(code, p, plen, LogRule::Read, pbuf);
    if (!t) return FAIL;
    auto n = vfs::size(t->slot, t->dir, t->path);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

// Within the identity's own slot only: neither the views nor the working
// directory's owner apply.
std::int64_t sys_mv(u64 codes, u64 sp, u64 slen, u64 dp, u64 dlen) {
    // Both directory codes arrive packed in one argument, source in the low byte and destination
    // in the next: 0x0200 moves from Files (0) to Tmp (2).
    auto src = user_span(sp, slen);
    auto dst = user_span(dp, dlen);
    if (!src || !dst) return FAIL;
    // Two buffers, because both expanded paths must still be intact when vfs::mv reads them.
    u8 sbuf[PATH_BUF], dbuf[PATH_BUF];
    // Both ends name their owner as every other file call does (root's working
    // directory in another area included); a move between two owners' stores
    // is not one store operation and is refused.
    auto s = resolve_owned(codes & 0xFF, *src, sbuf);
    auto d = resolve_owned((codes >> 8) & 0xFF, *dst, dbuf);
    if (!s || !d || s->dir == vfs::Dir::Logs || d->dir == vfs::Dir::Logs) return FAIL;
    // The presence test has to come first. Two empty slots compare equal, so without it a move
    // inside Mnt would pass and then dereference an empty optional. As it stands, a move with
    // either end in Mnt fails.
    if (!s->slot || s->slot != d->slot) return FAIL;
    return status(vfs::mv(*s->slot, s->dir, Bytes(sbuf, s->len), d->dir, Bytes(dbuf, d->len)), 0);
}

// The later handle calls carry no path, so this is the only point where the logs/ rule can be
// applied to them. It refuses logs/ outright, for reading too.
std::int64_t sys_fopen(u64 code, u64 p, u64 plen, u64, u64) {
    u8 pbuf[PATH_BUF];
    auto t = target(code, p, plen, LogRule::Never, pbuf);
    if (!t) return FAIL;
    auto h = cache::open(t->slot, t->dir, t->path);
    return h ? static_cast<std::int64_t>(*h) : FAIL;
}

// The caller gives the offset on each call; this layer keeps no file position.
std::int64_t sys_fread(u64 handle, u64 offset, u64 b, u64 cap, u64) {
    auto buf = user_span(b, cap);
    if (!buf) return FAIL;
    auto n = cache::read(handle, offset, *buf);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

std::int64_t sys_fwrite(u64 handle, u64 offset, u64 d, u64 dlen, u64) {
    auto data = user_span(d, dlen);
    if (!data) return FAIL;
    // The result is the count the cache reports, not dlen.
    auto n = cache::write(handle, offset, *data);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

// Handle calls skip path translation altogether; a failure in the cache becomes FAIL.
std::int64_t sys_fflush(u64 handle, u64, u64, u64, u64) { return cache::flush(handle) ? 0 : FAIL; }
std::int64_t sys_fclose(u64 handle, u64, u64, u64, u64) { return cache::close(handle) ? 0 : FAIL; }
std::int64_t sys_fsize(u64 handle, u64, u64, u64, u64) {
    auto n = cache::size(handle);
    return n ? static_cast<std::int64_t>(*n) : FAIL;
}

}  // namespace syscalls
