// Identity probes: records issued onto the data volume and seen after a restart,
// the throttle's delay with another task running, and the cost of the lookups
// paid on every command line and login.
#include <cstdint>
#include <string_view>

#include "base/panic.hpp"
#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "kest/build_settings.hpp"
#include "kest/builtin_records.hpp"
#include "probe.hpp"
#include "task/sched.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

using hal::serial::print;

kest::Bytes bytes(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

const char* outcome(const localca::Outcome& o) { return o.ok() ? "ok" : o.error(); }
const char* yes(bool b) { return b ? "yes" : "no"; }

void show_index(std::string_view name) {
    auto i = users::index(name);
    if (i)
        print("index {}: {}\n", name, *i);
    else
        print("index {}: none\n", name);
}

// One line typed by the test after the prompt.
std::string_view read_line(const char* prompt, char (&buf)[64]) {
    print("{}", prompt);
    std::size_t n = 0;
    for (;;) {
        std::uint8_t b = hal::serial::receive();
        if (b == '\r' || b == '\n') {
            if (n > 0) return {buf, n};
            continue;
        }
        if (n < sizeof buf) buf[n++] = static_cast<char>(b);
    }
}

constinit volatile std::uint64_t OTHER_RUNS = 0;
constinit volatile bool OTHER_STOP = false;

}  // namespace

// Issues a user, a grant and an override; only the override acts in this run.
KEST_PROBE(identity_issue) {
    print("data disk: {}\n", yes(hal::disk::present()));
    print("create cedar: {}\n", outcome(localca::create_user("cedar", bytes("cedar-pw"))));
    print("create orrin: {}\n", outcome(localca::create_service("orrin")));
    print("grant cedar iambad: {}\n", outcome(localca::issue_grant("cedar", "iambad", false)));
    print("passwd alder: {}\n", outcome(localca::set_password("alder", bytes("alder-new"))));
    show_index("cedar");
    print("cedar iambad: {}\n", yes(authz::may_run_bare("cedar", "iambad")));
    print("auth alder new: {}\n", yes(users::authenticate("alder", bytes("alder-new"))));
    return 0;
}

// The next start: the user and grant act now.
KEST_PROBE(identity_after) {
    show_index("cedar");
    show_index("orrin");
    print("orrin service: {}\n", yes(users::is_service("orrin")));
    print("cedar iambad: {}\n", yes(authz::may_run_bare("cedar", "iambad")));
    print("cedar ls: {}\n", yes(authz::may_run_bare("cedar", "ls")));
    print("auth cedar: {}\n", yes(users::authenticate("cedar", bytes("cedar-pw"))));
    print("auth alder new: {}\n", yes(users::authenticate("alder", bytes("alder-new"))));
    return 0;
}

// Failed checks wait their delay steps while another kernel task keeps running.
KEST_PROBE(identity_throttle) {
    auto other = sched::spawn([] {
        while (!OTHER_STOP) {
            OTHER_RUNS = OTHER_RUNS + 1;
            sched::yield_now();
        }
        sched::exit_current();
    });
    kernel::check(other.has_value(), "spawn");
    for (unsigned fail = 1; fail <= 3; ++fail) {
        const std::uint64_t runs0 = OTHER_RUNS, t0 = hal::tsc::now_us();
        const bool ok = users::throttle("root", false);
        const std::uint64_t us = hal::tsc::now_us() - t0;
        print("failure {}: result {} us {} other task runs {}\n", fail, yes(ok), us, OTHER_RUNS - runs0);
    }
    const std::uint64_t runs0 = OTHER_RUNS, t0 = hal::tsc::now_us();
    const bool ok = users::throttle("root", true);
    print("success: result {} us {} other task runs {}\n", yes(ok), hal::tsc::now_us() - t0,
          OTHER_RUNS - runs0);
    OTHER_STOP = true;
    while (!sched::is_free(*other)) sched::yield_now();
    return 0;
}

// Cost of the decisions made on every command line and every login (microseconds per call).
KEST_PROBE(identity_bench) {
    char buf[64];
    const std::string_view pw = read_line("password of alder? ", buf);
    print("\n");
    constexpr int ROUNDS = 7;
    auto time = [](const char* what, auto&& fn) {
        for (int r = 0; r < ROUNDS; ++r) {
            const std::uint64_t t0 = hal::tsc::now_us();
            const bool result = fn();
            print("bench {} {} {}\n", what, hal::tsc::now_us() - t0, yes(result));
        }
    };
    // The unit the decisions are made of: one record verification.
    time("verify_one_user_record", [] {
        return kest_cert::authz::verify_user(kest::settings::AUTHORITY_PUBKEY,
                                             kest::Bytes(kest::builtin::USERS).first(136))
            .ok();
    });
    time("may_run_bare_birch_ls", [] { return authz::may_run_bare("birch", "ls"); });
    time("may_run_bare_root_ls", [] { return authz::may_run_bare("root", "ls"); });
    time("may_run_bare_birch_tw-cli", [] { return authz::may_run_bare("birch", "tw-cli"); });
    time("index_position_15", [] {
        auto i = users::index("u15");
        return i && *i == 15;
    });
    time("authenticate_alder", [&] { return users::authenticate("alder", bytes(pw)); });
    return 0;
}
