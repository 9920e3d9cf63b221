// Kernel log: a ring of the last 256 lines in memory, numbered by one global
// sequence, plus the resource line that records frames, sockets and tasks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/hooks.hpp"
#include "kest/fmt.hpp"

namespace syslog {

inline constexpr std::size_t RING_LINES = 256;          // lines kept in memory
inline constexpr std::size_t LINE_BYTES = 92;           // bytes per line, prefix included
inline constexpr std::uint64_t TICK_EVERY = 4'000'000;  // scheduler calls between resource samples
inline constexpr std::uint32_t SOCKET_SLOTS = 32;       // size of the TCP socket table, as logged

// Receives formatted text and keeps the first LINE_BYTES bytes.
struct LineWriter {
    char buf[LINE_BYTES]{};
    std::size_t len = 0;
    void write(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n && len < LINE_BYTES; ++i) buf[len++] = p[i];
    }
};

// The stored lines. Not locked by itself: the global ring wraps it in a try-lock.
struct Ring {
    char lines[RING_LINES][LINE_BYTES]{};
    std::uint8_t lengths[RING_LINES]{};
    std::size_t head = 0;     // next line to write
    std::uint64_t count = 0;  // lines ever stored

    void store(const LineWriter& w);
    // Calls f(std::string_view) for each stored line, oldest first.
    template <typename F>
    void each(F&& f) const {
        std::size_t n = count < RING_LINES ? static_cast<std::size_t>(count) : RING_LINES;
        std::size_t oldest = count > RING_LINES ? head : 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = (oldest + i) % RING_LINES;
            f(std::string_view(lines[j], lengths[j]));
        }
    }
};

// The figures of the resource line. A source that cannot read a figure
// without waiting reports ok = false and the tick skips its sample.
// The resource figures come from hooks::log_figures (the scheduler's reader,
// set at start-up); without one the figures read as zero.
using Figures = hooks::Figures;

// Starts a line: "{:>5} " with the next sequence number.
LineWriter begin_line();
// Stores a finished line; dropped when the ring is busy.
void commit(const LineWriter& w);

template <typename... Args>
void log(std::string_view f, const Args&... args) {
    LineWriter w = begin_line();
    kest::fmt::format_to(w, f, args...);
    commit(w);
}

// Logs "RES {tag}: ram=... frames free, sockets=.../32, tasks=...".
void snapshot(std::string_view tag);
// Called at the start of every scheduler yield.
void tick();

// Calls f(std::string_view) with each stored line, oldest first, while holding
// the ring lock: f must not yield; lines logged meanwhile are dropped.
using DumpFn = void (*)(std::string_view line, void* ctx);
void dump(DumpFn f, void* ctx);

// For tests: the sequence counter and the ring back to their start-up state.
void reset_for_test();
// For tests: hold the ring lock as a concurrent writer would.
[[nodiscard]] bool hold_ring_for_test();
void release_ring_for_test();

}  // namespace syslog
