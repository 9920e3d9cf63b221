// The /mnt archive walk and its three readers; the archive itself comes from
// the build (kest-authority mnt-pack).
#include "store/mnt.hpp"

#include "kest/mnt_archive.hpp"

namespace mnt {

Bytes archive() { return Bytes(kest::generated::MNT_ARCHIVE); }

// Testing the offset first keeps the subtraction from wrapping. In a 10-byte archive offset 8
// reads bytes 8 and 9, while offset 9 leaves one byte and gives none.
std::optional<u16> rd_u16(Bytes a, std::size_t offset) {
    if (offset > a.size() || a.size() - offset < 2) return std::nullopt;
    return kest::load_le16(a.data() + offset);
}

std::optional<u32> rd_u32(Bytes a, std::size_t offset) {
    if (offset > a.size() || a.size() - offset < 4) return std::nullopt;
    return kest::load_le32(a.data() + offset);
}

// A full output stops the walk after the current file, so the last name may be cut: five bytes for
// "ab" and "cde" hold "ab\n" and "cd".
std::size_t list_in(Bytes a, MutBytes out) {
    std::size_t n = 0;
    auto put = [&](u8 c) {
        if (n < out.size()) out[n++] = c;
    };
    for_each_in(a, [&](Bytes name, Bytes) {
        for (u8 c : name) put(c);
        put('\n');
        return n < out.size();
    });
    return n;
}

// Returning true moves the walk on and false ends it, so the first of two equal names wins. The
// result counts the bytes copied: 10 for a 100-byte file and a 10-byte output, 0 for an empty
// file.
std::optional<std::size_t> read_in(Bytes a, Bytes name, MutBytes out) {
    std::optional<std::size_t> got;
    for_each_in(a, [&](Bytes n, Bytes data) {
        if (!kest::equal(n, name)) return true;
        const std::size_t take = data.size() < out.size() ? data.size() : out.size();
        kest::copy(out.first(take), data.first(take));
        got = take;
        return false;
    });
    return got;
}

std::optional<std::size_t> size_in(Bytes a, Bytes name) {
    std::optional<std::size_t> got;
    for_each_in(a, [&](Bytes n, Bytes data) {
        if (!kest::equal(n, name)) return true;
        got = data.size();
        return false;
    });
    return got;
}

std::size_t list(MutBytes out) { return list_in(archive(), out); }
std::optional<std::size_t> read(Bytes name, MutBytes out) { return read_in(archive(), name, out); }
std::optional<std::size_t> size(Bytes name) { return size_in(archive(), name); }

}  // namespace mnt
