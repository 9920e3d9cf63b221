// The console's main loop, login and identity commands, line input, and the shell.
#include "console/console_machine.hpp"

#include "base/sync.hpp"
#include "base/version.hpp"
#include "hal/serial.hpp"
#include "kest/build_settings.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace console {

constinit std::atomic<u16> WIN_COLS{0};
constinit std::atomic<u16> WIN_ROWS{0};

namespace {

using Sessions = std::optional<std::string_view>[SESSIONS];
constinit kernel::SpinLock<Sessions> SESSION{kernel::LockRank::ConsoleTables};  // rank ConsoleTables
constinit kernel::SpinLock<History> HISTORY{kernel::LockRank::ConsoleTables};   // rank ConsoleTables

// Per task, owned by that task alone.
constinit std::atomic<Input*> INPUTS[SESSIONS]{};
constinit std::atomic<bool> END_REQUEST[SESSIONS]{};
constinit unsigned RUN_LEVEL[SESSIONS]{};

// A refusal names up to a whole line's words (a tool, a cluster) and is never cut.
constexpr std::size_t MESSAGE_BYTES = LINE_BYTES + 96;

// The console's line buffer, reused for every login and shell line (task 0 only).
constinit u8 LINE[LINE_BYTES]{};

std::size_t me() { return sched::current_id(); }
Bytes text_bytes(std::string_view t) { return b(t); }
bool is(Bytes v, std::string_view word) { return kest::equal(v, b(word)); }

struct SerialOut final : Out {
    void write(const char* p, std::size_t n) override { hal::serial::print_bytes(std::string_view(p, n)); }
};
constinit SerialOut SERIAL_OUT{};

struct KernelPaths final : PathEnv {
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
};
constinit KernelPaths PATHS{};

u8 next_byte() {
    const std::size_t id = me();
    Input* in = id < SESSIONS ? INPUTS[id].load(std::memory_order_acquire) : nullptr;
    return in ? in->receive() : hal::serial::receive();
}

void print_text(Bytes v) { hal::serial::print_bytes(v); }

// A hidden prompt's input, trimmed, into a zero-filled buffer.
std::size_t read_hidden(std::string_view prompt, u8 (&buf)[LINE_BYTES], Bytes& out) {
    kest::fill(MutBytes(buf), 0);
    const std::size_t n = read_line(b(prompt), MutBytes(buf), false, std::nullopt, false);
    out = trim(Bytes(buf, n));
    return out.size();
}

}  // namespace

PathEnv& paths() { return PATHS; }
Out& out() { return SERIAL_OUT; }

// ---- Session table ----

std::optional<std::string_view> session() {
    const std::size_t id = me();
    if (id >= SESSIONS) return std::nullopt;
    auto g = SESSION.lock();
    return (*g)[id];
}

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
    return id < SESSIONS && END_REQUEST[id].exchange(false);
}

void set_input(Input* input) {
    const std::size_t id = me();
    if (id < SESSIONS) INPUTS[id].store(input, std::memory_order_release);
}

// ---- Line editors of SSH shells ----

namespace {
// Per task, owned by that task alone.
constinit std::optional<lineedit::LineEditor> EDITORS[SESSIONS]{};

lineedit::LineEditor* my_editor() {
    const std::size_t id = me();
    return id < SESSIONS && EDITORS[id] ? &*EDITORS[id] : nullptr;
}
}  // namespace

void editor_new(bool echo, bool interactive) {
    const std::size_t id = me();
    if (id < SESSIONS) EDITORS[id].emplace(echo, interactive);
}

void editor_set_prompt_from_user(std::string_view user, Bytes label) {
    if (auto* e = my_editor()) e->set_prompt_from_user(user, label);
}

void editor_start(Bytes prompt, lineedit::Sink& sink) {
    if (auto* e = my_editor()) e->start(prompt, sink);
}

std::optional<std::size_t> editor_feed(u8 byte, lineedit::Sink& sink) {
    auto* e = my_editor();
    if (!e) return std::nullopt;
    ConsoleHost host;
    host.user = session();
    return e->feed(byte, sink, host);
}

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

void ConsoleHost::candidates(std::size_t word_index, Bytes, lineedit::Emit& emit) {
    if (word_index == 0) {
        for (auto w : FIXED_WORDS) emit.emit(b(w));
        bin::for_each_name(
            [](std::string_view name, void* ctx) { static_cast<lineedit::Emit*>(ctx)->emit(b(name)); },
            &emit);
        return;
    }
    if (!user) return;
    auto slot = users::index(*user);
    if (!slot) return;
    u8 path[CWD_BYTES]{};
    auto where = syscalls::cwd(MutBytes(path));
    u8 listing[LIST_BYTES]{};
    auto n = vfs::list(*slot, where.dir, Bytes(path, where.len), MutBytes(listing));
    if (!n) return;
    Bytes rest(listing, *n < LIST_BYTES ? *n : LIST_BYTES);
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

std::size_t read_line(Bytes prompt, MutBytes out, bool history, std::optional<std::string_view> user,
                      bool echo) {
    ConsoleHost host;
    if (user) host.user = users::canonical(*user);
    lineedit::LineEditor ed(echo, echo && history);
    SerialSink sink;
    ed.start(prompt, sink);
    std::optional<std::size_t> n;
    while (!n) n = ed.feed(next_byte(), sink, host);
    const std::size_t m = *n < out.size() ? *n : out.size();
    kest::copy(out, ed.buf().first(m));
    if (history && m > 0) history_add(Bytes(out.data(), m));
    return m;
}

// ---- History ----

void history_add(Bytes line) {
    auto g = HISTORY.lock();
    g->add(line);
}

void history_add_pub(Bytes line) {
    if (!line.empty()) history_add(line);
}

std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) {
    auto g = HISTORY.lock();
    return g->recent(k, out);
}

void history_show() {
    std::size_t count;
    {
        auto g = HISTORY.lock();
        count = g->count;
    }
    const std::size_t n = count < HISTORY_LINES ? count : HISTORY_LINES;
    // One line copied out at a time, so no lock is held while it is printed.
    for (std::size_t k = n; k >= 1; --k) {
        u8 line[LINE_BYTES];
        std::optional<std::size_t> len;
        {
            auto g = HISTORY.lock();
            const std::size_t shift = g->count - count;  // lines added meanwhile
            len = g->recent(k + shift, MutBytes(line));
        }
        if (!len) continue;
        hal::serial::print("  ");
        print_text(Bytes(line, *len));
        hal::serial::print("\n");
    }
}

// ---- Prompt and paths ----

std::size_t build_prompt(MutBytes out, std::string_view user) {
    return console::build_prompt(PATHS, out, user);
}
std::size_t cwd_path_label(MutBytes out) { return console::cwd_path_label(PATHS, out); }

void denied(std::string_view message) { console::denied(SERIAL_OUT, message); }

// ---- Login and identity commands ----

void try_login(std::string_view name, Bytes password) {
    if (!users::authenticate(name, password)) {
        hal::serial::print("login incorrect\n");
        return;
    }
    auto stored = users::canonical(name);
    if (!stored) {
        hal::serial::print("login incorrect\n");
        return;
    }
    set_session(*stored);
    syscalls::set_cwd(vfs::Dir::Files, Bytes());
    hal::serial::print("welcome, {}.\n", *stored);
}

void su(std::string_view user, Bytes args) {
    Split a = split_first_word(args);
    const std::string_view target = s(a.first);
    bool ok;
    if (user == "root")
        ok = users::index(target).has_value();
    else
        ok = users::authenticate(target, b(s(a.rest)));
    auto stored = ok ? users::canonical(target) : std::nullopt;
    if (!stored) {
        hal::serial::print("su: authentication failure\n");
        return;
    }
    set_session(*stored);
    syscalls::set_cwd(vfs::Dir::Files, Bytes());
    if (user == "root" && target != "root")
        hal::serial::print("now acting as '{}'. Its files/ and logs/ are yours; `logout` to return.\n",
                           *stored);
}

void passwd_cmd(std::string_view user, Bytes args) {
    const Bytes a = trim(args);
    const std::string_view target = a.empty() ? user : s(a);
    if (target != user && user != "root") {
        hal::serial::print("passwd: only root can change another user's password\n");
        return;
    }
    if (!users::index(target)) {
        hal::serial::print("passwd: no such user: {}\n", target);
        return;
    }
    if (users::is_service(target)) {
        hal::serial::print("passwd: {} is a service (no login)\n", target);
        return;
    }
    u8 buf[LINE_BYTES];
    Bytes t;
    if (target == user) {
        (void)read_hidden("current password: ", buf, t);
        if (!users::authenticate(user, t)) {
            hal::serial::print("passwd: authentication failed\n");
            return;
        }
    }
    u8 first[LINE_BYTES], second[LINE_BYTES];
    Bytes p1, p2;
    (void)read_hidden("new password: ", first, p1);
    (void)read_hidden("retype new password: ", second, p2);
    if (!kest::equal(p1, p2)) {
        hal::serial::print("passwd: passwords do not match\n");
        return;
    }
    if (p1.size() < 8) {
        hal::serial::print("passwd: password must be at least 8 characters\n");
        return;
    }
    auto r = localca::set_password(target, b(s(p1)));
    if (r.ok())
        hal::serial::print("passwd: updated password for {}\n", target);
    else
        hal::serial::print("passwd: {}\n", r.error());
}

void recover_cmd(Bytes key_text) {
    std::array<u8, KEY_BYTES> key{};
    if (!parse_hex32(key_text, key)) {
        hal::serial::print("recover: key must be 64 hex characters\n");
        return;
    }
    if (!vfs::verify_recovery(key)) {
        hal::serial::print("recover: invalid recovery key\n");
        return;
    }
    u8 buf[LINE_BYTES];
    Bytes pw;
    if (read_hidden("new root password: ", buf, pw) == 0) {
        hal::serial::print("recover: empty password \u2014 aborted\n");
        return;
    }
    auto r = localca::set_password("root", pw);
    if (r.ok())
        hal::serial::print("root password reset \u2014 log in as root.\n");
    else
        hal::serial::print("recover: {}\n", r.error());
}

// ---- Shell ----

namespace {

void whoami(std::string_view user) { hal::serial::print("{}\n", user); }

void exit_or_quit() {
    if (me() == 0) power_off();
    // A session is ended, never the machine: only the console powers off.
    set_session(std::nullopt);
    if (me() < SESSIONS) END_REQUEST[me()].store(true);
}

// The builtins; each gets the user and the arguments.
struct Builtin {
    std::string_view word;
    void (*run)(std::string_view user, Bytes args);
};
constexpr Builtin BUILTINS[] = {
    {"cd", [](std::string_view u, Bytes a) { cd(PATHS, u, a); }},
    {"pwd", [](std::string_view, Bytes) { pwd(PATHS); }},
    {"su", [](std::string_view u, Bytes a) { su(u, a); }},
    {"passwd", [](std::string_view u, Bytes a) { passwd_cmd(u, a); }},
    {"logout", [](std::string_view, Bytes) { set_session(std::nullopt); }},
    {"whoami", [](std::string_view u, Bytes) { whoami(u); }},
    {"history", [](std::string_view, Bytes) { history_show(); }},
    {"run", [](std::string_view u, Bytes a) { run_script(u, a); }},
    {"help", [](std::string_view, Bytes) { help(); }},
    {"exit", [](std::string_view, Bytes) { exit_or_quit(); }},
    {"quit", [](std::string_view, Bytes) { exit_or_quit(); }},
    {"admin", [](std::string_view u, Bytes a) { admin_cmd(u, a); }},
    {"free", [](std::string_view, Bytes) { console::free(); }},
    {"df", [](std::string_view, Bytes) { df(); }},
    {"disk", [](std::string_view, Bytes) { disk(); }},
    {"mount", [](std::string_view, Bytes) { mount_cmd(); }},
    {"ps", [](std::string_view, Bytes) { ps_cmd(); }},
    {"ports", [](std::string_view, Bytes) { ports_cmd(); }},
    {"netstat", [](std::string_view, Bytes) { ports_cmd(); }},
    {"syslog", [](std::string_view u, Bytes) { syslog_cmd(u); }},
};

}  // namespace

void command(std::string_view user, Bytes line) {
    const Bytes l = trim(line);
    const RedirectSplit r = split_redirect(l);
    const Bytes k = trim(r.command);
    if (k.empty()) return;
    const Split w = split_first_word(k);
    for (const Builtin& bi : BUILTINS)
        if (is(w.first, bi.word)) {
            bi.run(user, w.rest);
            return;
        }

    u8 target[RESOLVED_BYTES]{};
    std::optional<program::Redirect> redirect;
    if (r.redirect) {
        const ResolvedLen rl = resolve_path(PATHS, r.redirect->target, MutBytes(target));
        redirect = program::Redirect{rl.owner, rl.dir, Bytes(target, rl.len), r.redirect->append};
    }
    const std::string_view word = s(w.first);
    if (authz::is_cluster(word)) {
        if (w.rest.empty()) {
            hal::serial::print("usage: {} <tool> [args]\n", word);
            return;
        }
        const Split t = split_first_word(w.rest);
        kest::fmt::Buffer<MESSAGE_BYTES> msg;
        if (!authz::has_grant(user, word, true)) {
            kest::fmt::format_to(msg, "no grant for service '{}'", word);
            denied(msg.view());
            return;
        }
        auto cluster = authz::find_cluster(word);
        if (!cluster) {
            kest::fmt::format_to(msg, "no grant for service '{}'", word);
            denied(msg.view());
            return;
        }
        if (!cluster->has_member(s(t.first))) {
            kest::fmt::format_to(msg, "'{}' is not part of service '{}'", s(t.first), word);
            denied(msg.view());
            return;
        }
        run_tool(user, t.first, t.rest, redirect);
        return;
    }
    if (!authz::may_run_bare(user, word)) {
        kest::fmt::Buffer<MESSAGE_BYTES> msg;
        kest::fmt::format_to(msg, "no grant for tool '{}'", word);
        denied(msg.view());
        return;
    }
    run_tool(user, w.first, w.rest, redirect);
}

void run_line(std::string_view user, Bytes line) { command(user, line); }

void run_tool(std::string_view user, Bytes tool, Bytes args, std::optional<program::Redirect> redirect) {
    auto r = program::exec(user, tool, args, redirect);
    if (r.ok()) return;
    const program::ExecErr e = r.error();
    kest::fmt::Buffer<MESSAGE_BYTES> msg;
    if (auto v = program::integrity_error(e)) {
        kest::fmt::format_to(msg, "{} failed manifest verification: {}", s(tool), kest_cert::message(*v));
        denied(msg.view());
    } else if (e == program::ExecErr::UnknownTool) {
        hal::serial::print("unknown tool: {}\n", s(tool));
    } else if (e == program::ExecErr::RedirectDenied) {
        denied("user-directed writes may only target files/");
    } else {
        hal::serial::print("{}: failed to load\n", s(tool));
    }
}

void run_script(std::string_view user, Bytes args) {
    const Bytes p = trim(args);
    if (p.empty()) {
        hal::serial::print("run: usage: run <path>\n");
        return;
    }
    const std::size_t id = me() < SESSIONS ? me() : 0;
    if (RUN_LEVEL[id] >= RUN_DEPTH) {
        hal::serial::print("run: scripts nest at most {} deep; not running {}\n", RUN_DEPTH, s(p));
        return;
    }
    u8 path[RESOLVED_BYTES]{};
    const ResolvedLen r = resolve_path(PATHS, p, MutBytes(path));
    std::optional<u8> slot = r.owner && user == "root" ? r.owner : users::index(user);
    u8 script[SCRIPT_BYTES]{};
    std::optional<std::size_t> n;
    if (slot) n = vfs::read(*slot, r.dir, Bytes(path, r.len), MutBytes(script));
    if (!n) {
        hal::serial::print("run: not found: {}\n", s(p));
        return;
    }
    ++RUN_LEVEL[id];
    Bytes rest(script, *n < SCRIPT_BYTES ? *n : SCRIPT_BYTES);
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != '\n') ++i;
        const Bytes piece = trim(rest.first(i));
        rest = i < rest.size() ? rest.subspan(i + 1) : Bytes();
        if (piece.empty() || piece[0] == '#') continue;
        hal::serial::print("{}@kest> ", user);
        print_text(piece);
        hal::serial::print("\n");
        command(user, piece);
    }
    --RUN_LEVEL[id];
}

void help() {
    hal::serial::print_bytes(HELP_TEXT);
    hal::serial::print("programs in /bin:");
    bin::for_each_name([](std::string_view name, void*) { hal::serial::print(" {}", name); }, nullptr);
    hal::serial::print("\n");
}

// ---- The main loop ----

void run() {
    hal::serial::print("users:");
    users::for_each_name([](std::string_view n) { hal::serial::print(" {}", n); });
    hal::serial::print("\nlog in as `<user> <password>` (e.g. {} {}).\n\n", kest::settings::LOGIN_HINT_USER,
                       kest::settings::LOGIN_HINT_PASSWORD);
    // No network card driver yet: no SSH service task to start.
    autostart_enabled();
    if (auto key = vfs::take_fresh_setup()) {
        hal::serial::print(
            "\n== Kestrin provisioning: a fresh /data was set up ==\n"
            "RECOVERY KEY (store offline \u2014 resets root if you are locked out):\n  ");
        for (u8 v : *key) hal::serial::print("{:02x}", v);
        hal::serial::print("\nRecover any time from the login prompt with:  recover <key>\n\n");
    }
    hal::serial::print("Kestrin v{} \u2014 build {} \u00b7 https self-upgrade\n", VERSION, BUILD);
    kest::fill(MutBytes(LINE), 0);
    for (;;) {
        if (auto u = session()) {
            u8 prompt[PROMPT_BYTES]{};
            const std::size_t pl = build_prompt(MutBytes(prompt), *u);
            const std::size_t n = read_line(Bytes(prompt, pl), MutBytes(LINE), true, *u, true);
            command(*u, Bytes(LINE, n));
            reboot_if_pending();
            continue;
        }
        const std::size_t n = read_line(text_bytes("login: "), MutBytes(LINE), false, std::nullopt, true);
        const Bytes t = trim(Bytes(LINE, n));
        if (is(t, "quit") || is(t, "exit")) power_off();
        if (t.size() >= 8 && is(t.first(8), "recover ")) {
            recover_cmd(trim(t.subspan(8)));
            continue;
        }
        if (t.empty()) continue;
        const Split w = split_first_word(t);
        if (w.rest.empty()) {
            u8 pw[LINE_BYTES];
            Bytes typed;
            (void)read_hidden("password: ", pw, typed);
            try_login(s(w.first), b(s(typed)));
        } else {
            try_login(s(w.first), b(s(w.rest)));
        }
    }
}

}  // namespace console
