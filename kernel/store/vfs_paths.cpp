// The store's operations on paths: resolving, reading, writing, listing,
// making and removing directories, deleting and moving, over one slot image at
// a time. Every refusal is decided before the image changes.
#include "kest/shown.hpp"
#include "store/mnt.hpp"
#include "store/vfs.hpp"

namespace vfs {

namespace {

using kest::Err;

bool is_blank(u8 c) { return c == ' ' || c == '\t'; }
bool is_dot(Bytes b) { return b.size() == 1 && b[0] == '.'; }
bool is_dotdot(Bytes b) { return b.size() == 2 && b[0] == '.' && b[1] == '.'; }

// Unlike trim, this leaves slashes alone. resolve_parent uses it on a last component, which holds
// no slash, and an all-blank input gives an empty span.
Bytes trim_blanks(Bytes b) {
    std::size_t lo = 0, hi = b.size();
    while (lo < hi && is_blank(b[lo])) ++lo;
    while (hi > lo && is_blank(b[hi - 1])) --hi;
    return b.subspan(lo, hi - lo);
}

std::size_t min(std::size_t a, std::size_t b) { return a < b ? a : b; }

// The stored length is cut to MAX_NAME, so a damaged one cannot stretch the span further. The span
// points into the node itself and changes when the node's name does.
Bytes name_of(const Node& n) { return Bytes(n.name(), min(n.name_len(), MAX_NAME)); }

// A node index that lies inside the table (a consistent image only holds
// those; the check keeps a damaged one from sending us outside it).
bool in_table(u16 i) { return i < NODES; }

// Runs f(Slot&) under the slot's lock.
template <typename F>
struct Run final : SlotOp {
    // Run only refers to the callable, which lives in the frame of in_slot, so with_slot has to
    // finish the operation before it returns.
    F& f;
    explicit Run(F& fn) : f(fn) {}
    void run(unsigned, Slot& s) override { f(s); }
};
template <typename F>
void in_slot(Backend& b, unsigned slot, F f) {
    Run<F> r(f);
    b.with_slot(slot, r);
}

// The frame of every changing operation: ReadOnly, BadSlot, the damaged
// slot, then the change itself and the persist of the whole image.
template <typename F>
Status change(Backend& b, unsigned slot, bool mnt, F f) {
    if (mnt) return Err{VfsError::ReadOnly};
    if (slot >= SLOTS) return Err{VfsError::BadSlot};
    // This answer stands when the slot is damaged, because the lambda then returns before f can
    // replace it.
    Status r = Err{VfsError::Corrupt};
    in_slot(b, slot, [&](Slot& s) {
        if (s.damaged) return;
        r = f(s);
        // The change stays in memory, but the caller must not count on it.
        if (r && !b.persist(slot, s)) r = Err{VfsError::Corrupt};
    });
    return r;
}

// The frame of every reading operation on a slot: none for Mnt (answered by
// the caller), a bad slot or a damaged one.
template <typename T, typename F>
std::optional<T> look(Backend& b, unsigned slot, F f) {
    if (slot >= SLOTS) return std::nullopt;
    // Stays empty for a damaged slot, so callers cannot tell that case from a path that was not
    // found.
    std::optional<T> r;
    in_slot(b, slot, [&](Slot& s) {
        if (!s.damaged) r = f(s);
    });
    return r;
}

// Bounded writer over an output buffer: bytes past the end are dropped.
struct Out {
    // n counts the bytes stored, not the bytes offered, so it never passes buf.size() and can be
    // returned as the output length.
    MutBytes buf;
    std::size_t n = 0;
    void put(u8 c) {
        if (n < buf.size()) buf[n++] = c;
    }
    void put(Bytes b) {
        for (u8 c : b) put(c);
    }
};

// The search starts at ROOTS, so the entries below it are never handed out. Nothing is reserved:
// the node stays Free until create sets its kind, and a second call before that gives the same
// index.
std::optional<u16> alloc_node(const Store& s) {
    for (u16 i = ROOTS; i < NODES; ++i)
        if (node_at(s, i).kind() == Kind::Free) return i;
    return std::nullopt;
}

// A zero byte in the map means a free block. The caller must set the byte through use_byte before
// asking again, or it gets the same block twice.
std::optional<u16> alloc_data(const Store& s) {
    for (u16 b = 0; b < BLOCKS; ++b)
        if (s.bytes[MAP_OFFSET + b] == 0) return b;
    return std::nullopt;
}

// Lets a write compare its whole need with the free space up front, instead of running out halfway
// through.
unsigned free_blocks(const Store& s) {
    unsigned n = 0;
    for (unsigned b = 0; b < BLOCKS; ++b) n += s.bytes[MAP_OFFSET + b] == 0 ? 1 : 0;
    return n;
}

// Appends the child to the directory's list and leaves the child's own parent field to the caller.
// A full directory is left unchanged.
bool link(Store& s, u16 dir, u16 child) {
    const Node d = node_at(s, dir);
    const u64 n = d.child_count();
    if (n >= MAX_CHILDREN) return false;
    d.set_child(static_cast<unsigned>(n), child);
    d.set_child_count(n + 1);
    return true;
}

// The directory's last entry takes the removed one's place.
void unlink(Store& s, u16 dir, u16 child) {
    const Node d = node_at(s, dir);
    const unsigned n = static_cast<unsigned>(min(d.child_count(), MAX_CHILDREN));
    for (unsigned i = 0; i < n; ++i) {
        if (d.child(i) != child) continue;
        // Removing 4 from the children 4, 7, 9 leaves 9, 7 with a count of 2, so the listing order
        // can change. When the removed entry is the last, it is copied onto itself and only the
        // count drops.
        d.set_child(i, d.child(n - 1));
        d.set_child_count(n - 1);
        return;
    }
}

// Clears only the map bytes. The node keeps its block list and count, so the caller must either
// zero the count, as write_locked does, or free the node, as remove does.
void free_file_blocks(Store& s, const Node& f) {
    const unsigned n = static_cast<unsigned>(min(f.block_count(), MAX_FILE_BLOCKS));
    for (unsigned i = 0; i < n; ++i)
        if (f.block(i) < BLOCKS) use_byte(s, f.block(i)) = 0;
}

// The checks of creating an entry: the directory and the leaf it gets.
kest::Result<Parent, VfsError> can_create(const Store& s, Dir d, Bytes path) {
    const auto p = resolve_parent(s, d, path);
    if (!p) return Err{VfsError::NotFound};
    if (p->leaf.size() > MAX_NAME) return Err{VfsError::TooLarge};
    // Only a probe: the index is dropped, and create searches again.
    if (!alloc_node(s)) return Err{VfsError::NoSpace};
    if (node_at(s, p->dir).child_count() >= MAX_CHILDREN) return Err{VfsError::NoSpace};
    return *p;
}

// Creates the entry the checks above allowed.
u16 create(Store& s, const Parent& p, Kind k) {
    // The dereference relies on can_create having found a free node under the same lock, with no
    // node taken in between. The same check covers the ignored result of link below.
    const u16 i = *alloc_node(s);
    const Node n = node_at(s, i);
    n.reset();
    n.set_kind(k);
    n.set_parent(p.dir);
    n.set_name(p.leaf);
    (void)link(s, p.dir, i);
    return i;
}

kest::Result<std::size_t, VfsError> read_node(Backend& b, unsigned slot, const Store& s, u16 i,
                                              MutBytes out) {
    const Node f = node_at(s, i);
    if (f.kind() != Kind::File) return Err{VfsError::WrongKind};
    const MutBytes buf = b.scratch(slot);
    // Bytes of the file not yet covered by an opened block. The length of a sealed block is not
    // stored, so it is derived from this.
    std::size_t remaining = f.size(), copied = 0;
    const unsigned blocks = static_cast<unsigned>(min(f.block_count(), MAX_FILE_BLOCKS));
    for (unsigned k = 0; k < blocks && copied < out.size(); ++k) {
        // Each block but the last is full. A file of 2 * BLOCK_DATA + 5 bytes opens as BLOCK_DATA,
        // BLOCK_DATA and 5 bytes, each with vault::OVERHEAD added to the sealed length.
        const std::size_t take = min(remaining, BLOCK_DATA);
        if (f.block(k) >= BLOCKS) return Err{VfsError::Corrupt};
        const auto opened = b.open(slot, Bytes(block_at(s, f.block(k)), take + vault::OVERHEAD), buf);
        if (!opened) return Err{VfsError::Corrupt};
        // A block is opened whole into the scratch buffer, then cut to the room left in out. A
        // short out therefore gets the start of the file, and the loop stops once it is full.
        const std::size_t n = min(*opened, out.size() - copied);
        kest::copy(out.subspan(copied, n), Bytes(buf.data(), n));
        copied += n;
        remaining -= take;
    }
    return copied;
}

// Works in two halves: the first resolves the path, counts blocks and opens a partial tail without
// touching the image, and the second creates or empties the file and seals the data. A new check
// that can refuse belongs in the first half.
Status write_locked(Backend& b, unsigned slot, Store& s, Dir d, Bytes path, Bytes data, bool append) {
    const std::size_t n = data.size();
    const auto found = resolve(s, d, path);
    std::optional<Parent> parent;
    if (found) {
        if (node_at(s, *found).kind() != Kind::File) return Err{VfsError::WrongKind};
    } else {
        const auto p = can_create(s, d, path);
        if (!p) return Err{p.error()};
        parent = p.value();
    }
    const bool exists = found.has_value();
    const Node cur = node_at(s, exists ? *found : 0);  // read only when it exists
    const std::size_t base = append && exists ? cur.size() : 0;
    if (n > FILE_MAX - base) return Err{VfsError::TooLarge};
    // Rounds up to whole blocks. With blocks larger than 20 bytes, appending 30 bytes to a file of
    // BLOCK_DATA - 10 gives 2 blocks in total; 1 is kept, so 1 new block is needed. The first 10
    // bytes fill the old block and 20 go into the new one.
    const std::size_t total_blocks = (base + n + BLOCK_DATA - 1) / BLOCK_DATA;
    const std::size_t kept = append && exists ? cur.block_count() : 0;
    // An overwrite releases the file's old blocks before it allocates, so they count as available.
    // Without this, replacing a large file on a nearly full store would be refused.
    const std::size_t own = !append && exists ? cur.block_count() : 0;
    if (kept > MAX_FILE_BLOCKS) return Err{VfsError::Corrupt};
    const std::size_t needed = total_blocks > kept ? total_blocks - kept : 0;
    if (needed > free_blocks(s) + own) return Err{VfsError::NoSpace};
    // An empty write seals nothing, so creating or emptying a file does not depend on the vault.
    if (n > 0 && !b.can_seal()) return Err{VfsError::Corrupt};

    // An append that starts inside a partial last block opens it now, so a
    // block that does not open refuses the write before anything changed.
    const MutBytes buf = b.scratch(slot);
    // Bytes used in the last block. Zero means that block is full or there is none, so the append
    // starts with a fresh block and opens nothing.
    const std::size_t r = base % BLOCK_DATA;
    const bool partial = n > 0 && kept > 0 && r != 0;
    if (partial) {
        const u16 last = cur.block(static_cast<unsigned>(kept - 1));
        if (last >= BLOCKS) return Err{VfsError::Corrupt};
        const auto opened = b.open(slot, Bytes(block_at(s, last), r + vault::OVERHEAD), buf);
        if (!opened || *opened != r) return Err{VfsError::Corrupt};
    }

    // From here on the image changes. The scratch buffer still holds the opened tail, so nothing
    // between the open above and the seal below may use it.
    const Node f = exists ? cur : node_at(s, create(s, *parent, Kind::File));
    if (!append) {
        free_file_blocks(s, f);
        f.set_block_count(0);
        f.set_size(0);
    }
    std::size_t done = 0;
    if (partial) {
        // The tail is extended in the buffer and sealed again as one longer block in the same
        // place. The block count stays the same, and take is at most n, so a short append ends
        // here.
        const std::size_t take = min(BLOCK_DATA - r, n);
        kest::copy(buf.subspan(r, take), data.first(take));
        const u16 last = f.block(static_cast<unsigned>(kept - 1));
        if (!b.seal(slot, Bytes(buf.data(), r + take), MutBytes(block_at(s, last), BLOCK_BYTES)))
            return Err{VfsError::Corrupt};
        done = take;
    }
    while (done < n) {
        const u16 blk = *alloc_data(s);  // counted above
        const std::size_t take = min(BLOCK_DATA, n - done);
        if (!b.seal(slot, data.subspan(done, take), MutBytes(block_at(s, blk), BLOCK_BYTES)))
            return Err{VfsError::Corrupt};
        // Marked only after the seal succeeded, and before the next alloc_data, which would
        // otherwise return this block again.
        use_byte(s, blk) = 1;
        const u64 c = f.block_count();
        f.set_block(static_cast<unsigned>(c), blk);
        f.set_block_count(c + 1);
        done += take;
    }
    // Set last, from the base taken before the write: the old size for an append, zero for an
    // overwrite.
    f.set_size(base + n);
    return Done{};
}

// Only the node's name, its parent and the two child lists change. Blocks and descendants stay
// where they are, since they are reached through the node's index.
Status mv_locked(Store& s, Dir from_dir, Bytes from, Dir to_dir, Bytes to) {
    const auto src = resolve(s, from_dir, from);
    if (!src) return Err{VfsError::NotFound};
    const Node sn = node_at(s, *src);
    // A root has no parent and cannot be moved.
    if (sn.parent() == NO_NODE) return Err{VfsError::WrongKind};
    if (!in_table(sn.parent())) return Err{VfsError::Corrupt};

    u16 dir;
    Bytes name;
    if (const auto dst = resolve(s, to_dir, to)) {
        // An existing directory as target means moving into it under the old name. Any other
        // existing target is refused, so a move never overwrites.
        if (node_at(s, *dst).kind() != Kind::Dir) return Err{VfsError::Exists};
        dir = *dst;
        name = name_of(sn);
    } else {
        const auto p = resolve_parent(s, to_dir, to);
        if (!p) return Err{VfsError::NotFound};
        dir = p->dir;
        // The name is compared as it will be stored: cut to MAX_NAME bytes.
        name = p->leaf.first(min(p->leaf.size(), MAX_NAME));
    }
    // Into itself or its own subtree.
    for (u16 at = dir, steps = 0; at != NO_NODE; at = node_at(s, at).parent()) {
        if (at == *src) return Err{VfsError::Exists};
        // The step limit ends the walk when damaged parent links form a loop. The range check
        // comes before the loop reads the next parent from this node.
        if (!in_table(at) || ++steps > NODES) return Err{VfsError::Corrupt};
    }
    // Finding the source itself is allowed: it happens when an entry is moved into the directory
    // that already holds it.
    if (const auto same = find_child(s, dir, name); same && *same != *src) return Err{VfsError::Exists};
    // A rename inside one directory needs no spare place, because unlink frees one before link
    // takes it. That order matters when the directory is full.
    if (dir != sn.parent() && node_at(s, dir).child_count() >= MAX_CHILDREN) return Err{VfsError::NoSpace};

    // name may point into the node itself (moving into a directory keeps it).
    u8 keep[MAX_NAME];
    kest::copy(MutBytes(keep, name.size()), name);
    unlink(s, sn.parent(), *src);
    sn.set_name(Bytes(keep, name.size()));
    sn.set_parent(dir);
    (void)link(s, dir, *src);
    return Done{};
}

}  // namespace

// ---- Paths ----

Bytes trim(Bytes b) {
    // Slashes and blanks are stripped in any mix, so " /a/b/ " becomes "a/b". Slashes inside the
    // path stay.
    std::size_t lo = 0, hi = b.size();
    while (lo < hi && (is_blank(b[lo]) || b[lo] == '/')) ++lo;
    while (hi > lo && (is_blank(b[hi - 1]) || b[hi - 1] == '/')) --hi;
    return b.subspan(lo, hi - lo);
}

// Names are compared byte for byte with the stored name, which is at most MAX_NAME long, so a
// longer name never matches. A dir that is out of range or not a directory simply has no children.
std::optional<u16> find_child(const Store& s, u16 dir, Bytes name) {
    if (!in_table(dir)) return std::nullopt;
    const Node d = node_at(s, dir);
    if (d.kind() != Kind::Dir) return std::nullopt;
    const unsigned n = static_cast<unsigned>(min(d.child_count(), MAX_CHILDREN));
    for (unsigned i = 0; i < n; ++i) {
        const u16 c = d.child(i);
        if (in_table(c) && kest::equal(name_of(node_at(s, c)), name)) return c;
    }
    return std::nullopt;
}

std::optional<u16> resolve(const Store& s, Dir d, Bytes path) {
    if (d == Dir::Mnt) return std::nullopt;
    u16 cur = dir_root(d);
    // The bound includes path.size() so that an empty last component is handled like any other.
    // For "a/b" i goes 0, 2, 4, and an empty path runs once, skips its empty component and yields
    // the root.
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const Bytes comp = trim(path.subspan(i, j - i));
        i = j + 1;
        if (comp.empty() || is_dot(comp)) continue;
        const Node n = node_at(s, cur);
        // Checked before ".." as well, so a path cannot step back out through a file.
        if (n.kind() != Kind::Dir) return std::nullopt;
        if (is_dotdot(comp)) {
            if (n.parent() == NO_NODE) continue;  // a path never leaves its Dir
            if (!in_table(n.parent())) return std::nullopt;
            cur = n.parent();
            continue;
        }
        const auto c = find_child(s, cur, comp);
        if (!c) return std::nullopt;
        cur = *c;
    }
    return cur;
}

// Splits at the last slash and resolves only the part before it; the leaf need not exist. "/a/b/"
// is trimmed to "a/b", giving directory "a" and leaf "b". The leaf points into the caller's path,
// which must outlive the Parent.
std::optional<Parent> resolve_parent(const Store& s, Dir d, Bytes path) {
    const Bytes p = trim(path);
    std::size_t slash = p.size();
    for (std::size_t i = p.size(); i > 0; --i)
        if (p[i - 1] == '/') {
            slash = i - 1;
            break;
        }
    const bool has_slash = slash < p.size();
    const Bytes leaf = trim_blanks(has_slash ? p.subspan(slash + 1) : p);
    if (leaf.empty()) return std::nullopt;
    // Without a slash the empty path resolves to the root of d.
    const auto dir = resolve(s, d, has_slash ? p.first(slash) : Bytes{});
    if (!dir || node_at(s, *dir).kind() != Kind::Dir) return std::nullopt;
    return Parent{*dir, leaf};
}

// ---- Reading ----

kest::Result<std::size_t, VfsError> read_file(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out) {
    // Mnt is answered from the archive before the slot is checked, so the slot number plays no
    // part there.
    if (d == Dir::Mnt) {
        const auto r = mnt::read_in(b.mnt_archive(), path, out);
        if (!r) return Err{VfsError::NotFound};
        return *r;
    }
    if (slot >= SLOTS) return Err{VfsError::BadSlot};
    kest::Result<std::size_t, VfsError> r = Err{VfsError::Corrupt};
    in_slot(b, slot, [&](Slot& s) {
        if (s.damaged) return;
        const auto i = resolve(s.image, d, path);
        r = i ? read_node(b, slot, s.image, *i, out) : Err{VfsError::NotFound};
    });
    return r;
}

// Drops the reason for a failure; callers that need it use read_file.
std::optional<std::size_t> read(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out) {
    const auto r = read_file(b, slot, d, path, out);
    if (!r) return std::nullopt;
    return r.value();
}

// Writes one name per line, with a slash after directories, and returns the bytes stored. Output
// that does not fit is cut, possibly inside a name. In Mnt only the empty path can be listed.
std::optional<std::size_t> list(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out, ListNames names) {
    if (d == Dir::Mnt) {
        if (!path.empty()) return std::nullopt;
        return mnt::list_in(b.mnt_archive(), out);
    }
    return look<std::size_t>(b, slot, [&](Slot& sl) -> std::optional<std::size_t> {
        const Store& s = sl.image;
        const auto i = resolve(s, d, path);
        if (!i || node_at(s, *i).kind() != Kind::Dir) return std::nullopt;
        const Node dir = node_at(s, *i);
        Out o{out};
        const unsigned n = static_cast<unsigned>(min(dir.child_count(), MAX_CHILDREN));
        for (unsigned c = 0; c < n; ++c) {
            if (!in_table(dir.child(c))) continue;
            const Node e = node_at(s, dir.child(c));
            const Bytes name = name_of(e);
            // Typeable leaves out names with control bytes altogether; otherwise they go through
            // put_shown like the rest.
            if (kest::has_control(name) && names == ListNames::Typeable) continue;
            kest::put_shown(name, [&](Bytes piece) { o.put(piece); });
            if (e.kind() == Kind::Dir) o.put('/');
            o.put('\n');
        }
        return o.n;
    });
}

// Gives the size of files only; a directory, a missing path and an unusable slot all give nothing.
std::optional<u64> size(Backend& b, unsigned slot, Dir d, Bytes path) {
    if (d == Dir::Mnt) {
        const auto n = mnt::size_in(b.mnt_archive(), path);
        if (!n) return std::nullopt;
        return *n;
    }
    return look<u64>(b, slot, [&](Slot& s) -> std::optional<u64> {
        const auto i = resolve(s.image, d, path);
        if (!i || node_at(s.image, *i).kind() != Kind::File) return std::nullopt;
        return node_at(s.image, *i).size();
    });
}

// True is a directory, false is a file, and nothing means the path did not resolve or the slot
// cannot be used.
std::optional<bool> kind(Backend& b, unsigned slot, Dir d, Bytes path) {
    if (d == Dir::Mnt) {
        if (path.empty()) return true;
        if (mnt::size_in(b.mnt_archive(), path)) return false;
        return std::nullopt;
    }
    return look<bool>(b, slot, [&](Slot& s) -> std::optional<bool> {
        const auto i = resolve(s.image, d, path);
        if (!i) return std::nullopt;
        return node_at(s.image, *i).kind() == Kind::Dir;
    });
}

std::optional<std::size_t> canonical(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out) {
    if (d == Dir::Mnt) {
        if (path.empty()) return std::size_t{0};
        return std::nullopt;
    }
    return look<std::size_t>(b, slot, [&](Slot& sl) -> std::optional<std::size_t> {
        const Store& s = sl.image;
        const auto i = resolve(s, d, path);
        if (!i || node_at(s, *i).kind() != Kind::Dir) return std::nullopt;
        // The walk goes from the directory up to its root, so the names are collected here and
        // written in reverse. For "a/../a/b/" the chain holds b, a and the output is "a/b". The
        // root itself is not stored, so it gives zero bytes.
        u16 chain[CANON_DEPTH];
        unsigned depth = 0;
        for (u16 at = *i; node_at(s, at).parent() != NO_NODE; at = node_at(s, at).parent()) {
            // Deeper than the chain: a cut path would name another directory.
            if (depth == CANON_DEPTH || !in_table(node_at(s, at).parent())) return std::nullopt;
            chain[depth++] = at;
        }
        Out o{out};
        for (unsigned k = depth; k > 0; --k) {
            o.put(name_of(node_at(s, chain[k - 1])));
            if (k > 1) o.put('/');
        }
        return o.n;
    });
}

// ---- Changing ----

Status write(Backend& b, unsigned slot, Dir d, Bytes path, Bytes data, bool append) {
    return change(b, slot, d == Dir::Mnt,
                  [&](Slot& s) { return write_locked(b, slot, s.image, d, path, data, append); });
}

Status mkdir(Backend& b, unsigned slot, Dir d, Bytes path) {
    return change(b, slot, d == Dir::Mnt, [&](Slot& sl) -> Status {
        Store& s = sl.image;
        // Anything already at the path refuses the call, file or directory, and so does an empty
        // path, which is the root. Missing parent directories are not created: can_create answers
        // NotFound.
        if (resolve(s, d, path)) return Err{VfsError::Exists};
        const auto p = can_create(s, d, path);
        if (!p) return Err{p.error()};
        (void)create(s, p.value(), Kind::Dir);
        return Done{};
    });
}

namespace {

// rmdir and delete: the entry must be of kind k (and not a root); a file's
// blocks and the node return to the free pool.
Status remove(Store& s, Dir d, Bytes path, Kind k) {
    const auto i = resolve(s, d, path);
    if (!i) return Err{VfsError::NotFound};
    const Node n = node_at(s, *i);
    if (n.kind() != k || n.parent() == NO_NODE) return Err{VfsError::WrongKind};
    // Only an empty directory can go; otherwise its children would keep a parent index that a
    // later create may reuse.
    if (n.child_count() != 0) return Err{VfsError::NotEmpty};
    if (!in_table(n.parent())) return Err{VfsError::Corrupt};
    if (k == Kind::File) free_file_blocks(s, n);
    // The parent is read again on the next line, so set_kind must leave that field alone.
    n.set_kind(Kind::Free);
    unlink(s, n.parent(), *i);
    return Done{};
}

}  // namespace

Status rmdir(Backend& b, unsigned slot, Dir d, Bytes path) {
    return change(b, slot, d == Dir::Mnt, [&](Slot& s) { return remove(s.image, d, path, Kind::Dir); });
}

Status delete_file(Backend& b, unsigned slot, Dir d, Bytes path) {
    return change(b, slot, d == Dir::Mnt, [&](Slot& s) { return remove(s.image, d, path, Kind::File); });
}

Status mv(Backend& b, unsigned slot, Dir from_dir, Bytes from, Dir to_dir, Bytes to) {
    // Both paths lie in the same slot, and Mnt on either side is refused.
    return change(b, slot, from_dir == Dir::Mnt || to_dir == Dir::Mnt,
                  [&](Slot& s) { return mv_locked(s.image, from_dir, from, to_dir, to); });
}

}  // namespace vfs
