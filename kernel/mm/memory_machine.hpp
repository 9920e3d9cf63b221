// Physical memory and address spaces: the frame pool, program address spaces,
// the user window, the DMA and cache regions, and the memory figures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/sync.hpp"
#include "kest_boot/bootinfo.hpp"
#include "mm/memory.hpp"

namespace memory {

// Set once by init, read without a lock afterwards.
extern u64 PHYS_OFFSET;  // virtual address of physical 0
extern u64 KERNEL_L4;    // the kernel's own level-4 table (physical)
extern u64 DMA_PHYS;
extern u64 CACHE_PHYS;

extern constinit kernel::SpinLock<Pool> POOL;  // rank FramePool

// Start-up: carve the DMA and cache regions, map the kernel's user window and
// start the pool. Panics with "out of frames" when the memory map cannot hold them.
void init(u64 phys_offset, std::span<const kest_boot::MemoryRegion> regions);

[[nodiscard]] std::optional<u64> alloc_frame();
void free_frame(u64 frame);

// A program address space (level-4 frame) or none when the pool ran dry;
// nothing is left half-built.
[[nodiscard]] std::optional<u64> new_address_space();
// Releases every frame of the space's user half, then its level-4 frame.
// The space must not be the active one.
void free_address_space(u64 l4);
void switch_address_space(u64 l4);
u64 kernel_address_space();
// The level-1 entry of virt in the kernel's own tables (find_entry).
[[nodiscard]] u64* kernel_entry(u64 virt);
// Clears the present bit of the 4 KiB page holding virt in the kernel's tables
// (shared by every address space above the user window); false when no 4 KiB
// page maps it.
[[nodiscard]] bool unmap_kernel_page(u64 virt);

// The virtual address of a physical address, through the physical-memory map.
inline std::uintptr_t phys_to_virt(u64 phys) { return static_cast<std::uintptr_t>(PHYS_OFFSET + phys); }

// The physical address behind a kernel virtual address in the active space.
[[nodiscard]] std::optional<u64> virt_to_phys(const void* p);

inline u64 dma_phys() { return DMA_PHYS; }
inline std::uint8_t* dma_virt() { return reinterpret_cast<std::uint8_t*>(phys_to_virt(DMA_PHYS)); }
inline std::uint8_t* cache_virt() { return reinterpret_cast<std::uint8_t*>(phys_to_virt(CACHE_PHYS)); }

u64 total_ram();
u64 free_frames();
constexpr u64 reserved_bytes() { return USER_WINDOW_BYTES; }

}  // namespace memory
