// The kernel's share table, over the user table and the store.
#include <string_view>

#include "base/sync.hpp"
#include "store/resource.hpp"
#include "store/vfs.hpp"
#include "trust/users.hpp"

namespace resource {

// Never held together with a store slot.
constinit kernel::SpinLock<Table> RESOURCES{kernel::LockRank::Resources};

namespace {

struct KernelEnv final : Env {
    // Lock and unlock are separate calls, so the guard has to outlive lock(); it is kept here, and
    // the optional is empty while the lock is not held.
    std::optional<kernel::SpinLock<Table>::Guard> held;
    Table& lock() override {
        held.emplace(RESOURCES.lock());
        // The first star reaches the guard in the optional, the second the table behind the guard.
        return **held;
    }
    void unlock() override { held.reset(); }
    std::optional<u8> user_index(Bytes name) override {
        // The view borrows the caller's bytes with an explicit length, so the name needs no
        // terminating zero.
        return users::index(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    }
    std::optional<std::size_t> read(unsigned slot, Bytes path, MutBytes out) override {
        // The directory is fixed here, so shares reach only the Files area of a slot, as in list
        // below.
        return vfs::read(slot, vfs::Dir::Files, path, out);
    }
    std::optional<std::size_t> list(unsigned slot, Bytes path, MutBytes out) override {
        return vfs::list(slot, vfs::Dir::Files, path, out);
    }
};

}  // namespace

// Each call builds its own Env, so concurrent callers never share a guard. The extra first
// argument selects the overload that does the work.
bool publish(u64 owner, Bytes owner_name, Bytes name, Bytes audience, bool dir) {
    KernelEnv e;
    return publish(e, owner, owner_name, name, audience, dir);
}
bool covered(u64 requester, u64 owner, Bytes path) {
    KernelEnv e;
    return covered(e, requester, owner, path);
}
std::optional<std::size_t> fetch(u64 requester, Bytes owner_name, Bytes path, MutBytes out) {
    KernelEnv e;
    return fetch(e, requester, owner_name, path, out);
}
std::size_t list_for(u64 requester, Bytes owner_name, Bytes path, MutBytes out) {
    KernelEnv e;
    return list_for(e, requester, owner_name, path, out);
}

}  // namespace resource
