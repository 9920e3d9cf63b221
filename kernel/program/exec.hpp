// Verified program execution: a tool named on a command line is found in
// /bin, checked against its signed manifest, and run inline under the user's
// identity; the run is written to the user's session log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "kest_cert/lib.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"

namespace program {

using kest::Bytes;

// Why a tool did not run; values 0..4 are the manifest check's VerifyError.
enum class ExecErr : std::uint8_t {
    Malformed = 0,
    UnsupportedSchema = 1,
    InvalidAuthorityKey = 2,
    BadSignature = 3,
    HashMismatch = 4,
    UnknownTool = 5,
    RedirectDenied = 6,
    LoadFailed = 8,
    // A user other than root named another identity's files.
    RedirectForeign = 9,
};
[[nodiscard]] constexpr ExecErr integrity(kest_cert::VerifyError e) { return static_cast<ExecErr>(e); }
[[nodiscard]] constexpr std::optional<kest_cert::VerifyError> integrity_error(ExecErr e) {
    if (static_cast<std::uint8_t>(e) > 4) return std::nullopt;
    return static_cast<kest_cert::VerifyError>(e);
}

// `>` or `>>` of a command line.
struct Redirect {
    std::optional<std::uint8_t> owner;  // root's aim into another area
    vfs::Dir dir;
    Bytes path;
    bool append;
};

struct Done {
    // Some of the tool's output did not reach the redirection file (a missing
    // or full directory, a full area, a name too long).
    bool output_lost = false;
};
[[nodiscard]] kest::Result<Done, ExecErr> exec(std::string_view user, Bytes tool, Bytes args,
                                               std::optional<Redirect> redirect);

// The manifest check of every program start, bound to the name the program
// was found under: a manifest signed for another name is refused as a bad
// signature, so a signed image placed under a second name never carries that
// name's grants.
[[nodiscard]] kest::Result<kest_cert::Manifest, kest_cert::VerifyError> verify_named(Bytes tool,
                                                                                     const bin::Entry& entry);
// Checks only the name binding (portable; verify_named adds the signature).
[[nodiscard]] bool name_matches(Bytes tool, Bytes manifest);

// "ran TOOL\n" into the slot's logs/session.log, cut to 96 bytes.
inline constexpr std::size_t LOG_LINE = 96;
void log_run(std::uint8_t slot, Bytes tool);
// Copies what fits of bytes at pos; returns the new position.
std::size_t push(std::uint8_t* buf, std::size_t cap, std::size_t pos, Bytes bytes);

}  // namespace program
