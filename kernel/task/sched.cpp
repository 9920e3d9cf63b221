// The kernel's scheduler: the slot table, per-slot stacks and capture buffers,
// the context switch, and the guard pages below every task stack.
#include "task/sched.hpp"

#include "arch/x86_64/apic.hpp"
#include "arch/x86_64/gdt.hpp"
#include "arch/x86_64/x86.hpp"
#include "base/hooks.hpp"
#include "base/panic.hpp"
#include "mm/memory_machine.hpp"
#include "task/process.hpp"
#include "task/syslog.hpp"

extern "C" void kest_switch(std::uint64_t* save_rsp, std::uint64_t next_rsp);
extern "C" [[noreturn]] void kest_resume(std::uint64_t next_rsp);

namespace sched {
namespace {

constexpr std::uint8_t STACK_FILL = 0x5A;  // pattern the high-water scan looks for

// Each stack sits on page boundaries with one page below it that start-up
// unmaps, so running off the bottom faults instead of overwriting a neighbour.
template <std::size_t N>
struct alignas(4096) GuardedStack {
    std::uint8_t guard[GUARD_SIZE];
    std::uint8_t bytes[N];
    std::uint64_t top() const { return reinterpret_cast<std::uint64_t>(bytes + N); }
};

// No lock: one processor and kernel code never runs with interrupts enabled,
// so nothing else touches these between two instructions of the running task.
constinit Table TABLE{};
GuardedStack<KSTACK_SIZE> KSTACKS[TASKS];
GuardedStack<TRAP_STACK_SIZE> TRAP_STACKS[TASKS];
std::uint8_t CAPTURE_BUFS[TASKS][CAPTURE_SIZE];

Task& cur() { return TABLE.tasks[TABLE.current]; }

// Steps that make slot the task the processor runs (address space, identity,
// ring-0 entry stack, inline-run return point).
void prepare(std::size_t slot) {
    const Task& t = TABLE.tasks[slot];
    std::uint64_t want = t.as_root ? t.as_root : memory::kernel_address_space();
    if ((arch::read_cr3() & memory::pte::ADDRESS) != want) memory::switch_address_space(want);
    // A program task's identity was resolved once at spawn: its label and the
    // user table cannot change during a run.
    hooks::identity_restore(slot);
    gdt::set_kernel_stack(t.rsp0);
    process::set_kernel_rsp(t.kernel_rsp);
}

// A fresh slot acts as nobody until a program label gives it an identity.
void reset_slot(std::size_t slot) {
    Task& t = TABLE.tasks[slot];
    t = Task{};
    t.parent = NO_PARENT;
    hooks::identity_assign(slot, {});
}

[[noreturn]] void program_trampoline() {
    const Task& t = cur();
    process::run(t.user_entry, t.user_stack, t.arg);
    exit_current();
}

}  // namespace

hooks::Figures resource_figures(bool never_wait) {
    hooks::Figures f;
    if (never_wait) {
        auto pool = memory::POOL.try_lock_for(1);
        if (!pool) return f;
        f.free_frames = (*pool)->free_frames();
    } else {
        f.free_frames = memory::free_frames();
    }
    f.sockets = hooks::sockets_in_use();  // none before TCP is there
    f.tasks = static_cast<std::uint32_t>(TABLE.count());
    f.ok = true;
    return f;
}

void init() {
    for (std::size_t i = 0; i < TASKS; ++i) reset_slot(i);
    Task& t0 = TABLE.tasks[0];
    t0.state = State::Running;
    t0.rsp0 = gdt::default_kernel_stack();
    TABLE.current = 0;
    gdt::set_kernel_stack(t0.rsp0);
    kernel::check(memory::unmap_kernel_page(gdt::privilege_stack_guard()),
                  "privilege stack guard page could not be unmapped");
    for (std::size_t i = 0; i < TASKS; ++i) {
        for (std::uint8_t& b : TRAP_STACKS[i].bytes) b = STACK_FILL;
        bool ok = memory::unmap_kernel_page(reinterpret_cast<std::uint64_t>(KSTACKS[i].guard)) &&
                  memory::unmap_kernel_page(reinterpret_cast<std::uint64_t>(TRAP_STACKS[i].guard));
        kernel::check(ok, "task stack guard page could not be unmapped");
    }
}

std::optional<std::size_t> spawn(Entry entry) { return spawn_arg(entry, 0); }

std::optional<std::size_t> spawn_arg(Entry entry, std::uint64_t arg) {
    auto slot = TABLE.lowest_free();
    if (!slot) return std::nullopt;
    reset_slot(*slot);
    Task& t = TABLE.tasks[*slot];
    t.saved_rsp = new_stack(KSTACKS[*slot].top(), reinterpret_cast<std::uint64_t>(entry));
    t.kstack_top = KSTACKS[*slot].top();
    t.arg = arg;
    t.rsp0 = TRAP_STACKS[*slot].top();
    t.state = State::Ready;
    return slot;
}

std::optional<std::size_t> spawn_program(std::span<const std::uint8_t> image,
                                         std::span<const std::uint8_t> args, std::string_view label,
                                         bool capture) {
    auto root = memory::new_address_space();
    if (!root) return std::nullopt;
    std::uint64_t active = arch::read_cr3() & memory::pte::ADDRESS;
    memory::switch_address_space(*root);
    std::optional<Loaded> loaded = hooks::program_loader(image, args);
    memory::switch_address_space(active);
    auto slot = TABLE.lowest_free();
    if (!loaded || !slot) {
        memory::free_address_space(*root);
        return std::nullopt;
    }
    reset_slot(*slot);
    Task& t = TABLE.tasks[*slot];
    t.label = label;
    hooks::identity_assign(*slot, label);
    t.as_root = *root;
    t.kstack_top = t.rsp0 = KSTACKS[*slot].top();
    t.user_entry = loaded->entry;
    t.user_stack = loaded->user_stack;
    t.arg = loaded->start_record;
    t.saved_rsp = new_stack(t.kstack_top, reinterpret_cast<std::uint64_t>(&program_trampoline));
    t.capture = capture;
    t.parent = capture ? static_cast<std::int8_t>(TABLE.current) : NO_PARENT;
    t.state = State::Ready;
    syslog::log("spawn task {}: process user={}", *slot, label);
    syslog::snapshot("after-spawn");
    return slot;
}

void yield_now() {
    syslog::tick();
    apic::rearm();
    auto next = TABLE.next_after(TABLE.current);
    if (!next) return;
    Task& out = cur();
    out.kernel_rsp = process::kernel_rsp();
    hooks::identity_save(TABLE.current);
    TABLE.switch_to(*next);
    prepare(TABLE.current);
    kest_switch(&out.saved_rsp, cur().saved_rsp);
    // Chosen again: a stopped task ends here, and so does an interrupted
    // program, whatever call it waits in.
    if (cur().stop) exit_current();
    if (cur().interrupt && in_process()) process::exit(process::INTERRUPT_EXIT);
}

void preempt() {
    hooks::tick();
    // An inline run keeps the processor; its next tick is armed before the
    // run may end here.
    if (!in_process()) apic::rearm();
    process::interrupt_point();
    if (in_process()) yield_now();
}

void request_interrupt(std::size_t slot) { TABLE.interrupt(slot); }
bool interrupt_requested() { return cur().interrupt; }
bool take_interrupt() {
    const bool was = cur().interrupt;
    cur().interrupt = false;
    return was;
}
void detach_children() { TABLE.detach_children(TABLE.current); }

void settle_interrupted() {
    // Each of them ends at its next turn (in a wait, or at its first tick).
    for (;;) {
        bool left = false;
        for (std::size_t i = 0; i < TASKS; ++i) {
            const Task& t = TABLE.tasks[i];
            left |= i != TABLE.current && t.state != State::Free && t.interrupt && t.as_root;
        }
        if (!left) return;
        yield_now();
    }
}

void exit_current() {
    std::size_t me = TABLE.current;
    kernel::check(me != 0, "task 0 cannot end");
    syslog::log("exit task {}", me);
    hooks::close_task_sockets(me);
    hooks::close_task_files(me);
    process::release_window_of(me);
    std::uint64_t root = TABLE.end(me);
    std::size_t next = kernel::checked(TABLE.next_after(me), "no task left to run");
    TABLE.switch_to(next);
    const Task& in = cur();
    prepare(next);
    if (root) {
        memory::free_address_space(root);
        syslog::snapshot("after-reclaim");
    }
    kest_resume(in.saved_rsp);
}

std::size_t current_id() { return TABLE.current; }
std::size_t current() { return TABLE.current; }
bool in_process() { return cur().as_root != 0; }
std::uint64_t task_arg() { return cur().arg; }

State task_state(std::size_t slot) { return slot < TASKS ? TABLE.tasks[slot].state : State::Free; }
bool is_free(std::size_t slot) { return task_state(slot) == State::Free; }
std::size_t task_count() { return TABLE.count(); }

std::string_view state_text(State s) {
    switch (s) {
        case State::Ready:
            return "ready";
        case State::Running:
            return "run";
        default:
            return "free";
    }
}

void for_each_task(TaskFn fn, void* ctx) {
    for (std::size_t i = 0; i < TASKS; ++i) {
        const Task& t = TABLE.tasks[i];
        if (t.state != State::Free) fn(i, state_text(t.state), t.as_root != 0, t.label, ctx);
    }
}

bool service_running(std::string_view name) { return TABLE.service_slot(name).has_value(); }

bool stop_service(std::string_view name) {
    auto slot = TABLE.service_slot(name);
    if (!slot) return false;
    TABLE.tasks[*slot].stop = true;
    return true;
}

void set_exit_code(std::int32_t code) { cur().exit_code = code; }
std::int32_t child_exit_code(std::size_t slot) { return slot < TASKS ? TABLE.tasks[slot].exit_code : 0; }
bool is_capturing() { return cur().capture; }

void capture_write(std::span<const std::uint8_t> bytes) {
    capture_append(CAPTURE_BUFS[TABLE.current], cur().capture_len, bytes);
}

std::size_t take_capture(std::size_t slot, std::span<std::uint8_t> dst) {
    if (slot >= TASKS) return 0;
    return capture_take(CAPTURE_BUFS[slot], TABLE.tasks[slot].capture_len, dst);
}

void release_child(std::size_t slot) { TABLE.release(slot, TABLE.current); }

std::size_t trap_stack_high_water(std::size_t slot) {
    if (slot >= TASKS) return 0;
    const auto& s = TRAP_STACKS[slot].bytes;
    std::size_t i = 0;
    while (i < TRAP_STACK_SIZE && s[i] == STACK_FILL) ++i;
    return TRAP_STACK_SIZE - i;
}

std::optional<StackHit> guard_hit(std::uint64_t addr) {
    if (addr - gdt::privilege_stack_guard() < GUARD_SIZE) return StackHit{0, "privilege"};
    for (std::size_t i = 0; i < TASKS; ++i) {
        auto in = [&](const std::uint8_t* g) {
            auto base = reinterpret_cast<std::uint64_t>(g);
            return addr >= base && addr - base < GUARD_SIZE;
        };
        if (in(KSTACKS[i].guard)) return StackHit{i, "kernel"};
        if (in(TRAP_STACKS[i].guard)) return StackHit{i, "trap"};
    }
    return std::nullopt;
}

}  // namespace sched
