// The shell shared by the console and SSH sessions: the login line, the
// builtins, the identity commands and the admin family's arguments. It prints
// only through its machine's output and reaches the machine only through
// console::Machine, so host tests drive the same code with a recording fake.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "console/console.hpp"
#include "program/exec.hpp"

namespace console {

class Machine;

// A builtin: its word and what it runs with the user and its arguments.
struct Builtin {
    std::string_view word;
    void (*run)(Machine& m, std::string_view user, Bytes args);
};

// What the shell needs of the machine beyond paths and output: the session,
// hidden input, the tools of /bin, the store, the history, the ways out, and
// the commands that only make sense on a machine.
class Machine : public PathEnv {
public:
    // The calling task's session; none logs it out.
    virtual void set_session(std::optional<std::string_view> user) = 0;
    // One line typed at a prompt that shows nothing of it, into out; its length.
    [[nodiscard]] virtual std::size_t read_hidden(std::string_view prompt, MutBytes out) = 0;
    [[nodiscard]] virtual kest::Result<program::Done, program::ExecErr> exec(
        std::string_view user, Bytes tool, Bytes args, std::optional<program::Redirect> r) = 0;
    // Calls f(name, ctx) for each tool of /bin, ramdisk first, then the overlay.
    virtual void for_each_tool(void (*f)(std::string_view name, void* ctx), void* ctx) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> read_file(u8 slot, vfs::Dir d, Bytes path,
                                                               MutBytes out) = 0;
    [[nodiscard]] virtual bool verify_recovery(const std::array<u8, KEY_BYTES>& key) = 0;
    // Lines ever added to the shared history, and the k-th most recent (1 = latest).
    [[nodiscard]] virtual std::size_t history_count() = 0;
    [[nodiscard]] virtual std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) = 0;
    // Nesting of `run` on the calling task.
    virtual unsigned& run_level() = 0;
    // `exit` and `quit`: the console powers off, a session ends.
    virtual void exit_or_quit() = 0;
    // The login prompt's `quit` and `exit`.
    virtual void power_off() = 0;
    // Builtins that act on the machine itself (diagnostics, the network),
    // looked up after the shell's own.
    [[nodiscard]] virtual std::span<const Builtin> machine_builtins() = 0;
    // The kernel log, shown to root.
    virtual void syslog_dump() = 0;
    // The admin family's machine verbs, each given the rest of its line.
    virtual void admin_reboot() = 0;
    virtual void admin_upgrade(Bytes rest) = 0;
    virtual void service_start(Bytes rest) = 0;
    virtual void service_stop(Bytes rest) = 0;
    virtual void service_restart(Bytes rest) = 0;
    virtual void service_logs(Bytes rest) = 0;
    virtual void service_list() = 0;

protected:
    ~Machine() = default;
};

// ---- The shell ----
void command(Machine& m, std::string_view user, Bytes line);
// typed_target: the redirection target as the line gave it, for the line
// that says the output was not written there.
void run_tool(Machine& m, std::string_view user, Bytes tool, Bytes args,
              std::optional<program::Redirect> redirect, Bytes typed_target = {});
void run_script(Machine& m, std::string_view user, Bytes args);
void help(Machine& m);
void history_show(Machine& m);

// ---- Login and identity ----
// One line typed at the login prompt (the prompt's own buffer).
void login_line(Machine& m, Bytes line);
void try_login(Machine& m, std::string_view name, Bytes password);
void su(Machine& m, std::string_view user, Bytes args);
void passwd_cmd(Machine& m, std::string_view user, Bytes args);
void recover_cmd(Machine& m, Bytes key_text);
void syslog_cmd(Machine& m, std::string_view user);

// ---- Admin family ----
void admin_cmd(Machine& m, std::string_view user, Bytes args);
void admin_user(Machine& m, Bytes rest);
void admin_grant(Machine& m, Bytes rest);
void admin_service(Machine& m, Bytes rest);
[[nodiscard]] bool is_service_program(std::string_view name);
// The checks before a new identity is issued; false when one refused it (and said why).
[[nodiscard]] bool may_issue(Out& o, std::string_view name, bool service);

}  // namespace console
