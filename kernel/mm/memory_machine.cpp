// Memory management on the machine: the physical-memory map, CR3 and the
// spin-locked frame pool around the portable core.
#include "mm/memory_machine.hpp"

#include "arch/x86_64/x86.hpp"
#include "base/panic.hpp"

namespace memory {

u64 PHYS_OFFSET = 0;
u64 KERNEL_L4 = 0;
u64 DMA_PHYS = 0;
u64 CACHE_PHYS = 0;
constinit kernel::SpinLock<Pool> POOL{kernel::LockRank::FramePool};

namespace {

u64 TOTAL_RAM = 0;

// Physical memory through the boot loader's mapping of all of it.
struct MappedPhys final : PhysAccess {
    u64* table(u64 phys) override { return reinterpret_cast<u64*>(phys_to_virt(phys)); }
    void zero_frame(u64 phys) override {
        __builtin_memset(reinterpret_cast<void*>(phys_to_virt(phys)), 0, PAGE_SIZE);
    }
    void flush(u64 virt) override { arch::invlpg(virt); }
    u64 read_word(u64 phys) override { return *reinterpret_cast<volatile u64*>(phys_to_virt(phys)); }
    void write_word(u64 phys, u64 v) override { *reinterpret_cast<volatile u64*>(phys_to_virt(phys)) = v; }
};
MappedPhys PHYS;

// Frames for a program address space, one pool-lock hold per frame.
struct PoolSource final : FrameSource {
    std::optional<u64> take() override { return alloc_frame(); }
};

}  // namespace

void init(u64 phys_offset, std::span<const kest_boot::MemoryRegion> regions) {
    TOTAL_RAM = usable_bytes(regions);
    PHYS_OFFSET = phys_offset;
    KERNEL_L4 = arch::read_cr3() & pte::ADDRESS;
    auto c = carve(regions);
    if (!c) kernel::panic("out of frames");
    DMA_PHYS = c->dma_phys;
    CACHE_PHYS = c->cache_phys;
    FrameCursor& cursor = c->cursor;
    for (const auto& r : USER_WINDOW) {
        // Tell a missing frame from a refused mapping, as each needs its own fix.
        if (!map_region(PHYS, cursor, KERNEL_L4, r)) {
            if (cursor.end - cursor.next < PAGE_SIZE || cursor.next > cursor.end)
                kernel::panic("out of frames");
            kernel::panic("map_to failed");
        }
    }
    auto pool = POOL.lock();
    *pool = Pool{0, cursor.next, cursor.end, 0};
}

std::optional<u64> alloc_frame() {
    auto pool = POOL.lock();
    return pool->alloc(PHYS);
}

void free_frame(u64 frame) {
    auto pool = POOL.lock();
    pool->free(PHYS, frame);
}

std::optional<u64> new_address_space() {
    PoolSource src;
    // Entries 1..511 are the same in every space, so any active space serves.
    u64 active = arch::read_cr3() & pte::ADDRESS;
    return build_address_space(PHYS, src, active, [](u64 f) { free_frame(f); });
}

void free_address_space(u64 l4) {
    kernel::check((arch::read_cr3() & pte::ADDRESS) != l4, "freeing the active address space");
    free_user_half(PHYS, l4, [](u64 f) { free_frame(f); });
    free_frame(l4);
}

std::optional<u64> virt_to_phys(const void* p) {
    return translate(PHYS, arch::read_cr3() & pte::ADDRESS, reinterpret_cast<u64>(p));
}

void switch_address_space(u64 l4) { arch::write_cr3(l4 & pte::ADDRESS); }

u64 kernel_address_space() { return KERNEL_L4; }

u64* kernel_entry(u64 virt) { return find_entry(PHYS, KERNEL_L4, virt); }

bool unmap_kernel_page(u64 virt) {
    u64* e = kernel_entry(virt);
    if (!e || !(*e & pte::PRESENT)) return false;
    *e &= ~pte::PRESENT;
    PHYS.flush(virt);
    return true;
}

u64 total_ram() { return TOTAL_RAM; }

u64 free_frames() {
    // The fault path logs this figure; the code that failed may hold the pool.
    auto pool = kernel::emergency() ? POOL.lock_urgent() : POOL.lock();
    return pool->free_frames();
}

}  // namespace memory
