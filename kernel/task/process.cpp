// User-mode entry and exit around the assembly in arch/x86_64/switch.S.
#include "task/process.hpp"

#include <optional>

#include "arch/x86_64/apic.hpp"
#include "arch/x86_64/gdt.hpp"
#include "base/hooks.hpp"
#include "base/panic.hpp"
#include "task/sched.hpp"
#include "task/syslog.hpp"

extern "C" std::uint64_t kest_process_kernel_rsp;
extern "C" std::int32_t kest_enter_user(std::uint64_t entry, std::uint64_t user_stack, std::uint64_t arg);
extern "C" [[noreturn]] void kest_exit_to_kernel(std::int32_t code);

// The selectors and flags kest_enter_user in switch.S pushes.
static_assert(gdt::USER_CODE == 0x1B && gdt::USER_DATA == 0x23);
static_assert(process::USER_RFLAGS == 0x202);

namespace process {
namespace {
// Task holding the program window (one processor, interrupts off: no lock).
constinit std::optional<std::size_t> WINDOW_OWNER;
// Kernel tasks between entering an inline run and its return.
constinit bool INLINE[sched::TASKS]{};
}  // namespace

std::int32_t run(std::uint64_t entry, std::uint64_t user_stack, std::uint64_t arg) {
    // An inline run must hold the window: loading a program there without the
    // claim would overwrite another task's program.
    if (sched::in_process()) return kest_enter_user(entry, user_stack, arg);
    kernel::check(window_held_by_current(), "inline run without the program window");
    // A Ctrl-C meant for an earlier run (or typed at no run) ends nothing.
    (void)sched::take_interrupt();
    const std::size_t me = sched::current_id();
    INLINE[me] = true;
    // Every inline run starts with a tick to come, whatever ran before it:
    // a console that read its line without waiting never re-armed the timer.
    apic::rearm();
    const std::int32_t code = kest_enter_user(entry, user_stack, arg);
    INLINE[me] = false;
    if (sched::interrupt_requested()) sched::settle_interrupted();
    return code;
}

void interrupt_point() {
    if (!sched::interrupt_requested()) return;
    if (sched::in_process()) exit(INTERRUPT_EXIT);
    if (!INLINE[sched::current_id()]) return;
    sched::detach_children();
    exit(INTERRUPT_EXIT);
}

bool running_inline(std::size_t task) { return task < sched::TASKS && INLINE[task]; }

void exit(std::int32_t code) {
    hooks::close_task_files(sched::current_id());
    if (!sched::in_process()) hooks::close_run_sockets(sched::current_id());
    if (sched::in_process()) {
        sched::set_exit_code(code);
        sched::exit_current();
    }
    kest_exit_to_kernel(code);
}

void fault(std::string_view message, std::uint64_t rip, bool from_user) {
    syslog::log("FAULT: {} at {:#x} (from_user={}, task={})", message, rip, from_user, sched::current());
    syslog::snapshot("at-fault");
    if (!from_user) return;
    hooks::print("\n[killed: {} at {:#x}]\n", message, rip);
    exit(FAULT_EXIT);
}

std::uint64_t kernel_rsp() { return kest_process_kernel_rsp; }
void set_kernel_rsp(std::uint64_t v) { kest_process_kernel_rsp = v; }

bool claim_window() {
    std::size_t me = sched::current_id();
    if (WINDOW_OWNER && *WINDOW_OWNER != me) return false;
    WINDOW_OWNER = me;
    return true;
}

void release_window() { release_window_of(sched::current_id()); }

void release_window_of(std::size_t task) {
    if (WINDOW_OWNER && *WINDOW_OWNER == task) WINDOW_OWNER.reset();
}

bool window_held_by_current() { return WINDOW_OWNER && *WINDOW_OWNER == sched::current_id(); }

}  // namespace process
