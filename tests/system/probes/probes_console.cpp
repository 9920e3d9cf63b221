// Console probes: a session task reads its lines from its own input, never
// COM1, and its `exit` ends the session instead of the machine; the reset of
// last resort really resets.
#include <cstdint>
#include <string_view>

#include "arch/x86_64/power.hpp"
#include "base/panic.hpp"
#include "console/console_machine.hpp"
#include "hal/serial.hpp"
#include "probe.hpp"
#include "task/sched.hpp"

namespace {

using hal::serial::print;

// A session's channel as the console sees it: scripted bytes, then line ends.
struct Scripted final : console::Input {
    std::string_view bytes;
    std::size_t at = 0;
    std::uint8_t receive() override {
        return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at++]) : '\r';
    }
};

constinit Scripted SCRIPT{};
constinit volatile bool DONE = false;
constinit std::uint8_t LINE[console::LINE_BYTES]{};
constinit std::size_t LINE_LEN = 0;
constinit bool ENDED = false;
constinit bool LOGGED_OUT = false;

}  // namespace

KEST_PROBE(console_session_input) {
    SCRIPT.bytes =
        "se cret\x7f"
        "t\r";
    auto t = sched::spawn([] {
        console::set_input(&SCRIPT);
        console::set_session("alder");
        LINE_LEN = console::read_line(kest::as_bytes("password: ", 10), kest::MutBytes(LINE), false,
                                      std::nullopt, false);
        console::command("alder", kest::as_bytes("exit", 4));
        ENDED = console::take_end_request();
        LOGGED_OUT = !console::session().has_value();
        console::set_input(nullptr);
        DONE = true;
        sched::exit_current();
    });
    kernel::check(t.has_value(), "spawn");
    while (!DONE) sched::yield_now();
    print("session line: {}\n", std::string_view(reinterpret_cast<const char*>(LINE), LINE_LEN));
    print("exit ended the session: {}\n", ENDED && LOGGED_OUT ? "yes" : "no");
    print("console task session: {}\n", console::session().value_or("none"));
    print("machine still running\n");
    return 0;
}

KEST_PROBE(console_triple_fault) {
    print("resetting by triple fault\n");
    power::reset_by_triple_fault();
}
