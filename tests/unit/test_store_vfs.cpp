// The store's layout, mount decisions, persistence and damage handling on
// fake disks that fail at chosen sectors or lose power after k writes.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "store/vault.hpp"
#include "store/vfs.hpp"
#include "store_fakes.hpp"

namespace {

using namespace store_test;
using kest::u16;
using kest::u64;
using vfs::Key;

// Offsets written out from the layout tables, not taken from the code under test.
constexpr std::size_t IMAGE = 213'360;
constexpr std::size_t NODE0 = 48, NODE = 152, DATA0 = 14'640, BLOCK = 4'140;
constexpr u32 SLOT_SECTORS = 417;
std::size_t node_off(unsigned i) { return NODE0 + NODE * i; }

Key sha(const Key& k) {
    Key h;
    SHA256(k.data(), k.size(), h.data());
    return h;
}

Key key_of(u8 seed) {
    Key k;
    for (int i = 0; i < 32; ++i) k[i] = static_cast<u8>(seed + 3 * i);
    return k;
}
const vfs::Fallbacks FB{key_of(100), key_of(200)};

void put16(u8* p, u16 v) { p[0] = u8(v), p[1] = u8(v >> 8); }
void put64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = u8(v >> (8 * i));
}
u64 get64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
u32 get32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// An image with roots and one directory "d" holding a file "f" of `size`
// bytes in blocks 2, 5, ...; every byte of the blocks a pattern of `seed`.
std::unique_ptr<vfs::Store> tree_image(std::size_t size, u8 seed) {
    auto s = std::make_unique<vfs::Store>();
    vfs::clear(*s);
    vfs::init_roots(*s);
    u8* b = s->bytes;
    auto link = [&](unsigned parent, unsigned child) {
        u8* p = b + node_off(parent);
        u64 n = get64(p + 88);
        put16(p + 56 + 2 * n, u16(child));
        put64(p + 88, n + 1);
    };
    u8* d = b + node_off(3);
    d[0] = 'd', put64(d + 48, 1), put16(d + 144, 0), d[146] = 1;
    link(0, 3);
    u8* f = b + node_off(7);
    f[0] = 'f', put64(f + 48, 1), put16(f + 144, 3), f[146] = 2;
    const u64 blocks = (size + 4095) / 4096;
    for (u64 i = 0; i < blocks; ++i) {
        put16(f + 96 + 2 * i, u16(2 + 3 * i));
        b[2 + 3 * i] = 1;
    }
    put64(f + 128, blocks), put64(f + 136, size);
    link(3, 7);
    for (std::size_t i = DATA0; i < IMAGE; ++i) b[i] = static_cast<u8>(seed + i);
    return s;
}

// Sector i of slot s on the data volume, no root volume.
u32 data_sector(unsigned slot, u32 i) { return 1 + 417 * slot + i; }

// A freshly set-up image as the layout tables describe it: only the roots.
void expect_roots_only(const u8* img, const char* what) {
    const char* names[3] = {"files", "logs", "tmp"};
    for (unsigned i = 0; i < 96; ++i) {
        const u8* n = img + node_off(i);
        const u8 kind = n[146];
        EXPECT_EQ(kind, i < 3 ? 1 : 0) << what << " node " << i;
        EXPECT_EQ(get64(n + 88), 0u) << what;
        EXPECT_EQ(n[144] | n[145] << 8, 0xFFFF) << what;
        for (int c = 0; c < 16; ++c) ASSERT_EQ(n[56 + 2 * c] | n[57 + 2 * c] << 8, 0xFFFF) << what;
        if (i < 3) {
            ASSERT_EQ(get64(n + 48), std::strlen(names[i])) << what;
            EXPECT_EQ(0, std::memcmp(n, names[i], std::strlen(names[i]))) << what;
        }
    }
    for (int b = 0; b < 48; ++b) EXPECT_EQ(img[b], 0) << what;
}

// The slot's image read straight from the fake disk sectors.
std::vector<u8> image_on(const FakeDisk& d, u32 first) {
    std::vector<u8> img;
    for (u32 i = 0; i < SLOT_SECTORS; ++i) {
        Sector s = d.at(first + i);
        img.insert(img.end(), s.begin(), s.end());
    }
    return img;
}

std::unique_ptr<vfs::Slot> slot_of(const vfs::Store& img) {
    auto s = std::make_unique<vfs::Slot>();
    std::memcpy(s->image.bytes, img.bytes, IMAGE);
    s->damaged = false;
    return s;
}

struct Fixture {
    FakeMedia m;
    std::unique_ptr<Slots> slots = std::make_unique<Slots>();
    vfs::Mounted mount() {
        slots = std::make_unique<Slots>();
        return vfs::mount_on(m, *slots, FB);
    }
};

TEST(StoreMount, NoDataVolumeIsMemoryOnly) {
    Fixture f;
    f.m.data.present = false;
    auto r = f.mount();
    EXPECT_FALSE(r.disk_backed);
    EXPECT_FALSE(r.secret);
    EXPECT_FALSE(r.fresh);
    EXPECT_TRUE(f.m.data.written.empty());
    for (auto& s : f.slots->slots) expect_roots_only(s.image.bytes, "memory");
    EXPECT_FALSE(vfs::recovery_hash_on(f.m));
    EXPECT_FALSE(vfs::verify_recovery_on(f.m, key_of(0)));
}

TEST(StoreMount, BlankDataVolumeIsProvisionedThenMountedAgain) {
    Fixture f;
    auto r = f.mount();
    ASSERT_TRUE(r.disk_backed);
    ASSERT_TRUE(r.secret && r.fresh);
    EXPECT_FALSE(r.random_failed);
    Sector h = f.m.data.at(0);
    EXPECT_EQ(0, std::memcmp(h.data(), "KDSK", 4));
    EXPECT_EQ(get32(&h[4]), 213'360u);
    EXPECT_EQ(get32(&h[8]), 2u);
    EXPECT_EQ(0, std::memcmp(&h[12], r.secret->data(), 32));
    Key hash = sha(*r.fresh);
    EXPECT_EQ(0, std::memcmp(&h[44], hash.data(), 32));
    for (std::size_t i = 76; i < 512; ++i) EXPECT_EQ(h[i], 0);
    EXPECT_NE(*r.secret, FB.secret);
    // All 17 slots written with the roots only.
    EXPECT_EQ(f.m.data.written.size(), 1u + 17 * 417);
    for (unsigned s = 0; s < 17; ++s)
        expect_roots_only(image_on(f.m.data, data_sector(s, 0)).data(), "fresh");
    EXPECT_TRUE(vfs::verify_recovery_on(f.m, *r.fresh));
    Key other = *r.fresh;
    other[31] ^= 1;
    EXPECT_FALSE(vfs::verify_recovery_on(f.m, other));
    EXPECT_TRUE(vfs::recovery_hash_on(f.m));

    // A slot changed and persisted survives the next mount; nothing is provisioned again.
    auto img = tree_image(5000, 9);
    auto changed = slot_of(*img);
    ASSERT_TRUE(vfs::persist_to(f.m, 4, *changed));
    f.m.data.written.clear();
    auto again = f.mount();
    EXPECT_TRUE(again.disk_backed);
    EXPECT_FALSE(again.fresh);
    EXPECT_EQ(again.secret, r.secret);
    EXPECT_TRUE(f.m.data.written.empty());
    EXPECT_EQ(0, std::memcmp(f.slots->slots[4].image.bytes, img->bytes, IMAGE));
    EXPECT_FALSE(f.slots->slots[4].damaged);
    EXPECT_EQ(again.damaged, 0u);
}

TEST(StoreMount, ForeignHeadersAreTreatedAsBlank) {
    struct Case {
        const char* what;
        std::size_t at;
        u32 value;
    } cases[] = {{"version 1", 8, 1},
                 {"version 3", 8, 3},
                 {"size 213,361", 4, 213'361},
                 {"magic KDSX", 0, 0x5853444Bu}};
    for (const Case& c : cases) {
        Fixture f;
        auto first = f.mount();
        auto img = tree_image(100, 1);
        auto s = slot_of(*img);
        ASSERT_TRUE(vfs::persist_to(f.m, 2, *s));
        Sector h = f.m.data.at(0);
        for (int i = 0; i < 4; ++i) h[c.at + i] = u8(c.value >> (8 * i));
        f.m.data.sectors[0] = h;
        auto r = f.mount();
        EXPECT_TRUE(r.disk_backed) << c.what;
        ASSERT_TRUE(r.fresh) << c.what;
        EXPECT_NE(*r.fresh, *first.fresh) << c.what;
        EXPECT_NE(*r.secret, *first.secret) << c.what;
        EXPECT_EQ(0, std::memcmp(f.m.data.at(0).data(), "KDSK", 4)) << c.what;
        expect_roots_only(image_on(f.m.data, data_sector(2, 0)).data(), c.what);
    }
}

TEST(StoreMount, UnreadableOrUnwritableHeadersLeaveTheStoreInMemory) {
    {
        Fixture f;
        f.m.data.bad_reads.insert(0);
        auto r = f.mount();
        EXPECT_FALSE(r.disk_backed);
        EXPECT_FALSE(r.fresh);
        EXPECT_TRUE(f.m.data.written.empty());
    }
    {
        Fixture f;
        f.m.data.bad_writes.insert(0);
        auto r = f.mount();
        EXPECT_FALSE(r.disk_backed);
        EXPECT_FALSE(r.fresh);  // no key for a store that was not set up
        EXPECT_TRUE(f.m.data.written.empty());
    }
    {
        Fixture f;
        f.m.root.present = true;
        f.m.root.bad_reads.insert(0);
        auto r = f.mount();
        EXPECT_FALSE(r.disk_backed);
        EXPECT_FALSE(r.secret);
        EXPECT_TRUE(f.m.data.written.empty());
        EXPECT_TRUE(f.m.root.written.empty());
    }
}

TEST(StoreMount, RandomSourceFailingUsesTheFallbacksWhole) {
    Fixture f;
    f.m.random_works = false;
    auto r = f.mount();
    EXPECT_TRUE(r.random_failed);
    EXPECT_EQ(r.secret, FB.secret);
    EXPECT_EQ(r.fresh, FB.recovery);
    Sector h = f.m.data.at(0);
    EXPECT_EQ(0, std::memcmp(&h[12], FB.secret.data(), 32));
    EXPECT_TRUE(vfs::verify_recovery_on(f.m, FB.recovery));

    Fixture g;
    g.m.root.present = true;
    g.m.random_works = false;
    auto q = g.mount();
    EXPECT_EQ(q.secret, FB.secret);
    Sector rh = g.m.root.at(0);
    EXPECT_EQ(0, std::memcmp(&rh[4], FB.secret.data(), 32));
    Key hash = sha(FB.recovery);
    EXPECT_EQ(0, std::memcmp(&rh[36], hash.data(), 32));
}

TEST(StoreMount, RootVolumeHoldsSecretHashAndSlot16) {
    Fixture f;
    f.m.root.present = true;
    auto r = f.mount();
    ASSERT_TRUE(r.disk_backed && r.fresh && r.secret);
    Sector rh = f.m.root.at(0);
    EXPECT_EQ(0, std::memcmp(rh.data(), "KROT", 4));
    EXPECT_EQ(0, std::memcmp(&rh[4], r.secret->data(), 32));
    Key hash = sha(*r.fresh);
    EXPECT_EQ(0, std::memcmp(&rh[36], hash.data(), 32));
    for (std::size_t i = 68; i < 512; ++i) EXPECT_EQ(rh[i], 0);
    Sector dh = f.m.data.at(0);
    EXPECT_EQ(0, std::memcmp(dh.data(), "KDSK", 4));
    for (std::size_t i = 12; i < 76; ++i) EXPECT_EQ(dh[i], 0);
    // Slot 16 on root sectors 1..417; data sectors 6,673..7,089 untouched.
    EXPECT_EQ(f.m.root.written.size(), 1u + 417);
    for (u32 lba : f.m.data.written) EXPECT_LT(lba, 6673u);
    EXPECT_EQ(f.m.data.written.size(), 1u + 16 * 417);
    expect_roots_only(image_on(f.m.root, 1).data(), "root slot");
    EXPECT_TRUE(vfs::verify_recovery_on(f.m, *r.fresh));

    // Valid root and data: loaded, secret from the root header.
    auto again = f.mount();
    EXPECT_TRUE(again.disk_backed);
    EXPECT_FALSE(again.fresh);
    EXPECT_EQ(again.secret, r.secret);

    // A blank root volume beside a valid data volume re-initialises /data.
    auto img = tree_image(10, 3);
    auto s = slot_of(*img);
    ASSERT_TRUE(vfs::persist_to(f.m, 1, *s));
    f.m.root.sectors.clear();
    auto fresh = f.mount();
    EXPECT_TRUE(fresh.fresh);
    EXPECT_NE(fresh.secret, r.secret);
    expect_roots_only(image_on(f.m.data, data_sector(1, 0)).data(), "reinitialised");
    expect_roots_only(f.slots->slots[1].image.bytes, "reinitialised in memory");
}

TEST(StoreLayout, PersistLoadRoundTripAndTheLastSectorPadding) {
    Fixture f;
    (void)f.mount();
    auto img = tree_image(65'536, 0x40);
    auto s = slot_of(*img);
    ASSERT_TRUE(vfs::persist_to(f.m, 15, *s));
    Sector last = f.m.data.at(data_sector(15, 416));
    EXPECT_EQ(0, std::memcmp(last.data(), img->bytes + 416 * 512, 368));
    for (int i = 368; i < 512; ++i) EXPECT_EQ(last[i], 0) << i;
    EXPECT_EQ(data_sector(15, 416), 6672u);  // the last user slot ends where slot 16 begins
    auto back = std::make_unique<vfs::Store>();
    ASSERT_TRUE(vfs::load_from(f.m, 15, *back));
    EXPECT_EQ(0, std::memcmp(back->bytes, img->bytes, IMAGE));
    EXPECT_TRUE(vfs::consistent(*back));
    const auto l = vfs::layout();
    EXPECT_EQ(l.first_slot_sector, 1u);
    EXPECT_EQ(l.sectors_per_slot, 417u);
    EXPECT_EQ(l.user_slots, 16u);
    EXPECT_EQ(l.image_bytes, 213'360u);
    EXPECT_EQ(vfs::user_lba(16), 6673u);
    // A failed sector write is reported, the others still go out.
    f.m.data.bad_writes.insert(data_sector(15, 100));
    f.m.data.written.clear();
    EXPECT_FALSE(vfs::persist_to(f.m, 15, *s));
    EXPECT_EQ(f.m.data.written.size(), 416u);
}

// Damage of the node table, each breaking one invariant.
TEST(StoreLayout, ImagesBreakingTheInvariantsAreDamaged) {
    struct Case {
        const char* what;
        void (*hurt)(u8*);
    } cases[] = {
        {"child index 96", [](u8* b) { put16(b + node_off(3) + 56, 96); }},
        {"child index 0xFFFF", [](u8* b) { put16(b + node_off(3) + 56, 0xFFFF); }},
        {"block index 48", [](u8* b) { put16(b + node_off(7) + 96, 48); }},
        {"child count 17", [](u8* b) { put64(b + node_off(0) + 88, 17); }},
        {"block count 17", [](u8* b) { put64(b + node_off(7) + 128, 17); }},
        {"name length 49", [](u8* b) { put64(b + node_off(7) + 48, 49); }},
        {"free node with huge count", [](u8* b) { put64(b + node_off(50) + 88, 1ull << 40); }},
        {"size past 65,536", [](u8* b) { put64(b + node_off(7) + 136, 65'537); }},
        {"size and blocks disagree", [](u8* b) { put64(b + node_off(7) + 136, 4096 * 2); }},
        {"kind 3", [](u8* b) { b[node_off(7) + 146] = 3; }},
        {"parent is a file", [](u8* b) { put16(b + node_off(3) + 144, 7); }},
        {"unlisted live node", [](u8* b) { b[node_off(9) + 146] = 1, put16(b + node_off(9) + 144, 0); }},
        {"listed twice", [](u8* b) { put16(b + node_off(0) + 58, 3), put64(b + node_off(0) + 88, 2); }},
        {"lists a free node", [](u8* b) { put16(b + node_off(0) + 58, 20), put64(b + node_off(0) + 88, 2); }},
        {"lists a root", [](u8* b) { put16(b + node_off(3) + 58, 1), put64(b + node_off(3) + 88, 2); }},
        {"block not in use", [](u8* b) { b[2] = 0; }},
        {"root not a root", [](u8* b) { put16(b + node_off(1) + 144, 0); }},
        {"cycle off the tree",
         [](u8* b) {
             // 10 and 11 list each other and hang from nothing.
             u8* x = b + node_off(10);
             u8* y = b + node_off(11);
             x[146] = 1, y[146] = 1;
             put16(x + 144, 11), put16(y + 144, 10);
             put16(x + 56, 11), put64(x + 88, 1);
             put16(y + 56, 10), put64(y + 88, 1);
         }},
        {"block shared by two files",
         [](u8* b) {
             u8* g = b + node_off(8);
             g[0] = 'g', put64(g + 48, 1), put16(g + 144, 3), g[146] = 2;
             put16(g + 96, 2), put64(g + 128, 1), put64(g + 136, 10);
             put16(b + node_off(3) + 58, 8), put64(b + node_off(3) + 88, 2);
         }},
    };
    auto good = tree_image(3 * 4096, 1);
    ASSERT_TRUE(vfs::consistent(*good));
    for (const Case& c : cases) {
        Fixture f;
        (void)f.mount();
        auto img = tree_image(3 * 4096, 1);
        c.hurt(img->bytes);
        EXPECT_FALSE(vfs::consistent(*img)) << c.what;
        auto s = slot_of(*img);
        ASSERT_TRUE(vfs::persist_to(f.m, 6, *s));
        const auto on_disk = image_on(f.m.data, data_sector(6, 0));
        auto r = f.mount();
        EXPECT_EQ(r.damaged, 1u) << c.what;
        EXPECT_TRUE(f.slots->slots[6].damaged) << c.what;
        expect_roots_only(f.slots->slots[6].image.bytes, c.what);
        // Never written back: the damaged image stays on disk as it was.
        f.m.data.written.clear();
        EXPECT_FALSE(vfs::persist_to(f.m, 6, f.slots->slots[6])) << c.what;
        EXPECT_TRUE(f.m.data.written.empty()) << c.what;
        EXPECT_EQ(image_on(f.m.data, data_sector(6, 0)), on_disk) << c.what;
    }
}

TEST(StoreLayout, SlotWithAnUnreadableSectorIsDamagedOthersLoad) {
    for (u32 bad : {0u, 1u, 200u, 416u}) {
        Fixture f;
        (void)f.mount();
        auto img = tree_image(9000, 2);
        auto s = slot_of(*img);
        ASSERT_TRUE(vfs::persist_to(f.m, 9, *s));
        ASSERT_TRUE(vfs::persist_to(f.m, 10, *s));
        f.m.data.bad_reads.insert(data_sector(9, bad));
        auto r = f.mount();
        EXPECT_TRUE(r.disk_backed);
        EXPECT_EQ(r.damaged, 1u) << bad;
        EXPECT_TRUE(f.slots->slots[9].damaged) << bad;
        expect_roots_only(f.slots->slots[9].image.bytes, "unreadable");
        EXPECT_FALSE(f.slots->slots[10].damaged);
        EXPECT_EQ(0, std::memcmp(f.slots->slots[10].image.bytes, img->bytes, IMAGE));
    }
}

TEST(StoreLayout, HighestRunCoversEveryBlockFreeOnesIncluded) {
    Fixture f;
    (void)f.mount();
    auto img = tree_image(100, 0);
    for (unsigned b = 0; b < 48; ++b) std::memset(img->bytes + DATA0 + BLOCK * b, 0, 12);
    // Block 40 is free (use byte 0) but still carries an old nonce.
    u8* n40 = img->bytes + DATA0 + BLOCK * 40;
    n40[8] = 0x10, n40[9] = 0x20, n40[10] = 0, n40[11] = 0x7F;
    img->bytes[DATA0 + BLOCK * 2 + 8] = 0x05;
    EXPECT_EQ(vfs::highest_run(*img), 0x7F002010u);
    auto s = slot_of(*img);
    ASSERT_TRUE(vfs::persist_to(f.m, 12, *s));
    auto r = f.mount();
    EXPECT_EQ(r.highest_run, 0x7F002010u);

    // With a root volume, slot 16's old home on the data volume is looked at too.
    Fixture g;
    (void)g.mount();  // provisioned without a root volume, under a secret we keep
    auto old = slot_of(*img);
    ASSERT_TRUE(vfs::persist_to(g.m, 16, *old));
    g.m.root.present = true;
    g.m.data.reads.clear();
    auto q = g.mount();
    EXPECT_TRUE(q.fresh);
    EXPECT_EQ(q.highest_run, 0x7F002010u);
    // Each sector of that area holding part of a run field is read once.
    std::map<u32, int> times;
    for (u32 lba : g.m.data.reads)
        if (lba >= vfs::user_lba(16)) ++times[lba];
    EXPECT_GE(times.size(), 48u);
    for (auto [lba, n] : times) EXPECT_EQ(n, 1) << lba;
}

// Mounts what a persist cut after k writes left on disk: slot 5 is either
// damaged (roots only) or consistent, v1 before the first write and v2 after
// the last; every other slot loads. True when slot 5 came out damaged.
bool mount_after_cut(Fixture& f, long k, bool none_written, bool all_written, const vfs::Store& v1,
                     const vfs::Store& v2) {
    auto r = f.mount();
    EXPECT_TRUE(r.disk_backed) << k;
    const vfs::Slot& got = f.slots->slots[5];
    if (got.damaged) {
        expect_roots_only(got.image.bytes, "torn");
    } else {
        EXPECT_TRUE(vfs::consistent(got.image)) << k;
    }
    if (none_written) {
        EXPECT_EQ(0, std::memcmp(got.image.bytes, v1.bytes, IMAGE)) << k;
    }
    if (all_written) {
        EXPECT_EQ(0, std::memcmp(got.image.bytes, v2.bytes, IMAGE)) << k;
    }
    for (unsigned i = 0; i < 17; ++i) {
        if (i != 5) {
            EXPECT_FALSE(f.slots->slots[i].damaged) << k;
        }
    }
    return got.damaged;
}

// Power lost after k sector writes of a persist, for every k: the next mount
// never crashes, and every slot it uses as loaded is consistent.
TEST(StoreCrash, PersistCutAfterEveryNumberOfWrites) {
    Fixture base;
    (void)base.mount();
    auto v1 = tree_image(4 * 4096, 1);
    auto s1 = slot_of(*v1);
    ASSERT_TRUE(vfs::persist_to(base.m, 5, *s1));
    // The second version moves the file to other blocks and another node.
    auto v2 = std::make_unique<vfs::Store>();
    std::memcpy(v2->bytes, v1->bytes, IMAGE);
    {
        u8* b = v2->bytes;
        std::memset(b + node_off(7), 0, NODE);
        vfs::node_at(*v2, 7).reset();
        u8* g = b + node_off(30);
        g[0] = 'g', put64(g + 48, 1), put16(g + 144, 3), g[146] = 2;
        for (int i = 0; i < 16; ++i) put16(g + 96 + 2 * i, u16(30 + i)), b[30 + i] = 1;
        for (int i = 0; i < 4; ++i) b[2 + 3 * i] = 0;
        put64(g + 128, 16), put64(g + 136, 65'536);
        put16(b + node_off(3) + 56, 30);
        for (std::size_t i = DATA0; i < IMAGE; ++i) b[i] = static_cast<u8>(i * 7);
    }
    ASSERT_TRUE(vfs::consistent(*v2));
    auto s2 = slot_of(*v2);
    unsigned torn_damaged = 0;
    for (long k = 0; k <= 417; ++k) {
        Fixture f;
        f.m.data.sectors = base.m.data.sectors;
        f.m.data.write_budget = k;
        EXPECT_EQ(vfs::persist_to(f.m, 5, *s2), k == 417) << k;
        f.m.data.write_budget = -1;
        torn_damaged += mount_after_cut(f, k, k == 0, k == 417, *v1, *v2);
    }
    // Cuts inside the node table leave a half-old, half-new table.
    EXPECT_GT(torn_damaged, 0u);
}

// ---- Writing only the sectors that changed ----

// A blank volume provisioned with a shadow per slot, and helpers to persist
// one slot through its shadow.
struct Shadowed {
    FakeMedia m;
    std::unique_ptr<Slots> slots = std::make_unique<Slots>();
    std::unique_ptr<vfs::Shadow[]> shadows = std::make_unique<vfs::Shadow[]>(17);
    vfs::Mounted mount() {
        slots = std::make_unique<Slots>();
        return vfs::mount_on(m, *slots, FB, shadows.get());
    }
    vfs::Slot& slot(unsigned i) { return slots->slots[i]; }
    bool persist(unsigned i) { return vfs::persist_to(m, i, slots->slots[i], &shadows[i]); }
    std::vector<u32> persist_written(unsigned i, bool expect_ok = true) {
        m.data.written.clear();
        EXPECT_EQ(persist(i), expect_ok);
        return m.data.written;
    }
};

// The slot's 417 sectors as a full write of this image puts them, padding included.
std::vector<u8> padded(const vfs::Store& s) {
    std::vector<u8> v(SLOT_SECTORS * 512, 0);
    std::memcpy(v.data(), s.bytes, IMAGE);
    return v;
}

TEST(StoreShadow, ChangedBytesWriteOnlyTheirSectorsInAscendingOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
        std::vector<u32> sectors;
    } cases[] = {
        {"first byte", {{0, 1}}, {0}},
        {"one byte in the node table", {{1000, 1}}, {1}},
        {"last byte of a sector", {{511, 1}}, {0}},
        {"across a sector boundary", {{511, 2}}, {0, 1}},
        {"a whole sector", {{512 * 7, 512}}, {7}},
        {"a sector and one byte", {{512 * 7, 513}}, {7, 8}},
        {"last image byte", {{IMAGE - 1, 1}}, {416}},
        {"across into the last sector", {{416 * 512 - 1, 2}}, {415, 416}},
        {"far apart, given high first", {{300 * 512 + 5, 1}, {3 * 512 + 9, 1}}, {3, 300}},
        {"one 4 KiB block", {{DATA0 + BLOCK * 10, BLOCK}}, {}},
    };
    // The block case: its sectors, worked out from the layout table.
    {
        const std::size_t a = DATA0 + BLOCK * 10, b = a + BLOCK - 1;
        for (u32 s = u32(a / 512); s <= u32(b / 512); ++s) cases[9].sectors.push_back(s);
    }
    for (const Case& c : cases) {
        Shadowed f;
        ASSERT_TRUE(f.mount().disk_backed);
        auto img = tree_image(9000, 4);
        std::memcpy(f.slot(7).image.bytes, img->bytes, IMAGE);
        ASSERT_TRUE(f.persist(7));
        EXPECT_TRUE(f.persist_written(7).empty()) << c.what << ": nothing changed";
        for (auto [off, len] : c.spans)
            for (std::size_t i = 0; i < len; ++i) f.slot(7).image.bytes[off + i] ^= 0x5A;
        std::vector<u32> want;
        for (u32 s : c.sectors) want.push_back(data_sector(7, s));
        EXPECT_EQ(f.persist_written(7), want) << c.what;
        EXPECT_EQ(image_on(f.m.data, data_sector(7, 0)), padded(f.slot(7).image)) << c.what;
        // The same bytes changed back: the same sectors again.
        for (auto [off, len] : c.spans)
            for (std::size_t i = 0; i < len; ++i) f.slot(7).image.bytes[off + i] ^= 0x5A;
        EXPECT_EQ(f.persist_written(7), want) << c.what << ": back";
        EXPECT_EQ(image_on(f.m.data, data_sector(7, 0)), padded(*img)) << c.what;
    }
}

TEST(StoreShadow, AFailedWriteIsWrittenAgainNextTimeWhateverItHolds) {
    for (u32 bad : {0u, 29u, 416u}) {
        Shadowed f;
        ASSERT_TRUE(f.mount().disk_backed);
        const u32 other = bad == 416 ? 10 : bad + 5;
        const auto before = f.m.data.at(data_sector(2, bad));
        u8* b = f.slot(2).image.bytes;
        b[bad * 512] ^= 1, b[other * 512 + 3] ^= 1;
        f.m.data.bad_writes.insert(data_sector(2, bad));
        EXPECT_EQ(f.persist_written(2, false), std::vector<u32>{data_sector(2, other)}) << bad;
        EXPECT_EQ(f.m.data.at(data_sector(2, bad)), before) << bad;
        // Still failing: tried again, still reported.
        EXPECT_EQ(f.persist_written(2, false), std::vector<u32>{}) << bad;
        f.m.data.bad_writes.clear();
        EXPECT_EQ(f.persist_written(2), std::vector<u32>{data_sector(2, bad)}) << bad;
        EXPECT_EQ(image_on(f.m.data, data_sector(2, 0)), padded(f.slot(2).image)) << bad;
        EXPECT_TRUE(f.persist_written(2).empty()) << bad;

        // The image changed back to what the disk still holds after the failed
        // write: the sector is unknown, so it is written all the same.
        b[bad * 512] ^= 1;
        f.m.data.bad_writes.insert(data_sector(2, bad));
        EXPECT_FALSE(f.persist(2));
        b[bad * 512] ^= 1;
        f.m.data.bad_writes.clear();
        EXPECT_EQ(f.persist_written(2), std::vector<u32>{data_sector(2, bad)}) << bad;
    }
}

TEST(StoreShadow, ProvisioningWritesEverySectorEvenOverAKnownDisk) {
    Shadowed f;
    ASSERT_TRUE(f.mount().disk_backed);
    EXPECT_EQ(f.m.data.written.size(), 1u + 17 * 417);
    EXPECT_TRUE(f.persist_written(16).empty());
    auto img = tree_image(30'000, 9);
    std::memcpy(f.slot(4).image.bytes, img->bytes, IMAGE);
    ASSERT_TRUE(f.persist(4));
    // A header of another version: the volume is set up again over the old slots.
    Sector h = f.m.data.at(0);
    h[8] = 1;
    f.m.data.sectors[0] = h;
    f.m.data.written.clear();
    auto r = f.mount();
    ASSERT_TRUE(r.fresh);
    EXPECT_EQ(f.m.data.written.size(), 1u + 17 * 417);
    expect_roots_only(image_on(f.m.data, data_sector(4, 0)).data(), "set up again");
    EXPECT_TRUE(f.persist_written(4).empty());
}

TEST(StoreShadow, LoadedSlotsWriteNothingUntilChangedAndStalePaddingIsCleared) {
    Shadowed f;
    ASSERT_TRUE(f.mount().disk_backed);
    auto img = tree_image(20'000, 6);
    std::memcpy(f.slot(11).image.bytes, img->bytes, IMAGE);
    ASSERT_TRUE(f.persist(11));
    // Bytes past the image's end in the last sector, left by something else.
    Sector last = f.m.data.at(data_sector(11, 416));
    last[400] = 0x77;
    f.m.data.sectors[data_sector(11, 416)] = last;
    ASSERT_FALSE(f.mount().fresh);
    EXPECT_EQ(0, std::memcmp(f.slot(11).image.bytes, img->bytes, IMAGE));
    for (unsigned s = 0; s < 17; ++s)
        if (s != 11) {
            EXPECT_TRUE(f.persist_written(s).empty()) << s;
        }
    EXPECT_EQ(f.persist_written(11), std::vector<u32>{data_sector(11, 416)});
    EXPECT_EQ(f.m.data.at(data_sector(11, 416))[400], 0);
    EXPECT_TRUE(f.persist_written(11).empty());

    // An image that did not load whole leaves its shadow unknown.
    vfs::Shadow& sh = f.shadows[11];
    f.m.data.bad_reads.insert(data_sector(11, 300));
    auto back = std::make_unique<vfs::Store>();
    EXPECT_FALSE(vfs::load_from(f.m, 11, *back, &sh));
    f.m.data.bad_reads.clear();
    EXPECT_EQ(f.persist_written(11).size(), 417u);
}

TEST(StoreShadow, RootSlotOnTheRootVolume) {
    Shadowed f;
    f.m.root.present = true;
    ASSERT_TRUE(f.mount().disk_backed);
    f.m.root.written.clear();
    f.m.data.written.clear();
    f.slot(16).image.bytes[513] ^= 0xFF;
    EXPECT_TRUE(f.persist(16));
    EXPECT_EQ(f.m.root.written, std::vector<u32>{1 + 1});
    EXPECT_TRUE(f.m.data.written.empty());
}

// Power lost after k of the needed writes, for every k: the next mount never
// crashes and uses only consistent slots; once the power is back, the same
// shadow finishes the job and the disk equals a full write.
TEST(StoreShadow, CrashAfterEveryNumberOfChangedSectorWrites) {
    Shadowed base;
    ASSERT_TRUE(base.mount().disk_backed);
    auto v1 = tree_image(4 * 4096, 1);
    std::memcpy(base.slot(5).image.bytes, v1->bytes, IMAGE);
    ASSERT_TRUE(base.persist(5));
    // The second version: the file grows into more blocks, a second file appears.
    auto v2 = std::make_unique<vfs::Store>();
    std::memcpy(v2->bytes, v1->bytes, IMAGE);
    {
        u8* b = v2->bytes;
        u8* f7 = b + node_off(7);
        for (int i = 4; i < 7; ++i) put16(f7 + 96 + 2 * i, u16(20 + i)), b[20 + i] = 1;
        put64(f7 + 128, 7), put64(f7 + 136, 7 * 4096);
        u8* g = b + node_off(40);
        g[0] = 'g', put64(g + 48, 1), put16(g + 144, 3), g[146] = 2;
        put16(g + 96, 40), b[40] = 1, put64(g + 128, 1), put64(g + 136, 100);
        put16(b + node_off(3) + 58, 40), put64(b + node_off(3) + 88, 2);
        for (unsigned blk : {24u, 25u, 26u, 40u})
            for (std::size_t i = 0; i < BLOCK; ++i) b[DATA0 + BLOCK * blk + i] = u8(i * 13 + blk);
    }
    ASSERT_TRUE(vfs::consistent(*v2));
    std::vector<u32> needed;
    {
        const auto a = padded(*v1), c = padded(*v2);
        for (u32 s = 0; s < SLOT_SECTORS; ++s)
            if (std::memcmp(a.data() + 512 * s, c.data() + 512 * s, 512)) needed.push_back(data_sector(5, s));
    }
    ASSERT_GT(needed.size(), 20u);
    ASSERT_LT(needed.size(), 100u);
    unsigned torn_damaged = 0;
    for (long k = 0; k <= long(needed.size()); ++k) {
        Shadowed f;
        f.m.data.sectors = base.m.data.sectors;
        std::memcpy(&f.shadows[5], &base.shadows[5], sizeof(vfs::Shadow));
        std::memcpy(f.slot(5).image.bytes, v2->bytes, IMAGE);
        f.m.data.write_budget = k;
        const auto w = f.persist_written(5, k == long(needed.size()));
        EXPECT_EQ(w, std::vector<u32>(needed.begin(), needed.begin() + k)) << k;
        f.m.data.write_budget = -1;
        // The same run goes on: the shadow knows what did not reach the disk.
        FakeMedia later;
        later.data.sectors = f.m.data.sectors;
        const auto rest = f.persist_written(5);
        EXPECT_EQ(rest, std::vector<u32>(needed.begin() + k, needed.end())) << k;
        EXPECT_EQ(image_on(f.m.data, data_sector(5, 0)), padded(*v2)) << k;
        // A start-up after the cut instead.
        Fixture g;
        g.m.data.sectors = later.data.sectors;
        torn_damaged += mount_after_cut(g, k, k == 0, k == long(needed.size()), *v1, *v2);
    }
    EXPECT_GT(torn_damaged, 0u);
}

// The path operations on random paths and sizes, persisted through shadows
// to one disk and written whole to a second: after every persist that
// succeeded, the two disks hold the same bytes. Writes fail now and then,
// and the store is mounted again from time to time.
struct Twin final : vfs::Backend {
    Shadowed a;   // writes through the shadows
    FakeMedia b;  // every sector, every time
    std::unique_ptr<Slots> b_slots = std::make_unique<Slots>();
    std::vector<vault::SlotKeys> keys = std::vector<vault::SlotKeys>(17);
    kest::u64 counter = 1;
    std::set<unsigned> behind;  // slots whose last persist on a failed
    unsigned persisted = 0, failed = 0;
    u8 buf[4096];

    void mount() {
        auto r = a.mount();
        ASSERT_TRUE(r.disk_backed);
        constexpr vault::Label enc = {'s', 'h', 'a', 'd', 'o', 'w', '-', 't', 'e', 's', 't', 'e'};
        constexpr vault::Label mac = {'s', 'h', 'a', 'd', 'o', 'w', '-', 't', 'e', 's', 't', 'm'};
        for (unsigned s = 0; s < 17; ++s) keys[s] = vault::keys_for(*r.secret, enc, mac, u8(s));
    }
    void with_slot(unsigned slot, vfs::SlotOp& op) override { op.run(slot, a.slot(slot)); }
    bool can_seal() override { return true; }
    std::optional<std::size_t> seal(unsigned slot, kest::Bytes plain, kest::MutBytes out) override {
        return vault::seal_with(keys.at(slot), vault::make_nonce(counter++, 3), plain, out);
    }
    std::optional<std::size_t> open(unsigned slot, kest::Bytes sealed, kest::MutBytes out) override {
        return vault::open_with(keys.at(slot), sealed, out);
    }
    bool persist(unsigned slot, const vfs::Slot& s) override {
        EXPECT_TRUE(vfs::persist_to(b, slot, s));
        const bool ok = vfs::persist_to(a.m, slot, s, &a.shadows[slot]);
        if (ok)
            behind.erase(slot), ++persisted;
        else
            behind.insert(slot), ++failed;
        return ok;
    }
    kest::MutBytes scratch(unsigned) override { return kest::MutBytes(buf, sizeof buf); }
    kest::Bytes mnt_archive() override { return {}; }
};

TEST(StoreShadow, RandomOperationsLeaveTheDiskAsAFullWriteWould) {
    auto t = std::make_unique<Twin>();
    t->mount();
    (void)vfs::mount_on(t->b, *t->b_slots, FB);
    ASSERT_EQ(t->a.m.data.sectors, t->b.data.sectors);
    std::mt19937 rng(20240611);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    const std::string paths[] = {"a", "b", "d", "d/x", "d/y", "d/e", "d/e/z", "long-name-of-a-file.txt"};
    const vfs::Dir dirs[] = {vfs::Dir::Files, vfs::Dir::Logs, vfs::Dir::Tmp};
    std::string data(70'000, '\0');
    unsigned remounts = 0;
    for (int step = 0; step < 1500; ++step) {
        const unsigned slot = pick(4) == 0 ? 16 : pick(3);
        const vfs::Dir d = dirs[pick(3)];
        const std::string& p = paths[pick(8)];
        const std::string& q = paths[pick(8)];
        const bool fail = pick(8) == 0;
        // A third of the slot's sectors refuse writes, so most changes fail somewhere.
        if (fail)
            for (u32 i = 0; i < SLOT_SECTORS; ++i)
                if (pick(3) == 0) t->a.m.data.bad_writes.insert(data_sector(slot, i));
        auto B = [](const std::string& s) {
            return kest::Bytes(reinterpret_cast<const u8*>(s.data()), s.size());
        };
        const std::size_t len = pick(5) == 0 ? pick(65'537) : pick(600);
        for (std::size_t i = 0; i < len; ++i) data[i] = char(rng());
        const kest::Bytes content(reinterpret_cast<const u8*>(data.data()), len);
        vfs::Status r = vfs::Done{};
        switch (pick(6)) {
            case 0:
            case 1:
                r = vfs::write(*t, slot, d, B(p), content, pick(3) == 0);
                break;
            case 2:
                r = vfs::mkdir(*t, slot, d, B(p));
                break;
            case 3:
                r = vfs::delete_file(*t, slot, d, B(p));
                break;
            case 4:
                r = vfs::rmdir(*t, slot, d, B(p));
                break;
            case 5:
                r = vfs::mv(*t, slot, d, B(p), dirs[pick(3)], B(q));
                break;
        }
        (void)r;
        t->a.m.data.bad_writes.clear();
        for (unsigned s = 0; s < 17; ++s) {
            if (t->behind.count(s)) continue;
            for (u32 i = 0; i < SLOT_SECTORS; ++i)
                ASSERT_EQ(t->a.m.data.at(data_sector(s, i)), t->b.data.at(data_sector(s, i)))
                    << "step " << step << " slot " << s << " sector " << i;
        }
        if (t->behind.empty() && pick(100) == 0) {
            std::vector<std::vector<u8>> before;
            for (unsigned s = 0; s < 17; ++s) before.push_back(padded(t->a.slot(s).image));
            t->mount();  // the images and shadows come back from disk a
            ++remounts;
            for (unsigned s = 0; s < 17; ++s) {
                ASSERT_FALSE(t->a.slot(s).damaged) << s;
                ASSERT_EQ(padded(t->a.slot(s).image), before[s]) << s;
            }
        }
    }
    // Whatever is still behind catches up with one more persist each.
    for (unsigned s : std::set<unsigned>(t->behind)) ASSERT_TRUE(t->persist(s, t->a.slot(s)));
    EXPECT_EQ(t->a.m.data.sectors, t->b.data.sectors);
    std::printf("persists %u, failed %u, mounts %u\n", t->persisted, t->failed, remounts);
    EXPECT_GT(t->failed, 20u);
    EXPECT_GT(remounts, 2u);
    EXPECT_GT(t->persisted, 300u);
}

}  // namespace
