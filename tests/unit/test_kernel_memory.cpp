// Frame pool and address-space building on a fake physical memory, and the
// user-window range check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mm/memory.hpp"

namespace {

using kest_boot::MemoryRegion;
using kest_boot::RegionKind;
using memory::u64;
namespace pte = memory::pte;

constexpr u64 PAGE = memory::PAGE_SIZE;

// RAM from `base` to `base + frames * 4096`; every access outside it fails the test.
struct FakeRam final : memory::PhysAccess {
    u64 base;
    std::vector<u64> words;
    std::vector<u64> flushed;
    FakeRam(u64 b, u64 frames) : base(b), words(frames * PAGE / 8, 0xDEADBEEFDEADBEEFull) {}
    u64* at(u64 phys) {
        EXPECT_GE(phys, base);
        EXPECT_LT(phys - base, words.size() * 8);
        EXPECT_EQ(phys % 8, 0u);
        return &words.at((phys - base) / 8);
    }
    u64* table(u64 phys) override {
        EXPECT_EQ(phys % PAGE, 0u);
        return at(phys);
    }
    void zero_frame(u64 phys) override { std::memset(table(phys), 0, PAGE); }
    void flush(u64 virt) override { flushed.push_back(virt); }
    u64 read_word(u64 phys) override { return *at(phys); }
    void write_word(u64 phys, u64 v) override { *at(phys) = v; }
    bool frame_is(u64 phys, u64 word) {
        for (u64 i = 0; i < PAGE / 8; ++i)
            if (table(phys)[i] != word) return false;
        return true;
    }
};

struct PoolSource final : memory::FrameSource {
    FakeRam& ram;
    memory::Pool& pool;
    PoolSource(FakeRam& r, memory::Pool& p) : ram(r), pool(p) {}
    std::optional<u64> take() override { return pool.alloc(ram); }
};

// Kernel-style level-4 table with a few kernel-half entries and nothing low.
constexpr u64 RAM_BASE = 0x100000;
u64 make_kernel_l4(FakeRam& ram) {
    u64 l4 = RAM_BASE;  // first frame of the fake RAM
    ram.zero_frame(l4);
    ram.table(l4)[256] = 0x7000 | pte::PRESENT | pte::WRITABLE;
    ram.table(l4)[511] = 0x8000 | pte::PRESENT;
    return l4;
}

// Frames of one full address space: 2,576 data pages, 6 level-1 tables,
// one level-2, one level-3 and the level-4 table.
constexpr u64 WINDOW_PAGES = memory::USER_WINDOW_BYTES / PAGE;
constexpr u64 SPACE_FRAMES = WINDOW_PAGES + 6 + 1 + 1 + 1;
static_assert(WINDOW_PAGES == 2576);

// The level-1 entry for virt in the space rooted at l4, or 0.
u64 lookup(FakeRam& ram, u64 l4, u64 virt, u64* tables_flags = nullptr) {
    u64 t = l4;
    for (int level = 4; level > 1; --level) {
        u64 e = ram.table(t)[(virt >> (12 + 9 * (level - 1))) & 511];
        if (!(e & pte::PRESENT)) return 0;
        if (tables_flags) *tables_flags &= e;
        t = e & pte::ADDRESS;
    }
    return ram.table(t)[(virt >> 12) & 511];
}

MemoryRegion usable(u64 start, u64 end) { return {start, end, RegionKind::Usable, 0}; }
MemoryRegion reserved(u64 start, u64 end) { return {start, end, RegionKind::Reserved, 0}; }

TEST(MemoryRegions, LargestUsableWinsAndFirstOnTies) {
    struct Case {
        std::vector<MemoryRegion> map;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{reserved(0, 0x10000000)}, std::nullopt},
        {{usable(0, 0x9F000), usable(0x100000, 0x7FE0000)}, 1},
        {{usable(0x100000, 0x200000), usable(0x300000, 0x400000)}, 0},  // equal: first listed
        {{reserved(0, 0x40000000), usable(0x100000, 0x200000), usable(0x300000, 0x500000),
          usable(0x600000, 0x800000)},
         2},  // two equal largest: the first of them
        {{usable(0x1000, 0x2000), {0x10000, 0x90000000, RegionKind::Loader, 0}, usable(0x3000, 0x5000)}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(memory::choose_region(c.map), c.want);
}

TEST(MemoryRegions, TotalCountsUsableOnly) {
    std::vector<MemoryRegion> map{usable(0, 0x9F000),
                                  reserved(0x9F000, 0x100000),
                                  usable(0x100000, 0x8000000),
                                  {0x8000000, 0x8100000, RegionKind::Loader, 0}};
    EXPECT_EQ(memory::usable_bytes(map), 0x9F000u + 0x7F00000u);
}

TEST(MemoryRegions, CarveTakesDmaThenCacheFromTheChosenRegion) {
    std::vector<MemoryRegion> map{usable(0x1000, 0x9F000), usable(0x200000, 0x200000 + 0x3000000)};
    auto c = memory::carve(map);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dma_phys, 0x200000u);
    EXPECT_EQ(c->cache_phys, 0x200000u + 32 * PAGE);
    EXPECT_EQ(c->cursor.next, 0x200000u + (32 + 8192) * PAGE);
    EXPECT_EQ(c->cursor.end, 0x200000u + 0x3000000);
}

TEST(MemoryRegions, DmaStaysBelow4GiB) {
    const u64 G = 1ull << 30;
    struct Case {
        std::vector<MemoryRegion> map;
        std::optional<u64> dma;  // none: start-up cannot place it
        u64 cursor_start;
    };
    const Case cases[] = {
        // Largest region above 4 GiB: the DMA region comes from the first low region that holds it.
        {{usable(0x1000, 0x9F000), usable(0x100000, 0x200000), usable(4 * G, 12 * G)},
         0x1000,
         4 * G + 8192 * PAGE},
        {{usable(0x1000, 0x2000), usable(0x100000, 0x200000), usable(4 * G, 12 * G)},
         0x100000,
         4 * G + 8192 * PAGE},
        // Largest region straddling 4 GiB with room below for the DMA frames.
        {{usable(4 * G - 32 * PAGE, 8 * G)}, 4 * G - 32 * PAGE, 4 * G + 8192 * PAGE},
        // Nothing below 4 GiB can hold it.
        {{usable(0x1000, 0x3000), usable(4 * G, 12 * G)}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto got = memory::carve(c.map);
        ASSERT_EQ(got.has_value(), c.dma.has_value());
        if (!got) continue;
        EXPECT_EQ(got->dma_phys, *c.dma);
        EXPECT_LE(got->dma_phys + 32 * PAGE, 4 * G);
        EXPECT_EQ(got->cursor.next, c.cursor_start);
    }
}

TEST(MemoryRegions, CarveRefusesARegionTooSmall) {
    // 32 + 8192 frames fit exactly; one frame less does not.
    std::vector<MemoryRegion> exact{usable(0x100000, 0x100000 + (32 + 8192) * PAGE)};
    std::vector<MemoryRegion> short_one{usable(0x100000, 0x100000 + (32 + 8191) * PAGE)};
    EXPECT_TRUE(memory::carve(exact));
    EXPECT_FALSE(memory::carve(short_one));
    EXPECT_FALSE(memory::carve(std::vector<MemoryRegion>{}));
}

TEST(FrameCursor, HandsOutConsecutiveFramesUntilTheEnd) {
    memory::FrameCursor c(0x1000, 0x4000);
    EXPECT_EQ(c.take(), 0x1000u);
    EXPECT_EQ(c.take(), 0x2000u);
    EXPECT_EQ(c.take(), 0x3000u);
    EXPECT_EQ(c.take(), std::nullopt);
    memory::FrameCursor partial(0x1000, 0x2FFF);  // the second frame would pass the end
    EXPECT_EQ(partial.take(), 0x1000u);
    EXPECT_EQ(partial.take(), std::nullopt);
}

TEST(Pool, FreedFramesComeBackLastInFirstOutBeforeBump) {
    FakeRam ram(RAM_BASE, 16);
    memory::Pool pool{0, RAM_BASE, RAM_BASE + 16 * PAGE, 0};
    EXPECT_EQ(pool.free_frames(), 16u);
    auto a = pool.alloc(ram), b = pool.alloc(ram), c = pool.alloc(ram);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, RAM_BASE);
    EXPECT_EQ(*b, RAM_BASE + PAGE);
    EXPECT_EQ(pool.free_frames(), 13u);
    pool.free(ram, *a);
    pool.free(ram, *c);
    EXPECT_EQ(pool.free_frames(), 15u);
    EXPECT_EQ(pool.free_count, 2u);
    EXPECT_EQ(ram.read_word(*c), *a);  // the link word in the frame's first 8 bytes
    EXPECT_EQ(pool.alloc(ram), c);
    EXPECT_EQ(pool.alloc(ram), a);
    EXPECT_EQ(pool.alloc(ram), RAM_BASE + 3 * PAGE);  // list empty: bump again
    EXPECT_EQ(pool.free_frames(), 12u);
}

TEST(Pool, EmptyPoolGivesNone) {
    FakeRam ram(RAM_BASE, 2);
    memory::Pool pool{0, RAM_BASE, RAM_BASE + 2 * PAGE, 0};
    ASSERT_TRUE(pool.alloc(ram));
    ASSERT_TRUE(pool.alloc(ram));
    EXPECT_EQ(pool.alloc(ram), std::nullopt);
    EXPECT_EQ(pool.free_frames(), 0u);
    memory::Pool passed{0, RAM_BASE + 3 * PAGE, RAM_BASE + 2 * PAGE, 0};  // next beyond end
    EXPECT_EQ(passed.free_frames(), 0u);
    EXPECT_EQ(passed.alloc(ram), std::nullopt);
}

struct SpaceTest : ::testing::Test {
    static constexpr u64 FRAMES = 2 * SPACE_FRAMES + 8;
    FakeRam ram{RAM_BASE, FRAMES};
    u64 kernel_l4 = make_kernel_l4(ram);
    memory::Pool pool{0, RAM_BASE + PAGE, RAM_BASE + FRAMES* PAGE, 0};
    PoolSource src{ram, pool};
    std::optional<u64> build() {
        return memory::build_address_space(ram, src, kernel_l4, [&](u64 f) { pool.free(ram, f); });
    }
    void release(u64 l4) {
        memory::free_user_half(ram, l4, [&](u64 f) { pool.free(ram, f); });
        pool.free(ram, l4);
    }
};

TEST_F(SpaceTest, NewSpaceCopiesKernelHalfAndMapsTheWindowWithItsFlags) {
    ram.table(kernel_l4)[0] = 0x9000 | pte::PRESENT | pte::USER;  // must not be inherited
    auto l4 = build();
    ASSERT_TRUE(l4);
    for (int i = 1; i < 512; ++i) EXPECT_EQ(ram.table(*l4)[i], ram.table(kernel_l4)[i]) << i;
    EXPECT_NE(ram.table(*l4)[0], ram.table(kernel_l4)[0]);

    struct Expect {
        u64 virt;
        u64 flags;  // 0: not mapped
    };
    const u64 RWU = pte::PRESENT | pte::WRITABLE | pte::USER;
    const Expect table[] = {
        {0x40000000, RWU},
        {0x401FF000, RWU},
        {0x40200000, RWU | pte::NO_EXECUTE},
        {0x4020F000, RWU | pte::NO_EXECUTE},
        {0x40210000, RWU | pte::NO_EXECUTE},
        {0x40A0F000, RWU | pte::NO_EXECUTE},
        {0x40A10000, 0},
        {0x3FFFF000, 0},
        {0x0, 0},
    };
    const u64 FLAG_BITS = pte::PRESENT | pte::WRITABLE | pte::USER | pte::NO_EXECUTE | pte::HUGE;
    for (const auto& e : table) {
        u64 tables = ~0ull;
        u64 leaf = lookup(ram, *l4, e.virt, &tables);
        EXPECT_EQ(leaf & FLAG_BITS, e.flags) << std::hex << e.virt;
        if (e.flags) {
            EXPECT_EQ(tables & pte::TABLE, pte::TABLE) << std::hex << e.virt;
        }
    }
    // Every page of the window is mapped, each to its own frame.
    std::vector<u64> frames;
    for (u64 v = memory::USER_WINDOW_START; v < memory::USER_WINDOW_END; v += PAGE) {
        u64 leaf = lookup(ram, *l4, v);
        ASSERT_TRUE(leaf & pte::PRESENT) << std::hex << v;
        frames.push_back(leaf & pte::ADDRESS);
    }
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end());
    EXPECT_EQ(pool.free_frames(), FRAMES - 1 - SPACE_FRAMES);
}

TEST_F(SpaceTest, PagesReadAsZerosEvenOnReusedFrames) {
    auto first = build();
    ASSERT_TRUE(first);
    for (u64 v = memory::USER_WINDOW_START; v < memory::USER_WINDOW_END; v += PAGE) {
        u64 f = lookup(ram, *first, v) & pte::ADDRESS;
        std::memset(ram.table(f), 0xA5, PAGE);  // a program's leftovers
    }
    release(*first);
    auto second = build();  // built on the freed frames, last in first out
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    for (u64 v = memory::USER_WINDOW_START; v < memory::USER_WINDOW_END; v += PAGE)
        ASSERT_TRUE(ram.frame_is(lookup(ram, *second, v) & pte::ADDRESS, 0)) << std::hex << v;
}

TEST_F(SpaceTest, FreeingReturnsEveryFrame) {
    u64 before = pool.free_frames();
    auto a = build();
    auto b = build();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.free_frames(), before - 2 * SPACE_FRAMES);
    release(*a);
    EXPECT_EQ(pool.free_frames(), before - SPACE_FRAMES);
    release(*b);
    EXPECT_EQ(pool.free_frames(), before);
    EXPECT_EQ(pool.free_count, 2 * SPACE_FRAMES);
}

TEST_F(SpaceTest, PoolRunningDryRollsBackEverything) {
    // Leave room for fewer frames than a space needs, at several points of the build.
    for (u64 room : {u64{0}, u64{1}, u64{2}, u64{5}, u64{600}, SPACE_FRAMES - 1}) {
        memory::Pool small{0, RAM_BASE + PAGE, RAM_BASE + PAGE + room * PAGE, 0};
        PoolSource s{ram, small};
        auto l4 = memory::build_address_space(ram, s, kernel_l4, [&](u64 f) { small.free(ram, f); });
        EXPECT_FALSE(l4) << room;
        EXPECT_EQ(small.free_frames(), room) << room;
        // Every frame taken came back exactly once: the pool can hand out `room` distinct frames.
        std::vector<u64> got;
        while (auto f = small.alloc(ram)) got.push_back(*f);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got.size(), room);
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    }
    memory::Pool exact{0, RAM_BASE + PAGE, RAM_BASE + PAGE + SPACE_FRAMES * PAGE, 0};
    PoolSource s{ram, exact};
    EXPECT_TRUE(memory::build_address_space(ram, s, kernel_l4, [&](u64 f) { exact.free(ram, f); }));
    EXPECT_EQ(exact.free_frames(), 0u);
}

TEST_F(SpaceTest, MappingFlushesEachPageAndRefusesMappedOrHugePages) {
    auto l4 = build();
    ASSERT_TRUE(l4);
    EXPECT_EQ(ram.flushed.size(), WINDOW_PAGES);
    EXPECT_EQ(ram.flushed.front(), memory::USER_WINDOW_START);
    EXPECT_EQ(ram.flushed.back(), memory::USER_WINDOW_END - PAGE);
    EXPECT_FALSE(memory::map_page(ram, src, *l4, 0x40000000, RAM_BASE, pte::PRESENT));
    // A 2 MiB page in the way of a 4 KiB mapping.
    u64 l3 = ram.table(*l4)[0] & pte::ADDRESS;
    ram.table(l3)[3] = 0x200000 | pte::PRESENT | pte::HUGE;
    EXPECT_FALSE(memory::map_page(ram, src, *l4, 0xC0001000, RAM_BASE, pte::PRESENT));
    EXPECT_TRUE(memory::map_page(ram, src, *l4, 0x1000, 0x5000, pte::PRESENT | pte::NO_EXECUTE));
    EXPECT_EQ(lookup(ram, *l4, 0x1000), 0x5000 | pte::PRESENT | pte::NO_EXECUTE);
}

TEST_F(SpaceTest, FindEntryWalksOnlyWhatExists) {
    auto l4 = build();
    ASSERT_TRUE(l4);
    // A window page: the entry the builder wrote, which the entry can change in place.
    u64* e = memory::find_entry(ram, *l4, 0x40201000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, lookup(ram, *l4, 0x40201000));
    *e |= pte::DIRTY;
    EXPECT_EQ(lookup(ram, *l4, 0x40201000) & pte::DIRTY, pte::DIRTY);
    // Right after the window the level-1 table exists but the entry is empty; nothing is created.
    const std::size_t before = ram.flushed.size();
    e = memory::find_entry(ram, *l4, memory::USER_WINDOW_END);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e & pte::PRESENT, 0u);
    // No table on the way, and a large page in the way.
    EXPECT_EQ(memory::find_entry(ram, *l4, 0x7F0000000000), nullptr);
    u64 l3 = ram.table(*l4)[0] & pte::ADDRESS;
    ram.table(l3)[3] = 0x200000 | pte::PRESENT | pte::HUGE;
    EXPECT_EQ(memory::find_entry(ram, *l4, 0xC0001000), nullptr);
    EXPECT_EQ(ram.flushed.size(), before) << "a walk maps nothing";
}

TEST(UserRange, Table) {
    struct Case {
        u64 addr, len;
        bool ok;
    };
    const Case cases[] = {
        {0x40000000, 0x200000, true},
        {0x40A0FFFF, 1, true},  // the window's last byte
        {0x3FFFFFFF, 1, false},
        {0x40A10000, 1, false},
        {0x40A0FFFF, 2, false},
        {0x40000000, 0xA10000, true},
        {0x40000000, 0xA10001, false},
        {0, 0, true},
        {0x40A10000, 0, true},
        {~0ull, 0, true},
        {~0ull, 1, false},
        {0x40000000, ~0ull, false},        // wraps
        {0x40000010, ~0ull - 0xF, false},  // ends exactly at 2^64
        {0x40001000, 0xFFFFFFFFC0000000ull, false},
        {0, 0x40000001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::is_user_range(c.addr, c.len), c.ok) << std::hex << c.addr << " " << c.len;
}

TEST(Translate, FourKibTwoMibAndOneGibPagesAndHoles) {
    // Tables at frames 0..3 of the fake RAM: level 4, 3, 2, 1.
    FakeRam ram{RAM_BASE, 4};
    const u64 l4 = RAM_BASE, l3 = RAM_BASE + PAGE, l2 = RAM_BASE + 2 * PAGE, l1 = RAM_BASE + 3 * PAGE;
    for (u64 t : {l4, l3, l2, l1}) ram.zero_frame(t);
    const u64 higher_half = 0xFFFFFFFF80000000ull;  // level-4 511, level-3 510
    ram.table(l4)[511] = l3 | pte::PRESENT;
    ram.table(l3)[510] = l2 | pte::PRESENT;
    ram.table(l3)[509] = 0x40000000 | pte::PRESENT | pte::HUGE;         // a 1 GiB page
    ram.table(l2)[0] = l1 | pte::PRESENT;                               // 4 KiB pages
    ram.table(l2)[1] = 0x00E00000 | pte::PRESENT | pte::HUGE | 0x1000;  // 2 MiB page, PAT bit set
    ram.table(l1)[3] = 0x12345000 | pte::PRESENT | pte::NO_EXECUTE;
    struct Case {
        u64 virt;
        std::optional<u64> phys;
    } cases[] = {
        {higher_half + 3 * PAGE + 0x123, 0x12345123},
        {higher_half + 4 * PAGE, std::nullopt},              // level-1 entry absent
        {higher_half + 0x200000 + 0x1FFFF, 0x00E1FFFF},      // inside the 2 MiB page
        {higher_half - 0x40000000 + 0x3456789, 0x43456789},  // inside the 1 GiB page
        {0x1000, std::nullopt},                              // level-4 entry absent
        {higher_half + 0x400000, std::nullopt},              // level-2 entry absent
    };
    for (const Case& c : cases) EXPECT_EQ(memory::translate(ram, l4, c.virt), c.phys) << std::hex << c.virt;
}

}  // namespace
