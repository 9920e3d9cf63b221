// The baked /mnt volume (the archive the build packed, checked against the
// folder's files, and crafted archives) and published resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "files_fakes.hpp"
#include "store/mnt.hpp"
#include "store/resource.hpp"

namespace {

using namespace files_test;
using vfs::Dir;

// Reads in binary so that sizes and bytes compare exactly. A file that cannot be opened reads as
// an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder as the packer should have seen it: top-level files, no dotfiles, byte order.
std::vector<std::pair<std::string, std::string>> folder() {
    // The test needs KEST_ROOT in its environment, naming the directory that holds mnt.
    const char* root = std::getenv("KEST_ROOT");
    EXPECT_NE(root, nullptr);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / "mnt")) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' || !e.is_regular_file()) continue;
        files.emplace_back(name, slurp(e.path()));
    }
    // A directory iterator has no fixed order. Sorting by byte value puts "README.md" before the
    // lower-case names, which is the order wanted of the archive.
    std::sort(files.begin(), files.end());
    return files;
}

std::string as_text(kest::Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The cap is the caller's buffer size, so a small one shows how a listing is cut; the returned
// count sets the length.
std::string mlist(kest::Bytes a, std::size_t cap) {
    std::string out(cap, '\0');
    out.resize(mnt::list_in(a, kest::MutBytes(reinterpret_cast<u8*>(out.data()), cap)));
    return out;
}
// No value means there is no such file, while an empty file gives an empty string. A file longer
// than the cap comes back cut to it.
std::optional<std::string> mread(kest::Bytes a, const std::string& name, std::size_t cap = 10'000) {
    std::string out(cap, '\0');
    auto n = mnt::read_in(a, B(name), kest::MutBytes(reinterpret_cast<u8*>(out.data()), cap));
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

TEST(FilesMnt, BakedArchiveHoldsTheFolderInByteOrder) {
    const auto files = folder();
    // A file added to the folder changes this count, the names, the 76 below and maybe the indexes
    // that other tests use on folder().
    ASSERT_EQ(files.size(), 6u);
    const char* names[] = {"README.md", "authorized_keys", "commands.txt",
                           "fw-db.gsh", "fw-hello.gsh",    "fw-index.html"};
    std::string want_list;
    // Starts at 8 for the archive header: four magic bytes and a four-byte file count.
    std::size_t want_bytes = 8;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].first, names[i]);
        want_list += files[i].first + "\n";
        const auto got = mread(mnt::archive(), files[i].first);
        ASSERT_TRUE(got) << files[i].first;
        // The build puts its own key in the archive, so this entry is not compared with the
        // folder's copy; its size still counts in the total.
        if (files[i].first != "authorized_keys") {
            EXPECT_EQ(*got, files[i].second) << files[i].first;
            EXPECT_EQ(mnt::size(B(files[i].first)), files[i].second.size());
        }
        // Each entry has a 6-byte head, two bytes of name length and four of data length, followed
        // by the name and the data.
        want_bytes += 6 + files[i].first.size() + got->size();
    }
    EXPECT_EQ(mnt::archive().size(), want_bytes);
    EXPECT_EQ(mlist(mnt::archive(), 1000), want_list);
    // The names have 9, 15, 12, 9, 12 and 13 bytes, 70 in all, plus six line feeds.
    EXPECT_EQ(mlist(mnt::archive(), 1000).size(), 76u);
    // A listing that does not fit is cut at the byte, even inside a name: here "READM".
    EXPECT_EQ(mlist(mnt::archive(), 5), want_list.substr(0, 5));
    // The key line: the build's own key, 88 bytes in the OpenSSH format (checked
    // against ssh-keygen by mnt_reader.py).
    const auto key = mread(mnt::archive(), "authorized_keys");
    EXPECT_EQ(key->size(), 88u);
    EXPECT_EQ(key->rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(key->back(), '\n');
}

TEST(FilesMnt, ReadsAreExactAndNamesAreNotNormalised) {
    u8 ten[10];
    // A buffer that is too small gets the first bytes and their count, not an error and not the
    // full size.
    EXPECT_EQ(mnt::read(B("README.md"), ten), 10u);
    EXPECT_EQ(as_text(kest::Bytes(ten)), folder()[0].second.substr(0, 10));
    // Names match byte for byte. A leading slash, other case, a missing extension, a trailing
    // space or a folder prefix each make it a different name.
    for (const char* bad : {"/README.md", "readme.md", "README", "README.md ", "", "mnt/README.md"})
        EXPECT_EQ(mnt::read(B(bad), ten), std::nullopt) << bad;
    EXPECT_EQ(mnt::size(B("commands.txt")),
              slurp(std::filesystem::path(std::getenv("KEST_ROOT")) / "mnt/commands.txt").size());
    u8 none[1];
    // An existing file read into no space gives 0 and not "no such file". The array has one byte
    // because C++ has no arrays of size zero.
    EXPECT_EQ(mnt::read(B("README.md"), kest::MutBytes(none, 0)), 0u);
}

TEST(FilesMnt, TheStoreAnswersMntFromTheArchive) {
    Store st(false);
    // The store under test answers /mnt from its own copy of the archive, so the real baked bytes
    // are put there first.
    st.archive.assign(mnt::archive().begin(), mnt::archive().end());
    const auto files = folder();
    // 99 is the slot number. The answer comes from the archive and not from a slot's own files, so
    // it must match what the archive lists.
    EXPECT_EQ(st.list("", Dir::Mnt, 99), mlist(mnt::archive(), 1000));
    // The volume is flat: a listing of anything below its root has no result, which differs from
    // an empty listing.
    EXPECT_EQ(st.list("x", Dir::Mnt), std::nullopt);
    EXPECT_EQ(st.read("commands.txt", Dir::Mnt, 99), files[2].second);
    EXPECT_EQ(vfs::size(st, 99, Dir::Mnt, B("fw-db.gsh")), files[3].second.size());
    // True stands for a directory, false for a file, no value for nothing there. The empty path is
    // the root of the volume.
    EXPECT_EQ(vfs::kind(st, 99, Dir::Mnt, B("")), true);
    EXPECT_EQ(vfs::kind(st, 99, Dir::Mnt, B("fw-db.gsh")), false);
    EXPECT_EQ(vfs::kind(st, 99, Dir::Mnt, B("nope")), std::nullopt);
    for (const auto& [name, _] : files) {
        EXPECT_EQ(st.write(name, "x", false, Dir::Mnt).error(), vfs::VfsError::ReadOnly);
        EXPECT_EQ(st.write(name, "x", true, Dir::Mnt).error(), vfs::VfsError::ReadOnly);
        EXPECT_EQ(st.del(name, Dir::Mnt).error(), vfs::VfsError::ReadOnly);
        // Moving a file out would remove it from the volume, so it is refused although the target
        // lies in the writable Files.
        EXPECT_EQ(st.mv(name, "y", Dir::Mnt, Dir::Files).error(), vfs::VfsError::ReadOnly);
    }
    EXPECT_EQ(st.mkdir("d", Dir::Mnt).error(), vfs::VfsError::ReadOnly);
    EXPECT_EQ(st.rmdir("", Dir::Mnt).error(), vfs::VfsError::ReadOnly);
    EXPECT_EQ(st.list("", Dir::Mnt, 99), mlist(mnt::archive(), 1000));  // unchanged
}

// Crafted archives: each entry (name, data) encoded by hand.
std::vector<u8> archive_of(std::uint32_t count,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    // The count is a parameter of its own, so a test can write a header that does not agree with
    // the entries that follow.
    std::vector<u8> a = {'K', 'M', 'N', 'T'};
    for (int i = 0; i < 4; ++i) a.push_back(static_cast<u8>(count >> (8 * i)));
    for (const auto& [n, d] : files) {
        // Both lengths are written low byte first. They are encoded by hand here so that the
        // reader is checked against the format and not against the packer's code.
        a.push_back(static_cast<u8>(n.size())), a.push_back(static_cast<u8>(n.size() >> 8));
        for (int i = 0; i < 4; ++i) a.push_back(static_cast<u8>(d.size() >> (8 * i)));
        a.insert(a.end(), n.begin(), n.end());
        a.insert(a.end(), d.begin(), d.end());
    }
    return a;
}

TEST(FilesMnt, DamagedArchivesYieldTheFilesBeforeTheDamage) {
    // The first entry takes 6 + 1 + 1 = 8 bytes, so the second starts at 8 + 8 = 16; the offsets
    // in the rows build on this. "c" is empty to show that a file without data does not end the
    // walk.
    const std::vector<std::pair<std::string, std::string>> six = {{"a", "1"},    {"b", "22"}, {"c", ""},
                                                                  {"d", "4444"}, {"e", "5"},  {"f", "6"}};
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        std::string list;
    };
    // Both helpers take the archive by value, so "good" stays whole for the rows that follow.
    auto cut = [](std::vector<u8> v, std::size_t n) {
        v.resize(n);
        return v;
    };
    auto poke = [](std::vector<u8> v, std::size_t at, std::vector<u8> b) {
        std::copy(b.begin(), b.end(), v.begin() + static_cast<long>(at));
        return v;
    };
    const auto good = archive_of(6, six);
    // The walk stops at the count or at the first entry that does not fit, whichever comes first.
    // In the wrapping row the data starts at 23 with length 2^32 - 8, and a 32-bit sum would give
    // 15, which looks like a place inside the archive.
    const Case cases[] = {
        {"whole", good, "a\nb\nc\nd\ne\nf\n"},
        {"count 7, six files", archive_of(7, six), "a\nb\nc\nd\ne\nf\n"},
        {"count 2", archive_of(2, six), "a\nb\n"},
        {"count 0xFFFFFFFF", archive_of(0xFFFFFFFFu, six), "a\nb\nc\nd\ne\nf\n"},
        {"short", cut(good, 7), ""},
        {"header only", cut(good, 8), ""},
        {"other magic", poke(good, 0, {'K', 'M', 'N', 'X'}), ""},
        {"cut inside the 2nd head", cut(good, 8 + 8 + 3), "a\n"},
        {"cut inside the 2nd name", cut(good, 8 + 8 + 6), "a\n"},
        {"cut inside the 2nd data", cut(good, 8 + 8 + 6 + 1 + 1), "a\n"},
        {"data length 0xFFFFFFFF", poke(good, 8 + 2, {0xFF, 0xFF, 0xFF, 0xFF}), ""},
        {"name length 0xFFFF", poke(good, 8, {0xFF, 0xFF}), ""},
        {"2nd data length wraps past the end", poke(good, 8 + 8 + 2, {0xF8, 0xFF, 0xFF, 0xFF}), "a\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mlist(kest::Bytes(c.bytes), 1000), c.list) << c.what;
        // Every file the walk hands out lies inside the archive.
        mnt::for_each_in(kest::Bytes(c.bytes), [&](kest::Bytes n, kest::Bytes d) {
            EXPECT_GE(n.data(), c.bytes.data());
            // The end of the data is checked, not just its start, since a length that is too large
            // would begin inside the archive and run past it.
            EXPECT_LE(d.data() + d.size(), c.bytes.data() + c.bytes.size());
            return true;
        });
    }
    // The first file of a name wins, and a visitor may stop the walk.
    const auto twice = archive_of(2, {{"x", "first"}, {"x", "second"}});
    EXPECT_EQ(mread(kest::Bytes(twice), "x"), std::string("first"));
    int seen = 0;
    // The visitor returns false on its third call, and the walk must stop there, with three of the
    // six files still unseen.
    mnt::for_each_in(kest::Bytes(good), [&](kest::Bytes, kest::Bytes) { return ++seen < 3; });
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(mnt::rd_u32(kest::Bytes(good), 4), 6u);
    // Only three bytes are left at this offset, one too few for a 32-bit value, so there is no
    // result.
    EXPECT_EQ(mnt::rd_u32(kest::Bytes(good), good.size() - 3), std::nullopt);
    // The last two bytes are the name "f" and its data "6"; the first one read is the low byte.
    EXPECT_EQ(mnt::rd_u16(kest::Bytes(good), good.size() - 2), static_cast<kest::u16>('f' | '6' << 8));
    // SIZE_MAX + 2 wraps to 1, so a bound check that adds to the offset would let this read
    // through.
    EXPECT_EQ(mnt::rd_u16(kest::Bytes(good), SIZE_MAX), std::nullopt);
}

// ---- Published resources ----

struct Shares final : resource::Env {
    Store st{false};
    resource::Table table{};
    bool locked = false;
    // Set, and never cleared, when the store is reached while the table lock is held. Fetch and
    // list must let go of the lock before they read, and a test checks this flag at its end.
    bool read_under_lock = false;
    // The index is also the slot of the user's files. Names are matched exactly, and the last one
    // is there for the UTF-8 audience checks.
    std::map<std::string, u8> users = {
        {"root", 0}, {"alder", 1}, {"birch", 2}, {"carol", 3}, {"caf\xc3\xa9", 4}};
    resource::Table& lock() override {
        // Taking the lock a second time before it is released fails the test, so the code may not
        // nest it.
        EXPECT_FALSE(locked);
        locked = true;
        return table;
    }
    void unlock() override { locked = false; }
    std::optional<u8> user_index(kest::Bytes name) override {
        auto it = users.find(as_text(name));
        if (it == users.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::size_t> read(unsigned slot, kest::Bytes path, kest::MutBytes out) override {
        read_under_lock = read_under_lock || locked;
        return vfs::read(st, slot, Dir::Files, path, out);
    }
    std::optional<std::size_t> list(unsigned slot, kest::Bytes path, kest::MutBytes out) override {
        read_under_lock = read_under_lock || locked;
        return vfs::list(st, slot, Dir::Files, path, out);
    }
    bool publish(kest::u64 owner, const std::string& owner_name, const std::string& name,
                 const std::string& aud, bool dir) {
        return resource::publish(*this, owner, B(owner_name), B(name), B(aud), dir);
    }
    // The requester is given by number and the owner by name, as the owner still has to be looked
    // up. No value means refused or not found, which keeps it apart from an empty file.
    std::optional<std::string> fetch(kest::u64 who, const std::string& owner, const std::string& path) {
        std::string out(1000, '\0');
        auto n = resource::fetch(*this, who, B(owner), B(path),
                                 kest::MutBytes(reinterpret_cast<u8*>(out.data()), 1000));
        if (!n) return std::nullopt;
        out.resize(*n);
        return out;
    }
    std::string list_for(kest::u64 who, const std::string& owner, const std::string& path,
                         std::size_t cap = 1000) {
        std::string out(cap, '\0');
        // A refused listing has no error of its own: it is just 0 bytes, the same as an empty one.
        out.resize(resource::list_for(*this, who, B(owner), B(path),
                                      kest::MutBytes(reinterpret_cast<u8*>(out.data()), cap)));
        return out;
    }
};

// These must agree with the indexes in Shares::users, since they serve as requester, owner and
// slot.
constexpr kest::u64 ROOT = 0, ALDER = 1, BIRCH = 2, CAROL = 3;

TEST(FilesShares, DirectoryShareAndItsEscapes) {
    Shares s;
    ASSERT_TRUE(s.st.mkdir("docs", Dir::Files, ALDER));
    ASSERT_TRUE(s.st.mkdir("docs/sub", Dir::Files, ALDER));
    ASSERT_TRUE(s.st.write("docs/a", "A", false, Dir::Files, ALDER));
    ASSERT_TRUE(s.st.write("docs/sub/b", "SB", false, Dir::Files, ALDER));
    ASSERT_TRUE(s.st.write("secret", "S", false, Dir::Files, ALDER));
    // "docsx" begins with the name of the share but lies outside it, so a share has to match whole
    // components and not a string prefix.
    ASSERT_TRUE(s.st.write("docsx", "X", false, Dir::Files, ALDER));
    ASSERT_TRUE(s.st.write("x", "rootx", false, Dir::Files, ALDER));
    ASSERT_TRUE(s.publish(ALDER, "alder", "docs", "birch", true));
    EXPECT_EQ(s.fetch(BIRCH, "alder", "docs/a"), std::string("A"));
    EXPECT_EQ(s.fetch(BIRCH, "alder", "docs/sub/b"), std::string("SB"));
    EXPECT_EQ(s.list_for(BIRCH, "alder", "docs"), std::string("sub/\na\n"));
    EXPECT_EQ(s.list_for(BIRCH, "alder", "docs/sub"), std::string("b\n"));
    EXPECT_EQ(s.fetch(CAROL, "alder", "docs/a"), std::nullopt);
    // The owner can fetch through the share without being its audience; a third user, just above,
    // cannot.
    EXPECT_EQ(s.fetch(ALDER, "alder", "docs/a"), std::string("A"));
    // None of these reaches outside the share, however the store would trim them.
    for (const char* p : {"docs/../secret", "docs/..", "docs/ .. /x", "docs/\t../x", "docs//../x", "docsx",
                          "./docs", "./docs/a", "docs/sub/../../secret", "docs/ ..", "docs/..\t", "/docs/a",
                          "docs /a", "secret", "", "docs/sub/..", "docs/./../x"}) {
        EXPECT_EQ(s.fetch(BIRCH, "alder", p), std::nullopt) << p;
        // The empty path is the one exception in this list: it asks for the shares the requester
        // may see, so it gives "docs/" and no refusal. The check of covered below leaves it out
        // for the same reason.
        EXPECT_EQ(s.list_for(BIRCH, "alder", p), p[0] ? std::string() : std::string("docs/\n")) << p;
        EXPECT_FALSE(resource::covered(s, BIRCH, ALDER, B(p)) && p[0]) << p;
    }
    // A name that is no identity owns nothing, and a share is not another owner's.
    EXPECT_EQ(s.fetch(BIRCH, "nobody", "docs/a"), std::nullopt);
    EXPECT_EQ(s.list_for(BIRCH, "nobody", ""), std::string());
    EXPECT_EQ(s.fetch(BIRCH, "carol", "docs/a"), std::nullopt);
    EXPECT_FALSE(s.read_under_lock);
}

TEST(FilesShares, FileSharesAudiencesAndEveryone) {
    Shares s;
    ASSERT_TRUE(s.st.write("notes", "N", false, Dir::Files, ALDER));
    ASSERT_TRUE(s.publish(ALDER, "alder", "notes", "birch", false));
    EXPECT_EQ(s.fetch(BIRCH, "alder", "notes"), std::string("N"));
    // A share published as a file covers that one name and nothing below it.
    EXPECT_FALSE(resource::covered(s, BIRCH, ALDER, B("notes/x")));
    // Republishing to a third user withdraws it from the second.
    ASSERT_TRUE(s.publish(ALDER, "alder", "notes", "carol", false));
    // An owner and a name make one entry. Publishing again replaces its audience and does not add
    // a second one.
    EXPECT_EQ(s.fetch(BIRCH, "alder", "notes"), std::nullopt);
    EXPECT_EQ(s.fetch(CAROL, "alder", "notes"), std::string("N"));
    // Audiences: unknown names, non-UTF-8 bytes and "*" from anyone but root are refused.
    EXPECT_FALSE(s.publish(ALDER, "alder", "notes", "nobody", false));
    // A lone 0xE9 is not valid UTF-8; the next line spells the same letter as the two bytes C3 A9
    // and is accepted. That success also moves "notes" from carol to that user, which the listings
    // at the end rely on.
    EXPECT_FALSE(s.publish(ALDER, "alder", "notes", "caf\xe9", false));
    EXPECT_TRUE(s.publish(ALDER, "alder", "notes", "caf\xc3\xa9", false));
    EXPECT_FALSE(s.publish(ALDER, "alder", "notes", "*", false));
    EXPECT_FALSE(s.publish(ALDER, "alder", "notes", "**", false));
    // "Root" is not "root": the right to publish to everyone does not come from a name that
    // differs in case.
    EXPECT_FALSE(s.publish(BIRCH, "Root", "notes", "*", false));
    ASSERT_TRUE(s.st.write("motd", "hi", false, Dir::Files, ROOT));
    ASSERT_TRUE(s.publish(ROOT, "root", "motd", "*", false));
    // 15 and 2^40 have no entry in the user list, yet "*" must let them in as well.
    for (kest::u64 who : {ROOT, ALDER, BIRCH, CAROL, kest::u64{15}, kest::u64{1} << 40})
        EXPECT_EQ(s.fetch(who, "root", "motd"), std::string("hi")) << who;
    // Listing the empty path: the owner's shares this requester may see, "/" after directories.
    ASSERT_TRUE(s.st.mkdir("pub", Dir::Files, ALDER));
    ASSERT_TRUE(s.publish(ALDER, "alder", "pub", "birch", true));
    EXPECT_EQ(s.list_for(BIRCH, "alder", ""), std::string("pub/\n"));
    // The owner sees all of their shares whoever the audience is, while birch above sees "pub/"
    // alone.
    EXPECT_EQ(s.list_for(ALDER, "alder", ""), std::string("notes\npub/\n"));
    // "notes" and its line feed take 6 of the 7 bytes, so one byte of the next name still fits.
    EXPECT_EQ(s.list_for(ALDER, "alder", "", 7), std::string("notes\np"));
    EXPECT_EQ(s.list_for(CAROL, "alder", ""), std::string());
}

TEST(FilesShares, TableOfSixteenAndNameLimits) {
    Shares s;
    EXPECT_TRUE(s.publish(ALDER, "alder", std::string(48, 'n'), "birch", false));
    // A name of 49 bytes is refused and may not use up an entry: the 48-byte name and the fifteen
    // below fill the table exactly.
    EXPECT_FALSE(s.publish(ALDER, "alder", std::string(49, 'n'), "birch", false));
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(s.publish(ALDER, "alder", "s" + std::to_string(i), "birch", false)) << i;
    EXPECT_FALSE(s.publish(ALDER, "alder", "s16", "birch", false));
    // If the owner were ignored, this would match alder's "s1" and succeed as a republish. As a
    // new share it needs a free entry, and the table is full.
    EXPECT_FALSE(
        s.publish(BIRCH, "birch", "s1", "alder", false));  // the same name of another owner is another share
    EXPECT_TRUE(s.publish(ALDER, "alder", "s3", "carol", true));  // republishing needs no free entry
    // The long name took entry 0, so "s3" sits in entry 3. Republishing has to change that entry
    // in place, both the directory flag and the audience.
    EXPECT_TRUE(s.table.entries[3].dir);
    EXPECT_EQ(s.table.entries[3].audience_user, CAROL);
}

}  // namespace
