// Start-up hooks: the few calls a lower layer makes into a higher one.
//
// Layers only include downward (kernel/README.md). Where a lower layer has to
// reach a higher one — the interrupt vectors end in the system calls and the
// scheduler, a task's end closes its files and sockets, console output may
// belong to an SSH channel — it calls a hook declared here. A hook is a
// function pointer; empty means "nothing there" (no socket, no session, a
// fault halts) and calling it then returns the zero of its result. kmain sets
// every hook before anything can fault; the functions behind them keep their
// own names in their own modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "kest/bytes.hpp"
#include "kest/fmt.hpp"

namespace program {
struct Redirect;  // program/exec.hpp: where an inline tool's output goes
}  // namespace program

namespace hooks {

template <typename Signature>
class Hook;

template <typename R, typename... Args>
class Hook<R(Args...)> {
public:
    using Fn = R (*)(Args...);

    constexpr Hook() = default;
    void set(Fn fn) { fn_ = fn; }
    [[nodiscard]] bool present() const { return fn_ != nullptr; }
    R operator()(Args... args) const {
        if (fn_) return fn_(args...);
        if constexpr (!std::is_void_v<R>) return R{};
    }

private:
    Fn fn_ = nullptr;
};

// ---- Console output below the console driver ----

// The console's print path (hal::serial::print_bytes): the panic line and the
// fault lines of the lower layers reach COM1 and the screen through it.
inline constinit Hook<void(kest::Bytes bytes)> console_print;

// Formatted output through console_print, one call per literal piece and per argument.
struct ToConsole {
    void write(const char* p, std::size_t n) { console_print(kest::as_bytes(p, n)); }
};
template <typename... Args>
void print(std::string_view format, const Args&... args) {
    ToConsole out;
    kest::fmt::format_to(out, format, args...);
}

// Offered every console output first (net::ssh::stream_out): true when the
// bytes went into the calling task's SSH channel and nowhere else.
inline constinit Hook<bool(kest::Bytes bytes)> console_stream_out;

// ---- The ends of the interrupt vectors ----

// A system call: number and five arguments in, the result out (syscalls::dispatch).
inline constinit Hook<std::int64_t(std::uint64_t number, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                                   std::uint64_t a3, std::uint64_t a4)>
    syscall;
// After the timer's end of interrupt: preempts a program task (sched::preempt).
inline constinit Hook<void()> preempt;
// At each tick, before preemption: Ctrl-C for an inline tool, typed on COM1 or
// in the SSH session the task serves (syscalls::watch_interrupts).
inline constinit Hook<void()> tick;
// A processor fault, before the kernel halts with its line: logs it and, for a
// fault in user mode, ends the program, never to return (process::fault).
inline constinit Hook<void(std::string_view message, std::uint64_t rip, bool from_user)> fault;

// Which task stack's guard page holds an address, for the overflow report.
struct StackHit {
    std::size_t slot;
    std::string_view kind;  // "kernel", "trap" or "privilege"
};
inline constinit Hook<std::optional<StackHit>(std::uint64_t addr)> stack_guard;  // sched::guard_hit

// ---- Tasks ----

// Loads a program image into the current address space: entry, user stack top
// and start-record address, or none when the image is refused (elf's task loader).
struct Loaded {
    std::uint64_t entry, user_stack, start_record;
};
inline constinit Hook<std::optional<Loaded>(std::span<const std::uint8_t> image,
                                            std::span<const std::uint8_t> args)>
    program_loader;

// Closed when a task ends: its TCP sockets (net::tcp::close_owned_by) and its
// open-file handles (cache::close_owned_by).
inline constinit Hook<void(std::size_t task)> close_task_sockets;
inline constinit Hook<void(std::size_t task)> close_task_files;
// Closed when a tool run inline on a kernel task ends: the sockets that run
// opened through system calls (net::tcp::close_run_opened); the session's own stay.
inline constinit Hook<void(std::size_t task)> close_run_sockets;

// The resource figures of the kernel log's resource line (sched's reader);
// never_wait for the tick, which must not wait for a lock.
struct Figures {
    bool ok = false;
    std::uint64_t free_frames = 0;
    std::uint32_t sockets = 0;
    std::uint32_t tasks = 0;
};
inline constinit Hook<Figures(bool never_wait)> log_figures;
// Sockets in use, without waiting (net::tcp::sockets_in_use).
inline constinit Hook<std::uint32_t()> sockets_in_use;

// The acting identity of each task slot, kept by the system-call layer beside
// syscalls::Current: saved when a task is switched away, restored when it is
// switched to, and given to a fresh slot (a program task acts as its label;
// an empty label acts as nobody).
inline constinit Hook<void(std::size_t slot)> identity_save;
inline constinit Hook<void(std::size_t slot)> identity_restore;
inline constinit Hook<void(std::size_t slot, std::string_view label)> identity_assign;

// The identity an inline tool acts as while program::exec runs it: the user,
// its store slot and the output redirection; act_done ends it and tells
// whether some output did not reach the redirection file.
inline constinit Hook<void(std::string_view user, std::optional<std::uint8_t> slot,
                           const program::Redirect* redirect)>
    act_as;
inline constinit Hook<bool()> act_done;

// ---- The console's shell, for the SSH shell ----

// Where a line editor shows what it writes (the serial console, an SSH channel).
class Sink {
public:
    virtual void put(kest::Bytes bytes) = 0;

protected:
    ~Sink() = default;
};

// A task's own input bytes (an SSH session's channel); see console::set_input.
class Input {
public:
    virtual std::uint8_t receive() = 0;

protected:
    ~Input() = default;
};

// The console calls an SSH session makes, each the console function of the same name.
struct Shell {
    Hook<void(std::string_view user, kest::Bytes line)> run_line;
    Hook<std::optional<std::string_view>()> session;
    Hook<void(std::optional<std::string_view> user)> set_session;
    Hook<void(std::uint16_t cols, std::uint16_t rows)> set_session_winsize;
    Hook<void(kest::Bytes line)> history_add_pub;
    Hook<std::size_t(kest::MutBytes out)> cwd_path_label;
    Hook<void()> reboot_if_pending;
    Hook<void(Input* input)> set_input;
    Hook<bool()> take_end_request;
    // The calling task's line editor (a lineedit::LineEditor with the console's
    // completion and history): made anew, prompted, fed byte by byte.
    Hook<void(bool echo, bool interactive)> editor_new;
    Hook<void(std::string_view user, kest::Bytes label)> editor_set_prompt_from_user;
    Hook<void(kest::Bytes prompt, Sink& sink)> editor_start;
    Hook<std::optional<std::size_t>(std::uint8_t b, Sink& sink)> editor_feed;
    Hook<kest::Bytes()> editor_buf;
    // A session's start: the working directory is the top of the user's files area.
    Hook<void()> cwd_files;
    // The metrics block of a monitoring probe, printed through the console.
    Hook<void()> print_metrics;
};
inline constinit Shell shell;

}  // namespace hooks
