// The kernel's socket table, over the NIC layer, the ARP cache, the clock and
// the scheduler.
#include <atomic>

#include "base/sync.hpp"
#include "hal/nic.hpp"
#include "hal/tsc.hpp"
#include "net/net.hpp"
#include "net/tcp.hpp"
#include "task/sched.hpp"

namespace net::tcp {

namespace {

// 32 slots of 49 KiB: kept apart from the lock so the zeroed table stays in
// .bss and out of the boot image.
constinit Table TABLE{};

}  // namespace

// Rank Sockets: after TLS buffers and SSH output, before the ARP cache and the NIC.
constinit kernel::SpinLock<Table*> SOCKETS{kernel::LockRank::Sockets, &TABLE};

namespace {

// What sockets_in_use answers while the table is busy.
constinit std::atomic<u32> LAST_COUNT{0};

struct KernelEnv final : Env {
    std::optional<kernel::SpinLock<Table*>::Guard> held;

    Table& lock() override {
        held.emplace(SOCKETS.lock());
        return ***held;
    }
    void unlock() override { held.reset(); }
    Table* try_lock() override {
        auto g = SOCKETS.try_lock_for(1);
        if (!g) return nullptr;
        held.emplace(std::move(*g));
        return **held;
    }
    u64 now_us() override { return hal::tsc::now_us(); }
    u8 current_task() override { return static_cast<u8>(sched::current_id()); }
    void yield() override { sched::yield_now(); }
    std::optional<std::size_t> nic_recv(MutBytes frame) override { return hal::nic::recv(frame); }
    void arp_reply_if_needed(Bytes frame) override { net::arp_reply_if_needed(frame); }
    Ip4 our_ip() override { return net::our_ip(); }
    Mac our_mac() override { return hal::nic::mac(); }
    Ip4 next_hop(Ip4 dst) override { return net::next_hop(dst); }
    // A lost segment is repaired by the peer's or our own retransmission.
    void send_ip(Ip4 dst, Bytes segment) override { (void)net::send_ip(dst, PROTO_TCP, segment); }
    void send_ip_via(const Mac& mac, Ip4 dst, Bytes segment) override {
        (void)net::send_ip_via(mac, dst, PROTO_TCP, segment);
    }
    std::size_t rx_frames() override { return hal::nic::rx_frames(); }
    std::optional<Mac> arp_lookup(Ip4 hop) override { return net::arp_lookup(hop); }
    void arp_insert(Ip4 hop, const Mac& mac) override { net::arp_insert(hop, mac); }
};

}  // namespace

std::optional<std::size_t> listen(u16 port, Opener by) {
    KernelEnv e;
    return listen(e, port, by);
}
std::optional<std::size_t> accept(std::size_t listener, u32 budget, Opener by, Wait w) {
    KernelEnv e;
    return accept(e, listener, budget, by, w);
}
std::optional<std::size_t> connect(Ip4 ip, u16 port, Opener by, Wait w) {
    KernelEnv e;
    return connect(e, ip, port, by, w);
}
bool send(std::size_t i, Bytes data, Wait w) {
    KernelEnv e;
    return send(e, i, data, w);
}
std::optional<std::size_t> recv(std::size_t i, MutBytes buf, u32 budget, Wait w) {
    KernelEnv e;
    return recv(e, i, buf, budget, w);
}
std::optional<std::size_t> waiting(std::size_t i) {
    KernelEnv e;
    return waiting(e, i);
}
void close(std::size_t i) {
    KernelEnv e;
    close(e, i);
}
bool poll() {
    KernelEnv e;
    return poll(e);
}
void pump() {
    KernelEnv e;
    pump(e);
}
State state_of(std::size_t i) {
    KernelEnv e;
    return state_of(e, i);
}
void set_owner(std::size_t i, std::size_t task) {
    KernelEnv e;
    set_owner(e, i, static_cast<u8>(task));
}
void close_owned_by(std::size_t task) {
    KernelEnv e;
    close_owned_by(e, static_cast<u8>(task));
}
void close_run_opened(std::size_t task) {
    KernelEnv e;
    close_run_opened(e, static_cast<u8>(task));
}
std::size_t reap_dead() {
    KernelEnv e;
    return reap_dead(e);
}
void reset_all() {
    KernelEnv e;
    reset_all(e);
}
void for_each_socket(RowFn fn, void* ctx) {
    KernelEnv e;
    for_each_socket(e, fn, ctx);
}
std::uint32_t sockets_in_use() {
    KernelEnv e;
    if (auto n = sockets_in_use(e)) LAST_COUNT.store(*n, std::memory_order_relaxed);
    return LAST_COUNT.load(std::memory_order_relaxed);
}
std::optional<State> usable_by(std::size_t i, std::size_t task, Opener by) {
    KernelEnv e;
    return usable_by(e, i, static_cast<u8>(task), by);
}

}  // namespace net::tcp
