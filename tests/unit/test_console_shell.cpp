// The shell driven on the host: the same dispatch, login line, su/passwd/recover
// and admin code the kernel runs, over the real user table, grant decisions and
// local authority (on a fake data volume), with a recording fake machine for
// output, hidden prompts, /bin, the store and the machine's own commands.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "console/shell.hpp"
#include "identity_fakes.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

using console::Bytes;
using console::MutBytes;
using console::u8;
using identity_fakes::CountingWaiter;
using identity_fakes::FakeDisk;
using identity_fakes::setting;

// Sends whole typed lines through the shell and compares all the text that comes back.
// FakeMachine::line enters at console::command for a logged-in user and FakeMachine::login at
// console::login_line; both pass the machine itself, which is also the output, so prompts and
// messages appear in the order they were printed. The Shell fixture puts a fake disk and waiter
// under the user and authority modules before each test. Inside one test the session, passwords,
// created users and recorded calls build up, so the order of the lines matters.
std::string str(Bytes v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
// The view borrows the string. A literal argument makes a temporary string first, so its view is
// good only within the expression that contains the call.
Bytes by(const std::string& t) { return kest::as_bytes(t.data(), t.size()); }

// The console's texts as a user sees them.
const std::string HELP =
    "commands:\n"
    "  <tool> [args]              run a tool in your core namespace (or a direct grant)\n"
    "  <service> <tool> [args]    run a tool via a service (cluster) grant\n"
    "  ... > files/<name>         redirect output into your files/\n"
    "  run <file>                 execute a file of commands (shell script)\n"
    "  history                    recent commands (also \u2191/\u2193 at the prompt)\n"
    "  whoami | su <u> <pw> | logout | ps | cd <dir> | free | df | help | quit\n"
    "  (over SSH: full-screen tools like `quill` work; `ssh <box> '<cmd>'` runs one command)\n";
// Spelled out here rather than taken from the console, so a change to the console's own text makes
// the comparison fail.
const std::string ADMIN_USAGE =
    "usage:\n"
    "  admin user create <name> <password>\n"
    "  admin grant <user> <cap> tool|cluster\n"
    "  admin service create <name>   |   admin service list\n"
    "  admin reboot   restart the machine\n"
    "  admin upgrade http://host/img  pull a new OS image onto the boot disk + reboot\n";

// One request to run a tool, as the shell passed it on. Only the presence of a redirection is
// kept, not its target.
struct Exec {
    std::string user, tool, args;
    bool redirected;
};

// Records everything the shell asks of the machine; every text goes to `out`.
struct FakeMachine final : console::Machine, console::Out {
    std::string text;  // everything printed, prompts included
    // Empty when nobody is logged in; changed only through set_session.
    std::optional<std::string> session;
    bool session_set = false;
    std::deque<std::string> typed;  // lines for the hidden prompts, in order
    // Grows with each run, so an empty list after a refused line shows that the refusal came
    // before exec.
    std::vector<Exec> execs;
    std::map<std::string, std::string> files;  // "slot:dir:path" -> contents
    std::array<u8, console::KEY_BYTES> recovery{};
    std::vector<std::string> history;
    // How deeply scripts are nested at the moment; run_level hands it out by reference, so the
    // shell counts directly in it.
    unsigned level = 0;
    std::vector<std::string> calls;  // machine verbs, with their arguments
    vfs::Dir dir = vfs::Dir::Files;
    std::optional<u8> owner;
    // What exec answers: by default that /bin has no such tool.
    kest::Result<program::Done, program::ExecErr> exec_answer = kest::Err{program::ExecErr::UnknownTool};

    void write(const char* p, std::size_t n) override { text.append(p, n); }

    std::optional<u8> index(std::string_view name) override { return users::index(name); }
    std::optional<std::string_view> name_at(std::size_t slot) override { return users::name_at(slot); }
    // The working path is always empty: a length of 0 is returned and the buffer is left
    // untouched.
    std::pair<vfs::Dir, std::size_t> cwd(MutBytes) override { return {dir, 0}; }
    std::optional<u8> cwd_owner() override { return owner; }
    void set_cwd(vfs::Dir d, Bytes) override {
        dir = d;
        owner.reset();
        calls.push_back("set_cwd");
    }
    // Unlike set_cwd, this leaves no entry in calls.
    void set_cwd_as(u8 slot, vfs::Dir d, Bytes) override {
        dir = d;
        owner = slot;
    }
    // Only the root of each directory exists. The 0 is a successful result of length zero, not a
    // failure.
    std::optional<std::size_t> canonical(u8, vfs::Dir, Bytes path, MutBytes) override {
        if (path.empty()) return 0;
        return std::nullopt;
    }
    console::Out& out() override { return *this; }

    // The name is copied, because the view may refer to a buffer that does not outlive the call.
    void set_session(std::optional<std::string_view> user) override {
        session_set = true;
        session = user ? std::optional<std::string>(std::string(*user)) : std::nullopt;
    }
    // As the console's editor with echo off: the prompt, nothing typed, the line break.
    std::size_t read_hidden(std::string_view prompt, MutBytes dst) override {
        text += std::string(prompt) + "\r\n";
        // An empty queue acts like a user who only presses Enter, so a test that queues nothing
        // gets the empty-password case.
        if (typed.empty()) return 0;
        std::string t = typed.front();
        typed.pop_front();
        const std::size_t n = std::min(t.size(), dst.size());
        std::memcpy(dst.data(), t.data(), n);
        return n;
    }
    kest::Result<program::Done, program::ExecErr> exec(std::string_view user, Bytes tool, Bytes args,
                                                       std::optional<program::Redirect> r) override {
        // Recorded before answering, so a run that fails is listed too.
        execs.push_back({std::string(user), str(tool), str(args), r.has_value()});
        return exec_answer;
    }
    // The order of these names is the order in which help lists them; ctx is handed back unchanged
    // to the callback.
    void for_each_tool(void (*f)(std::string_view, void*), void* ctx) override {
        for (std::string_view n : {"hello", "ls", "echo"}) f(n, ctx);
    }
    // Looks the file up under its joined slot, directory and path. A missing file gives no value,
    // which differs from an empty file of length 0.
    std::optional<std::size_t> read_file(u8 slot, vfs::Dir d, Bytes path, MutBytes dst) override {
        auto it =
            files.find(std::to_string(slot) + ":" + std::string(console::dir_name(d)) + ":" + str(path));
        if (it == files.end()) return std::nullopt;
        const std::size_t n = std::min(it->second.size(), dst.size());
        std::memcpy(dst.data(), it->second.data(), n);
        return n;
    }
    bool verify_recovery(const std::array<u8, console::KEY_BYTES>& key) override { return key == recovery; }
    std::size_t history_count() override { return history.size(); }
    std::optional<std::size_t> history_recent(std::size_t k, MutBytes dst) override {
        // The second limit makes a longer list behave like the console's ring: with 20 lines
        // stored, position 17 is refused.
        if (k == 0 || k > history.size() || k > console::HISTORY_LINES) return std::nullopt;
        const std::string& l = history[history.size() - k];
        const std::size_t n = std::min(l.size(), dst.size());
        std::memcpy(dst.data(), l.data(), n);
        return n;
    }
    unsigned& run_level() override { return level; }
    void exit_or_quit() override { calls.push_back("exit_or_quit"); }
    void power_off() override { calls.push_back("power_off"); }
    // The table is static, so the returned span stays valid after the call. The cast inside the
    // entry holds because this table is handed out only by a FakeMachine.
    std::span<const console::Builtin> machine_builtins() override {
        static constexpr console::Builtin table[] = {
            {"free", [](Machine& m, std::string_view,
                        Bytes) { static_cast<FakeMachine&>(m).calls.push_back("free"); }},
        };
        return table;
    }
    void syslog_dump() override { calls.push_back("syslog_dump"); }
    void admin_reboot() override { calls.push_back("reboot"); }
    // The rest of the line is kept as received, so tests can check what each verb was given.
    void admin_upgrade(Bytes rest) override { calls.push_back("upgrade " + str(rest)); }
    void service_start(Bytes rest) override { calls.push_back("start " + str(rest)); }
    void service_stop(Bytes rest) override { calls.push_back("stop " + str(rest)); }
    void service_restart(Bytes rest) override { calls.push_back("restart " + str(rest)); }
    void service_logs(Bytes rest) override { calls.push_back("logs " + str(rest)); }
    void service_list() override { calls.push_back("list"); }

    // What one line typed at the shell prompt prints.
    std::string line(const std::string& user, const std::string& typed_line) {
        // Only the text is emptied; execs, calls and the session keep what earlier lines left
        // there.
        this->text.clear();
        console::command(*this, user, by(typed_line));
        return this->text;
    }
    // The same for a line typed before anyone is logged in, which is why it takes no user.
    std::string login(const std::string& line) {
        text.clear();
        console::login_line(*this, by(line));
        return text;
    }
};

// Prepares the global state of the user and authority modules for one test and detaches it again.
// GoogleTest builds a new fixture for each test, so disk, waiter and machine start fresh.
class Shell : public ::testing::Test {
protected:
    FakeDisk disk;
    CountingWaiter waiter;
    FakeMachine m;

    // The disk has to be in place before init, which starts the authority on it. The failure
    // counters are global and would otherwise carry wrong passwords over from an earlier test.
    void SetUp() override {
        localca::use_disk(&disk);
        users::use_waiter(&waiter);
        for (auto& fails : users::AUTH_FAILS) fails.store(0);
        localca::init();
    }
    // The modules hold plain pointers to members of this fixture, so these are cleared before the
    // members are destroyed; init then runs once more without the disk.
    void TearDown() override {
        localca::use_disk(nullptr);
        users::use_waiter(nullptr);
        localca::init();
    }
    // Looks the starting password up by account name, so tests need not spell it out.
    std::string pw(const char* account) { return setting(std::string(account) + "_password"); }
};

// One typed line and the full text it must print. The login table leaves user empty, since nobody
// is logged in there.
struct Case {
    const char* user;
    std::string line;
    std::string want;
};

// Dispatch and refusals as typed by users with and without grants.
TEST_F(Shell, DispatchAndRefusals) {
    // Long names that still fit the 256-byte line: 250 letters alone, or "server_tools " with its
    // 13 bytes plus 240.
    const std::string t250(250, 't'), x240(240, 'x');
    // birch lacks the grants these rows ask for, while alder has the service but may use only its
    // members through it: "hello" is refused there although she can run it bare. A line with
    // nothing before its redirection prints nothing.
    const Case cases[] = {
        {"birch", "tw-cli", "[DENIED] no grant for tool 'tw-cli'\n"},
        {"birch", "server_tools tw-cli", "[DENIED] no grant for service 'server_tools'\n"},
        {"birch", "server_tools", "usage: server_tools <tool> [args]\n"},
        {"birch", ">> files/x", ""},
        {"birch", "   ", ""},
        {"birch", "nosuchtool", "[DENIED] no grant for tool 'nosuchtool'\n"},
        // A refusal names the whole word, however much of the 256-byte line it takes.
        {"birch", t250, "[DENIED] no grant for tool '" + t250 + "'\n"},
        {"birch", "syslog", "[DENIED] syslog: root only\n"},
        {"birch", "admin", "[DENIED] admin: root only\n"},
        {"birch", "whoami", "birch\n"},
        {"alder", "server_tools hello", "[DENIED] 'hello' is not part of service 'server_tools'\n"},
        {"alder", "server_tools " + x240, "[DENIED] '" + x240 + "' is not part of service 'server_tools'\n"},
        // A cluster member typed bare is not a core tool.
        {"alder", "iambad", "[DENIED] no grant for tool 'iambad'\n"},
        {"alder", "passwd birch", "passwd: only root can change another user's password\n"},
        {"alder", "admin", "[DENIED] admin: root only\n"},
        // A '>' inside a word is part of it.
        {"birch", "tw>x", "[DENIED] no grant for tool 'tw>x'\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.line(c.user, c.line), c.want) << c.user << ": " << c.line;
    }
    EXPECT_TRUE(m.execs.empty()) << "a refused line reached exec";
}

TEST_F(Shell, ToolsRunThroughExecWithTheirRedirection) {
    // alder holds core: hello runs; the fake /bin answers unknown tool, which the shell names.
    EXPECT_EQ(m.line("alder", "hello there > out.txt"), "unknown tool: hello\n");
    // The count has to be right before the first record is read.
    ASSERT_EQ(m.execs.size(), 1u);
    EXPECT_EQ(m.execs[0].tool, "hello");
    // The redirection is taken off the line before the arguments are passed, so the tool does not
    // see "> out.txt".
    EXPECT_EQ(m.execs[0].args, "there");
    EXPECT_TRUE(m.execs[0].redirected);
    // A member of a granted cluster runs with the words after it.
    EXPECT_EQ(m.line("alder", "server_tools tw-cli a b"), "unknown tool: tw-cli\n");
    ASSERT_EQ(m.execs.size(), 2u);
    // The service word is used up by dispatch; exec receives the member as the tool and the words
    // after it as arguments.
    EXPECT_EQ(m.execs[1].tool, "tw-cli");
    EXPECT_EQ(m.execs[1].args, "a b");
    EXPECT_FALSE(m.execs[1].redirected);
}

TEST_F(Shell, RedirectionTargetsAndLostOutput) {
    // A target no later line could name again is refused before the tool runs.
    for (const char* line : {"hello hi > a > b", "hello hi > a b", "hello hi >> a\tb", "hello >>> a",
                             "hello > a>b", "server_tools tw-cli > x y"})
        EXPECT_EQ(m.line("alder", line), "[DENIED] a redirection target is one name\n") << line;
    // None of the six targets got as far as exec. In "hello >>> a", for instance, two signs mean
    // append and "> a" is left as the target, which contains a blank.
    EXPECT_TRUE(m.execs.empty());
    // Output the store did not take is reported once, with the tool and the
    // target as typed; a run that lost nothing says nothing.
    m.exec_answer = program::Done{true};
    // The message shows the target without the blanks around it but otherwise as typed, with the
    // directory part kept.
    EXPECT_EQ(m.line("alder", "hello hi >  nodir/f.txt "), "hello: output not written to nodir/f.txt\n");
    EXPECT_EQ(m.line("alder", "server_tools tw-cli >> ../full"), "tw-cli: output not written to ../full\n");
    m.exec_answer = program::Done{false};
    EXPECT_EQ(m.line("alder", "hello hi > f.txt"), "");
    // The three accepted lines ran once each; the refused ones above added nothing.
    EXPECT_EQ(m.execs.size(), 3u);
    m.exec_answer = kest::Err{program::ExecErr::RedirectForeign};
    EXPECT_EQ(m.line("birch", "hello > /data/alder/files/x"),
              "[DENIED] user-directed writes may only target your own files/\n");
}

TEST_F(Shell, BuiltinsIgnoreRedirection) {
    const std::string out = m.line("birch", "help > files/h.txt");
    // The fixed help text and the list of tools are compared separately, so the output is cut
    // where the list begins.
    const std::size_t cut = out.find("programs in /bin:");
    ASSERT_NE(cut, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, cut), HELP);
    EXPECT_EQ(cut, 532u) << "the help text is 532 bytes";
    EXPECT_EQ(out.substr(cut), "programs in /bin: hello ls echo\n");
    EXPECT_TRUE(m.execs.empty()) << "no file is written: nothing ran";
    // The entry in the machine's own table prints nothing here and only records that it was
    // called.
    EXPECT_EQ(m.line("root", "free > files/x"), "");
    EXPECT_EQ(m.calls.back(), "free");
    EXPECT_TRUE(m.execs.empty());
}

TEST_F(Shell, Scripts) {
    // File keys start with the slot number, which is asked for rather than assumed.
    const std::string birch = std::to_string(*users::index("birch"));
    // The note line is skipped without an echo; the command is shown behind a prompt before it
    // runs.
    m.files[birch + ":files:s.txt"] = "# note\nwhoami\n";
    // This script starts itself. Each of the eight levels echoes its one line, and the ninth start
    // is refused, which gives eight echoes and one message.
    m.files[birch + ":files:deep.txt"] = "run deep.txt\n";
    EXPECT_EQ(m.line("birch", "run s.txt"), "birch@kest> whoami\nbirch\n");
    std::string want;
    for (int i = 0; i < 8; ++i) want += "birch@kest> run deep.txt\n";
    want += "run: scripts nest at most 8 deep; not running deep.txt\n";
    EXPECT_EQ(m.line("birch", "run deep.txt"), want);
    EXPECT_EQ(m.level, 0u) << "every level is left again";
    EXPECT_EQ(m.line("birch", "run missing.txt"), "run: not found: missing.txt\n");
    EXPECT_EQ(m.line("birch", "run"), "run: usage: run <path>\n");
}

TEST_F(Shell, LoginLine) {
    const std::string alder = "alder " + pw("alder");
    const Case cases[] = {
        {"", "alder wrong-password", "login incorrect\n"},
        {"", "nobody x", "login incorrect\n"},
        {"", alder, "welcome, alder.\n"},
        {"", "", ""},
        // "recover" without its blank and key is a user name: the password is asked for.
        {"", "recover", "password: \r\nlogin incorrect\n"},
        {"", "quit x", "login incorrect\n"},
    };
    // The rows run in order: alder logs in on the third, and the failures after that must not end
    // her session, as the next check confirms.
    for (const Case& c : cases) EXPECT_EQ(m.login(c.line), c.want) << c.line;
    EXPECT_EQ(m.session, std::optional<std::string>("alder"))
        << "a failed login leaves the session as it was";
    // The name alone asks for a hidden password.
    m.typed = {pw("birch")};
    EXPECT_EQ(m.login("birch"), "password: \r\nwelcome, birch.\n");
    EXPECT_EQ(m.session, std::optional<std::string>("birch"));
    // The blanks around the word are trimmed and the machine is switched off. With a second word,
    // as in "quit x" above, the line is an ordinary login attempt.
    EXPECT_EQ(m.login("   quit "), "");
    EXPECT_EQ(m.calls.back(), "power_off");
}

TEST_F(Shell, Recover) {
    // Gives the bytes a0 to bf, all different, so the order of the bytes matters. Their hex form
    // contains letters, which the upper-case attempt below relies on.
    for (std::size_t i = 0; i < m.recovery.size(); ++i) m.recovery[i] = static_cast<u8>(0xA0 + i);
    std::string key;
    for (u8 v : m.recovery) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", v);
        key += h;
    }
    std::string wrong = key;
    // Still a valid hex digit, so the line passes the format check and fails only when the key is
    // compared.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // One digit too few and one too many are both turned away before the key is checked.
    EXPECT_EQ(m.login("recover " + key.substr(0, 63)), "recover: key must be 64 hex characters\n");
    EXPECT_EQ(m.login("recover " + key + "0"), "recover: key must be 64 hex characters\n");
    EXPECT_EQ(m.login("recover " + wrong), "recover: invalid recovery key\n");
    // The key is accepted, but no password is queued, so read_hidden returns 0 and the reset is
    // given up.
    EXPECT_EQ(m.login("recover " + key), "new root password: \r\nrecover: empty password \u2014 aborted\n");
    std::string upper = key;
    // toupper is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m.typed = {"fresh-root-pw"};
    EXPECT_EQ(m.login("recover " + upper),
              "new root password: \r\nroot password reset \u2014 log in as root.\n");
    // The new password works at once, without another start of the machine.
    EXPECT_TRUE(users::authenticate("root", by("fresh-root-pw")));
}

TEST_F(Shell, SuAndPasswd) {
    // An ordinary user who gives the right password switches silently; the session is the only
    // visible effect.
    EXPECT_EQ(m.line("alder", "su birch " + pw("birch")), "");
    EXPECT_EQ(m.session, std::optional<std::string>("birch"));
    EXPECT_EQ(m.line("alder", "su birch wrong"), "su: authentication failure\n");
    // Root needs no password and is told whose files are now in use. Switching from root to root
    // prints nothing.
    EXPECT_EQ(m.line("root", "su alder"),
              "now acting as 'alder'. Its files/ and logs/ are yours; `logout` to return.\n");
    EXPECT_EQ(m.line("root", "su root"), "");
    EXPECT_EQ(m.line("root", "su nobody"), "su: authentication failure\n");
    // Root changes alder's password without being asked for one.
    m.typed = {"short", "short"};
    EXPECT_EQ(m.line("root", "passwd alder"),
              "new password: \r\nretype new password: \r\npasswd: password must be at least 8 characters\n");
    // Both entries are seven characters long, yet the message is about the mismatch: the two are
    // compared before the length is checked.
    m.typed = {"seven77", "seven78"};
    EXPECT_EQ(m.line("root", "passwd alder"),
              "new password: \r\nretype new password: \r\npasswd: passwords do not match\n");
    m.typed = {"alder-new-pw", "alder-new-pw"};
    EXPECT_EQ(m.line("root", "passwd alder"),
              "new password: \r\nretype new password: \r\npasswd: updated password for alder\n");
    // Asks the user module itself, so the printed success message is not the only evidence.
    EXPECT_TRUE(users::authenticate("alder", by("alder-new-pw")));
    // Alder changing her own password is asked for the current one.
    m.typed = {"not-it"};
    EXPECT_EQ(m.line("alder", "passwd alder"), "current password: \r\npasswd: authentication failed\n");
    // An unknown account is reported before any prompt appears.
    EXPECT_EQ(m.line("root", "passwd nobody"), "passwd: no such user: nobody\n");
}

TEST_F(Shell, AdminArguments) {
    // One byte longer than the longest name allowed.
    const std::string n33(33, 'n');
    // Order matters: the row that creates carol must come before the one that finds her name
    // taken. Creating a user and creating a service apply the same name rules, while "...x" passes
    // because only the exact names "." and ".." are reserved.
    const Case cases[] = {
        {"root", "admin", ADMIN_USAGE},
        {"root", "admin frob", ADMIN_USAGE},
        {"root", "admin user create carol", "usage: admin user create <name> <password>\n"},
        {"root", "admin user create carol carol-pass-1",
         "created user 'carol'. Grant tools, e.g.: admin grant carol core cluster\n"
         "(new users become active after a reboot)\n"},
        {"root", "admin user create carol other", "admin: user 'carol' already exists\n"},
        {"root", "admin user create alder x", "admin: user 'alder' already exists\n"},
        {"root", "admin user create " + n33 + " pw",
         "admin: invalid name '" + n33 + "': longer than 32 bytes\n"},
        {"root", "admin user create a/b pw", "admin: invalid name 'a/b': contains '/'\n"},
        // Names that other rules give a meaning: the audience everyone, path steps, separators.
        {"root", "admin user create * pw", "admin: invalid name '*': reserved\n"},
        {"root", "admin user create . pw", "admin: invalid name '.': reserved\n"},
        {"root", "admin user create .. pw", "admin: invalid name '..': reserved\n"},
        {"root", "admin user create a:b pw", "admin: invalid name 'a:b': contains ':'\n"},
        {"root", "admin user create a\\b pw", "admin: invalid name 'a\\b': contains '\\'\n"},
        {"root", "admin user create a\x01 pw", "admin: invalid name 'a\x01': contains a control byte\n"},
        {"root", "admin service create *", "admin: invalid name '*': reserved\n"},
        {"root", "admin service create ..", "admin: invalid name '..': reserved\n"},
        {"root", "admin service create svc:x", "admin: invalid name 'svc:x': contains ':'\n"},
        {"root", "admin service create svc\\x", "admin: invalid name 'svc\\x': contains '\\'\n"},
        {"root", "admin user create ...x pw",
         "created user '...x'. Grant tools, e.g.: admin grant ...x core cluster\n"
         "(new users become active after a reboot)\n"},
        {"root", "admin grant carol core tool x", "usage: admin grant <user> <cap> tool|cluster\n"},
        {"root", "admin grant carol core cluster", "granted 'core' to 'carol' (active after reboot)\n"},
        {"root", "admin service create hello",
         "admin: 'hello' is not a service. Only programs in the 'services' cluster can be services "
         "\u2014 see 'admin service list'.\n"},
        {"root", "admin service create", "usage: admin service create <name>\n"},
        {"root", "admin service frob",
         "usage: admin service create|start|stop|restart|logs <name> | admin service list\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(m.line(c.user, c.line), c.want) << c.line;
    EXPECT_EQ(m.line("root", "admin").size(), 258u) << "the usage text is 258 bytes";
    // carol is issued but not active before the next start-up.
    EXPECT_EQ(m.login("carol carol-pass-1"), "login incorrect\n");
    // The machine verbs get the rest of their line.
    EXPECT_EQ(m.line("root", "admin service start spin"), "");
    // Prints nothing here, because the fake only records the verb.
    EXPECT_EQ(m.line("root", "admin reboot"), "");
    // Exactly these two: none of the usage errors, refusals and creations above reached a machine
    // verb.
    EXPECT_EQ(m.calls, (std::vector<std::string>{"start spin", "reboot"}));
}

// Positions 3..15 take thirteen new users; a fourteenth would land at 16 and is refused.
TEST_F(Shell, UserTableFull) {
    for (int i = 0; i < 13; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "u%02d", i);
        // name + 1 skips the letter, so user "u07" gets the password "pw07".
        const std::string out = m.line("root", std::string("admin user create ") + name + " pw" + (name + 1));
        // rfind with position 0 can match only at the start, which makes this a test for the
        // beginning of the text.
        EXPECT_EQ(out.rfind(std::string("created user '") + name + "'.", 0), 0u) << out;
    }
    // The three existing accounts and thirteen new ones fill the sixteen places, so the next name
    // is refused with the reason.
    EXPECT_EQ(m.line("root", "admin user create u13 pw13"),
              "admin: the user table is full (16 identities): 'u13' could never log in or own a store\n");
    // A service needs a place in the same table, so it meets the same limit.
    EXPECT_EQ(m.line("root", "admin service create spin"),
              "admin: the user table is full (16 identities): 'spin' could never log in or own a store\n");
}

TEST_F(Shell, HistoryShowsTheLastSixteen) {
    for (int i = 0; i < 20; ++i) m.history.push_back("line " + std::to_string(i));
    std::string want;
    for (int i = 4; i < 20; ++i) want += "  line " + std::to_string(i) + "\n";
    EXPECT_EQ(m.line("alder", "history"), want);
}

}  // namespace
