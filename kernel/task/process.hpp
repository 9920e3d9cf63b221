// Entry to user mode and the way back: program tasks enter once and never
// return; a kernel task runs a tool inline and gets its exit code back.
#pragma once

#include <cstdint>
#include <string_view>

namespace process {

inline constexpr std::uint64_t USER_RFLAGS = 0x202;  // interrupts on, plus the always-one bit
inline constexpr std::int32_t FAULT_EXIT = 139;
inline constexpr std::int32_t INTERRUPT_EXIT = 130;  // ended by Ctrl-C
inline constexpr std::string_view WINDOW_BUSY = "program window busy: another tool is running inline\n";

// Enters user mode at entry with RSP = user_stack and RDI = arg, every other
// general register zero. Returns the exit code of an inline run; a program
// task never comes back.
std::int32_t run(std::uint64_t entry, std::uint64_t user_stack, std::uint64_t arg);

// Ends the running program with `code`: a program task ends, an inline run
// returns the code to its caller. Never returns to its own caller.
[[noreturn]] void exit(std::int32_t code);

// A processor fault (hooks::fault): logged with the resource line; a fault
// in user mode kills the program with FAULT_EXIT and does not return. A
// kernel fault returns, and the caller halts with its line.
void fault(std::string_view message, std::uint64_t rip, bool from_user);

// Ends the running program with INTERRUPT_EXIT when its task's interrupt flag
// is up: a program task ends, an inline run returns to its caller (its
// children let go). Called only where no kernel work is half done: the timer
// on top of user mode, the end of a system call, the waits for console input
// and for an exec child. Returns when there is nothing to end.
void interrupt_point();

// Whether task is in user mode of an inline run (or in a call made from one).
[[nodiscard]] bool running_inline(std::size_t task);

// The running task's return point into its inline run's caller.
std::uint64_t kernel_rsp();
void set_kernel_rsp(std::uint64_t v);

// The kernel's address space has one program window: at most one inline
// program may be in it at a time. A kernel task claims it before loading a
// program there and releases it after the run; a second claim is refused
// (the caller prints WINDOW_BUSY) rather than waited for, since the holder
// may itself wait for input for ever.
[[nodiscard]] bool claim_window();
void release_window();
// Called when a task ends: drops a claim the task still held.
void release_window_of(std::size_t task);
[[nodiscard]] bool window_held_by_current();

}  // namespace process
