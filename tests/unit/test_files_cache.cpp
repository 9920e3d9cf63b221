// Open-file handles over the store of the path tests, and the staging area.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files_fakes.hpp"
#include "store/cache.hpp"

namespace {

using namespace files_test;
using vfs::Dir;

// The machine of the handles: a table lock that must never be held across a
// write-back, the calling task, 32 slabs and the store.
struct Env final : cache::Env {
    Store& st;
    cache::Table table{};
    bool locked = false;
    bool broke_order = false;
    kest::u64 task = 1;
    unsigned writes = 0;
    std::vector<u8> slabs = std::vector<u8>(cache::STAGING_OFFSET);
    explicit Env(Store& s) : st(s) {}

    cache::Table& lock() override {
        EXPECT_FALSE(locked);
        locked = true;
        return table;
    }
    void unlock() override { locked = false; }
    kest::u64 current_task() override { return task; }
    u8* slab(unsigned h) override { return slabs.data() + static_cast<std::size_t>(h) * cache::SLAB_BYTES; }
    kest::Result<std::size_t, vfs::VfsError> read(unsigned slot, Dir d, kest::Bytes path,
                                                  kest::MutBytes out) override {
        return vfs::read_file(st, slot, d, path, out);
    }
    vfs::Status write(unsigned slot, Dir d, kest::Bytes path, kest::Bytes data) override {
        broke_order = broke_order || locked;
        ++writes;
        return vfs::write(st, slot, d, path, data, false);
    }
};

std::string get(Env& e, unsigned h, kest::u64 off = 0, std::size_t cap = 70'000) {
    std::string out(cap, '\0');
    auto n = cache::read(e, h, off, kest::MutBytes(reinterpret_cast<u8*>(out.data()), cap));
    if (!n) return "<none>";
    out.resize(*n);
    return out;
}
std::optional<std::size_t> put(Env& e, unsigned h, kest::u64 off, const std::string& s) {
    return cache::write(e, h, off, B(s));
}

TEST(FilesHandles, MissingFileOpensEmptyAndCloseCreatesIt) {
    Store st(false);
    Env e(st);
    const auto h = cache::open(e, 3, Dir::Files, B("new.txt"));
    ASSERT_EQ(h, 0u);
    EXPECT_EQ(cache::size(e, *h), 0u);
    EXPECT_EQ(put(e, *h, 0, "hello"), 5u);
    EXPECT_EQ(st.read("new.txt"), std::nullopt);  // nothing reaches the store before flush
    EXPECT_TRUE(cache::close(e, *h));
    EXPECT_EQ(st.read("new.txt"), std::string("hello"));
    EXPECT_EQ(cache::size(e, *h), std::nullopt);
    EXPECT_FALSE(e.broke_order);
}

TEST(FilesHandles, GapsOffsetsAndTheSlabLimit) {
    Store st(false);
    Env e(st);
    const unsigned h = *cache::open(e, 3, Dir::Files, B("f"));
    EXPECT_EQ(put(e, h, 10, "abc"), 3u);
    EXPECT_EQ(cache::size(e, h), 13u);
    EXPECT_EQ(get(e, h), std::string(10, '\0') + "abc");
    EXPECT_EQ(get(e, h, 13), std::string());
    EXPECT_EQ(get(e, h, 14), std::string());
    EXPECT_EQ(get(e, h, UINT64_MAX), std::string());
    EXPECT_EQ(get(e, h, 11, 1), std::string("b"));
    // Ending exactly at 65,536 is allowed; one more byte, or a sum that wraps, is not.
    EXPECT_EQ(put(e, h, 65'530, "123456"), 6u);
    EXPECT_EQ(put(e, h, 65'530, "1234567"), std::nullopt);
    EXPECT_EQ(put(e, h, UINT64_MAX - 2, "12345"), std::nullopt);
    EXPECT_EQ(put(e, h, 65'536, ""), 0u);
    EXPECT_EQ(cache::size(e, h), 65'536u);
    ASSERT_TRUE(cache::flush(e, h));
    const auto file = st.read("f");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 65'536u);
    EXPECT_EQ(file->substr(0, 13), std::string(10, '\0') + "abc");
    EXPECT_EQ(file->substr(13, 65'517), std::string(65'517, '\0'));
    EXPECT_EQ(file->substr(65'530), std::string("123456"));
}

TEST(FilesHandles, TableFullOtherTasksAndLongPaths) {
    Store st(false);
    Env e(st);
    for (unsigned i = 0; i < 32; ++i) ASSERT_EQ(cache::open(e, 3, Dir::Files, B("f" + std::to_string(i))), i);
    EXPECT_EQ(cache::open(e, 3, Dir::Files, B("one-more")), std::nullopt);
    EXPECT_TRUE(cache::close(e, 7));
    EXPECT_EQ(cache::open(e, 3, Dir::Files, B("one-more")), 7u);
    // Another task sees every handle as closed and changes nothing.
    ASSERT_EQ(put(e, 5, 0, "mine"), 4u);
    e.task = 2;
    EXPECT_EQ(get(e, 5), "<none>");
    EXPECT_EQ(put(e, 5, 0, "theirs"), std::nullopt);
    EXPECT_EQ(cache::size(e, 5), std::nullopt);
    EXPECT_FALSE(cache::flush(e, 5));
    EXPECT_FALSE(cache::close(e, 5));
    EXPECT_EQ(get(e, 32), "<none>");
    EXPECT_FALSE(cache::flush(e, 1u << 31));
    e.task = 1;
    EXPECT_EQ(get(e, 5), std::string("mine"));
    EXPECT_EQ(st.read("f5"), std::nullopt);
    // Paths: 128 bytes are kept, 129 are refused.
    for (unsigned i = 0; i < 32; ++i) ASSERT_TRUE(cache::close(e, i));
    EXPECT_TRUE(cache::open(e, 3, Dir::Files, B(std::string(128, 'p'))));
    EXPECT_EQ(cache::open(e, 3, Dir::Files, B(std::string(129, 'p'))), std::nullopt);
}

TEST(FilesHandles, EndingTaskWritesBackDirtyAndReleasesClean) {
    Store st(false);
    ASSERT_TRUE(st.write("clean", "C"));
    Env e(st);
    e.task = 4;
    const unsigned dirty = *cache::open(e, 3, Dir::Files, B("dirty"));
    const unsigned clean = *cache::open(e, 3, Dir::Files, B("clean"));
    ASSERT_EQ(put(e, dirty, 0, "D"), 1u);
    e.task = 5;
    const unsigned other = *cache::open(e, 3, Dir::Files, B("other"));
    ASSERT_EQ(put(e, other, 0, "O"), 1u);
    const unsigned before = e.writes;
    cache::close_owned_by(e, 4);
    EXPECT_EQ(e.writes, before + 1);  // only the dirty one went to the store
    EXPECT_EQ(st.read("dirty"), std::string("D"));
    EXPECT_EQ(st.read("clean"), std::string("C"));
    EXPECT_FALSE(e.table.slots[dirty].valid);
    EXPECT_FALSE(e.table.slots[clean].valid);
    EXPECT_TRUE(e.table.slots[other].valid);
    EXPECT_EQ(st.read("other"), std::nullopt);
    EXPECT_FALSE(e.broke_order);
}

TEST(FilesHandles, CopiesAreIndependentAndTheLastFlushWins) {
    Store st(false);
    ASSERT_TRUE(st.write("f", "original"));
    Env e(st);
    const unsigned a = *cache::open(e, 3, Dir::Files, B("f"));
    const unsigned b = *cache::open(e, 3, Dir::Files, B("f"));
    ASSERT_EQ(put(e, a, 0, "AAAA"), 4u);
    ASSERT_EQ(put(e, b, 8, "+B"), 2u);
    EXPECT_EQ(get(e, a), std::string("AAAAinal"));
    EXPECT_EQ(get(e, b), std::string("original+B"));
    ASSERT_TRUE(cache::flush(e, b));
    ASSERT_TRUE(cache::flush(e, a));
    EXPECT_EQ(st.read("f"), std::string("AAAAinal"));
    // A flush with nothing new does not touch the store.
    const unsigned writes = e.writes, persists = st.persists;
    EXPECT_TRUE(cache::flush(e, a));
    EXPECT_TRUE(cache::close(e, b));
    EXPECT_EQ(e.writes, writes);
    EXPECT_EQ(st.persists, persists);
}

TEST(FilesHandles, FlushAfterTheFileWasMoved) {
    Store st(false);
    ASSERT_TRUE(st.write("f", "v1"));
    Env e(st);
    const unsigned h = *cache::open(e, 3, Dir::Files, B("f"));
    ASSERT_EQ(put(e, h, 0, "v2"), 2u);
    ASSERT_TRUE(st.mkdir("d"));
    ASSERT_TRUE(st.mv("f", "d/g"));
    // The handle names its file by path: the flush makes a new f, the moved file keeps its bytes.
    ASSERT_TRUE(cache::flush(e, h));
    EXPECT_EQ(st.read("f"), std::string("v2"));
    EXPECT_EQ(st.read("d/g"), std::string("v1"));
    // When the path now names a directory, the flush fails and stays dirty until it can succeed.
    ASSERT_EQ(put(e, h, 0, "v3"), 2u);
    ASSERT_TRUE(st.del("f"));
    ASSERT_TRUE(st.mkdir("f"));
    EXPECT_FALSE(cache::flush(e, h));
    EXPECT_TRUE(e.table.slots[h].dirty);
    ASSERT_TRUE(st.rmdir("f"));
    EXPECT_TRUE(cache::flush(e, h));
    EXPECT_EQ(st.read("f"), std::string("v3"));
    EXPECT_FALSE(e.table.slots[h].dirty);
}

TEST(FilesHandles, CorruptFilesDirectoriesMntAndBadSlots) {
    Store st(false);
    ASSERT_TRUE(st.write("f", std::string(5000, 'z')));
    ASSERT_TRUE(st.mkdir("d"));
    st.archive = {'K', 'M', 'N', 'T', 1, 0, 0, 0, 1, 0, 3, 0, 0, 0, 'm', 'x', 'y', 'z'};
    Env e(st);
    // A file whose blocks do not open is refused, so no flush can replace it with a part.
    auto& img = st.image(3);
    const vfs::Node f = vfs::node_at(img, *vfs::resolve(img, Dir::Files, B("f")));
    vfs::block_at(img, f.block(1))[40] ^= 0x80;
    EXPECT_EQ(cache::open(e, 3, Dir::Files, B("f")), std::nullopt);
    EXPECT_FALSE(e.table.slots[0].valid);
    // A directory reads as empty; writing into it cannot be flushed.
    const unsigned hd = *cache::open(e, 3, Dir::Files, B("d"));
    EXPECT_EQ(get(e, hd), std::string());
    ASSERT_EQ(put(e, hd, 0, "x"), 1u);
    EXPECT_FALSE(cache::close(e, hd));
    EXPECT_FALSE(e.table.slots[hd].valid);  // closed all the same
    EXPECT_EQ(st.list("d"), std::string());
    // A /mnt file reads; its changes are refused.
    const unsigned hm = *cache::open(e, 3, Dir::Mnt, B("m"));
    EXPECT_EQ(get(e, hm), std::string("xyz"));
    ASSERT_EQ(put(e, hm, 3, "!"), 1u);
    EXPECT_FALSE(cache::flush(e, hm));
    // A slot past the table opens empty and never writes.
    const unsigned hb = *cache::open(e, (1ull << 32) + 3, Dir::Files, B("f"));
    EXPECT_EQ(cache::size(e, hb), 0u);
    ASSERT_EQ(put(e, hb, 0, "x"), 1u);
    EXPECT_FALSE(cache::flush(e, hb));
}

TEST(FilesStaging, ExactlyFullAndOneByteOver) {
    std::vector<u8> area(cache::STAGING_BYTES + 16, 0xEE);
    cache::Staging st{area.data()};
    EXPECT_EQ(cache::capacity(), 31'457'280u);
    std::vector<u8> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<u8>(i * 7);
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(cache::append(st, chunk));
    ASSERT_TRUE(cache::append(st, kest::Bytes(chunk).first((1 << 20) - 1)));
    ASSERT_TRUE(cache::append(st, kest::Bytes(chunk).first(1)));
    EXPECT_EQ(cache::staged(st).size(), cache::STAGING_BYTES);
    EXPECT_FALSE(cache::append(st, kest::Bytes(chunk).first(1)));
    EXPECT_TRUE(cache::append(st, {}));
    EXPECT_EQ(area[cache::STAGING_BYTES], 0xEE);  // nothing past the area
    u8 out[8];
    EXPECT_EQ(cache::read_at(st, cache::STAGING_BYTES, out), 0u);
    EXPECT_EQ(cache::read_at(st, UINT64_MAX, out), 0u);
    EXPECT_EQ(cache::read_at(st, cache::STAGING_BYTES - 3, out), 3u);
    EXPECT_EQ(cache::read_at(st, 5 << 20, out), 8u);
    EXPECT_EQ(out[1], static_cast<u8>(7));
    cache::reset(st);
    EXPECT_EQ(cache::staged(st).size(), 0u);
    EXPECT_EQ(cache::read_at(st, 0, out), 0u);
    // One append larger than the whole area is refused outright.
    std::vector<u8> huge(cache::STAGING_BYTES + 1);
    EXPECT_FALSE(cache::append(st, huge));
    EXPECT_EQ(cache::staged(st).size(), 0u);
}

}  // namespace
