// Spin locks for the one processor: a guard that disables interrupts and puts
// them back, with the protected data stored inside the lock.
//
// Lock order: a lock may be waited for only while no lock of a higher rank is
// held (equal ranks may nest). Each global lock names its rank where it is
// declared; the ranks below are the whole order of the system, and lock()
// ends in the panic handler when it is broken. Tries never wait, so they are
// not checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "arch/x86_64/x86.hpp"
#include "base/panic.hpp"

namespace kernel {

enum class LockRank : std::uint8_t {
    TlsBuffers = 4,       // TLS record buffers, or an SSH session's output buffer
    Sockets = 8,          // net::tcp::SOCKETS
    ArpCache = 12,        // the ARP cache
    Nic = 16,             // hal::nic::BACKEND
    NicDriver = 20,       // the active network driver
    Current = 24,         // syscalls::CURRENT: before store slots and console output
    HostSeedCache = 28,   // net::ssh::HOST_SEED_CACHE: before the data volume
    Handles = 32,         // cache::HANDLES: may be held while one store slot is read
    Resources = 34,       // resource::RESOURCES: released before a store slot is taken
    StoreSlot = 36,       // one store slot at a time
    ServicesRecord = 38,  // the enabled-services record: held across its root-volume transfers
    DiskVolume = 40,      // hal::disk volumes: released before any transfer
    ConsoleTables = 44,   // console::SESSION and console::HISTORY: a copy in or out, nothing inside
    FramePool = 48,       // memory::POOL: a few instructions per allocation
    Framebuffer = 52,     // hal::fb: drawn after COM1 in one print
    Com1 = 56,            // hal::serial::COM1
    LogRing = 60,         // syslog::RING: only ever tried once, never waited for
};

// Bounded attempts of the panic and fault paths before they print without the lock.
inline constexpr std::uint32_t URGENT_SPINS = 1u << 20;

// Ranks of the locks held right now, on the one processor (interrupts are off
// while any is held). Bit r is set while some lock of rank r is held.
namespace lock_order {
inline std::uint64_t HELD = 0;
inline std::uint8_t COUNT[64] = {};
inline void acquired(LockRank r) {
    auto i = static_cast<unsigned>(r);
    ++COUNT[i];
    HELD |= 1ull << i;
}
inline void released(LockRank r) {
    auto i = static_cast<unsigned>(r);
    if (--COUNT[i] == 0) HELD &= ~(1ull << i);
}
// True when a lock of a rank above r is held.
inline bool above(LockRank r) { return (HELD >> (static_cast<unsigned>(r) + 1)) != 0; }
}  // namespace lock_order

// Whether any spin lock is held: none may be across a task switch.
inline bool locks_held() { return lock_order::HELD != 0; }

// Ends in the panic handler, at the location of the lock() that broke the order.
[[noreturn]] void lock_order_broken(LockRank rank, const Location& where);

template <typename T>
class SpinLock {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& o) : lock_(std::exchange(o.lock_, nullptr)), irq_(o.irq_), owns_(o.owns_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!lock_) return;
            if (owns_) {
                lock_order::released(lock_->rank_);
                lock_->flag_.store(false, std::memory_order_release);
            }
            arch::irq_restore(irq_);
        }
        T* operator->() const { return &lock_->data_; }
        T& operator*() const { return lock_->data_; }
        // False only for a guard from lock_urgent that found the lock taken.
        bool owns() const { return owns_; }

    private:
        friend class SpinLock;
        Guard(SpinLock* l, bool irq, bool owns) : lock_(l), irq_(irq), owns_(owns) {}
        SpinLock* lock_;
        bool irq_;
        bool owns_;
    };

    template <typename... Args>
    constexpr explicit SpinLock(LockRank rank, Args&&... args)
        : data_(std::forward<Args>(args)...), rank_(rank) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Waits as long as it takes. Never call it while holding a lock of higher rank.
    [[nodiscard]] Guard lock(const Location& where = Location::current()) {
        bool irq = arch::irq_save();
        if (lock_order::above(rank_)) lock_order_broken(rank_, where);
        while (flag_.exchange(true, std::memory_order_acquire)) arch::pause();
        lock_order::acquired(rank_);
        return Guard(this, irq, true);
    }

    // Up to `spins` attempts; none when the lock stayed taken.
    [[nodiscard]] std::optional<Guard> try_lock_for(std::uint32_t spins) {
        bool irq = arch::irq_save();
        for (std::uint32_t i = 0;; ++i) {
            if (!flag_.exchange(true, std::memory_order_acquire)) {
                lock_order::acquired(rank_);
                return Guard(this, irq, true);
            }
            if (i + 1 >= spins) break;
            arch::pause();
        }
        arch::irq_restore(irq);
        return std::nullopt;
    }

    // For the panic and fault paths only: a bounded try, then access anyway.
    // The code that failed may hold this lock and will never release it; the
    // machine halts right after, so a torn line is better than silence.
    [[nodiscard]] Guard lock_urgent() {
        if (auto g = try_lock_for(URGENT_SPINS)) return std::move(*g);
        return Guard(this, arch::irq_save(), false);
    }

    LockRank rank() const { return rank_; }

private:
    T data_;
    std::atomic<bool> flag_{false};
    LockRank rank_;
};

}  // namespace kernel
