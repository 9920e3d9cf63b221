// The /bin archives: the KEDK archive (the boot ramdisk and the overlay's
// contents) and the KOVL overlay that carries a second archive on a data disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace authority {

struct BinEntry {
    std::string name;
    std::vector<std::uint8_t> manifest;
    std::vector<std::uint8_t> image;
};

// "KEDK", the entry count, then name, manifest and image of each entry with
// their little-endian lengths, packed.
[[nodiscard]] std::vector<std::uint8_t> kedk_archive(const std::vector<BinEntry>& entries);

inline constexpr std::uint32_t OVERLAY_HEADER_SECTOR = 0x2080;  // of the data volume
inline constexpr std::uint32_t OVERLAY_MAX = 524288;            // bytes the kernel reads at most

// Writes the "KOVL" header sector and the archive after it into a raw disk
// file whose data volume starts at sector base; the file grows as needed and
// is otherwise left as it is.
[[nodiscard]] bool write_overlay(const std::string& disk, std::uint64_t base,
                                 const std::vector<std::uint8_t>& archive, std::string& why);

}  // namespace authority
