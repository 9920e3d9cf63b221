// The console on the machine: the login loop on task 0, the session table, line
// input, the shell's machine (the shell itself, shared with SSH sessions, is
// console/shell.hpp), the admin family's machine verbs, enabled services and
// autostart, reboot and power-off, and the local diagnostic commands. The
// machine-free half is console/console.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/hooks.hpp"
#include "console/console.hpp"
#include "console/lineedit.hpp"
#include "console/shell.hpp"
#include "net/net.hpp"
#include "program/exec.hpp"

namespace console {

inline constexpr std::size_t SESSIONS = 8;         // one session entry per task slot
inline constexpr std::size_t LOG_BYTES = 8192;     // a service log or listing as shown
inline constexpr std::size_t LIST_BYTES = 512;     // a directory listing for completion
inline constexpr unsigned RESTART_YIELDS = 20000;  // restart's wait for the old task to end

extern constinit std::atomic<u16> WIN_COLS;
extern constinit std::atomic<u16> WIN_ROWS;
extern constinit std::atomic<bool> REBOOT_REQUESTED;

// ---- Main loop and login ----
[[noreturn]] void run();
[[nodiscard]] std::optional<std::string_view> session();
void set_session(std::optional<std::string_view> user);
void set_session_winsize(u16 cols, u16 rows);
void try_login(std::string_view name, Bytes password);
void su(std::string_view user, Bytes args);
void passwd_cmd(std::string_view user, Bytes args);
void recover_cmd(Bytes key);
// Set when `exit` or `quit` ran in a task other than the console: that
// session is to end. Cleared by the read.
[[nodiscard]] bool take_end_request();

// ---- Line input ----
// A task's own input: the console task reads COM1 and the keyboard; a session
// task installs its channel here so its prompts never read the console's keys.
using Input = hooks::Input;
// For the calling task; nullptr returns it to COM1 and the keyboard.
void set_input(Input* input);

struct SerialSink final : lineedit::Sink {
    void put(Bytes bytes) override;
};
struct ConsoleHost final : lineedit::Host {
    std::optional<std::string_view> user;
    void candidates(std::size_t word_index, Bytes prefix, lineedit::Emit& emit) override;
    std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) override;
};
[[nodiscard]] std::size_t read_line(Bytes prompt, MutBytes out, bool history,
                                    std::optional<std::string_view> user, bool echo);

// The calling task's line editor for an SSH shell (hooks::shell): made anew,
// prompted and fed byte by byte, with the console's completion and history.
void editor_new(bool echo, bool interactive);
void editor_set_prompt_from_user(std::string_view user, Bytes label);
void editor_start(Bytes prompt, lineedit::Sink& sink);
[[nodiscard]] std::optional<std::size_t> editor_feed(u8 b, lineedit::Sink& sink);
[[nodiscard]] Bytes editor_buf();

// ---- Shell ----
void command(std::string_view user, Bytes line);
void run_line(std::string_view user, Bytes line);
void run_tool(std::string_view user, Bytes tool, Bytes args, std::optional<program::Redirect> redirect);
void run_script(std::string_view user, Bytes args);
void help();
void denied(std::string_view message);
void history_add(Bytes line);
void history_add_pub(Bytes line);
void history_show();
[[nodiscard]] std::optional<std::size_t> history_recent(std::size_t k, MutBytes out);
[[nodiscard]] std::size_t history_count();
[[nodiscard]] std::size_t build_prompt(MutBytes out, std::string_view user);
[[nodiscard]] std::size_t cwd_path_label(MutBytes out);
// The kernel's paths environment: the user table, the task's working directory, the store.
PathEnv& paths();
// The shell's machine: this kernel.
Machine& machine();
Out& out();

// ---- Admin family ----
void admin_cmd(std::string_view user, Bytes args);
void admin_upgrade(Bytes rest);
void admin_service_start(Bytes rest);
void admin_service_stop(Bytes rest);
void admin_service_restart(Bytes rest);
void admin_service_logs(Bytes rest);
void admin_service_list();

// ---- Enabled services, autostart, reboot and power-off ----
[[nodiscard]] std::size_t enabled_read(u8 buf[ENAB_BYTES]);
void enabled_set(std::string_view name, bool on);
void autostart_enabled();
[[nodiscard]] bool start_service_silent(std::string_view name);
void request_reboot();
void reboot_if_pending();
[[noreturn]] void reboot();
[[noreturn]] void power_off();

// ---- Diagnostics ----
void free();
void df();
void disk();
void mount_cmd();
void ps_cmd();
void ports_cmd();
void http_cmd(Bytes args);
void serve_cmd();
void syslog_cmd(std::string_view user);

// ---- Network commands ----
// A dotted IPv4 address as typed (the network stack's one parser).
[[nodiscard]] std::optional<net::Ip4> parse_ipv4(Bytes text);
void net_cmd(Bytes args);
void ping_cmd(Bytes args);
void host_cmd(Bytes args);
// The kernel log, oldest line first (syslog_cmd checks who asks).
void syslog_dump();
// The metrics block a monitoring probe receives over SSH.
void print_metrics();
// The SSH handshake probe of a host's port 22.
void ssh_cmd(Bytes args);

}  // namespace console
