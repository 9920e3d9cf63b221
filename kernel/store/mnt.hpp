// The baked /mnt volume: a flat, read-only archive ("KMNT") of the files of
// one source folder, packed at build time and compiled into the kernel.
#pragma once

#include <cstddef>
#include <optional>

#include "kest/bytes.hpp"

namespace mnt {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u8;

inline constexpr std::size_t HEADER_BYTES = 8;  // magic and file count
inline constexpr std::size_t ENTRY_HEAD = 6;    // name length and data length

// The archive compiled into this image.
[[nodiscard]] Bytes archive();

// Little-endian fields of an archive; none when they do not lie wholly inside it.
[[nodiscard]] std::optional<u16> rd_u16(Bytes a, std::size_t offset);
[[nodiscard]] std::optional<u32> rd_u32(Bytes a, std::size_t offset);

// Hands each whole file (name, contents) to f in archive order until f returns
// false. A short archive, another magic, or a file cut by the end of the
// archive ends the walk: only the files before the damage are seen. Every
// bound is checked against the bytes left, so no sum can wrap.
template <typename F>
void for_each_in(Bytes a, F&& f) {
    if (a.size() < HEADER_BYTES || a[0] != 'K' || a[1] != 'M' || a[2] != 'N' || a[3] != 'T') return;
    const u32 count = kest::load_le32(a.data() + 4);
    std::size_t pos = HEADER_BYTES;
    for (u32 i = 0; i < count; ++i) {
        if (a.size() - pos < ENTRY_HEAD) return;
        const std::size_t name_len = kest::load_le16(a.data() + pos);
        const std::size_t data_len = kest::load_le32(a.data() + pos + 2);
        pos += ENTRY_HEAD;
        if (name_len > a.size() - pos) return;
        if (data_len > a.size() - pos - name_len) return;
        const Bytes name = a.subspan(pos, name_len);
        const Bytes data = a.subspan(pos + name_len, data_len);
        pos += name_len + data_len;
        if (!f(name, data)) return;
    }
}

// Every name followed by "\n", cut wherever the output fills.
[[nodiscard]] std::size_t list_in(Bytes a, MutBytes out);
// The start of the first file named exactly `name`; none when no name matches.
[[nodiscard]] std::optional<std::size_t> read_in(Bytes a, Bytes name, MutBytes out);
[[nodiscard]] std::optional<std::size_t> size_in(Bytes a, Bytes name);

// The same over the baked archive.
template <typename F>
void for_each(F&& f) {
    for_each_in(archive(), f);
}
[[nodiscard]] std::size_t list(MutBytes out);
[[nodiscard]] std::optional<std::size_t> read(Bytes name, MutBytes out);
[[nodiscard]] std::optional<std::size_t> size(Bytes name);

}  // namespace mnt
