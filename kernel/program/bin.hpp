// /bin: the union of two read-only KEDK archives, the boot ramdisk and the
// overlay read from the data volume at start-up. Lookup hands back the
// manifest and image untouched; checking them is the callers' business.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hal/disk.hpp"
#include "kest/bytes.hpp"

namespace bin {

using kest::Bytes;
using kest::u16;
using kest::u32;
using kest::u8;

inline constexpr u32 OVERLAY_HEADER_SECTOR = 0x2080;  // of the data volume; the archive follows
inline constexpr u32 OVERLAY_MAX = 524288;            // bytes of the overlay buffer
inline constexpr std::size_t SECTOR = 512;
inline constexpr std::size_t HEADER_BYTES = 8;  // magic and entry count
// The overlay is the data volume's last record: the disk layer's size for that
// volume ends with the largest overlay.
static_assert(OVERLAY_HEADER_SECTOR + 1 + OVERLAY_MAX / SECTOR == hal::disk::DATA_SECTORS);

struct Entry {
    Bytes manifest;
    Bytes image;
};

// Little-endian fields; none when the field does not lie wholly inside.
[[nodiscard]] std::optional<u16> rd_u16(Bytes archive, std::size_t offset);
[[nodiscard]] std::optional<u32> rd_u32(Bytes archive, std::size_t offset);

// The last entry of that name; none when the archive is short, has the wrong
// magic or any field of any entry runs past its end.
[[nodiscard]] std::optional<Entry> lookup_in(Bytes archive, Bytes name);

// Calls fn(name) for each entry name that is valid UTF-8, in entry order, until
// a length field or a name does not fit.
using NameFn = void (*)(std::string_view name, void* ctx);
void for_each_in(Bytes archive, NameFn fn, void* ctx);

// Where the overlay's sectors come from (the data volume in the kernel).
class SectorSource {
public:
    virtual bool present() = 0;
    [[nodiscard]] virtual bool read(u32 lba, u8 buf[SECTOR]) = 0;
    // count consecutive sectors into buf; false when any could not be read.
    [[nodiscard]] virtual bool read_run(u32 lba, u32 count, u8* buf) {
        for (u32 i = 0; i < count; ++i)
            if (!read(lba + i, buf + std::size_t{i} * SECTOR)) return false;
        return true;
    }

protected:
    ~SectorSource() = default;
};

// Reads the overlay into buf (OVERLAY_MAX bytes): the header sector, then
// ceil(length / 512) sectors in one run (bytes past the length in the last
// sector land in buf too). Returns the overlay's length, 0 for none (no
// volume, a failed read, no "KOVL", a zero length).
[[nodiscard]] u32 load_overlay(SectorSource& disk, kest::MutBytes buf);

// ---- The kernel's /bin ----

// Start-up, after the store is mounted: loads the overlay once.
void mount();
[[nodiscard]] Bytes overlay();
// The ramdisk first, then the overlay.
[[nodiscard]] std::optional<Entry> lookup(Bytes name);
[[nodiscard]] inline std::optional<Entry> lookup(std::string_view name) {
    return lookup(kest::as_bytes(name.data(), name.size()));
}
void for_each_name(NameFn fn, void* ctx);

}  // namespace bin
