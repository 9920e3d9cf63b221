// The console's machine-free half: text helpers, the shared history ring, the
// fixed texts, path resolution and cd/pwd over a small environment, and the
// enabled-services record. The kernel half is console_machine.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "hal/disk.hpp"
#include "kest/bytes.hpp"
#include "kest/fmt.hpp"
#include "store/vfs.hpp"

namespace console {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;

// ---- Limits ----
inline constexpr std::size_t LINE_BYTES = 256;      // console line and password buffers
inline constexpr std::size_t HISTORY_LINES = 16;    // lines kept by the shared history
inline constexpr std::size_t PROMPT_BYTES = 80;     // the console prompt
inline constexpr std::size_t RESOLVED_BYTES = 192;  // a resolved path or redirection target
inline constexpr std::size_t CWD_BYTES = 128;       // a normalised directory / stored working directory
inline constexpr std::size_t SCRIPT_BYTES = 2048;   // a script read by `run`
inline constexpr unsigned RUN_DEPTH = 8;            // nested `run` levels
inline constexpr std::size_t NAME_BYTES = 32;       // identity names and capabilities in records
inline constexpr std::size_t KEY_BYTES = 32;        // the recovery key
inline constexpr std::size_t ENAB_BYTES = 512;      // the enabled-services sector
inline constexpr std::size_t ENAB_NAMES = 16;       // names in that record
inline constexpr std::size_t ENAB_NAME = 16;        // bytes of one name field
inline constexpr u32 ENAB_SECTOR = 513;             // its sector on the root volume
// The record is the root volume's last sector: the disk layer's size for that volume.
static_assert(ENAB_SECTOR + 1 == hal::disk::ROOT_SECTORS);

// ---- Text helpers ----
[[nodiscard]] Bytes trim(Bytes b);
// The bytes as text when they are UTF-8, else "<non-utf8>".
[[nodiscard]] std::string_view s(Bytes b);
[[nodiscard]] inline Bytes b(std::string_view t) { return kest::as_bytes(t.data(), t.size()); }

struct Split {
    Bytes first;
    Bytes rest;
};
// The word before the first blank (0x20) and the trimmed rest.
[[nodiscard]] Split split_first_word(Bytes line);
// Before and after the first '/'.
[[nodiscard]] Split split_seg(Bytes p);

struct Redirect {
    Bytes target;
    bool append;
};
struct RedirectSplit {
    Bytes command;
    std::optional<Redirect> redirect;
};
// The first '>' at the start or after a blank or tab starts the redirection.
[[nodiscard]] RedirectSplit split_redirect(Bytes line);

[[nodiscard]] std::optional<u8> hexval(u8 c);
[[nodiscard]] bool parse_hex32(Bytes text, std::array<u8, KEY_BYTES>& out);

// Why a name cannot go into a record, or none when it can: a record field holds
// 32 bytes, and a name must stay one word of text.
[[nodiscard]] std::optional<std::string_view> name_problem(Bytes name);
// name_problem, and the names other rules give a meaning: a new user or
// service identity must not be one of them.
[[nodiscard]] std::optional<std::string_view> identity_name_problem(Bytes name);

// ---- Fixed texts ----
extern const std::string_view HELP_TEXT;
extern const std::string_view ADMIN_USAGE;

// ---- History ----
struct History {
    u8 lines[HISTORY_LINES][LINE_BYTES];
    std::size_t lens[HISTORY_LINES];
    std::size_t count;

    // Stores the line as redact shows it.
    void add(Bytes line);
    [[nodiscard]] std::optional<std::size_t> recent(std::size_t k, MutBytes out) const;
};
inline constexpr std::string_view HIDDEN = "***";
// The form of a line that may be kept: a password on the line (su, admin user
// create) becomes HIDDEN. Returns the bytes written into out.
[[nodiscard]] std::size_t redact(Bytes line, MutBytes out);

// ---- Output ----
class Out {
public:
    virtual void write(const char* p, std::size_t n) = 0;

protected:
    ~Out() = default;
};
struct OutRef {
    Out& o;
    void write(const char* p, std::size_t n) { o.write(p, n); }
};
template <typename... A>
void say(Out& o, std::string_view f, const A&... a) {
    OutRef r{o};
    kest::fmt::format_to(r, f, a...);
}

// ---- Metrics block (what a monitoring probe over SSH receives) ----
struct MetricsFigures {
    u32 tasks;        // task slots in use
    u64 total_ram;    // usable RAM in bytes
    u64 free_frames;  // free 4 KiB frames
    u64 ticks;        // timer interrupts, 100 a second of program time
};
// Everything before the task rows.
void metrics_head(Out& o, const MetricsFigures& f);
// Task row r (0 first) for the task with this id, kind and label.
void metrics_row(Out& o, u32 r, std::size_t id, bool program, std::string_view label);
void metrics_end(Out& o);

// ---- Paths and the working directory ----
[[nodiscard]] std::string_view dir_name(vfs::Dir d);

struct Resolved {
    std::optional<u8> owner;
    vfs::Dir dir;
    Bytes path;  // a view into the path given
};
struct ResolvedLen {
    std::optional<u8> owner;
    vfs::Dir dir;
    std::size_t len;  // bytes written into the output buffer
};

// What paths and cd need of the machine: the user table, the task's working
// directory, the store's canonical directories, and console output.
class PathEnv {
public:
    [[nodiscard]] virtual std::optional<u8> index(std::string_view name) = 0;
    [[nodiscard]] virtual std::optional<std::string_view> name_at(std::size_t slot) = 0;
    // Copies the working-directory path into out (cut to it); its area and length.
    virtual std::pair<vfs::Dir, std::size_t> cwd(MutBytes out) = 0;
    [[nodiscard]] virtual std::optional<u8> cwd_owner() = 0;
    virtual void set_cwd(vfs::Dir d, Bytes path) = 0;
    virtual void set_cwd_as(u8 slot, vfs::Dir d, Bytes path) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> canonical(u8 slot, vfs::Dir d, Bytes path,
                                                               MutBytes out) = 0;
    virtual Out& out() = 0;

protected:
    ~PathEnv() = default;
};

[[nodiscard]] std::optional<Resolved> absolute(PathEnv& env, Bytes p);
[[nodiscard]] ResolvedLen resolve_path(PathEnv& env, Bytes p, MutBytes out);
[[nodiscard]] std::size_t cwd_path_label(PathEnv& env, MutBytes out);
[[nodiscard]] std::size_t build_prompt(PathEnv& env, MutBytes out, std::string_view user);
void cd(PathEnv& env, std::string_view user, Bytes args);
void cd_data(PathEnv& env, std::string_view user, Bytes rest);
void pwd(PathEnv& env);
// "[DENIED] {}\n"
void denied(Out& o, std::string_view message);

// ---- The enabled-services record ----
[[nodiscard]] constexpr std::size_t ename_at(std::size_t i) { return 8 + ENAB_NAME * i; }
static_assert(ename_at(ENAB_NAMES) == 264);
// The record's count (at most 16); a record with another magic becomes an empty one.
[[nodiscard]] std::size_t enabled_normalise(u8 rec[ENAB_BYTES]);
// Name i up to its first zero byte (or all 16 bytes).
[[nodiscard]] Bytes enabled_name(const u8 rec[ENAB_BYTES], std::size_t i);
// Adds or removes a name in a normalised record; the count byte is rewritten.
void enabled_apply(u8 rec[ENAB_BYTES], Bytes name, bool on);

}  // namespace console
