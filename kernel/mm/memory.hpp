// The machine-independent half of memory management: the frame cursor and
// pool, the user window layout, and page-table building. It reaches physical
// memory only through PhysAccess, so host tests run it on a fake RAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kest_boot/bootinfo.hpp"

namespace memory {

using u64 = std::uint64_t;

inline constexpr u64 PAGE_SIZE = 4096;
inline constexpr u64 DMA_FRAMES = 32;      // 128 KiB for the drivers' rings and buffers
inline constexpr u64 CACHE_FRAMES = 8192;  // 32 MiB for the file cache and upgrade staging

// Page-table entry bits.
namespace pte {
inline constexpr u64 PRESENT = 1ull << 0;
inline constexpr u64 WRITABLE = 1ull << 1;
inline constexpr u64 USER = 1ull << 2;
inline constexpr u64 DIRTY = 1ull << 6;  // set by the processor on the first write through an entry
inline constexpr u64 HUGE = 1ull << 7;   // 1 GiB or 2 MiB page at level 3 or 2
inline constexpr u64 NO_EXECUTE = 1ull << 63;
inline constexpr u64 ADDRESS = 0x000FFFFFFFFFF000ull;
inline constexpr u64 TABLE = PRESENT | WRITABLE | USER;  // every intermediate table we create
}  // namespace pte

struct WindowRegion {
    u64 start;
    u64 size;
    u64 flags;
};

// The user window, identical in every address space (the kernel's included).
inline constexpr u64 USER_WINDOW_START = 0x40000000;
inline constexpr u64 USER_WINDOW_END = 0x40A10000;
inline constexpr WindowRegion USER_WINDOW[] = {
    {0x40000000, 0x200000, pte::PRESENT | pte::WRITABLE | pte::USER},                    // program
    {0x40200000, 0x10000, pte::PRESENT | pte::WRITABLE | pte::USER | pte::NO_EXECUTE},   // stack
    {0x40210000, 0x800000, pte::PRESENT | pte::WRITABLE | pte::USER | pte::NO_EXECUTE},  // heap
};
inline constexpr u64 USER_WINDOW_BYTES = USER_WINDOW_END - USER_WINDOW_START;
static_assert(USER_WINDOW_BYTES == 0xA10000);

// Every pointer range a program passes must lie inside the user window; an
// empty range always passes.
constexpr bool is_user_range(u64 address, u64 length) {
    if (length == 0) return true;
    if (address > ~0ull - length) return false;  // address + length would wrap
    return address >= USER_WINDOW_START && address + length <= USER_WINDOW_END;
}

// How page tables and frames are reached: through the physical-memory map in
// the kernel, through a byte array in tests.
class PhysAccess {
public:
    virtual u64* table(u64 phys) = 0;       // the 512 entries of the table at phys
    virtual void zero_frame(u64 phys) = 0;  // fill one 4 KiB frame with zeros
    virtual void flush(u64 virt) = 0;       // drop one translation of the active space
    virtual u64 read_word(u64 phys) = 0;    // free-list links
    virtual void write_word(u64 phys, u64 value) = 0;

protected:
    ~PhysAccess() = default;
};

// Where new frames come from while a region is being mapped.
class FrameSource {
public:
    [[nodiscard]] virtual std::optional<u64> take() = 0;

protected:
    ~FrameSource() = default;
};

// Start-up allocator: consecutive frames of one region.
struct FrameCursor final : FrameSource {
    u64 next = 0;
    u64 end = 0;
    FrameCursor(u64 n, u64 e) : next(n), end(e) {}
    [[nodiscard]] std::optional<u64> take() override;
    // `count` consecutive frames at once, for the DMA and cache regions.
    [[nodiscard]] std::optional<u64> take_run(u64 count);
};

// Run-time allocator: a LIFO free list threaded through the free frames,
// then the untouched rest of the region.
struct Pool {
    u64 head = 0;  // physical address of the first free frame, 0 = empty
    u64 bump_next = 0;
    u64 bump_end = 0;
    u64 free_count = 0;

    [[nodiscard]] std::optional<u64> alloc(PhysAccess& mem);
    void free(PhysAccess& mem, u64 frame);
    u64 free_frames() const;
};

// The usable region the frame cursor takes: the largest, the first on ties.
[[nodiscard]] std::optional<std::size_t> choose_region(std::span<const kest_boot::MemoryRegion> regions);
u64 usable_bytes(std::span<const kest_boot::MemoryRegion> regions);

// The DMA region must be reachable by a 32-bit bus master (the RTL8139).
inline constexpr u64 DMA_LIMIT = 1ull << 32;

// What start-up carves from the chosen region. The DMA region comes first
// from it; when that would end above 4 GiB, it comes instead from the start
// of the first usable region below 4 GiB that holds it.
struct Carve {
    u64 dma_phys;
    u64 cache_phys;
    FrameCursor cursor;  // what is left for the kernel's window and the pool
};
[[nodiscard]] std::optional<Carve> carve(std::span<const kest_boot::MemoryRegion> regions);

// The level-1 entry for virt in the space rooted at l4 (present or not), or
// nullptr when a table on the way is missing or a large page covers virt.
// It and translate share the one walk over existing tables; unmapping and
// dirty-page scans use it.
[[nodiscard]] u64* find_entry(PhysAccess& mem, u64 l4, u64 virt);

// Maps one 4 KiB page in the space rooted at l4. Missing tables are taken from
// `src`, zeroed and linked as present, writable and user. Fails on a page
// already mapped or a large page in the way; then nothing new is left unlinked.
[[nodiscard]] bool map_page(PhysAccess& mem, FrameSource& src, u64 l4, u64 virt, u64 frame, u64 flags);

// Maps [start, start + size) page by page in ascending order, each page on a
// fresh zeroed frame from `src`. False when a frame or a mapping failed; every
// frame taken so far is linked into the tables (free_user_half releases them).
[[nodiscard]] bool map_region(PhysAccess& mem, FrameSource& src, u64 l4, const WindowRegion& region);

// The physical address behind virt in the space rooted at l4 (4 KiB, 2 MiB
// and 1 GiB pages); none when it is not mapped.
[[nodiscard]] std::optional<u64> translate(PhysAccess& mem, u64 l4, u64 virt);

// The three regions of the user window, in order.
[[nodiscard]] bool map_user_window(PhysAccess& mem, FrameSource& src, u64 l4);

// Hands back every frame under level-4 entry 0 (data frames and tables) and
// clears that entry. The kernel half is never touched.
template <typename Free>
void free_user_half(PhysAccess& mem, u64 l4, Free&& free_frame) {
    u64* top = mem.table(l4);
    if ((top[0] & pte::PRESENT) == 0) return;
    u64 l3 = top[0] & pte::ADDRESS;
    for (int i = 0; i < 512; ++i) {
        u64 e3 = mem.table(l3)[i];
        if ((e3 & pte::PRESENT) == 0) continue;
        u64 l2 = e3 & pte::ADDRESS;
        for (int j = 0; j < 512; ++j) {
            u64 e2 = mem.table(l2)[j];
            if ((e2 & pte::PRESENT) == 0) continue;
            u64 l1 = e2 & pte::ADDRESS;
            for (int k = 0; k < 512; ++k) {
                u64 e1 = mem.table(l1)[k];
                if (e1 & pte::PRESENT) free_frame(e1 & pte::ADDRESS);
            }
            free_frame(l1);
        }
        free_frame(l2);
    }
    free_frame(l3);
    top[0] = 0;
}

// A new address space: a level-4 table with the kernel's entries 1..511 and
// a private user window on zeroed frames. Frames come from `src`; when it runs
// dry every frame taken goes to `free_frame` and the result is none.
template <typename Free>
std::optional<u64> build_address_space(PhysAccess& mem, FrameSource& src, u64 kernel_l4, Free&& free_frame) {
    auto l4 = src.take();
    if (!l4) return std::nullopt;
    u64* dst = mem.table(*l4);
    const u64* from = mem.table(kernel_l4);
    for (int i = 0; i < 512; ++i) dst[i] = from[i];
    dst[0] = 0;
    if (!map_user_window(mem, src, *l4)) {
        free_user_half(mem, *l4, free_frame);
        free_frame(*l4);
        return std::nullopt;
    }
    return l4;
}

}  // namespace memory
