// Task table and scheduler: eight slots, cooperative switching, and what the
// exec call needs from a child (its exit code and captured console output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/hooks.hpp"

namespace sched {

inline constexpr std::size_t TASKS = 8;                 // slots in the task table; slot 0 is the console
inline constexpr std::size_t KSTACK_SIZE = 192 * 1024;  // kernel stack of each slot
// Ring-0 entry stack of a kernel task: a system call of an inline tool runs on
// it, and its deepest path (console write in an SSH shell: channel, cipher, TCP,
// NIC) needs far more than a plain call; sized with room over the measured mark.
inline constexpr std::size_t TRAP_STACK_SIZE = 64 * 1024;
inline constexpr std::size_t CAPTURE_SIZE = 32 * 1024;  // captured console output of an exec child
inline constexpr std::size_t GUARD_SIZE = 4096;         // unmapped page below every stack
inline constexpr int NO_PARENT = -1;

enum class State : std::uint8_t { Free = 0, Ready = 1, Running = 2 };

struct Task {
    std::string_view label;   // user name of a program task; empty for kernel tasks
    std::uint64_t saved_rsp;  // kernel stack pointer at the last switch away
    std::uint64_t as_root;    // level-4 table of a program task; 0 otherwise
    std::uint64_t kstack_top;
    std::uint64_t user_entry;
    std::uint64_t user_stack;
    std::uint64_t arg;         // kernel task: spawn argument; program task: start record
    std::uint64_t kernel_rsp;  // the task's copy of the inline-run return point
    std::uint64_t rsp0;        // ring-0 entry stack while the task runs
    std::uint64_t capture_len;
    std::int32_t exit_code;
    State state;
    bool stop;
    bool capture;
    // Ctrl-C: ends the task's inline tool (a kernel task) or the task itself (a
    // program task) at its next safe point.
    bool interrupt;
    // An ended captured child keeps its slot until its exec caller has taken the
    // exit code and output (or has ended itself); parent is that caller's slot.
    bool held;
    std::int8_t parent;
};

// Slot bookkeeping without any hardware: the rules the kernel scheduler follows.
struct Table {
    Task tasks[TASKS]{};
    std::size_t current = 0;

    // The next slot after current (wrapping) that is not free; none when the
    // current task is alone.
    [[nodiscard]] std::optional<std::size_t> next_after(std::size_t from) const;
    // Lowest free slot 1..7 that does not hold results for an exec caller.
    [[nodiscard]] std::optional<std::size_t> lowest_free() const;
    // Makes next the running slot; a running current becomes ready.
    void switch_to(std::size_t next);
    // Ends a slot: clears label, root, stop and capture flags, marks it free and
    // keeps its exit code and capture for its parent. Children of the slot lose
    // their parent and held results are released. Returns the noted root.
    std::uint64_t end(std::size_t slot);
    // The exec caller took a child's results: the slot may be reused.
    void release(std::size_t child, std::size_t caller);
    // Raises the interrupt flag of slot and of every task it started, and of
    // theirs: ending a tool ends everything it left running.
    void interrupt(std::size_t slot);
    // An interrupted inline run will never take its children's results: they
    // become nobody's, and ended ones free their slots.
    void detach_children(std::size_t slot);
    // First slot 1..7, not free, not an exec child, with this label.
    [[nodiscard]] std::optional<std::size_t> service_slot(std::string_view name) const;
    [[nodiscard]] std::size_t count() const;
};

// Writes a fresh kernel-task stack below top whose first switch returns into
// entry with six zeroed callee-saved registers; returns the saved stack pointer.
std::uint64_t new_stack(std::uint64_t top, std::uint64_t entry);

// Appends to a capture buffer holding len bytes; what does not fit is dropped.
void capture_append(std::span<std::uint8_t> buf, std::uint64_t& len, std::span<const std::uint8_t> bytes);
// Copies min(len, dst size) bytes from the buffer's start; returns the count.
std::size_t capture_take(std::span<const std::uint8_t> buf, std::uint64_t len, std::span<std::uint8_t> dst);

// ---- Table rules (inline so host tests exercise the same code) ----

inline std::optional<std::size_t> Table::next_after(std::size_t from) const {
    for (std::size_t k = 1; k <= TASKS; ++k) {
        std::size_t i = (from + k) % TASKS;
        if (tasks[i].state != State::Free) return i == from ? std::nullopt : std::optional<std::size_t>(i);
    }
    return std::nullopt;
}

inline std::optional<std::size_t> Table::lowest_free() const {
    for (std::size_t i = 1; i < TASKS; ++i)
        if (tasks[i].state == State::Free && !tasks[i].held) return i;
    return std::nullopt;
}

inline void Table::switch_to(std::size_t next) {
    if (tasks[current].state == State::Running) tasks[current].state = State::Ready;
    tasks[next].state = State::Running;
    current = next;
}

inline std::uint64_t Table::end(std::size_t slot) {
    Task& t = tasks[slot];
    std::uint64_t root = t.as_root;
    t.held = t.capture && t.parent != NO_PARENT;
    t.label = {};
    t.as_root = 0;
    t.stop = false;
    t.capture = false;
    t.interrupt = false;
    t.state = State::Free;
    detach_children(slot);
    return root;
}

inline void Table::release(std::size_t child, std::size_t caller) {
    if (child >= TASKS || tasks[child].parent != static_cast<std::int8_t>(caller)) return;
    if (tasks[child].state != State::Free) return;
    tasks[child].held = false;
    tasks[child].parent = NO_PARENT;
}

inline void Table::interrupt(std::size_t slot) {
    if (slot >= TASKS || tasks[slot].state == State::Free) return;
    tasks[slot].interrupt = true;
    // Each pass reaches one generation further; eight passes reach them all.
    for (std::size_t pass = 0; pass < TASKS; ++pass)
        for (Task& t : tasks)
            if (t.state != State::Free && t.parent != NO_PARENT && tasks[t.parent].interrupt)
                t.interrupt = true;
}

inline void Table::detach_children(std::size_t slot) {
    for (std::size_t j = 0; j < TASKS; ++j) {
        if (j == slot || tasks[j].parent != static_cast<std::int8_t>(slot)) continue;
        tasks[j].parent = NO_PARENT;
        if (tasks[j].state == State::Free) tasks[j].held = false;
    }
}

inline std::optional<std::size_t> Table::service_slot(std::string_view name) const {
    for (std::size_t i = 1; i < TASKS; ++i) {
        const Task& t = tasks[i];
        if (t.state != State::Free && !t.capture && t.label == name) return i;
    }
    return std::nullopt;
}

inline std::size_t Table::count() const {
    std::size_t n = 0;
    for (const Task& t : tasks) n += t.state != State::Free;
    return n;
}

inline std::uint64_t new_stack(std::uint64_t top, std::uint64_t entry) {
    std::uint64_t t = (top & ~std::uint64_t{15}) - 16;
    auto* w = reinterpret_cast<std::uint64_t*>(t);
    w[0] = entry;
    for (int i = 1; i <= 6; ++i) w[-i] = 0;
    return t - 48;
}

inline void capture_append(std::span<std::uint8_t> buf, std::uint64_t& len,
                           std::span<const std::uint8_t> bytes) {
    if (len >= buf.size()) return;
    std::size_t room = buf.size() - static_cast<std::size_t>(len);
    std::size_t n = bytes.size() < room ? bytes.size() : room;
    for (std::size_t i = 0; i < n; ++i) buf[static_cast<std::size_t>(len) + i] = bytes[i];
    len += n;
}

inline std::size_t capture_take(std::span<const std::uint8_t> buf, std::uint64_t len,
                                std::span<std::uint8_t> dst) {
    std::size_t n = static_cast<std::size_t>(len < buf.size() ? len : buf.size());
    if (dst.size() < n) n = dst.size();
    for (std::size_t i = 0; i < n; ++i) dst[i] = buf[i];
    return n;
}

// ---- The kernel's scheduler ----

using Entry = void (*)();
// A program image loaded by hooks::program_loader, the ELF loader in the kernel.
using Loaded = hooks::Loaded;

void init();
[[nodiscard]] std::optional<std::size_t> spawn(Entry entry);
[[nodiscard]] std::optional<std::size_t> spawn_arg(Entry entry, std::uint64_t arg);
[[nodiscard]] std::optional<std::size_t> spawn_program(std::span<const std::uint8_t> image,
                                                       std::span<const std::uint8_t> args,
                                                       std::string_view label, bool capture);
void yield_now();
// The timer's preemption (hooks::preempt): only a program task yields; an
// inline run keeps its kernel task, and its one-shot tick is re-armed so a
// Ctrl-C still gets looked at. An interrupted run ends here.
void preempt();
// Ctrl-C for a task (the console's COM1, an SSH session's channel): its
// inline tool and every child that tool started end at their next safe point.
void request_interrupt(std::size_t slot);
[[nodiscard]] bool interrupt_requested();
// The running task's flag, cleared: true when its last inline run was interrupted.
[[nodiscard]] bool take_interrupt();
// Lets the running task's children go (their results are never taken).
void detach_children();
// Yields until no interrupted program task is left, so the prompt that follows
// a Ctrl-C finds the programs it ended gone.
void settle_interrupted();
[[noreturn]] void exit_current();

std::size_t current_id();
std::size_t current();
[[nodiscard]] bool in_process();
std::uint64_t task_arg();
State task_state(std::size_t slot);
[[nodiscard]] bool is_free(std::size_t slot);
std::size_t task_count();
std::string_view state_text(State s);

using TaskFn = void (*)(std::size_t slot, std::string_view state, bool is_program, std::string_view label,
                        void* ctx);
void for_each_task(TaskFn fn, void* ctx);
[[nodiscard]] bool service_running(std::string_view name);
[[nodiscard]] bool stop_service(std::string_view name);

void set_exit_code(std::int32_t code);
std::int32_t child_exit_code(std::size_t slot);
[[nodiscard]] bool is_capturing();
void capture_write(std::span<const std::uint8_t> bytes);
std::size_t take_capture(std::size_t slot, std::span<std::uint8_t> dst);
// Called by the exec caller once it has the child's exit code and output.
void release_child(std::size_t slot);

// Deepest use of each slot's trap stack so far, in bytes (stacks are filled
// with a pattern at start-up and scanned).
std::size_t trap_stack_high_water(std::size_t slot);

// Which task stack's guard page holds addr, for the overflow report (hooks::stack_guard).
using StackHit = hooks::StackHit;
[[nodiscard]] std::optional<StackHit> guard_hit(std::uint64_t addr);

// The resource line's figures (hooks::log_figures): free frames, sockets in
// use, tasks; never_wait tries the frame-pool lock once.
hooks::Figures resource_figures(bool never_wait);

}  // namespace sched
