// Open-file handles (a whole file copied into a 64 KiB slab, worked on by
// offset, written back as one replace) and the 30 MiB staging area of the
// self-upgrade, both in the 32 MiB cache region.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "store/vfs.hpp"

namespace cache {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

inline constexpr unsigned HANDLE_COUNT = 32;                   // handles for the whole system
inline constexpr std::size_t SLAB_BYTES = 65'536;              // one handle's buffer: the largest file
inline constexpr std::size_t PATH_BYTES = 128;                 // longest path a handle keeps
inline constexpr std::size_t STAGING_OFFSET = 0x200000;        // after the 32 slabs
inline constexpr std::size_t STAGING_BYTES = 31'457'280;       // 30 MiB
inline constexpr std::size_t REGION_BYTES = 32 * 1024 * 1024;  // the cache region
static_assert(HANDLE_COUNT * SLAB_BYTES == STAGING_OFFSET);
static_assert(STAGING_OFFSET + STAGING_BYTES == REGION_BYTES);
static_assert(SLAB_BYTES == vfs::FILE_MAX);

// One handle.
struct Slot {
    u8 path[PATH_BYTES];
    u64 owner;  // task id of the opener
    u64 store_slot;
    u64 path_len;  // 0..128
    u64 data_len;  // bytes of the file in the slab, 0..65,536
    vfs::Dir dir;
    bool valid;  // open
    bool dirty;  // the slab holds changes not yet written back
};

struct Table {
    Slot slots[HANDLE_COUNT];
};

// What the handles need from the machine: the table behind its lock, the
// calling task, the slabs and the store.
class Env {
public:
    // Takes the table's lock; unlock releases it.
    virtual Table& lock() = 0;
    virtual void unlock() = 0;
    virtual u64 current_task() = 0;
    virtual u8* slab(unsigned handle) = 0;
    [[nodiscard]] virtual kest::Result<std::size_t, vfs::VfsError> read(unsigned slot, vfs::Dir d, Bytes path,
                                                                        MutBytes out) = 0;
    // A whole-file replace.
    [[nodiscard]] virtual vfs::Status write(unsigned slot, vfs::Dir d, Bytes path, Bytes data) = 0;

protected:
    ~Env() = default;
};

// The handle is below 32, open and the task's own.
[[nodiscard]] bool valid(const Table& t, u64 handle, u64 task);

[[nodiscard]] std::optional<unsigned> open(Env& e, u64 store_slot, vfs::Dir d, Bytes path);
[[nodiscard]] std::optional<std::size_t> read(Env& e, u64 handle, u64 offset, MutBytes out);
[[nodiscard]] std::optional<std::size_t> write(Env& e, u64 handle, u64 offset, Bytes data);
[[nodiscard]] bool flush(Env& e, u64 handle);
[[nodiscard]] bool close(Env& e, u64 handle);
[[nodiscard]] std::optional<u64> size(Env& e, u64 handle);
// Writes back and frees every handle of an ending task.
void close_owned_by(Env& e, u64 task);

// The staging area: an append-only buffer with its length.
struct Staging {
    u8* base;  // STAGING_BYTES bytes
    std::atomic<u64> len{0};
};
void reset(Staging& st);
[[nodiscard]] bool append(Staging& st, Bytes data);
[[nodiscard]] Bytes staged(const Staging& st);
[[nodiscard]] std::size_t read_at(const Staging& st, u64 offset, MutBytes out);
[[nodiscard]] constexpr std::size_t capacity() { return STAGING_BYTES; }

// ---- Kernel only (cache_kernel.cpp) ----

[[nodiscard]] std::optional<unsigned> open(u64 store_slot, vfs::Dir d, Bytes path);
[[nodiscard]] std::optional<std::size_t> read(u64 handle, u64 offset, MutBytes out);
[[nodiscard]] std::optional<std::size_t> write(u64 handle, u64 offset, Bytes data);
[[nodiscard]] bool flush(u64 handle);
[[nodiscard]] bool close(u64 handle);
[[nodiscard]] std::optional<u64> size(u64 handle);
void close_owned_by(std::size_t task);
u8* slab(unsigned handle);
u8* staging_base();
void reset();
[[nodiscard]] bool append(Bytes data);
[[nodiscard]] Bytes staged();
[[nodiscard]] std::size_t read_at(u64 offset, MutBytes out);

}  // namespace cache
