// Walking KEDK archives and loading the overlay; no allocation, no read
// outside the spans given.
#include "program/bin.hpp"

#include "kest_cert/authz.hpp"

namespace bin {

std::optional<u16> rd_u16(Bytes a, std::size_t off) {
    if (off > a.size() || a.size() - off < 2) return std::nullopt;
    return kest::load_le16(a.data() + off);
}

std::optional<u32> rd_u32(Bytes a, std::size_t off) {
    if (off > a.size() || a.size() - off < 4) return std::nullopt;
    return kest::load_le32(a.data() + off);
}

namespace {

bool has_magic(Bytes a) {
    return a.size() >= HEADER_BYTES && a[0] == 'K' && a[1] == 'E' && a[2] == 'D' && a[3] == 'K';
}

// A blob of len bytes at pos, moving pos past it; none when it does not fit.
std::optional<Bytes> take(Bytes a, std::size_t& pos, std::size_t len) {
    if (pos > a.size() || len > a.size() - pos) return std::nullopt;
    Bytes b = a.subspan(pos, len);
    pos += len;
    return b;
}

bool same(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

std::optional<Entry> lookup_in(Bytes a, Bytes name) {
    if (!has_magic(a)) return std::nullopt;
    u32 n = *rd_u32(a, 4);
    std::size_t p = HEADER_BYTES;
    std::optional<Entry> found;
    for (u32 i = 0; i < n; ++i) {
        auto l = rd_u16(a, p);
        if (!l) return std::nullopt;
        p += 2;
        auto nm = take(a, p, *l);
        if (!nm) return std::nullopt;
        auto m = rd_u32(a, p);
        if (!m) return std::nullopt;
        p += 4;
        auto man = take(a, p, *m);
        if (!man) return std::nullopt;
        auto e = rd_u32(a, p);
        if (!e) return std::nullopt;
        p += 4;
        auto img = take(a, p, *e);
        if (!img) return std::nullopt;
        if (same(*nm, name)) found = Entry{*man, *img};
    }
    return found;
}

void for_each_in(Bytes a, NameFn fn, void* ctx) {
    if (!has_magic(a)) return;
    u32 n = *rd_u32(a, 4);
    std::size_t p = HEADER_BYTES;
    for (u32 i = 0; i < n; ++i) {
        auto l = rd_u16(a, p);
        if (!l) return;
        p += 2;
        auto nm = take(a, p, *l);
        if (!nm) return;
        if (kest_cert::authz::valid_utf8(*nm))
            fn(std::string_view(reinterpret_cast<const char*>(nm->data()), nm->size()), ctx);
        // The blobs are stepped over unchecked: a step past the end is caught
        // by the next field read. Positions stay far from wrapping (2^32 a step).
        auto m = rd_u32(a, p);
        if (!m) return;
        p += 4 + std::size_t{*m};
        auto e = rd_u32(a, p);
        if (!e) return;
        p += 4 + std::size_t{*e};
    }
}

u32 load_overlay(SectorSource& disk, kest::MutBytes buf) {
    if (!disk.present() || buf.size() < OVERLAY_MAX) return 0;
    u8 sector[SECTOR];
    if (!disk.read(OVERLAY_HEADER_SECTOR, sector)) return 0;
    if (sector[0] != 'K' || sector[1] != 'O' || sector[2] != 'V' || sector[3] != 'L') return 0;
    u32 len = kest::load_le32(sector + 8);
    if (len > OVERLAY_MAX) len = OVERLAY_MAX;
    const u32 count = static_cast<u32>((std::size_t{len} + SECTOR - 1) / SECTOR);
    static_assert(OVERLAY_MAX % SECTOR == 0);  // whole sectors of the longest overlay fit the buffer
    if (!disk.read_run(OVERLAY_HEADER_SECTOR + 1, count, buf.data())) return 0;
    return len;
}

}  // namespace bin
