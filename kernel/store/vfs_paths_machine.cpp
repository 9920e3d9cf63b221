// The path operations on the kernel's slots: each slot under its own lock,
// blocks sealed by the vault, changes persisted to the slot's sectors.
#include "store/mnt.hpp"
#include "store/vfs.hpp"

namespace vfs {

namespace {

// One opened block per slot, used only under that slot's lock.
constinit u8 SCRATCH[SLOTS][BLOCK_DATA];

// Connects the path operations to the real stores. They call persist, scratch, seal and open from
// inside with_slot, so those run with the slot's lock already held and must not take it again.
struct KernelBackend final : Backend {
    void with_slot(unsigned slot, SlotOp& op) override {
        // The guard lives until the end of this function, so the lock covers the whole operation,
        // including the persist that change makes.
        auto g = STORES[slot].lock();
        op.run(slot, **g);
    }
    // write_locked asks this before it changes the image, so a nonempty write is refused while
    // vault::RUN is zero.
    bool can_seal() override { return vault::RUN.load(std::memory_order_relaxed) != 0; }
    std::optional<std::size_t> seal(unsigned slot, Bytes plain, MutBytes out) override {
        return vault::seal(static_cast<u8>(slot), plain, out);
    }
    std::optional<std::size_t> open(unsigned slot, Bytes sealed, MutBytes out) override {
        return vault::open(static_cast<u8>(slot), sealed, out);
    }
    bool persist(unsigned slot, const Slot& s) override { return persist_locked(slot, s); }
    // There is one buffer per slot, so each open overwrites what the previous one left.
    MutBytes scratch(unsigned slot) override { return MutBytes(SCRATCH[slot], BLOCK_DATA); }
    Bytes mnt_archive() override { return mnt::archive(); }
};
constinit KernelBackend KERNEL;

}  // namespace

// The overloads below differ from the general ones only by the missing Backend. Passing KERNEL
// selects the general version, so these calls do not recurse.
std::optional<std::size_t> read(unsigned slot, Dir d, Bytes path, MutBytes out) {
    return read(KERNEL, slot, d, path, out);
}
kest::Result<std::size_t, VfsError> read_file(unsigned slot, Dir d, Bytes path, MutBytes out) {
    return read_file(KERNEL, slot, d, path, out);
}
Status write(unsigned slot, Dir d, Bytes path, Bytes data, bool append) {
    return write(KERNEL, slot, d, path, data, append);
}
std::optional<std::size_t> list(unsigned slot, Dir d, Bytes path, MutBytes out, ListNames names) {
    return list(KERNEL, slot, d, path, out, names);
}
Status mkdir(unsigned slot, Dir d, Bytes path) { return mkdir(KERNEL, slot, d, path); }
Status rmdir(unsigned slot, Dir d, Bytes path) { return rmdir(KERNEL, slot, d, path); }
Status delete_file(unsigned slot, Dir d, Bytes path) { return delete_file(KERNEL, slot, d, path); }
Status mv(unsigned slot, Dir from_dir, Bytes from, Dir to_dir, Bytes to) {
    return mv(KERNEL, slot, from_dir, from, to_dir, to);
}
std::optional<u64> size(unsigned slot, Dir d, Bytes path) { return size(KERNEL, slot, d, path); }
std::optional<bool> kind(unsigned slot, Dir d, Bytes path) { return kind(KERNEL, slot, d, path); }
std::optional<std::size_t> canonical(unsigned slot, Dir d, Bytes path, MutBytes out) {
    return canonical(KERNEL, slot, d, path, out);
}

}  // namespace vfs
