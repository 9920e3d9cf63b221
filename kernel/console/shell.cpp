// The shell over console::Machine: dispatch, builtins, scripts, the login line,
// su/passwd/recover and the admin family's arguments.
#include "console/shell.hpp"

#include "kest/build_settings.hpp"
#include "kest/builtin_records.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace console {

namespace {

// A refusal names up to a whole line's words (a tool, a cluster) and is never cut.
constexpr std::size_t MESSAGE_BYTES = LINE_BYTES + 96;

// Takes the text side as a plain string, so the word tests below read as comparisons with
// literals. The comparison is exact and case matters: `CD` is not `cd`.
bool is(Bytes v, std::string_view word) { return kest::equal(v, b(word)); }

// Writes the bytes as they are, without a format pass, so a brace in typed text or in a history
// line is printed as a brace.
void print_bytes(Machine& m, Bytes v) { m.out().write(reinterpret_cast<const char*>(v.data()), v.size()); }

// A hidden prompt's input, trimmed, into a zero-filled buffer.
Bytes read_hidden(Machine& m, std::string_view prompt, u8 (&buf)[LINE_BYTES]) {
    // The result is a view into the caller's buffer, so that buffer must outlive every use of it.
    // A function that needs two inputs at once, as passwd_cmd does, must give each its own buffer.
    kest::fill(MutBytes(buf), 0);
    const std::size_t n = m.read_hidden(prompt, MutBytes(buf));
    // The reported length is clamped before it is used, so a Machine that returns more than the
    // buffer holds cannot make the view run past its end. Blanks around the input are trimmed and
    // never become part of a password.
    return trim(Bytes(buf, n < LINE_BYTES ? n : LINE_BYTES));
}

// Yields an empty view when nothing but blanks is left, which admin_service uses to detect a
// missing name.
std::string_view first_word(Bytes rest) { return s(split_first_word(trim(rest)).first); }

// A fresh copy of the local user region, one use at a time: no use yields, and
// kernel code is never preempted.
constinit localca::Image FRESH_USERS{};

// Identities that verify in the built-in table, and in the local user region
// as it is on the disk now (not the start-up copy); and whether name is among them.
struct Census {
    // The two counts are kept apart while counting, but may_issue compares only their sum with
    // users::MAX_INDEX.
    std::size_t builtin = 0;
    std::size_t local = 0;
    bool has_name = false;
};
Census census(std::string_view name) {
    Census c;
    const Bytes builtin(kest::builtin::USERS);
    // The subtraction form stays in range because `at` never passes the table's size. A tail
    // shorter than one record is ignored: a table of two records and five spare bytes yields two
    // rounds.
    for (std::size_t at = 0; builtin.size() - at >= users::UserRecord::SIZE; at += users::UserRecord::SIZE) {
        const Bytes raw = builtin.subspan(at, users::UserRecord::SIZE);
        // A record counts, and its name is taken, only when its signature verifies under the
        // authority's key. One that fails uses no place in the table and blocks no name.
        if (!kest_cert::authz::verify_user(kest::settings::AUTHORITY_PUBKEY, raw).ok()) continue;
        ++c.builtin;
        // The `|=` keeps an earlier match. A plain assignment would let the next record with
        // another name clear it.
        c.has_name |= users::name_of(raw) == name;
    }
    (void)localca::read_image(localca::USER_REGION, FRESH_USERS);
    // Local records are checked against the machine's own key, not the authority's, since this
    // machine issues them. The names are compared only after that check, as for the built-in
    // table.
    localca::for_each_slot(FRESH_USERS, localca::USER_REGION, [&](Bytes raw) {
        if (kest_cert::authz::verify_user(localca::MACHINE_PUBKEY, raw).ok()) {
            ++c.local;
            c.has_name |= users::name_of(raw) == name;
        }
        return true;
    });
    return c;
}

void whoami(Machine& m, std::string_view user) { say(m.out(), "{}\n", user); }

// command() searches this table before the machine's builtins and before any tool, so a word
// listed here hides both. The lambdas capture nothing, which lets them convert to the plain
// function pointer in Builtin, and each one drops the parameters its builtin has no use for.
constexpr Builtin BUILTINS[] = {
    {"cd", [](Machine& m, std::string_view u, Bytes a) { cd(m, u, a); }},
    {"pwd", [](Machine& m, std::string_view, Bytes) { pwd(m); }},
    {"su", [](Machine& m, std::string_view u, Bytes a) { su(m, u, a); }},
    {"passwd", [](Machine& m, std::string_view u, Bytes a) { passwd_cmd(m, u, a); }},
    {"logout", [](Machine& m, std::string_view, Bytes) { m.set_session(std::nullopt); }},
    {"whoami", [](Machine& m, std::string_view u, Bytes) { whoami(m, u); }},
    {"history", [](Machine& m, std::string_view, Bytes) { history_show(m); }},
    {"run", [](Machine& m, std::string_view u, Bytes a) { run_script(m, u, a); }},
    {"help", [](Machine& m, std::string_view, Bytes) { help(m); }},
    {"exit", [](Machine& m, std::string_view, Bytes) { m.exit_or_quit(); }},
    {"quit", [](Machine& m, std::string_view, Bytes) { m.exit_or_quit(); }},
    {"admin", [](Machine& m, std::string_view u, Bytes a) { admin_cmd(m, u, a); }},
    {"syslog", [](Machine& m, std::string_view u, Bytes) { syslog_cmd(m, u); }},
};

}  // namespace

// ---- The shell ----

void command(Machine& m, std::string_view user, Bytes line) {
    // The redirection is split off before the first word is taken, so builtins and tools receive
    // arguments without it. An empty command then ends the line before the redirection is even
    // looked at.
    const Bytes l = trim(line);
    const RedirectSplit r = split_redirect(l);
    const Bytes k = trim(r.command);
    if (k.empty()) return;
    const Split w = split_first_word(k);
    for (const Builtin& bi : BUILTINS)
        if (is(w.first, bi.word)) {
            bi.run(m, user, w.rest);
            return;
        }
    // Searched second, so when a machine builtin shares its word with one of the shell's own, the
    // shell's own runs.
    for (const Builtin& bi : m.machine_builtins())
        if (is(w.first, bi.word)) {
            bi.run(m, user, w.rest);
            return;
        }

    // The redirect built below holds a view into this buffer, so the buffer must stay in this
    // frame until run_tool has returned.
    u8 target[RESOLVED_BYTES]{};
    std::optional<program::Redirect> redirect;
    const Bytes typed_target = r.redirect ? r.redirect->target : Bytes{};
    if (r.redirect) {
        // No quoting exists, so a target with a blank or a second '>' would
        // name a file no later line can name again.
        for (u8 c : r.redirect->target)
            if (c == ' ' || c == '\t' || c == '>') {
                denied(m.out(), "a redirection target is one name");
                return;
            }
        // Resolving only says whose directory the path names. Whether this user may write there is
        // decided in exec, and run_tool turns its RedirectDenied and RedirectForeign answers into
        // messages.
        const ResolvedLen rl = resolve_path(m, r.redirect->target, MutBytes(target));
        redirect = program::Redirect{rl.owner, rl.dir, Bytes(target, rl.len), r.redirect->append};
    }
    const std::string_view word = s(w.first);
    kest::fmt::Buffer<MESSAGE_BYTES> msg;
    // A cluster's name is tested before any tool's, so a tool with the same name as a cluster
    // cannot be started by that bare word. In `core foo`, `core` is the cluster and `foo` the tool
    // to run.
    if (authz::is_cluster(word)) {
        if (w.rest.empty()) {
            say(m.out(), "usage: {} <tool> [args]\n", word);
            return;
        }
        const Split t = split_first_word(w.rest);
        // The grant is asked for first, and a missing grant and a cluster that is not found both
        // end as an empty optional. The user gets the same refusal for either.
        auto cluster = authz::has_grant(user, word, true) ? authz::find_cluster(word) : std::nullopt;
        if (!cluster) {
            kest::fmt::format_to(msg, "no grant for service '{}'", word);
            denied(m.out(), msg.view());
            return;
        }
        // A cluster grant reaches only the cluster's own members. Without this test, a grant for
        // one cluster would start any tool typed after its name.
        if (!cluster->has_member(s(t.first))) {
            kest::fmt::format_to(msg, "'{}' is not part of service '{}'", s(t.first), word);
            denied(m.out(), msg.view());
            return;
        }
        run_tool(m, user, t.first, t.rest, redirect, typed_target);
        return;
    }
    // The form without a cluster word has its own rule, and this is its gate: run_tool does no
    // grant check itself, so each call to it from here must come after one.
    if (!authz::may_run_bare(user, word)) {
        kest::fmt::format_to(msg, "no grant for tool '{}'", word);
        denied(m.out(), msg.view());
        return;
    }
    run_tool(m, user, w.first, w.rest, redirect, typed_target);
}

void run_tool(Machine& m, std::string_view user, Bytes tool, Bytes args,
              std::optional<program::Redirect> redirect, Bytes typed_target) {
    // The exec call does the loading and running. What follows only turns its outcome into a line
    // for the user, and a run that succeeded with its output intact adds nothing.
    auto r = m.exec(user, tool, args, redirect);
    if (r.ok()) {
        if (r.value().output_lost) say(m.out(), "{}: output not written to {}\n", s(tool), s(typed_target));
        return;
    }
    const program::ExecErr e = r.error();
    kest::fmt::Buffer<MESSAGE_BYTES> msg;
    // Integrity failures are asked about first because they carry a further reason to print. The
    // remaining codes are compared one by one, and any code not named here ends in the general
    // `failed to load` line.
    if (auto v = program::integrity_error(e)) {
        kest::fmt::format_to(msg, "{} failed manifest verification: {}", s(tool), kest_cert::message(*v));
        denied(m.out(), msg.view());
    } else if (e == program::ExecErr::UnknownTool) {
        say(m.out(), "unknown tool: {}\n", s(tool));
    } else if (e == program::ExecErr::RedirectDenied) {
        denied(m.out(), "user-directed writes may only target files/");
    } else if (e == program::ExecErr::RedirectForeign) {
        denied(m.out(), "user-directed writes may only target your own files/");
    } else {
        say(m.out(), "{}: failed to load\n", s(tool));
    }
}

void run_script(Machine& m, std::string_view user, Bytes args) {
    const Bytes p = trim(args);
    if (p.empty()) {
        say(m.out(), "run: usage: run <path>\n");
        return;
    }
    // This is a reference to the calling task's counter, not a copy. A `run` line inside a script
    // comes back here through command() and sees the raised level.
    unsigned& level = m.run_level();
    // The depth limit also bounds the stack, since each nested run keeps its own path and script
    // buffers in its frame. It stops a script that runs itself as well.
    if (level >= RUN_DEPTH) {
        say(m.out(), "run: scripts nest at most {} deep; not running {}\n", RUN_DEPTH, s(p));
        return;
    }
    u8 path[RESOLVED_BYTES]{};
    const ResolvedLen r = resolve_path(m, p, MutBytes(path));
    // Root reads from the store of the owner the path names, when it names one. Everyone else
    // reads from their own slot, and a user without an index has no slot, which ends as `not
    // found`.
    const std::optional<u8> slot = r.owner && users::is_root(user) ? r.owner : users::index(user);
    u8 script[SCRIPT_BYTES]{};
    std::optional<std::size_t> n;
    if (slot) n = m.read_file(*slot, r.dir, Bytes(path, r.len), MutBytes(script));
    if (!n) {
        say(m.out(), "run: not found: {}\n", s(p));
        return;
    }
    ++level;
    // The length is clamped to the buffer, so at most SCRIPT_BYTES of a script are run.
    Bytes rest(script, *n < SCRIPT_BYTES ? *n : SCRIPT_BYTES);
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && rest[i] != '\n') ++i;
        const Bytes piece = trim(rest.first(i));
        // The newline is skipped along with its line, and a last line without one empties the
        // rest. For `a\nb` the first round takes `a` and leaves `b`; the second finds no newline,
        // takes `b` and ends the loop.
        rest = i < rest.size() ? rest.subspan(i + 1) : Bytes();
        if (piece.empty() || piece[0] == '#') continue;
        // The line is echoed behind a prompt before it runs, so a script's output reads like a
        // typed session.
        say(m.out(), "{}@kest> ", user);
        print_bytes(m, piece);
        say(m.out(), "\n");
        command(m, user, piece);
    }
    // Nothing between the increment and this line returns. An early return added to the loop would
    // have to lower the level too, or the task would slowly lose its ability to run scripts.
    --level;
}

// The tool callback is a plain function pointer and cannot capture, so the output travels through
// the `ctx` pointer and is cast back inside.
void help(Machine& m) {
    say(m.out(), "{}programs in /bin:", HELP_TEXT);
    m.for_each_tool([](std::string_view name, void* ctx) { say(*static_cast<Out*>(ctx), " {}", name); },
                    &m.out());
    say(m.out(), "\n");
}

void history_show(Machine& m) {
    // The count is taken once and fixes which lines are shown, even if other tasks add lines while
    // this one prints.
    const std::size_t count = m.history_count();
    const std::size_t n = count < HISTORY_LINES ? count : HISTORY_LINES;
    // One line copied out at a time, so no lock is held while it is printed;
    // lines added meanwhile shift the ones wanted further back.
    for (std::size_t k = n; k >= 1; --k) {
        u8 line[LINE_BYTES];
        // Shifts the index by the lines added since the start. If count was 5 and is now 7, the
        // line that was fifth most recent is asked for as the seventh, so the listing neither
        // repeats nor skips a line.
        const std::size_t shift = m.history_count() - count;
        const auto len = m.history_recent(k + shift, MutBytes(line));
        // A line that can no longer be fetched is passed over and the listing goes on with the
        // next newer one.
        if (!len) continue;
        say(m.out(), "  ");
        print_bytes(m, Bytes(line, *len));
        say(m.out(), "\n");
    }
}

// ---- Login and identity ----

void login_line(Machine& m, Bytes line) {
    const Bytes t = trim(line);
    if (is(t, "quit") || is(t, "exit")) {
        m.power_off();
        return;
    }
    // The line is already trimmed, so the blank in `recover ` means that something follows it. A
    // bare `recover` has seven characters, fails the size test and is treated as a login name.
    if (t.size() >= 8 && is(t.first(8), "recover ")) {
        recover_cmd(m, trim(t.subspan(8)));
        return;
    }
    if (t.empty()) return;
    const Split w = split_first_word(t);
    // A line with a second word carries the password with it, as in `alice secret`, and no hidden
    // prompt is shown. With the name alone, the password is asked for below.
    if (!w.rest.empty()) {
        try_login(m, s(w.first), b(s(w.rest)));
        return;
    }
    u8 pw[LINE_BYTES];
    const Bytes typed = read_hidden(m, "password: ", pw);
    try_login(m, s(w.first), b(s(typed)));
}

void try_login(Machine& m, std::string_view name, Bytes password) {
    // A name that does not exist and a wrong password both leave `stored` empty and print the same
    // line, so the answer does not tell which of the two was wrong.
    auto stored = users::authenticate(name, password) ? users::canonical(name) : std::nullopt;
    if (!stored) {
        say(m.out(), "login incorrect\n");
        return;
    }
    // The session gets the canonical name, not the text as it was typed. The directory is then
    // reset to the top of files/, so nothing of an earlier session's position carries over.
    m.set_session(*stored);
    m.set_cwd(vfs::Dir::Files, Bytes());
    say(m.out(), "welcome, {}.\n", *stored);
}

void su(Machine& m, std::string_view user, Bytes args) {
    Split a = split_first_word(args);
    const std::string_view target = s(a.first);
    bool ok;
    // Root needs no password, only a target that exists. For everyone else the rest of the line is
    // taken as the target's password.
    if (users::is_root(user))
        ok = users::index(target).has_value();
    else
        ok = users::authenticate(target, b(s(a.rest)));
    auto stored = ok ? users::canonical(target) : std::nullopt;
    if (!stored) {
        say(m.out(), "su: authentication failure\n");
        return;
    }
    m.set_session(*stored);
    m.set_cwd(vfs::Dir::Files, Bytes());
    // Uses the user who called, not the new session, so the hint appears just when root has
    // stepped down to another identity.
    if (users::is_root(user) && !users::is_root(target))
        say(m.out(), "now acting as '{}'. Its files/ and logs/ are yours; `logout` to return.\n", *stored);
}

void passwd_cmd(Machine& m, std::string_view user, Bytes args) {
    const Bytes a = trim(args);
    const std::string_view target = a.empty() ? user : s(a);
    // These checks come before the first prompt, so nobody is asked for a password that could not
    // be used.
    if (target != user && !users::is_root(user)) {
        say(m.out(), "passwd: only root can change another user's password\n");
        return;
    }
    if (!users::index(target)) {
        say(m.out(), "passwd: no such user: {}\n", target);
        return;
    }
    if (users::is_service(target)) {
        say(m.out(), "passwd: {} is a service (no login)\n", target);
        return;
    }
    // Changing one's own password requires the current one, for root too. Root changing another
    // user's password is not asked for any.
    if (target == user) {
        u8 buf[LINE_BYTES];
        if (!users::authenticate(user, read_hidden(m, "current password: ", buf))) {
            say(m.out(), "passwd: authentication failed\n");
            return;
        }
    }
    u8 first[LINE_BYTES], second[LINE_BYTES];
    // Both entries lose their outer blanks before they are compared and measured. `  abcdefg `
    // therefore counts as seven bytes and is refused below.
    const Bytes p1 = read_hidden(m, "new password: ", first);
    const Bytes p2 = read_hidden(m, "retype new password: ", second);
    if (!kest::equal(p1, p2)) {
        say(m.out(), "passwd: passwords do not match\n");
        return;
    }
    if (p1.size() < 8) {
        say(m.out(), "passwd: password must be at least 8 characters\n");
        return;
    }
    // This is the only step that changes anything, so each return above leaves the old password in
    // force.
    auto r = localca::set_password(target, b(s(p1)));
    if (r.ok())
        say(m.out(), "passwd: updated password for {}\n", target);
    else
        say(m.out(), "passwd: {}\n", std::string_view(r.error()));
}

void recover_cmd(Machine& m, Bytes key_text) {
    std::array<u8, KEY_BYTES> key{};
    // The text must decode fully into the key array before the key is checked, and a wrong length
    // gets its own message rather than `invalid recovery key`.
    if (!parse_hex32(key_text, key)) {
        say(m.out(), "recover: key must be 64 hex characters\n");
        return;
    }
    // The key is verified before the new password is asked for, and a failure ends the command
    // with nothing changed.
    if (!m.verify_recovery(key)) {
        say(m.out(), "recover: invalid recovery key\n");
        return;
    }
    u8 buf[LINE_BYTES];
    const Bytes pw = read_hidden(m, "new root password: ", buf);
    if (pw.empty()) {
        say(m.out(), "recover: empty password \u2014 aborted\n");
        return;
    }
    // Sets the password but opens no session. The user is still at the login prompt and has to log
    // in as root afterwards.
    auto r = localca::set_password(users::ROOT, pw);
    if (r.ok())
        say(m.out(), "root password reset \u2014 log in as root.\n");
    else
        say(m.out(), "recover: {}\n", std::string_view(r.error()));
}

void syslog_cmd(Machine& m, std::string_view user) {
    // The role is tested here because syslog_dump is not told who is asking.
    if (!users::is_root(user)) {
        denied(m.out(), "syslog: root only");
        return;
    }
    m.syslog_dump();
}

// ---- Admin family ----

bool may_issue(Out& o, std::string_view name, bool service) {
    // Runs first because it needs no table and no disk read. On each refusal this function prints
    // the reason itself, so callers simply return.
    if (auto why = identity_name_problem(b(name))) {
        say(o, "admin: invalid name '{}': {}\n", name, *why);
        return false;
    }
    const Census c = census(name);
    // Both lookups are needed. An identity created since the last start is not active yet, but the
    // census reads the disk and finds it, so the same name cannot be issued twice before a reboot.
    if (users::index(name) || c.has_name) {
        if (service)
            say(o, "admin: '{}' already exists\n", name);
        else
            say(o, "admin: user '{}' already exists\n", name);
        return false;
    }
    // Equality refuses as well: with MAX_INDEX identities already counted there is no index left
    // for one more.
    if (c.builtin + c.local >= users::MAX_INDEX) {
        say(o, "admin: the user table is full ({} identities): '{}' could never log in or own a store\n",
            users::MAX_INDEX, name);
        return false;
    }
    return true;
}

void admin_cmd(Machine& m, std::string_view user, Bytes args) {
    // This is the family's only role check. The functions and machine verbs called below are not
    // given the user, so a new caller that goes straight to them must check for root itself.
    if (!users::is_root(user)) {
        denied(m.out(), "admin: root only");
        return;
    }
    const Split w = split_first_word(trim(args));
    const std::string_view word = s(w.first);
    if (word == "user")
        admin_user(m, w.rest);
    else if (word == "grant")
        admin_grant(m, w.rest);
    else if (word == "service")
        admin_service(m, w.rest);
    else if (word == "upgrade")
        m.admin_upgrade(w.rest);
    else if (word == "reboot")
        m.admin_reboot();
    else
        say(m.out(), "{}", ADMIN_USAGE);
}

void admin_user(Machine& m, Bytes rest) {
    // For `create bob pw`, the first split yields `create` and the second `bob`, with `pw` left
    // over as the password. A missing name or password leaves one of these empty and prints the
    // usage line.
    const Split w = split_first_word(trim(rest));
    const Split np = split_first_word(trim(w.rest));
    if (s(w.first) != "create" || np.first.empty() || np.rest.empty()) {
        say(m.out(), "usage: admin user create <name> <password>\n");
        return;
    }
    const std::string_view name = s(np.first);
    if (!may_issue(m.out(), name, false)) return;
    auto r = localca::create_user(name, np.rest);
    if (!r.ok()) {
        say(m.out(), "admin: {}\n", std::string_view(r.error()));
        return;
    }
    say(m.out(),
        "created user '{}'. Grant tools, e.g.: admin grant {} core cluster\n"
        "(new users become active after a reboot)\n",
        name, name);
}

void admin_grant(Machine& m, Bytes rest) {
    // For `bob core cluster`, the user is `bob`, the capability `core` and the kind `cluster`. The
    // kind is everything left on the line, so an extra word makes it match neither `tool` nor
    // `cluster`.
    const Split u = split_first_word(trim(rest));
    const Split ck = split_first_word(trim(u.rest));
    const std::string_view kind = s(ck.rest);
    if ((kind != "tool" && kind != "cluster") || u.first.empty() || ck.first.empty()) {
        say(m.out(), "usage: admin grant <user> <cap> tool|cluster\n");
        return;
    }
    const std::string_view user = s(u.first), cap = s(ck.first);
    // Only the form of both names is checked here, with no lookup of the user. That fits the hint
    // admin_user prints, which suggests a grant right after creation, before the reboot.
    if (auto why = name_problem(u.first)) {
        say(m.out(), "admin: invalid name '{}': {}\n", user, *why);
        return;
    }
    if (auto why = name_problem(ck.first)) {
        say(m.out(), "admin: invalid capability '{}': {}\n", cap, *why);
        return;
    }
    auto r = localca::issue_grant(user, cap, kind == "cluster");
    if (!r.ok()) {
        say(m.out(), "admin: {}\n", std::string_view(r.error()));
        return;
    }
    say(m.out(), "granted '{}' to '{}' (active after reboot)\n", cap, user);
}

// Answers false when the services cluster itself is not found, so then no name passes as a
// service.
bool is_service_program(std::string_view name) {
    auto c = authz::find_cluster(authz::SERVICES);
    return c && c->has_member(name);
}

void admin_service(Machine& m, Bytes rest) {
    const Split w = split_first_word(trim(rest));
    const std::string_view word = s(w.first);
    if (word == "create") {
        const std::string_view name = first_word(w.rest);
        if (name.empty()) {
            say(m.out(), "usage: admin service create <name>\n");
            return;
        }
        // A name other rules give a meaning is refused before /bin is asked.
        if (auto why = identity_name_problem(b(name))) {
            say(m.out(), "admin: invalid name '{}': {}\n", name, *why);
            return;
        }
        if (!is_service_program(name)) {
            say(m.out(),
                "admin: '{}' is not a service. Only programs in the 'services' cluster can be services "
                "\u2014 see 'admin service list'.\n",
                name);
            return;
        }
        // Repeats the name check made above and adds what that one leaves out: whether the name is
        // taken and whether the table has room.
        if (!may_issue(m.out(), name, true)) return;
        auto r = localca::create_service(name);
        if (!r.ok()) {
            say(m.out(), "admin: {}\n", std::string_view(r.error()));
            return;
        }
        // The service is granted the single tool that bears its own name; `false` asks for a tool
        // grant, not a cluster grant. This must follow create_service, so that no grant is issued
        // for an identity that could not be created.
        auto g = localca::issue_grant(name, name, false);
        if (!g.ok()) say(m.out(), "admin: grant failed: {}\n", std::string_view(g.error()));
        say(m.out(),
            "created service '{}': no login, may run only the '{}' binary, home at services/{}/ (active "
            "after "
            "reboot)\n",
            name, name, name);
    } else if (word == "start") {
        m.service_start(w.rest);
    } else if (word == "stop") {
        m.service_stop(w.rest);
    } else if (word == "restart") {
        m.service_restart(w.rest);
    } else if (word == "logs") {
        m.service_logs(w.rest);
    } else if (word == "list") {
        m.service_list();
    } else {
        say(m.out(), "usage: admin service create|start|stop|restart|logs <name> | admin service list\n");
    }
}

}  // namespace console
