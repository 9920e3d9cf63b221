// The console on this machine: the main loop, the session table, line input,
// the shared history, and the shell's machine (console/shell.hpp holds the shell).
#include "console/console_machine.hpp"

#include "base/sync.hpp"
#include "base/version.hpp"
#include "hal/nic.hpp"
#include "hal/serial.hpp"
#include "kest/build_settings.hpp"
#include "kest/shown.hpp"
#include "net/ssh_machine.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"
#include "trust/users.hpp"

namespace console {

// One pair for the whole machine, not one per task like the tables below; both are 0 until
// set_session_winsize is called.
constinit std::atomic<u16> WIN_COLS{0};
constinit std::atomic<u16> WIN_ROWS{0};

namespace {

using Sessions = std::optional<std::string_view>[SESSIONS];
// Entry i is the user logged in on task i, or none. It holds a view and not the text, so the
// name's bytes must outlive the session.
constinit kernel::SpinLock<Sessions> SESSION{kernel::LockRank::ConsoleTables};  // rank ConsoleTables
// One ring shared by the tasks. No function here holds this lock together with SESSION's, which
// has the same rank.
constinit kernel::SpinLock<History> HISTORY{kernel::LockRank::ConsoleTables};   // rank ConsoleTables

// Per task, owned by that task alone.
constinit std::atomic<Input*> INPUTS[SESSIONS]{};
// Raised by exit_or_quit and lowered by take_end_request.
constinit std::atomic<bool> END_REQUEST[SESSIONS]{};
constinit unsigned RUN_LEVEL[SESSIONS]{};

// The console's line buffer, reused for every login and shell line (task 0 only).
constinit u8 LINE[LINE_BYTES]{};

// The index into the per-task tables. It may be SESSIONS or more, so code must compare it before
// indexing.
std::size_t me() { return sched::current_id(); }
Bytes text_bytes(std::string_view t) { return b(t); }

struct SerialOut final : Out {
    void write(const char* p, std::size_t n) override { hal::serial::print_bytes(std::string_view(p, n)); }
};
constinit SerialOut SERIAL_OUT{};

// Away from task 0 this stops nothing by itself: it logs the task out and raises a flag, which the
// code driving that session has to collect with take_end_request.
void exit_or_quit() {
    if (me() == 0) power_off();
    // A session is ended, never the machine: only the console powers off.
    set_session(std::nullopt);
    if (me() < SESSIONS) END_REQUEST[me()].store(true);
}

// The builtins that only a machine has, after the shell's own.
constexpr Builtin MACHINE_BUILTINS[] = {
    {"free", [](Machine&, std::string_view, Bytes) { console::free(); }},
    {"df", [](Machine&, std::string_view, Bytes) { df(); }},
    {"disk", [](Machine&, std::string_view, Bytes) { disk(); }},
    {"mount", [](Machine&, std::string_view, Bytes) { mount_cmd(); }},
    {"ps", [](Machine&, std::string_view, Bytes) { ps_cmd(); }},
    {"ports", [](Machine&, std::string_view, Bytes) { ports_cmd(); }},
    {"netstat", [](Machine&, std::string_view, Bytes) { ports_cmd(); }},
    {"net", [](Machine&, std::string_view, Bytes a) { net_cmd(a); }},
    {"ping", [](Machine&, std::string_view, Bytes a) { ping_cmd(a); }},
    {"host", [](Machine&, std::string_view, Bytes a) { host_cmd(a); }},
    {"http", [](Machine&, std::string_view, Bytes a) { http_cmd(a); }},
    {"serve", [](Machine&, std::string_view, Bytes) { serve_cmd(); }},
    {"ssh", [](Machine&, std::string_view, Bytes a) { ssh_cmd(a); }},
};

// The shell's machine: the user table, the task's working directory and
// session, the store, /bin, COM1 and the keyboard.
struct KernelMachine final : Machine {
    std::optional<u8> index(std::string_view name) override { return users::index(name); }
    std::optional<std::string_view> name_at(std::size_t slot) override { return users::name_at(slot); }
    std::pair<vfs::Dir, std::size_t> cwd(MutBytes out) override {
        auto v = syscalls::cwd(out);
        return {v.dir, v.len};
    }
    std::optional<u8> cwd_owner() override { return syscalls::cwd_owner(); }
    void set_cwd(vfs::Dir d, Bytes path) override { syscalls::set_cwd(d, path); }
    void set_cwd_as(u8 slot, vfs::Dir d, Bytes path) override { syscalls::set_cwd_as(slot, d, path); }
    std::optional<std::size_t> canonical(u8 slot, vfs::Dir d, Bytes path, MutBytes out) override {
        return vfs::canonical(slot, d, path, out);
    }
    Out& out() override { return SERIAL_OUT; }

    // The console:: prefix is needed in overrides that share a name with the function they call.
    // Without it the call would find the member itself and recurse without end.
    void set_session(std::optional<std::string_view> user) override { console::set_session(user); }
    std::size_t read_hidden(std::string_view prompt, MutBytes out) override {
        // Echo and history are both off, so the typed text is neither shown nor put into the ring.
        // Passing no user means no file names are offered for completion.
        return read_line(b(prompt), out, false, std::nullopt, false);
    }
    kest::Result<program::Done, program::ExecErr> exec(std::string_view user, Bytes tool, Bytes args,
                                                       std::optional<program::Redirect> r) override {
        // The interrupt is looked at only after exec has returned and does not alter done, so the
        // caller still sees how the tool ended.
        auto done = program::exec(user, tool, args, r);
        // Ctrl-C ended the tool: say so, and the prompt comes back.
        if (sched::take_interrupt()) SERIAL_OUT.write("^C\n", 3);
        return done;
    }
    void for_each_tool(void (*f)(std::string_view, void*), void* ctx) override { bin::for_each_name(f, ctx); }
    std::optional<std::size_t> read_file(u8 slot, vfs::Dir d, Bytes path, MutBytes out) override {
        return vfs::read(slot, d, path, out);
    }
    bool verify_recovery(const std::array<u8, KEY_BYTES>& key) override { return vfs::verify_recovery(key); }
    std::size_t history_count() override { return console::history_count(); }
    std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) override {
        return console::history_recent(k, out);
    }
    // Returns a reference, so the caller can change the level in place. A task without a slot
    // shares entry 0, the console's own counter.
    unsigned& run_level() override { return RUN_LEVEL[me() < SESSIONS ? me() : 0]; }
    void exit_or_quit() override { console::exit_or_quit(); }
    void power_off() override { console::power_off(); }
    std::span<const Builtin> machine_builtins() override { return MACHINE_BUILTINS; }
    void syslog_dump() override { console::syslog_dump(); }
    void admin_reboot() override { reboot(); }
    void admin_upgrade(Bytes rest) override { console::admin_upgrade(rest); }
    void service_start(Bytes rest) override { admin_service_start(rest); }
    void service_stop(Bytes rest) override { admin_service_stop(rest); }
    void service_restart(Bytes rest) override { admin_service_restart(rest); }
    void service_logs(Bytes rest) override { admin_service_logs(rest); }
    void service_list() override { admin_service_list(); }
};
// The object has no data members, so one instance can serve all tasks; what differs between tasks
// is kept in tables indexed by me() or in the modules it forwards to.
constinit KernelMachine MACHINE{};

// The source is looked up again for each byte, so a change made by set_input applies from the next
// byte. A task with no Input, or without a slot, reads the serial line. The acquire load pairs
// with the release store in set_input, so the object is seen fully built.
u8 next_byte() {
    const std::size_t id = me();
    Input* in = id < SESSIONS ? INPUTS[id].load(std::memory_order_acquire) : nullptr;
    return in ? in->receive() : hal::serial::receive();
}

}  // namespace

PathEnv& paths() { return MACHINE; }
Machine& machine() { return MACHINE; }
Out& out() { return SERIAL_OUT; }

// ---- Session table ----

std::optional<std::string_view> session() {
    const std::size_t id = me();
    if (id >= SESSIONS) return std::nullopt;
    auto g = SESSION.lock();
    return (*g)[id];
}

// Changes the calling task's entry only; there is no way here to log another task in or out.
// Without a slot the call is ignored.
void set_session(std::optional<std::string_view> user) {
    const std::size_t id = me();
    if (id >= SESSIONS) return;
    auto g = SESSION.lock();
    (*g)[id] = user;
}

void set_session_winsize(u16 cols, u16 rows) {
    WIN_COLS.store(cols, std::memory_order_relaxed);
    WIN_ROWS.store(rows, std::memory_order_relaxed);
}

bool take_end_request() {
    const std::size_t id = me();
    // exchange reads and clears in one step, so one request is reported once.
    return id < SESSIONS && END_REQUEST[id].exchange(false);
}

// Only the pointer is stored, so the Input must stay alive until this task sets another one.
// Passing nullptr sends next_byte back to the serial line.
void set_input(Input* input) {
    const std::size_t id = me();
    if (id < SESSIONS) INPUTS[id].store(input, std::memory_order_release);
}

// ---- Line editors of SSH shells ----

namespace {
// Per task, owned by that task alone.
constinit std::optional<lineedit::LineEditor> EDITORS[SESSIONS]{};

// Null stands both for a task without a slot and for one that has not called editor_new. The
// functions below then do nothing or return an empty result.
lineedit::LineEditor* my_editor() {
    const std::size_t id = me();
    return id < SESSIONS && EDITORS[id] ? &*EDITORS[id] : nullptr;
}
}  // namespace

void editor_new(bool echo, bool interactive) {
    const std::size_t id = me();
    // emplace destroys an editor left in the slot by an earlier shell, so the new one starts
    // without its text or prompt.
    if (id < SESSIONS) EDITORS[id].emplace(echo, interactive);
}

void editor_set_prompt_from_user(std::string_view user, Bytes label) {
    if (auto* e = my_editor()) e->set_prompt_from_user(user, label);
}

void editor_start(Bytes prompt, lineedit::Sink& sink) {
    if (auto* e = my_editor()) e->start(prompt, sink);
}

// Handles one byte and returns, where read_line loops until the line is done. None means either
// that the line is unfinished or that the task has no editor.
std::optional<std::size_t> editor_feed(u8 byte, lineedit::Sink& sink) {
    auto* e = my_editor();
    if (!e) return std::nullopt;
    ConsoleHost host;
    // Read again for every byte, so completion follows a login or logout without a new editor.
    // session() has released its lock before feed runs.
    host.user = session();
    return e->feed(byte, sink, host);
}

// The result is a view, so use or copy it before editor_new replaces the editor.
Bytes editor_buf() {
    auto* e = my_editor();
    return e ? e->buf() : Bytes{};
}

// ---- Line input ----

void SerialSink::put(Bytes bytes) { hal::serial::print_bytes(bytes); }

namespace {
constexpr std::string_view FIXED_WORDS[] = {"help", "whoami", "su",      "passwd", "logout",
                                            "free", "df",     "history", "run",    "quit"};
}

// Offers all names that fit the word's position: commands and tools for word 0, entries of the
// working directory for later words. The second argument is ignored, so nothing is filtered here.
void ConsoleHost::candidates(std::size_t word_index, Bytes, lineedit::Emit& emit) {
    if (word_index == 0) {
        for (auto w : FIXED_WORDS) emit.emit(b(w));
        // A lambda without captures converts to the plain function pointer required here, so emit
        // has to travel through ctx.
        bin::for_each_name(
            [](std::string_view name, void* ctx) { static_cast<lineedit::Emit*>(ctx)->emit(b(name)); },
            &emit);
        return;
    }
    // Without a user there is no slot whose directory could be listed, so later words get no
    // candidates.
    if (!user) return;
    auto slot = users::index(*user);
    if (!slot) return;
    u8 path[CWD_BYTES]{};
    auto where = syscalls::cwd(MutBytes(path));
    u8 listing[LIST_BYTES]{};
    auto n = vfs::list(*slot, where.dir, Bytes(path, where.len), MutBytes(listing), vfs::ListNames::Typeable);
    if (!n) return;
    // Capping the length keeps the view inside listing even if a larger size is reported.
    Bytes rest(listing, *n < LIST_BYTES ? *n : LIST_BYTES);
    // Takes one newline-ended entry per turn; the last one may lack the newline. "docs/" followed
    // by "a.txt" emits "docs" and "a.txt", since a closing slash is removed and empty entries are
    // skipped.
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != '\n') ++i;
        Bytes entry = rest.first(i);
        if (!entry.empty() && entry.back() == '/') entry = entry.first(entry.size() - 1);
        if (!entry.empty()) emit.emit(entry);
        rest = i < rest.size() ? rest.subspan(i + 1) : Bytes();
    }
}

std::optional<std::size_t> ConsoleHost::history_recent(std::size_t k, MutBytes out) {
    return console::history_recent(k, out);
}

// Blocks until a byte completes the line. The editor lives only for this call; at most out.size()
// bytes are copied, and the cut length is returned. No terminating zero is written, so callers
// must use that length.
std::size_t read_line(Bytes prompt, MutBytes out, bool history, std::optional<std::string_view> user,
                      bool echo) {
    ConsoleHost host;
    if (user) host.user = users::canonical(*user);
    // With echo off the second flag is false as well, whatever history says.
    lineedit::LineEditor ed(echo, echo && history);
    SerialSink sink;
    ed.start(prompt, sink);
    std::optional<std::size_t> n;
    while (!n) n = ed.feed(next_byte(), sink, host);
    const std::size_t m = *n < out.size() ? *n : out.size();
    kest::copy(out, ed.buf().first(m));
    // This test looks at history and not at echo, so a caller reading a secret must pass false for
    // history, as read_hidden does.
    if (history && m > 0) history_add(Bytes(out.data(), m));
    return m;
}

// ---- History ----

void history_add(Bytes line) {
    auto g = HISTORY.lock();
    g->add(line);
}

// Filters empty lines for its callers; read_line makes the same test itself with m > 0.
void history_add_pub(Bytes line) {
    if (!line.empty()) history_add(line);
}

// The line is copied out under the lock, so the caller holds no view into a slot that a later add
// could overwrite.
std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) {
    auto g = HISTORY.lock();
    return g->recent(k, out);
}

// Counts all lines added, so it can pass 16 while history_recent reaches back 16 at most. Another
// task may add a line between the two calls, which shifts what k refers to.
std::size_t history_count() {
    auto g = HISTORY.lock();
    return g->count;
}

// ---- Prompt and paths ----

std::size_t build_prompt(MutBytes out, std::string_view user) {
    return console::build_prompt(MACHINE, out, user);
}
std::size_t cwd_path_label(MutBytes out) { return console::cwd_path_label(MACHINE, out); }

// ---- The shell on this machine ----

void denied(std::string_view message) { console::denied(SERIAL_OUT, message); }
void try_login(std::string_view name, Bytes password) { console::try_login(MACHINE, name, password); }
void su(std::string_view user, Bytes args) { console::su(MACHINE, user, args); }
void passwd_cmd(std::string_view user, Bytes args) { console::passwd_cmd(MACHINE, user, args); }
void recover_cmd(Bytes key) { console::recover_cmd(MACHINE, key); }
void command(std::string_view user, Bytes line) { console::command(MACHINE, user, line); }
void run_line(std::string_view user, Bytes line) { command(user, line); }
void run_tool(std::string_view user, Bytes tool, Bytes args, std::optional<program::Redirect> redirect) {
    console::run_tool(MACHINE, user, tool, args, redirect);
}
void run_script(std::string_view user, Bytes args) { console::run_script(MACHINE, user, args); }
void help() { console::help(MACHINE); }
void history_show() { console::history_show(MACHINE); }
void admin_cmd(std::string_view user, Bytes args) { console::admin_cmd(MACHINE, user, args); }
void syslog_cmd(std::string_view user) { console::syslog_cmd(MACHINE, user); }

// ---- The main loop ----

void run() {
    hal::serial::print("users:");
    users::for_each_name([](std::string_view n) { hal::serial::print(" {}", kest::Shown(n)); });
    hal::serial::print("\nlog in as `<user> <password>` (e.g. {} {}).\n\n", kest::settings::LOGIN_HINT_USER,
                       kest::settings::LOGIN_HINT_PASSWORD);
    // The kernel-hosted SSH service, before the enabled services' safe-boot
    // window; without a free slot it simply does not run.
    if (hal::nic::present()) (void)sched::spawn(net::ssh::ssh_service);
    autostart_enabled();
    if (auto key = vfs::take_fresh_setup()) {
        hal::serial::print(
            "\n== Kestrin provisioning: a fresh /data was set up ==\n"
            "RECOVERY KEY (store offline \u2014 resets root if you are locked out):\n  ");
        // Two digits for each byte, with a leading zero, is the form parse_hex32 accepts. Without
        // the padding a byte such as 7 would print as one digit and the text would be too short.
        for (u8 v : *key) hal::serial::print("{:02x}", v);
        hal::serial::print("\nRecover any time from the login prompt with:  recover <key>\n\n");
    }
    hal::serial::print("Kestrin v{} \u2014 build {} \u00b7 https self-upgrade\n", VERSION, BUILD);
    kest::fill(MutBytes(LINE), 0);
    for (;;) {
        // The session is read again on each turn, so a logout or su done inside command shows at
        // the next prompt, and a failed login simply asks again.
        if (auto u = session()) {
            u8 prompt[PROMPT_BYTES]{};
            const std::size_t pl = build_prompt(MutBytes(prompt), *u);
            const std::size_t n = read_line(Bytes(prompt, pl), MutBytes(LINE), true, *u, true);
            // command receives a view into LINE, so nothing may read into LINE until it returns.
            command(*u, Bytes(LINE, n));
            // Checked once command has returned, so a requested restart does not cut the command
            // short.
            reboot_if_pending();
            continue;
        }
        // The login line carries a password but no leading "su", so redact would not recognise it.
        // Keeping history off is what holds it out of the ring.
        const std::size_t n = read_line(text_bytes("login: "), MutBytes(LINE), false, std::nullopt, true);
        login_line(MACHINE, Bytes(LINE, n));
    }
}

}  // namespace console
