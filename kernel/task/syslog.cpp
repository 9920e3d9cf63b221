// Kernel log ring: fixed lines built on the stack and copied once into the ring.
#include "task/syslog.hpp"

namespace syslog {
namespace {

std::atomic<std::uint64_t> SEQ{0};

// The ring lock (rank LogRing) is only ever tried by writers (a busy ring drops
// the line), so a flag is enough; the reader waits for it. A plain flag rather
// than the kernel's spin lock, so the host tests run this very code.
struct LockedRing {
    std::atomic<bool> busy{false};
    Ring ring;
    bool try_lock() { return !busy.exchange(true, std::memory_order_acquire); }
    void lock() {
        while (!try_lock()) {
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }
};
constinit LockedRing RING;

struct TickState {
    std::uint64_t calls = 0;
    std::uint64_t last = ~std::uint64_t{0};  // all bits set: the first sample always logs
};
constinit TickState TICK;

// Without a source the figures read as zero.
Figures figures(bool never_wait) {
    return hooks::log_figures.present() ? hooks::log_figures(never_wait) : Figures{true, 0, 0, 0};
}

}  // namespace

void Ring::store(const LineWriter& w) {
    for (std::size_t i = 0; i < LINE_BYTES; ++i) lines[head][i] = w.buf[i];
    lengths[head] = static_cast<std::uint8_t>(w.len);
    head = (head + 1) % RING_LINES;
    ++count;
}

LineWriter begin_line() {
    std::uint64_t n = SEQ.fetch_add(1, std::memory_order_relaxed);
    LineWriter w;
    kest::fmt::format_to(w, "{:>5} ", n);
    return w;
}

void commit(const LineWriter& w) {
    if (!RING.try_lock()) return;
    RING.ring.store(w);
    RING.unlock();
}

static void log_figures(std::string_view tag, const Figures& f) {
    log("RES {}: ram={} frames free, sockets={}/{}, tasks={}", tag, f.free_frames, f.sockets, SOCKET_SLOTS,
        f.tasks);
}

void snapshot(std::string_view tag) { log_figures(tag, figures(false)); }

void tick() {
    std::uint64_t c = TICK.calls++;
    if (c % TICK_EVERY != 0) return;
    Figures f = figures(true);
    if (!f.ok) return;
    std::uint64_t packed = f.free_frames * 65536 + std::uint64_t{f.sockets} * 256 + f.tasks;
    std::uint64_t old = TICK.last;
    TICK.last = packed;
    if (packed != old) log_figures("tick", f);
}

void dump(DumpFn f, void* ctx) {
    RING.lock();
    RING.ring.each([&](std::string_view line) { f(line, ctx); });
    RING.unlock();
}

void reset_for_test() {
    SEQ.store(0);
    RING.lock();
    RING.ring.head = 0;
    RING.ring.count = 0;
    RING.unlock();
    TICK = TickState{};
    hooks::log_figures.set(nullptr);
}

bool hold_ring_for_test() { return RING.try_lock(); }
void release_ring_for_test() { RING.unlock(); }

}  // namespace syslog
