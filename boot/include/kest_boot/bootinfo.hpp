// The record our boot loader hands to the kernel's _start, and the kernel's
// boot-configuration record that the loader reads from the ELF image.
// Shared by the 64-bit kernel and the loader, so every field has a fixed width
// and the layout is pinned by static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest_boot {

// ---- Boot-information record (loader -> kernel) ----

inline constexpr std::uint64_t BOOTINFO_MAGIC = 0x4F464E49544F4F42ull;  // "BOOTINFO"
inline constexpr std::uint32_t BOOTINFO_VERSION = 1;
inline constexpr std::uint32_t MAX_REGIONS = 128;  // E820 entries plus the loader's own carve-outs

enum class RegionKind : std::uint32_t {
    Usable = 1,    // free RAM the kernel may use
    Reserved = 2,  // firmware, MMIO holes, anything E820 did not call RAM
    Loader = 3,    // RAM the loader left in use: kernel, stack, page tables, this record, ramdisk
};

struct MemoryRegion {
    std::uint64_t start;  // physical, page-aligned for Usable
    std::uint64_t end;    // physical, exclusive
    RegionKind kind;
    std::uint32_t reserved;
};
static_assert(sizeof(MemoryRegion) == 24);

enum class PixelFormat : std::uint32_t { Rgb = 0, Bgr = 1, Unknown = 2 };

struct FrameBuffer {
    std::uint64_t buffer;    // virtual address of the first pixel
    std::uint64_t byte_len;  // bytes of the whole buffer
    std::uint32_t width;     // pixels
    std::uint32_t height;    // pixels
    PixelFormat format;
    std::uint32_t bytes_per_pixel;
    std::uint32_t stride;  // pixels per scan line
    std::uint32_t reserved;
};
static_assert(sizeof(FrameBuffer) == 40);

struct BootInfo {
    std::uint64_t magic;  // BOOTINFO_MAGIC
    std::uint32_t version;
    std::uint32_t region_count;  // valid entries of regions
    std::uint8_t has_framebuffer;
    std::uint8_t has_phys_offset;
    std::uint8_t has_ramdisk;
    std::uint8_t reserved[5];
    std::uint64_t phys_offset;   // virtual address of physical 0, when has_phys_offset
    std::uint64_t ramdisk_addr;  // virtual address, when has_ramdisk
    std::uint64_t ramdisk_len;   // bytes, when has_ramdisk
    FrameBuffer framebuffer;     // when has_framebuffer
    MemoryRegion regions[MAX_REGIONS];
};
static_assert(offsetof(BootInfo, region_count) == 12);
static_assert(offsetof(BootInfo, has_framebuffer) == 16);
static_assert(offsetof(BootInfo, phys_offset) == 24);
static_assert(offsetof(BootInfo, ramdisk_addr) == 32);
static_assert(offsetof(BootInfo, ramdisk_len) == 40);
static_assert(offsetof(BootInfo, framebuffer) == 48);
static_assert(offsetof(BootInfo, regions) == 88);
static_assert(sizeof(BootInfo) == 88 + 24 * MAX_REGIONS);

// ---- Boot-configuration record (kernel image -> loader) ----
// 133 bytes in the ELF section ".bootloader-config". Numbers are little-endian;
// a mapping field is a tag byte (0 = loader's choice, 1 = fixed address) and an
// 8-byte address; an optional field is a presence byte and then the value.

inline constexpr std::size_t CONFIG_SIZE = 133;
inline constexpr const char* CONFIG_SECTION = ".bootloader-config";
inline constexpr std::uint8_t CONFIG_ID[16] = {0x74, 0x3C, 0xA9, 0x61, 0x09, 0x36, 0x46, 0xA0,
                                               0xBB, 0x55, 0x5C, 0x15, 0x89, 0x15, 0x25, 0x3D};

namespace config {
inline constexpr std::size_t ID = 0;                // 16 bytes
inline constexpr std::size_t VERSION_MAJOR = 16;    // u16, 0
inline constexpr std::size_t VERSION_MINOR = 18;    // u16, 11
inline constexpr std::size_t VERSION_PATCH = 20;    // u16, 15
inline constexpr std::size_t PRE_RELEASE = 22;      // u8, 0
inline constexpr std::size_t STACK_SIZE = 23;       // u64
inline constexpr std::size_t MAP_STACK = 31;        // mapping
inline constexpr std::size_t MAP_KERNEL_BASE = 40;  // mapping
inline constexpr std::size_t MAP_BOOT_INFO = 49;    // mapping
inline constexpr std::size_t MAP_FRAMEBUFFER = 58;  // mapping
inline constexpr std::size_t PHYS_MEMORY = 67;      // optional mapping (10 bytes)
inline constexpr std::size_t RECURSIVE_INDEX = 77;  // optional mapping (10 bytes)
inline constexpr std::size_t ASLR = 87;             // u8
inline constexpr std::size_t LOWEST_ADDR = 88;      // optional u64
inline constexpr std::size_t HIGHEST_ADDR = 97;     // optional u64
inline constexpr std::size_t MAP_RAMDISK = 106;     // mapping
inline constexpr std::size_t MIN_FB_HEIGHT = 115;   // optional u64
inline constexpr std::size_t MIN_FB_WIDTH = 124;    // optional u64
inline constexpr std::uint16_t MAJOR = 0, MINOR = 11, PATCH = 15;
}  // namespace config

}  // namespace kest_boot
