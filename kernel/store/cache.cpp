// Open-file handles and the staging area, over the machine's Env. The table
// lock is held while a file is read in, and released before a write-back.
#include "store/cache.hpp"

#include "base/table_lock.hpp"

namespace cache {

namespace {

std::size_t min(std::size_t a, std::size_t b) { return a < b ? a : b; }

// A store slot as the store takes it: anything past the table stays past it.
unsigned slot_arg(u64 s) { return s < vfs::SLOTS ? static_cast<unsigned>(s) : vfs::SLOTS; }

using Held = kernel::TableHeld<Env, Table>;

// What a write-back needs, copied out under the lock.
struct Target {
    u64 store_slot;
    vfs::Dir dir;
    u8 path[PATH_BYTES];
    std::size_t path_len;
    std::size_t data_len;
};

Target target_of(const Slot& s) {
    Target t{s.store_slot, s.dir, {}, min(s.path_len, PATH_BYTES), min(s.data_len, SLAB_BYTES)};
    for (std::size_t i = 0; i < t.path_len; ++i) t.path[i] = s.path[i];
    return t;
}

bool write_back(Env& e, unsigned h, const Target& t) {
    const auto r =
        e.write(slot_arg(t.store_slot), t.dir, Bytes(t.path, t.path_len), Bytes(e.slab(h), t.data_len));
    return r.ok();
}

}  // namespace

bool valid(const Table& t, u64 handle, u64 task) {
    return handle < HANDLE_COUNT && t.slots[handle].valid && t.slots[handle].owner == task;
}

std::optional<unsigned> open(Env& e, u64 store_slot, vfs::Dir d, Bytes path) {
    if (path.size() > PATH_BYTES) return std::nullopt;
    const u64 me = e.current_task();
    Held t(e);
    unsigned h = 0;
    while (h < HANDLE_COUNT && t->slots[h].valid) ++h;
    if (h == HANDLE_COUNT) return std::nullopt;
    // A missing file or a directory opens empty; a file whose blocks do not
    // open is refused, or its flush would replace it with what little we read.
    const auto got = e.read(slot_arg(store_slot), d, path, MutBytes(e.slab(h), SLAB_BYTES));
    if (!got && got.error() == vfs::VfsError::Corrupt) return std::nullopt;
    Slot& s = t->slots[h];
    s = Slot{};
    s.valid = true;
    s.owner = me;
    s.store_slot = store_slot;
    s.dir = d;
    for (std::size_t i = 0; i < path.size(); ++i) s.path[i] = path[i];
    s.path_len = path.size();
    s.data_len = got ? min(got.value(), SLAB_BYTES) : 0;
    return h;
}

std::optional<std::size_t> read(Env& e, u64 handle, u64 offset, MutBytes out) {
    const u64 me = e.current_task();
    Held t(e);
    if (!valid(*t, handle, me)) return std::nullopt;
    const Slot& s = t->slots[handle];
    if (offset >= s.data_len) return std::size_t{0};
    const std::size_t n = min(out.size(), s.data_len - offset);
    kest::copy(out.first(n), Bytes(e.slab(static_cast<unsigned>(handle)) + offset, n));
    return n;
}

std::optional<std::size_t> write(Env& e, u64 handle, u64 offset, Bytes data) {
    const std::size_t n = data.size();
    if (n > SLAB_BYTES || offset > SLAB_BYTES - n) return std::nullopt;  // no sum that could wrap
    const u64 me = e.current_task();
    Held t(e);
    if (!valid(*t, handle, me)) return std::nullopt;
    Slot& s = t->slots[handle];
    u8* slab = e.slab(static_cast<unsigned>(handle));
    for (u64 i = s.data_len; i < offset; ++i) slab[i] = 0;
    kest::copy(MutBytes(slab + offset, n), data);
    if (offset + n > s.data_len) s.data_len = offset + n;
    s.dirty = true;
    return n;
}

bool flush(Env& e, u64 handle) {
    const u64 me = e.current_task();
    Target target;
    {
        Held t(e);
        if (!valid(*t, handle, me)) return false;
        if (!t->slots[handle].dirty) return true;
        target = target_of(t->slots[handle]);
    }
    if (!write_back(e, static_cast<unsigned>(handle), target)) return false;
    Held t(e);
    if (t->slots[handle].valid) t->slots[handle].dirty = false;
    return true;
}

bool close(Env& e, u64 handle) {
    const bool ok = flush(e, handle);
    const u64 me = e.current_task();
    Held t(e);
    if (valid(*t, handle, me)) t->slots[handle].valid = false;
    return ok;
}

std::optional<u64> size(Env& e, u64 handle) {
    const u64 me = e.current_task();
    Held t(e);
    if (!valid(*t, handle, me)) return std::nullopt;
    return t->slots[handle].data_len;
}

void close_owned_by(Env& e, u64 task) {
    for (unsigned h = 0; h < HANDLE_COUNT; ++h) {
        Target target;
        bool dirty;
        {
            Held t(e);
            const Slot& s = t->slots[h];
            if (!s.valid || s.owner != task) continue;
            target = target_of(s);
            dirty = s.dirty;
        }
        if (dirty) (void)write_back(e, h, target);
        Held t(e);
        t->slots[h].valid = false;
    }
}

// ---- Staging ----

void reset(Staging& st) { st.len.store(0, std::memory_order_relaxed); }

bool append(Staging& st, Bytes data) {
    const u64 len = st.len.load(std::memory_order_relaxed);
    if (data.size() > STAGING_BYTES - len) return false;
    kest::copy(MutBytes(st.base + len, data.size()), data);
    st.len.store(len + data.size(), std::memory_order_relaxed);
    return true;
}

Bytes staged(const Staging& st) { return Bytes(st.base, st.len.load(std::memory_order_relaxed)); }

std::size_t read_at(const Staging& st, u64 offset, MutBytes out) {
    const u64 len = st.len.load(std::memory_order_relaxed);
    if (offset >= len) return 0;
    const std::size_t n = min(out.size(), len - offset);
    kest::copy(out.first(n), Bytes(st.base + offset, n));
    return n;
}

}  // namespace cache
