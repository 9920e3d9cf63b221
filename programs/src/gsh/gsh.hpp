// gsh, the page interpreter that ferrow runs for .gsh pages: literal text
// outside <? ?> markers, and inside them a small language (print, assignment,
// for, if/else, integers, strings, lists, maps, indexing, escape, len, the
// request's context). One source for the /bin program and its host twin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kest/bytes.hpp"

namespace gsh {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

// Directory codes: ferrow's page lies in files/, its context in tmp/; a page
// named on the console (no context) is found as the file tools find theirs,
// from the working directory.
inline constexpr u64 FILES = 0, TMP = 2, CWD = 3;
inline constexpr std::size_t PAGE_MAX = 65'536;  // the largest file the store holds
inline constexpr std::size_t CONTEXT_MAX = 8192;
inline constexpr std::size_t OUT_CHUNK = 4096;               // output is written in pieces of this size
inline constexpr u64 STEP_LIMIT = 500'000;                   // statements and expressions one page may run
inline constexpr std::size_t ARENA_BYTES = 4 * 1024 * 1024;  // page, tokens, values

// What the interpreter needs from its machine.
class Io {
public:
    [[nodiscard]] virtual std::optional<std::size_t> read(u64 code, Bytes path, MutBytes buf) = 0;
    virtual void out(Bytes text) = 0;
    // Ends the process with a processor fault (a test helper).
    virtual void fault() = 0;

protected:
    ~Io() = default;
};

// Runs gsh with its argument bytes ("PAGE CONTEXT", split at the last space,
// or "PAGE" alone) over an arena of ARENA_BYTES; the result is the exit code.
// With helpers, the test functions exit, fault, emit and dump exist.
[[nodiscard]] std::int32_t run(Io& io, Bytes args, MutBytes arena, bool helpers);

}  // namespace gsh
