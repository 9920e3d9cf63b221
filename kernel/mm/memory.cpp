// Frame cursor, frame pool and page-table building, independent of the machine.
#include "mm/memory.hpp"

namespace memory {

namespace {

constexpr unsigned index_at(u64 virt, int level) {
    return static_cast<unsigned>((virt >> (12 + 9 * (level - 1))) & 511);
}

// The level-1 entry for virt, creating the tables above it on the way.
// nullptr when a frame ran out or a large page covers virt; tables created
// before the failure stay linked.
u64* walk_create(PhysAccess& mem, FrameSource& src, u64 l4, u64 virt) {
    u64 table = l4;
    for (int level = 4; level > 1; --level) {
        u64& e = mem.table(table)[index_at(virt, level)];
        if (e & pte::PRESENT) {
            if (e & pte::HUGE) return nullptr;
            table = e & pte::ADDRESS;
            continue;
        }
        auto fresh = src.take();
        if (!fresh) return nullptr;
        mem.zero_frame(*fresh);
        e = *fresh | pte::TABLE;
        table = *fresh;
    }
    return &mem.table(table)[index_at(virt, 1)];
}

// The one walk over tables that exist: the entry that ends it (the level-1
// entry, present or not, or a large page's entry at level 3 or 2) and its
// level; no entry when a table on the way is missing.
struct Leaf {
    u64* entry;
    int level;
};
Leaf walk(PhysAccess& mem, u64 l4, u64 virt) {
    u64 table = l4;
    for (int level = 4; level > 1; --level) {
        u64& e = mem.table(table)[index_at(virt, level)];
        if ((e & pte::PRESENT) == 0) return {nullptr, level};
        if ((level == 3 || level == 2) && (e & pte::HUGE)) return {&e, level};
        table = e & pte::ADDRESS;
    }
    return {&mem.table(table)[index_at(virt, 1)], 1};
}

}  // namespace

u64* find_entry(PhysAccess& mem, u64 l4, u64 virt) {
    const Leaf leaf = walk(mem, l4, virt);
    return leaf.level == 1 ? leaf.entry : nullptr;
}

std::optional<u64> translate(PhysAccess& mem, u64 l4, u64 virt) {
    const Leaf leaf = walk(mem, l4, virt);
    if (!leaf.entry || (*leaf.entry & pte::PRESENT) == 0) return std::nullopt;
    const u64 span = u64{1} << (12 + 9 * (leaf.level - 1));
    return ((*leaf.entry & pte::ADDRESS) & ~(span - 1)) | (virt & (span - 1));
}

std::optional<u64> FrameCursor::take() {
    if (next > end || end - next < PAGE_SIZE) return std::nullopt;
    u64 f = next;
    next += PAGE_SIZE;
    return f;
}

std::optional<u64> FrameCursor::take_run(u64 count) {
    if (next > end || (end - next) / PAGE_SIZE < count) return std::nullopt;
    u64 f = next;
    next += count * PAGE_SIZE;
    return f;
}

std::optional<u64> Pool::alloc(PhysAccess& mem) {
    if (head != 0) {
        u64 f = head;
        head = mem.read_word(f);
        --free_count;
        return f;
    }
    if (bump_next <= bump_end && bump_end - bump_next >= PAGE_SIZE) {
        u64 f = bump_next;
        bump_next += PAGE_SIZE;
        return f;
    }
    return std::nullopt;
}

void Pool::free(PhysAccess& mem, u64 frame) {
    mem.write_word(frame, head);
    head = frame;
    ++free_count;
}

u64 Pool::free_frames() const {
    u64 bump = bump_next <= bump_end ? (bump_end - bump_next) / PAGE_SIZE : 0;
    return bump + free_count;
}

std::optional<std::size_t> choose_region(std::span<const kest_boot::MemoryRegion> regions) {
    std::optional<std::size_t> best;
    u64 best_size = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const auto& r = regions[i];
        if (r.kind != kest_boot::RegionKind::Usable || r.end <= r.start) continue;
        u64 size = r.end - r.start;
        if (!best || size > best_size) {  // strictly larger: the first of equals stays
            best = i;
            best_size = size;
        }
    }
    return best;
}

u64 usable_bytes(std::span<const kest_boot::MemoryRegion> regions) {
    u64 total = 0;
    for (const auto& r : regions)
        if (r.kind == kest_boot::RegionKind::Usable && r.end > r.start) total += r.end - r.start;
    return total;
}

std::optional<Carve> carve(std::span<const kest_boot::MemoryRegion> regions) {
    auto idx = choose_region(regions);
    if (!idx) return std::nullopt;
    FrameCursor cursor(regions[*idx].start, regions[*idx].end);
    std::optional<u64> dma;
    const u64 dma_bytes = DMA_FRAMES * PAGE_SIZE;
    if (cursor.next <= DMA_LIMIT && DMA_LIMIT - cursor.next >= dma_bytes) {
        dma = cursor.take_run(DMA_FRAMES);
    } else {
        for (std::size_t i = 0; i < regions.size() && !dma; ++i) {
            const auto& r = regions[i];
            if (i == *idx || r.kind != kest_boot::RegionKind::Usable || r.end <= r.start) continue;
            if (r.end - r.start >= dma_bytes && r.start <= DMA_LIMIT - dma_bytes) dma = r.start;
        }
    }
    if (!dma) return std::nullopt;
    auto cache = cursor.take_run(CACHE_FRAMES);
    if (!cache) return std::nullopt;
    return Carve{*dma, *cache, cursor};
}

bool map_page(PhysAccess& mem, FrameSource& src, u64 l4, u64 virt, u64 frame, u64 flags) {
    u64* e = walk_create(mem, src, l4, virt);
    if (!e || (*e & pte::PRESENT)) return false;
    *e = (frame & pte::ADDRESS) | flags;
    mem.flush(virt);
    return true;
}

bool map_region(PhysAccess& mem, FrameSource& src, u64 l4, const WindowRegion& region) {
    for (u64 off = 0; off < region.size; off += PAGE_SIZE) {
        u64 virt = region.start + off;
        // Tables first, then the data frame, so a failure leaves no frame
        // outside the tables.
        u64* e = walk_create(mem, src, l4, virt);
        if (!e || (*e & pte::PRESENT)) return false;
        auto frame = src.take();
        if (!frame) return false;
        mem.zero_frame(*frame);
        *e = *frame | region.flags;
        mem.flush(virt);
    }
    return true;
}

bool map_user_window(PhysAccess& mem, FrameSource& src, u64 l4) {
    for (const auto& r : USER_WINDOW)
        if (!map_region(mem, src, l4, r)) return false;
    return true;
}

}  // namespace memory
