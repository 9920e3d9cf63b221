// Probes of the kernel core: user mode, faults of programs, tasks and
// preemption, the log ring, random bytes, console input and stack depth.
#include <cstdint>
#include <span>

#include "arch/x86_64/apic.hpp"
#include "arch/x86_64/interrupts.hpp"
#include "arch/x86_64/x86.hpp"
#include "base/panic.hpp"
#include "hal/rand.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "mm/memory_machine.hpp"
#include "probe.hpp"
#include "task/process.hpp"
#include "task/sched.hpp"
#include "task/syslog.hpp"

using hal::serial::print;

#define USER_PROGRAM(name)                                         \
    extern "C" const std::uint8_t kest_user_##name##_start[];      \
    extern "C" const std::uint8_t kest_user_##name##_end[];        \
    static std::span<const std::uint8_t> program_##name() {        \
        return {kest_user_##name##_start, kest_user_##name##_end}; \
    }
USER_PROGRAM(exit7)
USER_PROGRAM(divide)
USER_PROGRAM(unmapped)
USER_PROGRAM(hlt)
USER_PROGRAM(in60)
USER_PROGRAM(in64)
USER_PROGRAM(outf4)
USER_PROGRAM(in1f0)
USER_PROGRAM(x87)
USER_PROGRAM(mmx)
USER_PROGRAM(write)
USER_PROGRAM(stdcall)
USER_PROGRAM(regs)
USER_PROGRAM(loop)
USER_PROGRAM(writer)
USER_PROGRAM(yielder)

namespace {

constexpr std::uint64_t WINDOW = memory::USER_WINDOW_START;
constexpr std::uint64_t USER_STACK_TOP = 0x4020FFF0;

void load_window(std::span<const std::uint8_t> image) {
    auto* dst = reinterpret_cast<volatile std::uint8_t*>(WINDOW);
    for (std::size_t i = 0; i < image.size(); ++i) dst[i] = image[i];
}

// Runs a program inline on the running kernel task, holding the window.
std::int32_t run_inline(std::span<const std::uint8_t> image, std::uint64_t arg = 0) {
    kernel::check(process::claim_window(), "program window taken");
    load_window(image);
    std::int32_t code = process::run(WINDOW, USER_STACK_TOP, arg);
    process::release_window();
    return code;
}

// Until the ELF loader exists, program tasks take these flat images as they are.
std::optional<hooks::Loaded> flat_loader(std::span<const std::uint8_t> image,
                                         std::span<const std::uint8_t> args) {
    if (image.size() > memory::USER_WINDOW[0].size) return std::nullopt;
    load_window(image);
    std::uint64_t arg = 0;
    for (std::size_t i = 0; i < args.size() && i < 8; ++i) arg |= std::uint64_t{args[i]} << (8 * i);
    return hooks::Loaded{WINDOW, USER_STACK_TOP, arg};
}

std::span<const std::uint8_t> arg_bytes(const std::uint64_t& v) {
    return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

void wait_free(std::size_t slot) {
    while (!sched::is_free(slot)) sched::yield_now();
}

void print_log() {
    syslog::dump([](std::string_view line, void*) { print("log: {}\n", line); }, nullptr);
}

}  // namespace

KEST_PROBE(user_exit7) {
    print("inline exit {}\n", run_inline(program_exit7()));
    print("inline exit {}\n", run_inline(program_exit7()));  // the task goes on and can run again
    return 0;
}

KEST_PROBE(user_faults) {
    struct {
        const char* name;
        std::span<const std::uint8_t> image;
    } cases[] = {{"divide", program_divide()}, {"unmapped", program_unmapped()}, {"hlt", program_hlt()},
                 {"in60", program_in60()},     {"in64", program_in64()},         {"outf4", program_outf4()},
                 {"in1f0", program_in1f0()},   {"x87", program_x87()},           {"mmx", program_mmx()}};
    for (const auto& c : cases) {
        print("case {} at {:#x}\n", c.name, WINDOW);
        print("case {} exit {}\n", c.name, run_inline(c.image));
    }
    print("after faults: exit {}\n", run_inline(program_exit7()));
    print_log();
    return 0;
}

KEST_PROBE(user_write) {
    print("write exit {}\n", run_inline(program_write()));
    print("regs exit {}\n", run_inline(program_regs()));
    return 0;
}

KEST_PROBE(user_stdcall) {
    std::int32_t code = run_inline(program_stdcall());
    // A string copy in the kernel after the call: backwards with DF set.
    char src[] = "kernel copies forward", dst[sizeof src] = {};
    const char* s = src;
    char* d = dst;
    std::uint64_t n = sizeof src;
    asm volatile("rep movsb" : "+S"(s), "+D"(d), "+c"(n)::"memory");
    print("stdcall exit {}; copy: {}\n", code, std::string_view(dst, sizeof src - 1));
    return 0;
}

// A second inline run while one holds the window is refused.
KEST_PROBE(window) {
    kernel::check(process::claim_window(), "first claim");
    auto other = sched::spawn([] {
        bool ok = process::claim_window();
        print("second task claim: {}\n", ok ? "granted" : "refused");
        if (!ok) print("{}", process::WINDOW_BUSY);
        sched::exit_current();
    });
    kernel::check(other.has_value(), "spawn");
    wait_free(*other);
    process::release_window();
    auto again = sched::spawn([] {
        bool ok = process::claim_window();
        print("after release: {}\n", ok ? "granted" : "refused");
        if (ok) print("exit in task: {}\n", run_inline(program_exit7()) + 0 * 0);
        sched::exit_current();
    });
    kernel::check(again.has_value(), "spawn");
    wait_free(*again);
    return 0;
}

// A looping program task is preempted by the timer; stopping it reclaims its frames.
KEST_PROBE(preempt) {
    hooks::program_loader.set(flat_loader);
    print("timer: {}\n", apic::active() ? "apic" : "pit");
    std::uint64_t before = memory::free_frames();
    auto slot = sched::spawn_program(program_loop(), {}, "looper", false);
    kernel::check(slot.has_value(), "spawn looper");
    std::uint64_t ticks0 = interrupts::ticks();
    constexpr int ROUNDS = 5;
    std::uint64_t worst = 0, total = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        std::uint64_t t0 = hal::tsc::now_us();
        sched::yield_now();  // runs the looper until the timer takes it back
        std::uint64_t dt = hal::tsc::now_us() - t0;
        total += dt;
        if (dt > worst) worst = dt;
    }
    print("preempted {} times, ticks {}, mean {} us, worst {} us\n", ROUNDS, interrupts::ticks() - ticks0,
          total / ROUNDS, worst);
    print("stop: {}\n", sched::stop_service("looper") ? "yes" : "no");
    wait_free(*slot);
    std::uint64_t after = memory::free_frames();
    print("frames before {} after {}\n", before, after);
    print_log();
    return before == after ? 0 : 1;
}

// An exec-style child: captured output, exit code, and a slot kept until taken.
KEST_PROBE(capture) {
    hooks::program_loader.set(flat_loader);
    auto child = sched::spawn_program(program_writer(), {}, "alder", true);
    kernel::check(child.has_value(), "spawn writer");
    wait_free(*child);
    auto other = sched::spawn([] { sched::exit_current(); });  // must not take the child's slot
    kernel::check(other.has_value(), "spawn other");
    print("child slot {} other slot {}\n", *child, *other);
    wait_free(*other);
    static std::uint8_t out[40'000];
    std::size_t n = sched::take_capture(*child, out);
    bool pattern = true;
    for (std::size_t i = 0; i < n; ++i) pattern &= out[i] == static_cast<std::uint8_t>(i % 4000);
    print("child exit {} captured {} pattern {}\n", sched::child_exit_code(*child), n,
          pattern ? "ok" : "bad");
    sched::release_child(*child);
    auto reuse = sched::spawn([] { sched::exit_current(); });
    print("after release: slot {}\n", reuse ? *reuse : 99);
    if (reuse) wait_free(*reuse);
    // A service and an exec child started by it under its name.
    auto svc = sched::spawn_program(program_loop(), {}, "ferrow", false);
    auto kid = sched::spawn_program(program_loop(), {}, "ferrow", true);
    kernel::check(svc && kid, "spawn service pair");
    print("service running: {}\n", sched::service_running("ferrow"));
    print("stop ferrow: {}\n", sched::stop_service("ferrow"));
    wait_free(*svc);
    print("service slot free: {}, child slot free: {}\n", sched::is_free(*svc), sched::is_free(*kid));
    print("service running after stop: {}\n", sched::service_running("ferrow"));
    return 0;
}

// With every slot taken a further spawn fails and the kernel carries on.
KEST_PROBE(full_table) {
    hooks::program_loader.set(flat_loader);
    int made = 0;
    while (sched::spawn_program(program_loop(), {}, "filler", false)) ++made;
    print("spawned {} tasks; count {}; next spawn {}\n", made, sched::task_count(),
          sched::spawn([] { sched::exit_current(); }) ? "ok" : "none");
    return 0;
}

KEST_PROBE(rand_bytes) {
    std::uint8_t buf[32] = {};
    bool ok = rand::fill(buf);
    print("rdrand {} fill {} bytes ", rand::has_rdrand() ? "yes" : "no", ok ? "true" : "false");
    for (std::uint8_t b : buf) print("{:02x}", b);
    print("\n");
    return 0;
}

KEST_PROBE(syslog_dump) {
    sched::yield_now();  // the first yield logs a resource line tagged tick
    print_log();
    return 0;
}

// Echoes console bytes (COM1 or keyboard) as hex until a '.' arrives.
KEST_PROBE(keys) {
    print("keys ready\n");
    for (;;) {
        std::uint8_t b = hal::serial::receive();
        print("key {:02x}\n", b);
        if (b == '.') return 0;
    }
}

// Console bytes from both sources while the machine is paused: COM1's comes first.
KEST_PROBE(keys_both) {
    print("keys ready\n");
    // Wait until both a COM1 byte and a keyboard byte are pending, without reading either.
    while ((arch::in8(0x3F8 + 5) & 1) == 0 || (arch::in8(0x64) & 1) == 0) arch::pause();
    for (int i = 0; i < 2;) {
        std::uint8_t b = hal::serial::receive();
        print("key {:02x}\n", b);
        ++i;
    }
    return 0;
}

// Trap-stack depth of system calls from an inline run on a kernel task.
KEST_PROBE(trap_depth) {
    auto t = sched::spawn([] {
        std::int32_t a = run_inline(program_write());
        std::int32_t b = run_inline(program_divide());
        print("task exits {} {}\n", a, b);
        sched::exit_current();
    });
    kernel::check(t.has_value(), "spawn");
    wait_free(*t);
    print("trap stack high-water {} of {} bytes\n", sched::trap_stack_high_water(*t), sched::TRAP_STACK_SIZE);
    return 0;
}

namespace {
[[gnu::noinline]] std::uint64_t recurse(std::uint64_t n) {
    volatile std::uint8_t pad[512];
    pad[0] = static_cast<std::uint8_t>(n);
    return n == 0 ? pad[0] : recurse(n - 1) + pad[0];
}
}  // namespace

// A kernel task that runs off its stack faults on the guard page.
KEST_PROBE(stack_overflow) {
    auto t = sched::spawn([] {
        print("recursing\n");
        print("{}\n", recurse(1'000'000));
        sched::exit_current();
    });
    kernel::check(t.has_value(), "spawn");
    print("overflow task {}\n", *t);
    wait_free(*t);
    return 1;
}

// Switch cost: two program tasks that yield to each other through call 5.
KEST_PROBE(bench_yield) {
    hooks::program_loader.set(flat_loader);
    constexpr std::uint64_t ROUNDS = 20'000;
    std::uint64_t t0 = hal::tsc::now_us();
    auto a = sched::spawn_program(program_yielder(), arg_bytes(ROUNDS), "bench", false);
    auto b = sched::spawn_program(program_yielder(), arg_bytes(ROUNDS), "bench", false);
    kernel::check(a && b, "spawn yielders");
    wait_free(*a);
    wait_free(*b);
    std::uint64_t us = hal::tsc::now_us() - t0;
    // Each call-5 round is one switch; task 0's own waits add a few more.
    print("switches {} in {} us: {} per second\n", 2 * ROUNDS, us, us ? 2 * ROUNDS * 1'000'000 / us : 0);
    return 0;
}
