// System-call dispatch: one table of the 36 calls, the acting identity, the
// working directories, and the console-write and exit calls.
#include "base/sync.hpp"
#include "hal/ps2.hpp"
#include "hal/serial.hpp"
#include "mm/memory_machine.hpp"
#include "net/ssh_machine.hpp"
#include "program/exec.hpp"
#include "syscalls/syscalls.hpp"
#include "task/process.hpp"
#include "task/sched.hpp"
#include "trust/users.hpp"

namespace syscalls {
namespace {

struct Call {
    std::uint64_t number;
    Handler handler;
    std::uint8_t args;  // arguments the call reads, a0 first
};

// The acting identity of the running task (rank Current: before store slots
// and console output).
constinit kernel::SpinLock<Current> CURRENT{kernel::LockRank::Current};
// The acting identity of each slot while its task is switched away. No lock:
// one processor, and the scheduler switches with interrupts off.
constinit Current SAVED[TASKS]{};

struct CwdTable {
    Cwd entries[TASKS];
};
// Working directories by task id; held only while an entry is read or written.
constinit kernel::SpinLock<CwdTable> CWD{kernel::LockRank::Current};

std::optional<std::uint8_t> slot_of(std::string_view name) {
    return name.empty() ? std::nullopt : users::index(name);
}

// Call 0: console write, to the capture buffer of an exec child, else the
// redirection file of an inline run, else the console.
std::int64_t sys_write(std::uint64_t addr, std::uint64_t len, std::uint64_t, std::uint64_t, std::uint64_t) {
    auto span = user_span(addr, len);
    if (!span) return FAIL;
    Bytes bytes = *span;
    if (sched::is_capturing()) {
        sched::capture_write(bytes);
        return static_cast<std::int64_t>(len);
    }
    {
        auto cur = CURRENT.lock();
        if (cur->redirect) {
            // Order: the identity's lock, then the store slot's.
            Redirection& r = *cur->redirect;
            auto slot = r.owner && users::is_root(cur->name) ? r.owner : cur->slot;
            if (!slot || !vfs::write(*slot, r.dir, r.path, bytes, true)) r.lost = true;
            return static_cast<std::int64_t>(len);
        }
    }
    // Printed without the identity's lock: in an SSH session the bytes go out
    // through the socket table, which ranks before it, and the send may yield.
    hal::serial::print_bytes(bytes);
    return static_cast<std::int64_t>(len);
}

// Call 5: character input. The console task waits for a console byte; a task
// streaming an SSH session reads from it; any other task yields once and gets -1.
std::int64_t sys_getc(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    if (sched::current_id() == 0) {
        // COM1 first, then the keyboard, as the console's own input; a Ctrl-C
        // on COM1 ends the tool here.
        for (;;) {
            if (auto b = hal::serial::try_receive_for_tool()) return *b;
            if (auto k = hal::ps2::try_receive()) return *k;
            sched::yield_now();
        }
    }
    if (net::ssh::interactive_active()) return net::ssh::interactive_getc();
    sched::yield_now();
    return FAIL;
}

// Call 4: exit with the low 32 bits as a signed code.
std::int64_t sys_exit(std::uint64_t code, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    process::exit(static_cast<std::int32_t>(static_cast<std::uint32_t>(code)));
}

constexpr Call CALLS[CALL_COUNT] = {
    {0, sys_write, 2},
    {1, sys_read_file, 5},
    {2, sys_list_dir, 5},
    {3, sys_user, 2},
    {4, sys_exit, 1},
    {5, sys_getc, 0},
    {6, sys_write_file, 5},
    {7, sys_delete, 3},
    {8, sys_publish, 5},
    {9, sys_fetch, 4},
    {10, sys_stat, 3},
    {11, sys_list_pub, 4},
    {12, sys_mkdir, 3},
    {13, sys_mv, 5},
    {14, sys_rmdir, 3},
    {15, sys_http_get, 4},
    {16, sys_tcp_listen, 1},
    {17, sys_tcp_accept, 1},
    {18, sys_tcp_recv, 4},
    {19, sys_tcp_send, 3},
    {20, sys_tcp_close, 1},
    {21, sys_poll, 0},
    {22, sys_append_file, 5},
    {23, sys_tcp_connect, 2},
    {24, sys_tcp_listen_30021, 0},
    {25, sys_tcp_local_ip, 2},
    {26, sys_auth, 4},
    {27, sys_dns_resolve, 4},
    {28, sys_exec, 5},
    {29, sys_interactive, 0},
    {30, sys_fopen, 3},
    {31, sys_fread, 4},
    {32, sys_fwrite, 4},
    {33, sys_fflush, 1},
    {34, sys_fclose, 1},
    {35, sys_fsize, 1},
};

constexpr bool numbered_in_order() {
    for (std::uint64_t i = 0; i < CALL_COUNT; ++i)
        if (CALLS[i].number != i || CALLS[i].handler == nullptr || CALLS[i].args > 5) return false;
    return true;
}
static_assert(numbered_in_order());

Cwd fresh_cwd() {
    Cwd c{};
    c.dir = vfs::Dir::Files;
    return c;
}

}  // namespace

std::int64_t dispatch(std::uint64_t number, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                      std::uint64_t a3, std::uint64_t a4) {
    if (number >= CALL_COUNT) return FAIL;
    const std::int64_t result = CALLS[number].handler(a0, a1, a2, a3, a4);
    // A Ctrl-C raised while the call ran ends the program before it goes on.
    process::interrupt_point();
    return result;
}

std::optional<MutBytes> user_span(std::uint64_t addr, std::uint64_t len) {
    if (!memory::is_user_range(addr, len)) return std::nullopt;
    if (len == 0) return MutBytes{};  // the address is never touched
    return MutBytes(reinterpret_cast<std::uint8_t*>(addr), static_cast<std::size_t>(len));
}

void watch_interrupts() {
    hal::serial::watch_interrupt();
    net::ssh::watch_interrupt();
}

void wait_turn() {
    watch_interrupts();
    process::interrupt_point();
    sched::yield_now();
}

void set_current(std::string_view name, std::optional<Redirection> redirect) {
    set_current_slot(name, slot_of(name), redirect);
}

void set_current_slot(std::string_view name, std::optional<std::uint8_t> slot,
                      std::optional<Redirection> redirect) {
    auto cur = CURRENT.lock();
    *cur = Current{name, slot, redirect};
}

Current identity_of(std::string_view name) { return Current{name, slot_of(name), std::nullopt}; }

void clear_current() {
    auto cur = CURRENT.lock();
    *cur = Current{};
}

Current snapshot_current() {
    auto cur = CURRENT.lock();
    return *cur;
}

void restore_current(const Current& c) {
    auto cur = CURRENT.lock();
    *cur = c;
}

void save_identity(std::size_t slot) {
    if (slot < TASKS) SAVED[slot] = snapshot_current();
}

void restore_identity(std::size_t slot) {
    if (slot < TASKS) restore_current(SAVED[slot]);
}

void assign_identity(std::size_t slot, std::string_view label) {
    if (slot < TASKS) SAVED[slot] = label.empty() ? Current{} : identity_of(label);
}

void act_as(std::string_view user, std::optional<std::uint8_t> slot, const program::Redirect* redirect) {
    std::optional<Redirection> r;
    if (redirect) r = Redirection{redirect->owner, redirect->dir, redirect->path};
    set_current_slot(user, slot, r);
}

bool act_done() {
    const Current c = snapshot_current();
    clear_current();
    return c.redirect && c.redirect->lost;
}

void set_cwd(vfs::Dir dir, Bytes path) { set_cwd_as(std::nullopt, dir, path); }

void set_cwd_as(std::optional<std::uint8_t> owner, vfs::Dir dir, Bytes path) {
    std::size_t id = sched::current_id();
    if (id >= TASKS) return;
    auto t = CWD.lock();
    Cwd& c = t->entries[id];
    c.owner = owner;
    c.dir = dir;
    c.len = path.size() < CWD_MAX ? path.size() : CWD_MAX;
    for (std::size_t i = 0; i < c.len; ++i) c.path[i] = path[i];
}

namespace {
Cwd my_cwd() {
    std::size_t id = sched::current_id();
    if (id >= TASKS) return fresh_cwd();
    auto t = CWD.lock();
    Cwd& c = t->entries[id];
    // A task id whose entry was never set reads as the fresh one (Files, empty path).
    return c;
}
}  // namespace

CwdView cwd(MutBytes out) {
    Cwd c = my_cwd();
    std::size_t n = c.len < out.size() ? c.len : out.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = c.path[i];
    return {c.dir, n};
}

std::optional<std::uint8_t> cwd_owner() { return my_cwd().owner; }

std::optional<Expanded> cwd_expand(std::uint64_t code, Bytes path, MutBytes out) {
    Cwd c = my_cwd();
    return expand_in(c, code, path, out);
}

std::optional<Resolved> resolve_owned(std::uint64_t code, Bytes path, MutBytes out) {
    Cwd c = my_cwd();
    Current cur = snapshot_current();
    Who who{cur.name, cur.slot, &c, [](std::string_view n) { return users::index(n); },
            [](std::string_view n) { return users::is_service(n); }};
    return resolve_owned_as(who, code, path, out);
}

}  // namespace syscalls
