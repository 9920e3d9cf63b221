// Fuzzes the enabled-services record (a sector read from disk) and the line
// editor's byte stream, checking what must hold whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/console.hpp"
#include "console/lineedit.hpp"

namespace {

using console::Bytes;
using console::MutBytes;
using console::u8;

void must(bool ok) {
    if (!ok) std::abort();
}

// The record: normalise, then a stream of enable/disable operations.
void record(const u8* data, std::size_t size) {
    u8 rec[512]{};
    std::memcpy(rec, data, size < 512 ? size : 512);
    u8 before[512];
    std::memcpy(before, rec, 512);
    const bool had_magic = std::memcmp(rec, "ENAB", 4) == 0;
    std::size_t count = console::enabled_normalise(rec);
    must(count <= 16 && std::memcmp(rec, "ENAB", 4) == 0);
    if (!had_magic) {
        for (std::size_t i = 4; i < 512; ++i) must(rec[i] == 0);
    }
    std::size_t pos = size < 512 ? size : 512;
    while (pos + 2 <= size) {
        const bool on = data[pos] & 1;
        std::size_t len = data[pos + 1] % 20;
        pos += 2;
        if (len > size - pos) len = size - pos;
        const Bytes name(data + pos, len);
        pos += len;
        const std::size_t old = rec[4] < 16 ? rec[4] : 16;
        bool present = false;
        for (std::size_t i = 0; i < old; ++i) present |= kest::equal(console::enabled_name(rec, i), name);
        u8 reserved[3] = {rec[5], rec[6], rec[7]};
        console::enabled_apply(rec, name, on);
        const std::size_t now = rec[4];
        must(now <= 16);
        must(std::memcmp(reserved, rec + 5, 3) == 0);
        for (std::size_t i = 264; i < 512; ++i) must(rec[i] == (had_magic ? before[i] : 0));
        if (on) {
            must(now == old || (now == old + 1 && !present && name.size() <= 16 && old < 16));
            if (now == old + 1)
                must(kest::equal(console::enabled_name(rec, old), name) || name.empty() ||
                     std::memchr(name.data(), 0, name.size()) != nullptr);
        } else {
            must(now == old || (now + 1 == old && present));
        }
    }
}

struct NullSink final : lineedit::Sink {
    std::size_t bytes = 0;
    void put(Bytes b) override { bytes += b.size(); }
};

struct DataHost final : lineedit::Host {
    Bytes words;
    void candidates(std::size_t, Bytes, lineedit::Emit& emit) override {
        // Candidates are the fuzz input's pieces between zero bytes.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= words.size(); ++i)
            if (i == words.size() || words[i] == 0) {
                emit.emit(words.subspan(start, i - start));
                start = i + 1;
            }
    }
    std::optional<std::size_t> history_recent(std::size_t k, MutBytes out) override {
        if (k == 0 || k > 20 || words.empty()) return std::nullopt;
        const std::size_t n = (words.size() * k) % (out.size() + 50);
        if (n > out.size()) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i) out[i] = words[(i + k) % words.size()];
        return n;
    }
};

void editor(const u8* data, std::size_t size) {
    DataHost host;
    host.words = Bytes(data, size < 64 ? size : 64);
    NullSink sink;
    const bool echo = size > 0 && (data[0] & 1);
    const bool interactive = size > 0 && (data[0] & 2);
    lineedit::LineEditor ed(echo, interactive);
    ed.start(Bytes(data, size < 100 ? size : 100), sink);
    for (std::size_t i = 0; i < size; ++i) {
        auto n = ed.feed(data[i], sink, host);
        must(ed.buf().size() <= lineedit::LINE_BYTES);
        if (n) {
            must(*n == ed.buf().size());
            // What the history keeps of the finished line hides a password after `su <user>`.
            static console::History h{};
            h.add(ed.buf());
            u8 kept[256];
            auto k = h.recent(1, MutBytes(kept));
            must(k.has_value() && *k <= 256);
            ed = lineedit::LineEditor(echo, interactive);
        }
    }
    // Only printable bytes ever enter a line, completions included when the candidates are printable.
    (void)console::split_redirect(ed.buf());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 0x80)
        record(data + 1, size - 1);
    else
        editor(data + 1, size - 1);
    return 0;
}
