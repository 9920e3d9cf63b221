// The store's images, headers, mount and persistence, independent of the machine.
#include "store/vfs.hpp"

#include "kest_cert/sha256.hpp"

namespace vfs {

namespace {

constexpr u8 KDSK[4] = {'K', 'D', 'S', 'K'};
constexpr u8 KROT[4] = {'K', 'R', 'O', 'T'};
constexpr const char* ROOT_NAMES[ROOTS] = {"files", "logs", "tmp"};

bool magic_is(const u8* p, const u8 (&m)[4]) {
    return p[0] == m[0] && p[1] == m[1] && p[2] == m[2] && p[3] == m[3];
}

void zero_sector(u8* s) {
    for (std::size_t i = 0; i < SECTOR; ++i) s[i] = 0;
}

void put(u8* dst, const Key& k) {
    for (std::size_t i = 0; i < k.size(); ++i) dst[i] = k[i];
}

Key take(const u8* src) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = src[i];
    return k;
}

bool all_zero(const Key& k) {
    u8 acc = 0;
    for (u8 b : k) acc |= b;
    return acc == 0;
}

Key sha(const Key& k) { return kest_cert::sha256::sha256(Bytes(k)); }

// 32 random bytes, or the fallback whole when the source fails.
Key rand32(Media& m, const Key& fallback, bool& failed) {
    Key k;
    if (m.random(MutBytes(k))) return k;
    failed = true;
    return fallback;
}

}  // namespace

// ---- Image ----

void Node::reset() const {
    for (std::size_t i = 0; i < NODE_BYTES; ++i) p_[i] = 0;
    for (unsigned i = 0; i < MAX_CHILDREN; ++i) set_child(i, NO_NODE);
    for (unsigned i = 0; i < MAX_FILE_BLOCKS; ++i) set_block(i, NO_NODE);
    set_parent(NO_NODE);
    set_kind(Kind::Free);
}

void Node::set_name(Bytes name) const {
    const std::size_t n = name.size() < MAX_NAME ? name.size() : MAX_NAME;
    for (std::size_t i = 0; i < n; ++i) p_[node::NAME + i] = name[i];
    set_name_len(n);
}

void clear(Store& s) {
    for (std::size_t i = 0; i < BLOCKS_OFFSET; ++i) s.bytes[i] = 0;
    for (unsigned i = 0; i < NODES; ++i) node_at(s, i).reset();
    for (std::size_t i = BLOCKS_OFFSET; i < IMAGE_BYTES; ++i) s.bytes[i] = 0;
}

void init_roots(Store& s) {
    for (unsigned i = 0; i < ROOTS; ++i) {
        Node n = node_at(s, i);
        if (n.kind() == Kind::Dir) continue;
        n.reset();
        n.set_kind(Kind::Dir);
        n.set_parent(NO_NODE);
        const char* name = ROOT_NAMES[i];
        std::size_t len = 0;
        while (name[len]) ++len;
        n.set_name(kest::as_bytes(name, len));
    }
}

bool consistent(const Store& s) {
    // Field bounds first, so that nothing below follows an index it has not checked.
    for (unsigned i = 0; i < NODES; ++i) {
        const Node n = node_at(s, i);
        if (n.kind_byte() > static_cast<u8>(Kind::File)) return false;
        if (n.name_len() > MAX_NAME || n.child_count() > MAX_CHILDREN || n.block_count() > MAX_FILE_BLOCKS ||
            n.size() > FILE_MAX)
            return false;
        if (n.kind() == Kind::Free) continue;
        for (unsigned c = 0; c < n.child_count(); ++c)
            if (n.child(c) >= NODES) return false;
        for (unsigned b = 0; b < n.block_count(); ++b)
            if (n.block(b) >= BLOCKS) return false;
        if (i < ROOTS) {
            if (n.kind() != Kind::Dir || n.parent() != NO_NODE) return false;
        } else if (n.parent() >= NODES || n.parent() == i) {
            return false;
        }
    }
    // Every entry a directory lists is a live non-root node whose parent is
    // that directory; files list nothing and directories hold no blocks.
    u8 listed[NODES] = {};
    for (unsigned i = 0; i < NODES; ++i) {
        const Node n = node_at(s, i);
        if (n.kind() == Kind::File && n.child_count() != 0) return false;
        if (n.kind() != Kind::Dir) continue;
        if (n.block_count() != 0) return false;
        for (unsigned c = 0; c < n.child_count(); ++c) {
            const u16 ch = n.child(c);
            const Node cn = node_at(s, ch);
            if (ch < ROOTS || cn.kind() == Kind::Free || cn.parent() != i) return false;
            if (listed[ch]++) return false;
        }
    }
    // Every live node is listed once, and walking up from it reaches a root.
    u8 owner[BLOCKS] = {};
    for (unsigned i = ROOTS; i < NODES; ++i) {
        const Node n = node_at(s, i);
        if (n.kind() == Kind::Free) continue;
        if (listed[i] != 1) return false;
        u16 at = n.parent();
        unsigned steps = 0;
        while (at >= ROOTS) {
            if (++steps > NODES) return false;  // a cycle that never reaches a root
            at = node_at(s, at).parent();
            if (at >= NODES) return false;
        }
        if (n.kind() != Kind::File) continue;
        if (n.block_count() != (n.size() + BLOCK_DATA - 1) / BLOCK_DATA) return false;
        for (unsigned b = 0; b < n.block_count(); ++b) {
            const u16 blk = n.block(b);
            if (s.bytes[MAP_OFFSET + blk] != 1 || owner[blk]) return false;
            owner[blk] = 1;
        }
    }
    return true;
}

u32 highest_run(const Store& s) {
    u32 top = 0;
    for (unsigned b = 0; b < BLOCKS; ++b) {
        const u32 r = vault::run_of(block_at(s, b));
        if (r > top) top = r;
    }
    return top;
}

// ---- Headers ----

bool is_data_header(const u8 s[SECTOR]) {
    return magic_is(s + kdsk::MAGIC, KDSK) && kest::load_le32(s + kdsk::SIZE) == IMAGE_BYTES &&
           kest::load_le32(s + kdsk::VERSION) == DATA_VERSION;
}

bool is_root_header(const u8 s[SECTOR]) { return magic_is(s + krot::MAGIC, KROT); }

void build_data_header(u8 s[SECTOR], const Key* secret, const Key* recovery_hash) {
    zero_sector(s);
    for (int i = 0; i < 4; ++i) s[kdsk::MAGIC + i] = KDSK[i];
    kest::store_le32(s + kdsk::SIZE, IMAGE_BYTES);
    kest::store_le32(s + kdsk::VERSION, DATA_VERSION);
    if (secret) put(s + kdsk::SECRET, *secret);
    if (recovery_hash) put(s + kdsk::RECOVERY_HASH, *recovery_hash);
}

void build_root_header(u8 s[SECTOR], const Key& secret, const Key& recovery_hash) {
    zero_sector(s);
    for (int i = 0; i < 4; ++i) s[krot::MAGIC + i] = KROT[i];
    put(s + krot::SECRET, secret);
    put(s + krot::RECOVERY_HASH, recovery_hash);
}

// ---- Sectors of a slot ----

namespace {
// Slot 16 on the data volume when there is no root volume.
constexpr u32 data_lba(unsigned slot, u32 index) { return user_lba(slot) + index; }
constexpr u32 ROOT_SLOT_ON_ROOT = 1;
}  // namespace

bool store_read(Media& m, unsigned slot, u32 index, u8 buf[SECTOR]) {
    if (slot >= SLOTS || index >= SLOT_SECTORS) return false;
    if (slot == ROOT_SLOT && m.root_present()) return m.root_read(ROOT_SLOT_ON_ROOT + index, buf);
    return m.read(data_lba(slot, index), buf);
}

bool store_read_run(Media& m, unsigned slot, u32 index, u32 count, u8* buf) {
    if (slot >= SLOTS || index > SLOT_SECTORS || count > SLOT_SECTORS - index) return false;
    if (slot == ROOT_SLOT && m.root_present()) return m.root_read_run(ROOT_SLOT_ON_ROOT + index, count, buf);
    return m.read_run(data_lba(slot, index), count, buf);
}

bool store_write(Media& m, unsigned slot, u32 index, const u8 buf[SECTOR]) {
    if (slot >= SLOTS || index >= SLOT_SECTORS) return false;
    if (slot == ROOT_SLOT && m.root_present()) return m.root_write(ROOT_SLOT_ON_ROOT + index, buf);
    return m.write(data_lba(slot, index), buf);
}

namespace {
// Word by word: a persist compares all 417 sectors, and under emulation a
// byte loop over 213 KB costs as much as a few sector writes.
bool same_sector(const u8* a, const u8* b) {
    for (std::size_t j = 0; j < SECTOR; j += 8) {
        u64 x, y;
        __builtin_memcpy(&x, a + j, 8);
        __builtin_memcpy(&y, b + j, 8);
        if (x != y) return false;
    }
    return true;
}
void copy_sector(u8* dst, const u8* src) { __builtin_memcpy(dst, src, SECTOR); }
}  // namespace

bool persist_to(Media& m, unsigned slot, const Slot& s, Shadow* shadow) {
    if (s.damaged) return false;
    bool ok = true;
    u8 buf[SECTOR];
    for (u32 i = 0; i < SLOT_SECTORS; ++i) {
        const std::size_t from = i * SECTOR;
        const std::size_t n = IMAGE_BYTES - from < SECTOR ? IMAGE_BYTES - from : SECTOR;
        __builtin_memcpy(buf, s.image.bytes + from, n);
        __builtin_memset(buf + n, 0, SECTOR - n);
        if (shadow && shadow->known[i] && same_sector(buf, shadow->sector[i])) continue;
        if (!store_write(m, slot, i, buf)) {
            ok = false;
            if (shadow) shadow->known[i] = 0;  // the disk may hold anything there now
            continue;
        }
        if (shadow) {
            copy_sector(shadow->sector[i], buf);
            shadow->known[i] = 1;
        }
    }
    return ok;
}

bool load_from(Media& m, unsigned slot, Store& image, Shadow* shadow) {
    constexpr u32 FULL = IMAGE_BYTES / SECTOR;                 // sectors the image fills
    constexpr std::size_t TAIL = IMAGE_BYTES - FULL * SECTOR;  // its bytes in the last one
    static_assert(FULL + 1 == SLOT_SECTORS && TAIL > 0);
    if (!shadow) {
        u8 last[SECTOR];
        if (!store_read_run(m, slot, 0, FULL, image.bytes) || !store_read(m, slot, FULL, last)) return false;
        __builtin_memcpy(image.bytes + FULL * SECTOR, last, TAIL);
        return true;
    }
    // The shadow takes every sector as the disk holds it (stale bytes past
    // the image's end included, so the next persist zeroes them), and the
    // image is one copy of it; what was read stays even when a sector failed.
    shadow->forget();
    const bool ok = store_read_run(m, slot, 0, SLOT_SECTORS, shadow->sector[0]);
    __builtin_memcpy(image.bytes, shadow->sector[0], IMAGE_BYTES);
    if (ok)
        for (u8& k : shadow->known) k = 1;
    return ok;
}

// ---- Mount ----

namespace {

Shadow* shadow_of(Shadow* shadows, unsigned slot) { return shadows ? &shadows[slot] : nullptr; }

struct Reset final : SlotOp {
    Shadow* shadows;
    explicit Reset(Shadow* sh) : shadows(sh) {}
    void run(unsigned slot, Slot& s) override {
        clear(s.image);
        init_roots(s.image);
        s.damaged = false;
        if (Shadow* sh = shadow_of(shadows, slot)) sh->forget();
    }
};

struct Load final : SlotOp {
    Media& m;
    Shadow* shadows;
    u32 highest = 0;
    unsigned damaged = 0;
    Load(Media& media, Shadow* sh) : m(media), shadows(sh) {}
    void run(unsigned slot, Slot& s) override {
        Shadow* sh = shadow_of(shadows, slot);
        const bool whole = load_from(m, slot, s.image, sh);
        const u32 r = highest_run(s.image);  // what was read, whole or not
        if (r > highest) highest = r;
        init_roots(s.image);
        if (whole && consistent(s.image)) return;
        // Not used as loaded: only the roots stay, and the disk keeps its sectors.
        clear(s.image);
        init_roots(s.image);
        s.damaged = true;
        if (sh) sh->forget();
        ++damaged;
    }
};

// A new volume holds stale sectors: every one is written, whatever the shadow says.
struct PersistAll final : SlotOp {
    Media& m;
    Shadow* shadows;
    PersistAll(Media& media, Shadow* sh) : m(media), shadows(sh) {}
    void run(unsigned slot, Slot& s) override {
        Shadow* sh = shadow_of(shadows, slot);
        if (sh) sh->forget();
        (void)persist_to(m, slot, s, sh);
    }
};

// The old home of slot 16 on the data volume, unused while a root volume
// exists: its stale blocks still carry nonces under the same keys when the
// secret came from the fallback setting both times.
u32 highest_run_in_unused_area(Media& m) {
    u32 top = 0;
    u8 buf[SECTOR];
    // Blocks lie 4,140 bytes apart, so the 48 run fields touch about as many
    // sectors; each is read once, when the walk first reaches it.
    std::optional<u32> held;
    for (unsigned b = 0; b < BLOCKS; ++b) {
        const std::size_t off = BLOCKS_OFFSET + b * BLOCK_BYTES + vault::RUN_OFFSET;
        u8 run[4];
        bool ok = true;
        for (std::size_t k = 0; k < 4 && ok; ++k) {
            const std::size_t at = off + k;
            const u32 lba = data_lba(ROOT_SLOT, static_cast<u32>(at / SECTOR));
            if (held != lba) {
                held = std::nullopt;
                ok = m.read(lba, buf);
                if (ok) held = lba;
            }
            if (ok) run[k] = buf[at % SECTOR];
        }
        if (ok && kest::load_le32(run) > top) top = kest::load_le32(run);
    }
    return top;
}

}  // namespace

Mounted mount_on(Media& m, SlotTable& slots, const Fallbacks& fb, Shadow* shadows) {
    Mounted out;
    Reset reset(shadows);
    slots.each(reset);
    if (!m.present()) return out;

    const bool with_root = m.root_present();
    bool fresh_root = false;
    u8 sec[SECTOR];
    if (with_root) {
        if (!m.root_read(HEADER_SECTOR, sec)) return out;
        if (is_root_header(sec)) {
            out.secret = take(sec + krot::SECRET);
        } else {
            const Key secret = rand32(m, fb.secret, out.random_failed);
            const Key recovery = rand32(m, fb.recovery, out.random_failed);
            build_root_header(sec, secret, sha(recovery));
            // A root header that did not reach the disk would make the next
            // start draw another secret: stay memory-only instead.
            if (!m.root_write(HEADER_SECTOR, sec)) return out;
            out.secret = secret;
            out.fresh = recovery;
            fresh_root = true;
        }
    }

    if (!m.read(HEADER_SECTOR, sec)) return out;
    if (is_data_header(sec) && !fresh_root) {
        if (!with_root) out.secret = take(sec + kdsk::SECRET);
        Load load(m, shadows);
        slots.each(load);
        out.highest_run = load.highest;
        out.damaged = load.damaged;
        out.disk_backed = true;
    } else {
        // A new data volume: with a root volume the secret lives there and
        // these fields stay zero.
        std::optional<Key> recovery;
        if (with_root) {
            build_data_header(sec, nullptr, nullptr);
        } else {
            const Key secret = rand32(m, fb.secret, out.random_failed);
            recovery = rand32(m, fb.recovery, out.random_failed);
            const Key hash = sha(*recovery);
            build_data_header(sec, &secret, &hash);
            out.secret = secret;
        }
        if (!m.write(HEADER_SECTOR, sec)) return out;
        if (recovery) out.fresh = recovery;
        out.disk_backed = true;
        PersistAll all(m, shadows);
        slots.each(all);
    }
    if (with_root) {
        const u32 r = highest_run_in_unused_area(m);
        if (r > out.highest_run) out.highest_run = r;
    }
    return out;
}

std::optional<Key> recovery_hash_on(Media& m) {
    u8 sec[SECTOR];
    Key h;
    if (m.root_present()) {
        if (!m.root_read(HEADER_SECTOR, sec) || !is_root_header(sec)) return std::nullopt;
        h = take(sec + krot::RECOVERY_HASH);
    } else if (m.present()) {
        if (!m.read(HEADER_SECTOR, sec) || !magic_is(sec + kdsk::MAGIC, KDSK)) return std::nullopt;
        h = take(sec + kdsk::RECOVERY_HASH);
    } else {
        return std::nullopt;
    }
    if (all_zero(h)) return std::nullopt;
    return h;
}

bool verify_recovery_on(Media& m, const Key& key) {
    auto h = recovery_hash_on(m);
    if (!h) return false;
    const Key got = sha(key);
    return kest::ct_equal(Bytes(got), Bytes(*h));
}

}  // namespace vfs
