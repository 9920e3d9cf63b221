// Probes of verified program execution: until the console exists, the
// `programs` probe reads command lines from COM1 and runs each through
// program::exec, as the shell will.
//
//   USER TOOL ARGS...       run the tool inline as USER
//   USER TOOL ARGS > FILE   the same with its output appended to files/FILE
//   task USER TOOL ARGS     start it as a program task (no capture) and wait
//   end                     end the probe
#include <cstdint>
#include <string_view>

#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "kest/bytes.hpp"
#include "kest_abi/start.hpp"
#include "probe.hpp"
#include "program/bin.hpp"
#include "program/elf.hpp"
#include "program/exec.hpp"
#include "program/ramdisk.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"
#include "trust/users.hpp"

using hal::serial::print;

namespace {

constexpr std::size_t LINE_BYTES = 3072;

struct Text {
    kest::Bytes b;
    template <typename Out>
    void display(Out& out) const {
        out.write(reinterpret_cast<const char*>(b.data()), b.size());
    }
};

std::size_t read_line(std::uint8_t (&buf)[LINE_BYTES]) {
    std::size_t n = 0;
    for (;;) {
        std::uint8_t b = hal::serial::receive();
        if (b == '\r' || b == '\n') return n;
        if (n < LINE_BYTES) buf[n++] = b;
    }
}

kest::Bytes word(kest::Bytes& rest) {
    std::size_t s = 0;
    while (s < rest.size() && rest[s] == ' ') ++s;
    std::size_t e = s;
    while (e < rest.size() && rest[e] != ' ') ++e;
    kest::Bytes w = rest.subspan(s, e - s);
    std::size_t r = e < rest.size() ? e + 1 : e;
    rest = rest.subspan(r);
    return w;
}

bool is(kest::Bytes b, std::string_view s) {
    return b.size() == s.size() && std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == s;
}

// A name that lives for the whole run: the user table's own copy.
std::string_view user_name(kest::Bytes b) {
    auto c = users::canonical(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return c ? *c : std::string_view("nobody");
}

void run_task(kest::Bytes rest) {
    std::string_view user = user_name(word(rest));
    kest::Bytes tool = word(rest);
    auto e = bin::lookup(tool);
    if (!e || !program::verify_named(tool, *e)) {
        print("task: refused\n");
        return;
    }
    auto slot = sched::spawn_program(e->image, rest, user, false);
    if (!slot) {
        print("task: no slot\n");
        return;
    }
    while (!sched::is_free(*slot)) sched::yield_now();
    print("task: ended {}\n", sched::child_exit_code(*slot));
}

void run_inline(kest::Bytes rest) {
    std::string_view user = user_name(word(rest));
    kest::Bytes tool = word(rest);
    std::optional<program::Redirect> redirect;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        if (rest[i] == '>' && (i == 0 || rest[i - 1] == ' ')) {
            bool append = rest[i + 1] == '>';
            kest::Bytes file = rest.subspan(i + (append ? 2 : 1));
            while (!file.empty() && file[0] == ' ') file = file.subspan(1);
            redirect = program::Redirect{std::nullopt, vfs::Dir::Files, file, append};
            rest = rest.first(i > 0 ? i - 1 : 0);
            break;
        }
    }
    std::uint64_t t0 = hal::tsc::now_us();
    auto r = program::exec(user, tool, rest, redirect);
    std::uint64_t dt = hal::tsc::now_us() - t0;
    if (r)
        print("exec: ok {} us\n", dt);
    else if (auto v = program::integrity_error(r.error()))
        print("exec: refused: {}\n", kest_cert::message(*v));
    else
        print("exec: error {}\n", static_cast<unsigned>(r.error()));
}

}  // namespace

KEST_PROBE(programs) {
    std::uint8_t line[LINE_BYTES];
    for (;;) {
        print("programs> ");
        std::size_t n = read_line(line);
        kest::Bytes rest(line, n);
        if (n == 0) continue;
        if (is(rest, "end")) return 0;
        kest::Bytes probe = rest;
        if (is(word(probe), "task")) {
            run_task(probe);
            continue;
        }
        run_inline(rest);
    }
}

// The /bin listing and where each name resolves.
KEST_PROBE(bin_list) {
    print("ramdisk {} bytes, overlay {} bytes\n", ramdisk::bytes().size(), bin::overlay().size());
    bin::for_each_name([](std::string_view name, void*) { print("name: {}\n", name); }, nullptr);
    return 0;
}

// Timings of a program start, phase by phase, and of a switch into a program task.
KEST_PROBE(exec_timing) {
    for (const char* tool : {"hello", "big"}) {
        kest::Bytes name = kest::as_bytes(tool, std::string_view(tool).size());
        for (int run = 0; run < 5; ++run) {
            std::uint64_t t0 = hal::tsc::now_us();
            auto e = bin::lookup(name);
            std::uint64_t t1 = hal::tsc::now_us();
            bool good = e && program::verify_named(name, *e);
            std::uint64_t t2 = hal::tsc::now_us();
            auto slot = users::index("alder");
            std::uint64_t t3 = hal::tsc::now_us();
            auto r = program::exec("alder", name, {}, std::nullopt);
            std::uint64_t t4 = hal::tsc::now_us();
            if (slot) program::log_run(*slot, name);  // the session-log append alone (a whole-slot persist)
            std::uint64_t t5 = hal::tsc::now_us();
            print("timing {} lookup={} verify={} index={} exec={} log={} ok={}\n", tool, t1 - t0, t2 - t1,
                  t3 - t2, t4 - t3, t5 - t4, good && slot && r.ok());
        }
    }
    auto e = bin::lookup(std::string_view("spin"));
    auto slot = e ? sched::spawn_program(e->image, {}, "spin", false) : std::nullopt;
    if (!slot) return 1;
    sched::yield_now();  // spin starts and prints its line
    constexpr int ROUNDS = 2000;
    std::uint64_t t0 = hal::tsc::now_us();
    for (int i = 0; i < ROUNDS; ++i) sched::yield_now();  // into spin and back: two switches
    std::uint64_t dt = hal::tsc::now_us() - t0;
    print("timing switch rounds={} total_us={} per_switch_ns={}\n", ROUNDS, dt, dt * 1000 / (2 * ROUNDS));
    return 0;
}
