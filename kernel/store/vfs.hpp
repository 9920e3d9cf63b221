// The /data store: 17 slot images of a fixed layout (a disk format), the data
// and root headers, mount and provisioning, and the whole-image persistence
// of a slot. The operations on paths build on the images defined here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/sync.hpp"
#include "hal/disk.hpp"
#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "store/vault.hpp"
#include "trust/users.hpp"

namespace vfs {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;
using Key = std::array<u8, 32>;

// ---- Limits and layout of one slot image ----
inline constexpr unsigned USER_SLOTS = users::MAX_INDEX;  // one slot per position of the user table
inline constexpr unsigned ROOT_SLOT = USER_SLOTS;         // the /root area, after them
inline constexpr unsigned SLOTS = USER_SLOTS + 1;         // the identities' slots and /root
static_assert(SLOTS == 17);
inline constexpr unsigned NODES = 96;                                  // nodes per slot, three roots included
inline constexpr unsigned ROOTS = 3;                                   // files, logs, tmp
inline constexpr unsigned BLOCKS = 48;                                 // data blocks per slot
inline constexpr unsigned MAX_CHILDREN = 16;                           // entries per directory
inline constexpr unsigned MAX_FILE_BLOCKS = 16;                        // blocks per file
inline constexpr std::size_t MAX_NAME = 48;                            // bytes of a name
inline constexpr std::size_t BLOCK_DATA = 4096;                        // plaintext bytes per block
inline constexpr std::size_t FILE_MAX = MAX_FILE_BLOCKS * BLOCK_DATA;  // 65,536
inline constexpr std::size_t NODE_BYTES = 152;
inline constexpr std::size_t BLOCK_BYTES = 4140;  // one sealed block of 4,096 bytes
inline constexpr std::size_t MAP_OFFSET = 0;
inline constexpr std::size_t NODES_OFFSET = 48;
inline constexpr std::size_t BLOCKS_OFFSET = NODES_OFFSET + NODES * NODE_BYTES;
inline constexpr std::size_t IMAGE_BYTES = BLOCKS_OFFSET + BLOCKS * BLOCK_BYTES;
static_assert(BLOCKS_OFFSET == 14'640);
static_assert(IMAGE_BYTES == 213'360);
static_assert(BLOCK_BYTES == vault::OVERHEAD + BLOCK_DATA);
inline constexpr u16 NO_NODE = 0xFFFF;

// Offsets inside a node.
namespace node {
inline constexpr std::size_t NAME = 0, NAME_LEN = 48, CHILDREN = 56, CHILD_COUNT = 88, BLOCKS = 96,
                             BLOCK_COUNT = 128, SIZE = 136, PARENT = 144, KIND = 146, PAD = 147;
static_assert(PAD + 5 == NODE_BYTES);
}  // namespace node

// ---- Disk layout (sectors from each volume's base) ----
inline constexpr std::size_t SECTOR = 512;
inline constexpr u32 SLOT_SECTORS = (IMAGE_BYTES + SECTOR - 1) / SECTOR;  // 417
static_assert(SLOT_SECTORS == 417);
inline constexpr u32 FIRST_SLOT_SECTOR = 1;
inline constexpr u32 HEADER_SECTOR = 0;
inline constexpr u32 DATA_VERSION = 2;
static_assert(FIRST_SLOT_SECTOR + SLOTS * SLOT_SECTORS <= 0x2000);  // the SSH host key's sector
// The volume sizes the disk layer checks a disk against hold the slots.
static_assert(FIRST_SLOT_SECTOR + SLOTS * SLOT_SECTORS <= hal::disk::DATA_SECTORS);
static_assert(FIRST_SLOT_SECTOR + SLOT_SECTORS <= hal::disk::ROOT_SECTORS);

// Data header ("KDSK").
namespace kdsk {
inline constexpr std::size_t MAGIC = 0, SIZE = 4, VERSION = 8, SECRET = 12, RECOVERY_HASH = 44, END = 76;
}
// Root header ("KROT").
namespace krot {
inline constexpr std::size_t MAGIC = 0, SECRET = 4, RECOVERY_HASH = 36, END = 68;
}

enum class Kind : u8 { Free = 0, Dir = 1, File = 2 };
enum class Dir : u8 { Files = 0, Logs = 1, Tmp = 2, Mnt = 3 };
enum class VfsError : u8 {
    NoSpace = 0,
    TooLarge = 1,
    NotFound = 2,
    WrongKind = 3,
    Exists = 4,
    NotEmpty = 5,
    BadSlot = 6,
    Corrupt = 7,
    ReadOnly = 8,
};

// One slot image, byte for byte as on disk.
struct Store {
    u8 bytes[IMAGE_BYTES];
};
static_assert(sizeof(Store) == IMAGE_BYTES);

// A view of one node of an image; indexes are checked by the caller.
class Node {
public:
    explicit Node(u8* p) : p_(p) {}
    u8* name() const { return p_ + node::NAME; }
    u64 name_len() const { return kest::load_le64(p_ + node::NAME_LEN); }
    u16 child(unsigned i) const { return kest::load_le16(p_ + node::CHILDREN + 2 * i); }
    u64 child_count() const { return kest::load_le64(p_ + node::CHILD_COUNT); }
    u16 block(unsigned i) const { return kest::load_le16(p_ + node::BLOCKS + 2 * i); }
    u64 block_count() const { return kest::load_le64(p_ + node::BLOCK_COUNT); }
    u64 size() const { return kest::load_le64(p_ + node::SIZE); }
    u16 parent() const { return kest::load_le16(p_ + node::PARENT); }
    u8 kind_byte() const { return p_[node::KIND]; }
    Kind kind() const { return static_cast<Kind>(p_[node::KIND]); }

    void set_name_len(u64 v) const { kest::store_le64(p_ + node::NAME_LEN, v); }
    void set_child(unsigned i, u16 v) const { kest::store_le16(p_ + node::CHILDREN + 2 * i, v); }
    void set_child_count(u64 v) const { kest::store_le64(p_ + node::CHILD_COUNT, v); }
    void set_block(unsigned i, u16 v) const { kest::store_le16(p_ + node::BLOCKS + 2 * i, v); }
    void set_block_count(u64 v) const { kest::store_le64(p_ + node::BLOCK_COUNT, v); }
    void set_size(u64 v) const { kest::store_le64(p_ + node::SIZE, v); }
    void set_parent(u16 v) const { kest::store_le16(p_ + node::PARENT, v); }
    void set_kind(Kind k) const { p_[node::KIND] = static_cast<u8>(k); }
    // The empty-node template.
    void reset() const;
    void set_name(Bytes name) const;  // at most MAX_NAME bytes

private:
    u8* p_;
};

// Index i of the node table (i < NODES) and data block b (b < BLOCKS).
inline Node node_at(Store& s, unsigned i) { return Node(s.bytes + NODES_OFFSET + i * NODE_BYTES); }
inline Node node_at(const Store& s, unsigned i) {
    return Node(const_cast<u8*>(s.bytes) + NODES_OFFSET + i * NODE_BYTES);
}
inline u8* block_at(Store& s, unsigned b) { return s.bytes + BLOCKS_OFFSET + b * BLOCK_BYTES; }
inline const u8* block_at(const Store& s, unsigned b) { return s.bytes + BLOCKS_OFFSET + b * BLOCK_BYTES; }
inline u8& use_byte(Store& s, unsigned b) { return s.bytes[MAP_OFFSET + b]; }

// Use map zero, every node the template, blocks zero.
void clear(Store& s);
// Re-creates the roots that are not directories.
void init_roots(Store& s);
// The invariants of a consistent image: bounded counts and lengths, every
// index inside its table, a tree (each non-root node listed exactly once by a
// directory parent, every parent chain ending at a root), file sizes matching
// their block counts, and each block of a file in use and owned by no other.
[[nodiscard]] bool consistent(const Store& s);
// The highest run value in the nonces of the image's 48 blocks, free ones
// included (their stale ciphertext may still be on disk).
[[nodiscard]] u32 highest_run(const Store& s);

// A slot as the kernel keeps it. A damaged slot did not load completely or
// broke the invariants: its image holds only the roots, reads of it find
// nothing, changes are refused as Corrupt, and it is never written back, so
// the sectors still on disk stay as they are.
struct Slot {
    Store image;
    bool damaged;
};

// Header sectors.
[[nodiscard]] bool is_data_header(const u8 sector[SECTOR]);
[[nodiscard]] bool is_root_header(const u8 sector[SECTOR]);
void build_data_header(u8 sector[SECTOR], const Key* secret, const Key* recovery_hash);
void build_root_header(u8 sector[SECTOR], const Key& secret, const Key& recovery_hash);

// What the store needs from the machine: the data and root volumes and the
// random source.
class Media {
public:
    virtual bool present() = 0;
    virtual bool root_present() = 0;
    [[nodiscard]] virtual bool read(u32 lba, u8 buf[SECTOR]) = 0;
    [[nodiscard]] virtual bool write(u32 lba, const u8 buf[SECTOR]) = 0;
    [[nodiscard]] virtual bool root_read(u32 lba, u8 buf[SECTOR]) = 0;
    [[nodiscard]] virtual bool root_write(u32 lba, const u8 buf[SECTOR]) = 0;
    // count consecutive sectors into buf; the disks read such runs faster
    // than one sector at a time. False when any sector could not be read.
    [[nodiscard]] virtual bool read_run(u32 lba, u32 count, u8* buf) {
        for (u32 i = 0; i < count; ++i)
            if (!read(lba + i, buf + SECTOR * i)) return false;
        return true;
    }
    [[nodiscard]] virtual bool root_read_run(u32 lba, u32 count, u8* buf) {
        for (u32 i = 0; i < count; ++i)
            if (!root_read(lba + i, buf + SECTOR * i)) return false;
        return true;
    }
    // False when the random source failed (out may be partly written).
    [[nodiscard]] virtual bool random(MutBytes out) = 0;

protected:
    ~Media() = default;
};

// Where mount reaches the slots: each one under its lock in the kernel.
class SlotOp {
public:
    virtual void run(unsigned slot, Slot& s) = 0;

protected:
    ~SlotOp() = default;
};
class SlotTable {
public:
    // Runs op on slots 0..16 in order, one at a time.
    virtual void each(SlotOp& op) = 0;

protected:
    ~SlotTable() = default;
};

// The fallback settings of the build.
struct Fallbacks {
    Key secret;
    Key recovery;
};

// Sector placement: slot 16 on the root volume when there is one.
[[nodiscard]] constexpr u32 user_lba(unsigned slot) { return FIRST_SLOT_SECTOR + SLOT_SECTORS * slot; }
[[nodiscard]] bool store_read(Media& m, unsigned slot, u32 index, u8 buf[SECTOR]);
[[nodiscard]] bool store_write(Media& m, unsigned slot, u32 index, const u8 buf[SECTOR]);
// Sectors index .. index + count - 1 of a slot into buf.
[[nodiscard]] bool store_read_run(Media& m, unsigned slot, u32 index, u32 count, u8* buf);
// What the disk holds of one slot, sector by sector, as last written or read,
// so that a persist writes only the sectors whose bytes changed. A sector not
// known (never read or written this run, or its last write failed) is
// written whatever it holds. Zero-initialised, nothing is known.
struct alignas(SECTOR) Shadow {
    u8 sector[SLOT_SECTORS][SECTOR];
    u8 known[SLOT_SECTORS];  // 1: sector[i] is byte for byte what the disk holds
    void forget() {
        for (u8& k : known) k = 0;
    }
};

// Writes the 417 sectors of the image (the last padded with zeros) in
// ascending order; true only when every write it needed succeeded. With a
// shadow, a sector whose padded bytes equal a known shadow sector is skipped,
// and the shadow takes each sector once its write succeeded; the disk ends
// the same as after writing them all. A damaged slot is never written.
[[nodiscard]] bool persist_to(Media& m, unsigned slot, const Slot& s, Shadow* shadow = nullptr);
// Reads the image; false at the first sector that cannot be read. With a
// shadow, it learns every sector of a whole read, and nothing otherwise.
[[nodiscard]] bool load_from(Media& m, unsigned slot, Store& image, Shadow* shadow = nullptr);

// What mount decided.
struct Mounted {
    bool disk_backed = false;
    std::optional<Key> secret;   // for the vault; none leaves it all zero
    std::optional<Key> fresh;    // the recovery key of a provisioning now
    bool random_failed = false;  // a fallback setting was used
    u32 highest_run = 0;         // over every block read from disk
    unsigned damaged = 0;        // slots not used as loaded
};

// The whole mount: headers, provisioning, loading or initialising the slots.
// With shadows (one per slot, SLOTS of them), mount keeps them in step with
// what it loads or writes; provisioning writes every sector all the same.
[[nodiscard]] Mounted mount_on(Media& m, SlotTable& slots, const Fallbacks& fb, Shadow* shadows = nullptr);
// The stored recovery hash: root header with a root volume, else data header.
[[nodiscard]] std::optional<Key> recovery_hash_on(Media& m);
[[nodiscard]] bool verify_recovery_on(Media& m, const Key& key);

// ---- Kernel only ----

// Each slot behind its own lock (rank StoreSlot, one slot at a time).
extern constinit kernel::SpinLock<Slot*> STORES[SLOTS];
extern constinit kernel::SpinLock<std::optional<Key>> FRESH_SETUP;  // rank StoreSlot

struct Layout {
    u32 first_slot_sector, sectors_per_slot, user_slots, image_bytes;
};
[[nodiscard]] constexpr Layout layout() { return {FIRST_SLOT_SECTOR, SLOT_SECTORS, USER_SLOTS, IMAGE_BYTES}; }

void mount();
[[nodiscard]] std::optional<Key> take_fresh_setup();
[[nodiscard]] bool verify_recovery(const Key& key);
[[nodiscard]] bool is_provisioned();
[[nodiscard]] bool disk_backed();
// Caller holds the slot's lock.
[[nodiscard]] bool persist_locked(unsigned slot, const Slot& s);
[[nodiscard]] bool load_locked(unsigned slot, Store& image);
[[nodiscard]] bool store_read(unsigned slot, u32 index, u8 buf[SECTOR]);
[[nodiscard]] bool store_write(unsigned slot, u32 index, const u8 buf[SECTOR]);

// ---- Operations on paths (vfs_paths.cpp) ----

inline constexpr unsigned CANON_DEPTH = 32;  // levels canonical names before it refuses

// Success of a changing operation; its failure is one VfsError.
struct Done {};
using Status = kest::Result<Done, VfsError>;

// What the path operations need from the machine: each slot under its lock,
// the vault, persistence and the baked /mnt archive.
class Backend {
public:
    // Runs op on the slot's image with its lock held; slot < SLOTS.
    virtual void with_slot(unsigned slot, SlotOp& op) = 0;
    // False when sealing is refused for the whole run (no unused nonce left).
    [[nodiscard]] virtual bool can_seal() = 0;
    [[nodiscard]] virtual std::optional<std::size_t> seal(unsigned slot, Bytes plain, MutBytes out) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> open(unsigned slot, Bytes sealed, MutBytes out) = 0;
    // Caller holds the slot's lock; true when every sector was written.
    [[nodiscard]] virtual bool persist(unsigned slot, const Slot& s) = 0;
    // A 4,096-byte buffer for one opened block, used only under the slot's lock.
    [[nodiscard]] virtual MutBytes scratch(unsigned slot) = 0;
    [[nodiscard]] virtual Bytes mnt_archive() = 0;

protected:
    ~Backend() = default;
};

// A resolved parent directory and the leaf to create or rename to.
struct Parent {
    u16 dir;
    Bytes leaf;
};

// Strips leading and trailing spaces, tabs and '/'.
[[nodiscard]] Bytes trim(Bytes b);
[[nodiscard]] constexpr u16 dir_root(Dir d) { return static_cast<u16>(d); }  // Files, Logs, Tmp only
[[nodiscard]] std::optional<u16> find_child(const Store& s, u16 dir, Bytes name);
[[nodiscard]] std::optional<u16> resolve(const Store& s, Dir d, Bytes path);
[[nodiscard]] std::optional<Parent> resolve_parent(const Store& s, Dir d, Bytes path);

[[nodiscard]] std::optional<std::size_t> read(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out);
// As read, with the reason of a refusal: NotFound (missing, or Mnt has no such
// name), WrongKind (a directory), Corrupt (a block did not open, or a damaged
// slot), BadSlot.
[[nodiscard]] kest::Result<std::size_t, VfsError> read_file(Backend& b, unsigned slot, Dir d, Bytes path,
                                                            MutBytes out);
[[nodiscard]] Status write(Backend& b, unsigned slot, Dir d, Bytes path, Bytes data, bool append);
// How a listing gives a name holding a control byte (kest/shown.hpp): shown
// with \xNN, so each line is one entry and nothing reaches a terminal as a
// control sequence, or left out, for Tab completion, which offers only names
// that can be typed. The names themselves stay as stored.
enum class ListNames { Shown, Typeable };
// One entry per line: the name, '/' after a directory, '\n'; cut at out's size.
[[nodiscard]] std::optional<std::size_t> list(Backend& b, unsigned slot, Dir d, Bytes path, MutBytes out,
                                              ListNames names = ListNames::Shown);
[[nodiscard]] Status mkdir(Backend& b, unsigned slot, Dir d, Bytes path);
[[nodiscard]] Status rmdir(Backend& b, unsigned slot, Dir d, Bytes path);
// Deletes a file (the operation named delete; the word is reserved in C++).
[[nodiscard]] Status delete_file(Backend& b, unsigned slot, Dir d, Bytes path);
[[nodiscard]] Status mv(Backend& b, unsigned slot, Dir from_dir, Bytes from, Dir to_dir, Bytes to);
[[nodiscard]] std::optional<u64> size(Backend& b, unsigned slot, Dir d, Bytes path);
// True for a directory, false for a file.
[[nodiscard]] std::optional<bool> kind(Backend& b, unsigned slot, Dir d, Bytes path);
// The directory's path from its Dir's root, names joined by '/'; none for a
// file, a missing path, or a directory nested deeper than CANON_DEPTH.
[[nodiscard]] std::optional<std::size_t> canonical(Backend& b, unsigned slot, Dir d, Bytes path,
                                                   MutBytes out);

// The same on the kernel's slots (vfs_paths_kernel.cpp).
[[nodiscard]] std::optional<std::size_t> read(unsigned slot, Dir d, Bytes path, MutBytes out);
[[nodiscard]] kest::Result<std::size_t, VfsError> read_file(unsigned slot, Dir d, Bytes path, MutBytes out);
[[nodiscard]] Status write(unsigned slot, Dir d, Bytes path, Bytes data, bool append);
[[nodiscard]] std::optional<std::size_t> list(unsigned slot, Dir d, Bytes path, MutBytes out,
                                              ListNames names = ListNames::Shown);
[[nodiscard]] Status mkdir(unsigned slot, Dir d, Bytes path);
[[nodiscard]] Status rmdir(unsigned slot, Dir d, Bytes path);
[[nodiscard]] Status delete_file(unsigned slot, Dir d, Bytes path);
[[nodiscard]] Status mv(unsigned slot, Dir from_dir, Bytes from, Dir to_dir, Bytes to);
[[nodiscard]] std::optional<u64> size(unsigned slot, Dir d, Bytes path);
[[nodiscard]] std::optional<bool> kind(unsigned slot, Dir d, Bytes path);
[[nodiscard]] std::optional<std::size_t> canonical(unsigned slot, Dir d, Bytes path, MutBytes out);

}  // namespace vfs
