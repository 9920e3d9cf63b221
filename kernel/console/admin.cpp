// The admin family, the enabled-services record with autostart and safe boot,
// and reboot and power-off (their machine steps are arch/x86_64/power.cpp).
#include "arch/x86_64/power.hpp"
#include "arch/x86_64/x86.hpp"
#include "base/sync.hpp"
#include "console/console_machine.hpp"
#include "console/upgrade.hpp"
#include "hal/disk.hpp"
#include "hal/nic.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "kest/build_settings.hpp"
#include "kest/shown.hpp"
#include "net/ssh_machine.hpp"
#include "net/tcp.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"
#include "task/sched.hpp"
#include "trust/authz.hpp"
#include "trust/manifest.hpp"
#include "trust/users.hpp"

namespace console {

constinit std::atomic<bool> REBOOT_REQUESTED{false};

namespace {

using hal::serial::print;

constexpr std::string_view ORRIN = "orrin";  // the kernel-hosted SSH service

// Safe-boot window and the settle times of the ways out.
constexpr u64 SAFE_BOOT_US = 2'000'000;        // about two seconds, by the clock
// Counts of PAUSE instructions, not time, so the real length varies with the processor, unlike the
// safe-boot window.
constexpr u32 SETTLE_PAUSES = 3'000'000;       // before a reset or power-off
constexpr u32 AFTER_RESET_PAUSES = 1'000'000;  // wait for the reset line to act

// The record changes as one read-modify-write step (rank ServicesRecord:
// held across root-volume transfers, before the disk volumes).
struct EnabledRecord {
    // Working space rather than a cache: each use reads the sector from disk again under the lock
    // before relying on it.
    u8 sector[ENAB_BYTES];
};
constinit kernel::SpinLock<EnabledRecord> ENABLED{kernel::LockRank::ServicesRecord};

// A service's log as shown, one use at a time: no use yields, and kernel
// code is never preempted.
constinit u8 LOG_VIEW[LOG_BYTES]{};

void pauses(u32 n) {
    for (u32 i = 0; i < n; ++i) arch::pause();
}

// Gives a view, so the bytes behind rest must outlive the result. Blank input gives an empty name.
std::string_view first_word(Bytes rest) { return s(split_first_word(trim(rest)).first); }

}  // namespace

// ---- Admin family ----

void admin_service_restart(Bytes rest) {
    // The outcome of the stop is not looked at, so restarting a service that was not running
    // simply starts it. For a service other than orrin, a successful stop takes its name out of
    // the enabled record and a successful start puts it back.
    admin_service_stop(rest);
    // Stopping only marks the task; it ends when next resumed, so let it run
    // (bounded) before starting the new one.
    const std::string_view name = first_word(rest);
    for (unsigned i = 0; i < RESTART_YIELDS && sched::service_running(name); ++i) sched::yield_now();
    // orrin is a kernel task: its loop leaves at its next pass and clears the flag.
    for (unsigned i = 0; i < RESTART_YIELDS && name == ORRIN && net::ssh::is_running(); ++i)
        sched::yield_now();
    admin_service_start(rest);
}

void admin_service_list() {
    print("services (root-managed daemons):\n");
    auto c = authz::find_cluster(authz::SERVICES);
    if (!c) {
        print("  (no 'services' cluster defined)\n");
        return;
    }
    // The return inside the lambda ends the work for one member only; the listing goes on with the
    // next.
    c->for_each_member([](std::string_view name) {
        if (name == ORRIN) {
            print("  {:<10} {}   [kernel-hosted, SSH :2222]\n", name,
                  net::ssh::is_running() ? "running" : "stopped");
            return;
        }
        // Running is tested first; a member of the cluster that is no service account yet shows as
        // not created.
        const char* state = sched::service_running(name) ? "running"
                            : users::is_service(name)    ? "stopped"
                                                         : "not created";
        print("  {:<10} {}\n", kest::Shown(name), state);
    });
}

// The checks go from name to account to binary to verification, and each failure prints its reason
// and leaves both the task table and the enabled record untouched. The orrin branch returns early,
// so starting it by hand never changes the record.
void admin_service_start(Bytes rest) {
    const std::string_view name = first_word(rest);
    if (name.empty()) {
        print("usage: admin service start <name>\n");
        return;
    }
    if (name == ORRIN) {
        // Kernel-hosted SSH: without a network card there is nothing for it to serve.
        if (!hal::nic::present()) {
            print("admin: could not start orrin (no network card)\n");
        } else if (net::ssh::is_running()) {
            print("admin: orrin is already running\n");
        } else if (auto t = sched::spawn(net::ssh::ssh_service)) {
            print("started service 'orrin' (task {})\n", *t);
        } else {
            print("admin: could not start orrin (no free slot)\n");
        }
        return;
    }
    if (!users::is_service(name)) {
        print("admin: '{}' is not a service (create it first)\n", name);
        return;
    }
    if (sched::service_running(name)) {
        print("admin: '{}' is already running\n", name);
        return;
    }
    auto label = users::canonical(name);
    if (!label) {
        print("admin: unknown service '{}'\n", name);
        return;
    }
    auto entry = bin::lookup(name);
    if (!entry) {
        print("admin: no '{}' binary installed\n", name);
        return;
    }
    // Verification comes before the spawn and covers the same entry whose image is then run;
    // swapping the two would let an unverified image start.
    if (!manifest::verify_program(entry->manifest, entry->image).ok()) {
        print("admin: '{}' failed verification\n", name);
        return;
    }
    auto t = sched::spawn_program(entry->image, {}, *label, false);
    if (!t) {
        print("admin: could not start '{}' (no free slot)\n", name);
        return;
    }
    // Recorded only once the task exists, so a start that failed is not tried again at each boot.
    enabled_set(name, true);
    print("started service '{}' as a background process (task {}); will auto-start on boot\n", name, *t);
}

void admin_service_stop(Bytes rest) {
    const std::string_view name = first_word(rest);
    if (name == ORRIN) {
        if (net::ssh::is_running()) {
            net::ssh::request_stop();
            print("stopping service 'orrin'\n");
        } else {
            print("admin: orrin is not running\n");
        }
        return;
    }
    auto label = users::canonical(name);
    if (!label) {
        print("admin: unknown service '{}'\n", name);
        return;
    }
    // The record changes only when a running service was found; otherwise its auto-start entry
    // stays as it was.
    if (sched::stop_service(*label)) {
        enabled_set(name, false);
        print("stopping service '{}'\n", name);
    } else {
        print("admin: service '{}' is not running\n", name);
    }
}

void admin_service_logs(Bytes rest) {
    // The first word is the service and the trimmed remainder the log name: "web access.log"
    // prints that log, while "web" alone lists the logs.
    const Split nf = split_first_word(trim(rest));
    const std::string_view name = s(nf.first);
    auto slot = users::index(name);
    if (!slot) {
        print("admin: '{}' has no store (kernel-hosted like orrin? use `syslog`; or create it)\n", name);
        return;
    }
    if (!users::is_service(name)) {
        print("admin: '{}' is not a service\n", name);
        return;
    }
    const Bytes file = trim(nf.rest);
    // The buffer is shared between calls, so what an earlier log left is wiped first.
    kest::fill(MutBytes(LOG_VIEW), 0);
    if (!file.empty()) {
        auto n = vfs::read(*slot, vfs::Dir::Logs, file, MutBytes(LOG_VIEW));
        if (!n) {
            print("admin: no log '{}' for '{}'\n", s(file), name);
            return;
        }
        // The count is cut at LOG_BYTES so that the span can never reach past the buffer.
        hal::serial::print_bytes(Bytes(LOG_VIEW, *n < LOG_BYTES ? *n : LOG_BYTES));
        return;
    }
    auto n = vfs::list(*slot, vfs::Dir::Logs, Bytes(), MutBytes(LOG_VIEW));
    // A failed listing and an empty one give the same message.
    if (!n || *n == 0) {
        print("(no logs yet for '{}')\n", name);
        return;
    }
    hal::serial::print_bytes(Bytes(LOG_VIEW, *n < LOG_BYTES ? *n : LOG_BYTES));
}

void admin_upgrade(Bytes rest) { admin_upgrade(upgrade::machine(), rest); }

// ---- Enabled services ----

namespace {

// Caller holds ENABLED.
std::size_t read_record(u8 rec[ENAB_BYTES]) {
    // With no root volume or a failed read the caller still gets a well-formed empty record: the
    // four-byte tag, then zeros, and a count of 0.
    if (!hal::disk::root_present() || !hal::disk::root_read_sector(ENAB_SECTOR, rec)) {
        kest::fill(MutBytes(rec, ENAB_BYTES), 0);
        kest::copy(MutBytes(rec, 4), b("ENAB"));
        return 0;
    }
    return enabled_normalise(rec);
}

}  // namespace

// Copies the sector out under the lock, so the caller can print and spawn from its own copy
// without holding ENABLED.
std::size_t enabled_read(u8 buf[ENAB_BYTES]) {
    auto g = ENABLED.lock();
    const std::size_t n = read_record(g->sector);
    kest::copy(MutBytes(buf, ENAB_BYTES), Bytes(g->sector));
    return n;
}

// One lock spans the read, the change and the write; releasing it in between would let another
// change be overwritten. Without a root volume nothing is kept.
void enabled_set(std::string_view name, bool on) {
    if (!hal::disk::root_present()) return;
    auto g = ENABLED.lock();
    (void)read_record(g->sector);
    enabled_apply(g->sector, b(name), on);
    (void)hal::disk::root_write_sector(ENAB_SECTOR, g->sector);
}

// Applies the same conditions as admin_service_start but answers with a bool instead of messages,
// and leaves the enabled record alone.
bool start_service_silent(std::string_view name) {
    if (name == ORRIN)
        return !net::ssh::is_running() && hal::nic::present() && sched::spawn(net::ssh::ssh_service);
    if (!users::is_service(name) || sched::service_running(name)) return false;
    auto label = users::canonical(name);
    if (!label) return false;
    auto entry = bin::lookup(name);
    if (!entry || !manifest::verify_program(entry->manifest, entry->image).ok()) return false;
    return sched::spawn_program(entry->image, {}, *label, false).has_value();
}

void autostart_enabled() {
    u8 rec[ENAB_BYTES]{};
    // An empty record skips the prompt and the two-second wait altogether.
    if (enabled_read(rec) == 0) return;
    print("autostart: launching enabled services \u2014 press any key within ~2s for safe boot...\n");
    const u64 start = hal::tsc::now_us();
    // The unsigned difference measures elapsed time: with start at 500,000 the window closes once
    // the clock reads 2,500,000. The loop does not yield, and the key that ends it is consumed.
    while (hal::tsc::now_us() - start < SAFE_BOOT_US) {
        if (hal::serial::try_receive()) {
            print("autostart: safe boot \u2014 services NOT started\n");
            return;
        }
        arch::pause();
    }
    // Read again after the window, so the launch follows the record as it stands now.
    const std::size_t count = enabled_read(rec);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = s(enabled_name(rec, i));
        // A service that fails to start is passed over without a message, and the loop goes on to
        // the next.
        if (start_service_silent(name)) print("autostart: started '{}'\n", name);
    }
}

// ---- Reboot and power-off ----

void request_reboot() { REBOOT_REQUESTED.store(true); }

// Does not return when a request is pending, since reboot ends in a call that never comes back.
void reboot_if_pending() {
    if (REBOOT_REQUESTED.load()) reboot();
}

void reboot() {
    print("rebooting.\n");
    net::tcp::reset_all();  // peers learn at once that their connections ended
    // The pause follows both the message and the connection resets, leaving them time to get out
    // before the machine goes down.
    pauses(SETTLE_PAUSES);
    power::pulse_reset();
    // Reaching this line means the pulse has not acted yet; it gets this long before the triple
    // fault is forced.
    pauses(AFTER_RESET_PAUSES);
    power::reset_by_triple_fault();
}

// Keeps the order of reboot: message, connection resets, settle time, then the exit. Where the
// debug-exit port does nothing, the processor stays halted.
void power_off() {
    print("powering off.\n");
    net::tcp::reset_all();
    pauses(SETTLE_PAUSES);
    power::debug_exit();
}

}  // namespace console
