// The kernel's handle table and staging area in the cache region.
#include "base/sync.hpp"
#include "mm/memory_machine.hpp"
#include "store/cache.hpp"
#include "task/sched.hpp"

namespace cache {

// Taken before a store slot (which open reads under it); released before a write-back.
constinit kernel::SpinLock<Table> HANDLES{kernel::LockRank::Handles};
// Bytes in the staging area; one user at a time (the upgrade), no lock.
constinit Staging STAGING{nullptr};

namespace {

struct KernelEnv final : Env {
    std::optional<kernel::SpinLock<Table>::Guard> held;
    Table& lock() override {
        held.emplace(HANDLES.lock());
        return **held;
    }
    void unlock() override { held.reset(); }
    u64 current_task() override { return sched::current_id(); }
    u8* slab(unsigned handle) override { return cache::slab(handle); }
    kest::Result<std::size_t, vfs::VfsError> read(unsigned slot, vfs::Dir d, Bytes path,
                                                  MutBytes out) override {
        return vfs::read_file(slot, d, path, out);
    }
    vfs::Status write(unsigned slot, vfs::Dir d, Bytes path, Bytes data) override {
        return vfs::write(slot, d, path, data, false);
    }
};

// One Env per call: its guard belongs to the calling task's stack.
Staging& stage() {
    STAGING.base = staging_base();
    return STAGING;
}

}  // namespace

u8* slab(unsigned handle) {
    return memory::cache_virt() + static_cast<std::size_t>(handle % HANDLE_COUNT) * SLAB_BYTES;
}
u8* staging_base() { return memory::cache_virt() + STAGING_OFFSET; }

std::optional<unsigned> open(u64 store_slot, vfs::Dir d, Bytes path) {
    KernelEnv e;
    return open(e, store_slot, d, path);
}
std::optional<std::size_t> read(u64 handle, u64 offset, MutBytes out) {
    KernelEnv e;
    return read(e, handle, offset, out);
}
std::optional<std::size_t> write(u64 handle, u64 offset, Bytes data) {
    KernelEnv e;
    return write(e, handle, offset, data);
}
bool flush(u64 handle) {
    KernelEnv e;
    return flush(e, handle);
}
bool close(u64 handle) {
    KernelEnv e;
    return close(e, handle);
}
std::optional<u64> size(u64 handle) {
    KernelEnv e;
    return size(e, handle);
}
void close_owned_by(std::size_t task) {
    KernelEnv e;
    close_owned_by(e, task);
}

void reset() { reset(stage()); }
bool append(Bytes data) { return append(stage(), data); }
Bytes staged() { return staged(stage()); }
std::size_t read_at(u64 offset, MutBytes out) { return read_at(stage(), offset, out); }

}  // namespace cache
