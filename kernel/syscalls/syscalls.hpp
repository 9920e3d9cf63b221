// System-call layer: the dispatcher behind software interrupt 0x80, the
// acting identity on whose behalf the calls act, the working directories of
// the tasks, and the translation of a directory code and path into a store
// slot, area and path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kest/bytes.hpp"
#include "store/vfs.hpp"

namespace program {
struct Redirect;  // program/exec.hpp
}  // namespace program

namespace syscalls {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

inline constexpr std::uint64_t CALL_COUNT = 36;  // numbers 0..35; anything above fails with -1
inline constexpr std::int64_t FAIL = -1;         // the one failure value at the boundary
inline constexpr std::size_t CWD_MAX = 128;      // bytes of a working-directory path
inline constexpr std::size_t PATH_BUF = 192;     // an expanded path
inline constexpr std::size_t TASKS = 8;          // working directories, one per task id

// A console-write redirection of one inline run (`>`/`>>` on the command line).
struct Redirection {
    std::optional<std::uint8_t> owner;  // store slot override, honoured for root only
    vfs::Dir dir = vfs::Dir::Files;     // area of the file
    Bytes path;                         // borrowed for the run
    bool lost = false;                  // a write into the file failed
};

// The identity a task acts as: a name that lives for the whole run, its store
// slot (none when the name is no identity) and an optional redirection.
struct Current {
    std::string_view name;
    std::optional<std::uint8_t> slot;
    std::optional<Redirection> redirect;
};

// One task's working directory.
struct Cwd {
    std::optional<std::uint8_t> owner;  // none: the identity's own slot
    std::uint8_t path[CWD_MAX]{};
    std::uint64_t len = 0;
    vfs::Dir dir = vfs::Dir::Files;
};

// Numbers 0..35 through the call table; anything else gives -1.
std::int64_t dispatch(std::uint64_t number, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2,
                      std::uint64_t a3, std::uint64_t a4);

void set_current(std::string_view name, std::optional<Redirection> redirect);
// As set_current with the slot already looked up by the caller.
void set_current_slot(std::string_view name, std::optional<std::uint8_t> slot,
                      std::optional<Redirection> redirect);
void clear_current();
// The identity record of a name, its store slot looked up now.
Current identity_of(std::string_view name);
Current snapshot_current();
void restore_current(const Current& c);

// Each task slot's acting identity while the task is switched away (the
// scheduler's identity hooks): saved from and restored into the acting one,
// and set for a fresh slot (a program's label; an empty label acts as nobody).
void save_identity(std::size_t slot);
void restore_identity(std::size_t slot);
void assign_identity(std::size_t slot, std::string_view label);
// The acting identity of a tool run inline by program::exec (its hooks):
// the user, its store slot and the output redirection, until act_done.
void act_as(std::string_view user, std::optional<std::uint8_t> slot, const program::Redirect* redirect);
// Ends it; true when some output did not reach the redirection file.
bool act_done();

// ---- Working directories (kernel) ----
void set_cwd(vfs::Dir dir, Bytes path);
void set_cwd_as(std::optional<std::uint8_t> owner, vfs::Dir dir, Bytes path);
struct CwdView {
    vfs::Dir dir;
    std::size_t len;
};
CwdView cwd(MutBytes out);
std::optional<std::uint8_t> cwd_owner();

// ---- Translation, portable (syscalls_paths.cpp) ----

// 0 Files, 1 Logs, 2 Tmp, 4 Mnt; anything else none.
[[nodiscard]] std::optional<vfs::Dir> dir_from_u32(std::uint32_t code);

struct Seg {
    Bytes seg, rest;
};
[[nodiscard]] Seg first_seg(Bytes path);

struct Expanded {
    vfs::Dir dir;
    std::size_t len;
};
// A plain code (0..4) and path into out; none for other codes or when the
// result does not fit (a path is never cut).
[[nodiscard]] std::optional<Expanded> expand_in(const Cwd& cwd, std::uint64_t code, Bytes path, MutBytes out);

struct Resolved {
    std::optional<std::uint8_t> slot;  // none only for Mnt
    vfs::Dir dir;
    std::size_t len;
};

// What the translation reads of the system: the acting identity, the task's
// working directory and the user table.
struct Who {
    std::string_view name;
    std::optional<std::uint8_t> slot;
    const Cwd* cwd;
    std::optional<std::uint8_t> (*index)(std::string_view name);
    bool (*is_service)(std::string_view name);
};
[[nodiscard]] std::optional<Resolved> resolve_owned_as(const Who& who, std::uint64_t code, Bytes path,
                                                       MutBytes out);
[[nodiscard]] std::optional<Resolved> resolve_service_as(const Who& who, Bytes path, MutBytes out);
[[nodiscard]] std::optional<Resolved> resolve_root_as(const Who& who, Bytes path, MutBytes out);

// Exec packing: tool-name length in the high half of a1, argument length in the low.
inline constexpr std::size_t EXEC_ARGS_MAX = 1024;
struct ExecLens {
    std::uint64_t name, args;
};
[[nodiscard]] constexpr ExecLens exec_lens(std::uint64_t a1) { return {a1 >> 32, a1 & 0xFFFFFFFF}; }
[[nodiscard]] constexpr std::int64_t exec_result(std::int32_t code, std::uint64_t copied) {
    return static_cast<std::int64_t>(copied + (std::uint64_t{static_cast<std::uint32_t>(code) & 0xFF} << 32));
}

// ---- Kernel wrappers over the running task ----
[[nodiscard]] std::optional<Expanded> cwd_expand(std::uint64_t code, Bytes path, MutBytes out);
[[nodiscard]] std::optional<Resolved> resolve_owned(std::uint64_t code, Bytes path, MutBytes out);

// A program's (address, length) pair as a byte span, when it lies in the user window.
[[nodiscard]] std::optional<MutBytes> user_span(std::uint64_t addr, std::uint64_t len);

// Ctrl-C for the running task's inline tool: the console's COM1 (task 0) or the
// channel of the SSH session the task serves (the timer's hooks::tick).
void watch_interrupts();
// One turn of a call that waits (for a child, a connection, data): looks for
// Ctrl-C, since a caller waiting here gets no tick on top of user mode, ends the
// run when its task was interrupted, then gives the processor away.
void wait_turn();

// Handlers of the call families (one source file each).
using Handler = std::int64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
std::int64_t sys_user(u64, u64, u64, u64, u64);
std::int64_t sys_poll(u64, u64, u64, u64, u64);
std::int64_t sys_auth(u64, u64, u64, u64, u64);
std::int64_t sys_interactive(u64, u64, u64, u64, u64);
std::int64_t sys_read_file(u64, u64, u64, u64, u64);
std::int64_t sys_list_dir(u64, u64, u64, u64, u64);
std::int64_t sys_write_file(u64, u64, u64, u64, u64);
std::int64_t sys_delete(u64, u64, u64, u64, u64);
std::int64_t sys_stat(u64, u64, u64, u64, u64);
std::int64_t sys_mkdir(u64, u64, u64, u64, u64);
std::int64_t sys_mv(u64, u64, u64, u64, u64);
std::int64_t sys_rmdir(u64, u64, u64, u64, u64);
std::int64_t sys_append_file(u64, u64, u64, u64, u64);
std::int64_t sys_exec(u64, u64, u64, u64, u64);
std::int64_t sys_publish(u64, u64, u64, u64, u64);
std::int64_t sys_fetch(u64, u64, u64, u64, u64);
std::int64_t sys_list_pub(u64, u64, u64, u64, u64);
std::int64_t sys_fopen(u64, u64, u64, u64, u64);
std::int64_t sys_fread(u64, u64, u64, u64, u64);
std::int64_t sys_fwrite(u64, u64, u64, u64, u64);
std::int64_t sys_fflush(u64, u64, u64, u64, u64);
std::int64_t sys_fclose(u64, u64, u64, u64, u64);
std::int64_t sys_fsize(u64, u64, u64, u64, u64);
std::int64_t sys_http_get(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_listen(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_accept(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_recv(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_send(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_close(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_connect(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_listen_30021(u64, u64, u64, u64, u64);
std::int64_t sys_tcp_local_ip(u64, u64, u64, u64, u64);
std::int64_t sys_dns_resolve(u64, u64, u64, u64, u64);

}  // namespace syscalls
