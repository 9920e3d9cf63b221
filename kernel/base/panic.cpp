// The panic handler: one line on the console, then the processor stops.
#include "base/panic.hpp"

#include <atomic>

#include "arch/x86_64/x86.hpp"
#include "base/hooks.hpp"
#include "base/sync.hpp"

namespace kernel {

namespace {

// One-way switch: nothing here sets it back to false. Relaxed ordering is enough because the flag
// publishes no other data.
std::atomic<bool> EMERGENCY{false};

// "<file>:<line>:<column>: <message>" as one formatted value.
struct Failure {
    const Location& where;
    std::string_view message;
    template <typename Out>
    void display(Out& out) const {
        kest::fmt::format_to(out, "{}:{}:{}: {}", std::string_view(where.file), where.line, where.column,
                             message);
    }
};

}  // namespace

bool emergency() { return EMERGENCY.load(std::memory_order_relaxed); }
void enter_emergency() { EMERGENCY.store(true, std::memory_order_relaxed); }

void lock_order_broken(LockRank rank, const Location& where) {
    // The mask prints as hex with bit r for rank r: ranks 4 and 8 held show as 0x110.
    kest::fmt::Buffer<96> line;
    kest::fmt::format_to(line, "lock order: rank {} taken while holding ranks {:#x}",
                         static_cast<unsigned>(rank), lock_order::HELD);
    panic(line.view(), where);
}

void panic(std::string_view message, const Location& where) {
    arch::cli();
    // Must come before the print: console output then takes its locks with a bounded try, so a
    // lock held by the failing code cannot hang the message.
    enter_emergency();
    hooks::print("\n[KERNEL PANIC] {}\n", Failure{where, message});
    arch::halt_forever();
}

}  // namespace kernel
