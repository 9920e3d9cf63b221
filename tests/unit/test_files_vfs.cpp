// The store's operations on paths: the path rules as one table, the edge
// cases and limits, and a long random run against a reference model of the
// store (plain C++ containers) with remounts from the fake disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files_fakes.hpp"

namespace {

using namespace files_test;
using vfs::Dir;
using vfs::VfsError;

// The names are looked up by the enumerator's numeric value, so their order must follow the
// declaration of VfsError. A tenth enumerator without a tenth name would read past the end of the
// array.
std::string err_name(VfsError e) {
    static const char* names[] = {"NoSpace",  "TooLarge", "NotFound", "WrongKind", "Exists",
                                  "NotEmpty", "BadSlot",  "Corrupt",  "ReadOnly"};
    return names[static_cast<int>(e)];
}
// Turns a Status into plain text, so that the tables and the reference model can state an expected
// result as "ok" or an error name, and a failed check prints it readably.
std::string outcome(const vfs::Status& s) { return s ? "ok" : err_name(s.error()); }

// The same length and seed give the same contents on each call, so a test can build the expected
// data again instead of keeping it. Each byte is the low eight bits of one generator output, so
// zeros, newlines and blanks turn up too.
std::string bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (auto& c : s) c = static_cast<char>(r());
    return s;
}

// ---- Paths ----

TEST(FilesPaths, SpellingsOfOnePathTable) {
    Store st(false);
    ASSERT_TRUE(st.mkdir("a"));
    ASSERT_TRUE(st.write("a/b", "B"));
    ASSERT_TRUE(st.mkdir("sp ace"));
    // The name holds a control byte and a byte above 0x7F. A hex escape runs as long as hex digits
    // follow; here 'i' and ':' end the two escapes.
    ASSERT_TRUE(st.write("sp ace/we\x01ird\xff:name", "W"));
    ASSERT_TRUE(st.write("top", "T"));
    struct Case {
        const char* path;
        // Also none where the path resolves to a directory, so the table alone does not tell a
        // directory from a missing entry.
        std::optional<std::string> read;  // none: does not name a file
    };
    // "a/b/." still names the file while "a/b/.." names nothing: a "." is skipped before anyone
    // asks whether b is a directory, but ".." is a step that needs one. A ".." at the root stays
    // there, which is why "a/../../../a/b" arrives at a/b.
    const Case cases[] = {
        {"a/b", "B"},
        {"a/./b", "B"},
        {"/a//b/", "B"},
        {" a / b ", "B"},
        {"\ta\t/\tb\t", "B"},
        {"  /  a  //  ./  b  /  ", "B"},
        {"a/b/", "B"},
        {"a/b/.", "B"},
        {"../../a/b", "B"},
        {"..", std::nullopt},  // the root: a directory
        {"a/../a/b", "B"},
        {"a/../../../a/b", "B"},
        {"a/..", std::nullopt},
        {"a/b/..", std::nullopt},  // nothing is below a file
        {"a/b/c", std::nullopt},
        {"A/b", std::nullopt},  // case matters
        {"a/ b x", std::nullopt},
        {"sp ace/we\x01ird\xff:name", "W"},
        {" sp ace /we\x01ird\xff:name ", "W"},
        {"sp  ace/we\x01ird\xff:name", std::nullopt},
        {"top", "T"},
        {"./top", "T"},
        {"//top", "T"},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(st.read(c.path), c.read) << "path [" << c.path << "]";

    // The same rules name directories: every spelling lists a's one entry.
    for (const char* p : {"a", "/a/", " a ", "a/.", "./a", "a//", "../a", "a/./../a"})
        EXPECT_EQ(st.list(p), std::string("b\n")) << p;
    // The reads above give none for both a directory and a missing path; listing settles that
    // "a/b/.." is no spelling of a.
    EXPECT_EQ(st.list("a/b/.."), std::nullopt);  // nothing is below a file, not even ".."
    // The root of the Dir, however it is spelled.
    for (const char* p : {"", "/", ".", "..", " / ", "a/..", "../..", "a/../.."})
        EXPECT_EQ(st.list(p), std::string("a/\nsp ace/\ntop\n")) << p;
}

// The rows run in order on one store, so each expected listing includes the files made by the rows
// before it. Adding or moving a row changes the listings of those that follow.
TEST(FilesPaths, LeafOfCreatingAndRenamingTable) {
    Store st(false);
    ASSERT_TRUE(st.mkdir("d"));
    struct Case {
        const char* path;
        std::string outcome;
        const char* listing_of_d;  // after the write
    };
    const Case cases[] = {
        {"d/x/", "ok", "x\n"},                        // trailing '/' trimmed
        {"d/ y ", "ok", "x\ny\n"},                    // leaf trimmed of blanks
        {"d/\tz\t/ /", "ok", "x\ny\nz\n"},            // trailing blanks and '/' trimmed
        {"d/a b", "ok", "x\ny\nz\na b\n"},            // inner blanks kept
        {"d/../d/c", "ok", "x\ny\nz\na b\nc\n"},      // the parent part resolves like any path
        {"nope/c", "NotFound", "x\ny\nz\na b\nc\n"},  // parent missing
        {"d/x/c", "NotFound", "x\ny\nz\na b\nc\n"},   // parent is a file
        {"", "WrongKind", "x\ny\nz\na b\nc\n"},       // the root is a directory
        {"d", "WrongKind", "x\ny\nz\na b\nc\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(st.write(c.path, "v")), c.outcome) << c.path;
        // A refused write must leave d as the row before left it; the listing would show a
        // half-created entry.
        EXPECT_EQ(st.list("d"), std::string(c.listing_of_d)) << c.path;
    }
    // An empty leaf names nothing: mkdir of the root or of "d/ " finds them existing.
    EXPECT_EQ(outcome(st.mkdir(" / ")), "Exists");
    EXPECT_EQ(outcome(st.mkdir("d/ ")), "Exists");
    EXPECT_EQ(outcome(st.mkdir("d/..")), "Exists");
}

// ---- Edge cases of each operation ----

TEST(FilesOps, EmptyPathIsTheRoot) {
    Store st(false);
    ASSERT_TRUE(st.write("f", "x"));
    EXPECT_EQ(st.list(""), std::string("f\n"));
    EXPECT_EQ(st.read(""), std::nullopt);
    EXPECT_EQ(outcome(st.rmdir("")), "WrongKind");
    EXPECT_EQ(outcome(st.mv("", "g")), "WrongKind");
    EXPECT_EQ(outcome(st.del("")), "WrongKind");
    // The roots of these three Dirs can never be removed. Dir::Mnt is left out because changes
    // there are refused as ReadOnly instead.
    for (Dir d : {Dir::Files, Dir::Logs, Dir::Tmp}) EXPECT_EQ(outcome(st.rmdir("/", d)), "WrongKind");
}

TEST(FilesOps, SizesAroundTheLimitByReplaceAndAppend) {
    Store st;
    // 65,536 bytes is the largest file, 16 blocks of 4096 bytes.
    const std::string full = bytes(65'536, 1);
    ASSERT_TRUE(st.write("f", full));
    EXPECT_EQ(st.read("f"), full);
    // The limit applies to the resulting size: 65,536 + 1 is refused even though the appended
    // piece is tiny.
    EXPECT_EQ(outcome(st.write("f", "x", true)), "TooLarge");
    EXPECT_EQ(outcome(st.write("f", bytes(65'537, 2))), "TooLarge");
    // Here the file does not exist yet, so the size has to be checked before the entry is added.
    EXPECT_EQ(outcome(st.write("g", bytes(65'537, 2))), "TooLarge");
    EXPECT_EQ(st.read("f"), full);
    EXPECT_EQ(st.list(""), std::string("f\n"));  // no g was created
    // Mounting again loads the store from the fake disk, so the next read proves that the contents
    // were persisted and not just held in memory.
    st.mount();
    EXPECT_EQ(st.read("f"), full);
}

TEST(FilesOps, AppendFillsTheLastBlockBeforeTakingANewOne) {
    Store st(false);
    // Counts the blocks in use by summing the first vfs::BLOCKS bytes of the slot's image, one
    // byte for each block. The sum is a count because a used block is marked 1 and a free one 0.
    const auto& map = [&] {
        unsigned used = 0;
        for (unsigned b = 0; b < vfs::BLOCKS; ++b) used += st.image(3).bytes[b];
        return used;
    };
    // One byte short of a block: "y" brings the file to 4096 bytes and still one block, "z" to
    // 4097 and a second one.
    const std::string a = bytes(4095, 3);
    ASSERT_TRUE(st.write("f", a));
    EXPECT_EQ(map(), 1u);
    ASSERT_TRUE(st.write("f", "y", true));
    EXPECT_EQ(map(), 1u);
    EXPECT_EQ(st.read("f"), a + "y");
    ASSERT_TRUE(st.write("f", "z", true));
    EXPECT_EQ(map(), 2u);
    EXPECT_EQ(st.read("f"), a + "yz");
    // Replacing with less frees the surplus; zero bytes leaves no blocks.
    ASSERT_TRUE(st.write("f", "short"));
    EXPECT_EQ(map(), 1u);
    ASSERT_TRUE(st.write("f", ""));
    EXPECT_EQ(map(), 0u);
    // An empty file reads as an empty string, which is not the same as the nullopt of a missing
    // one.
    EXPECT_EQ(st.read("f"), std::string());
    EXPECT_EQ(vfs::size(st, 3, Dir::Files, B("f")), 0u);
    // Appending nothing creates an empty file, and leaves an existing one as it was.
    ASSERT_TRUE(st.write("e", "", true));
    EXPECT_EQ(st.read("e"), std::string());
    ASSERT_TRUE(st.write("e", "abc", true));
    ASSERT_TRUE(st.write("e", "", true));
    EXPECT_EQ(st.read("e"), std::string("abc"));
}

TEST(FilesOps, ListingOrderAndCutListings) {
    Store st(false);
    ASSERT_TRUE(st.write("a", "1"));
    ASSERT_TRUE(st.mkdir("b"));
    EXPECT_EQ(st.list(""), std::string("a\nb/\n"));
    // The last two arguments are the slot and the capacity. Three bytes of "a\nb/\n" are "a\nb",
    // so a cut listing may end in the middle of an entry without being an error.
    EXPECT_EQ(st.list("", Dir::Files, 3, 3), std::string("a\nb"));
    // No room still counts as success with an empty result; nullopt is kept for paths that name no
    // directory, as in the next two checks.
    EXPECT_EQ(st.list("", Dir::Files, 3, 0), std::string());
    EXPECT_EQ(st.list("a"), std::nullopt);
    EXPECT_EQ(st.list("zz"), std::nullopt);
    ASSERT_TRUE(st.write("c", "3"));
    ASSERT_TRUE(st.del("a"));
    EXPECT_EQ(st.list(""), std::string("c\nb/\n"));  // the last entry fills the gap
}

TEST(FilesOps, ListingShowsControlBytesOrLeavesTheirNamesOut) {
    Store st(false);
    // A newline would make a fake entry, an escape sequence would reach the
    // terminal; 0x20, 0x7E and bytes from 0x80 up are shown as they are.
    ASSERT_TRUE(st.write("a\nfake", "1"));
    ASSERT_TRUE(st.write("\x1b[2J", "2"));
    // The length of 6 is given because the literal contains a zero byte, where the constructor
    // without a length would stop after "nul".
    ASSERT_TRUE(st.write(std::string("nul\0\x1f\x7f", 6), "3"));
    ASSERT_TRUE(st.mkdir("d\x01"));
    ASSERT_TRUE(st.write("plain ~\x80\xff", "4"));
    EXPECT_EQ(st.list(""),
              std::string("a\\x0afake\n\\x1b[2J\nnul\\x00\\x1f\\x7f\nd\\x01/\nplain ~\x80\xff\n"));
    // Typeable drops an entry whole if its name holds a control byte, where the default form
    // escapes that byte.
    EXPECT_EQ(st.list("", Dir::Files, 3, 4096, vfs::ListNames::Typeable), std::string("plain ~\x80\xff\n"));
    // The names stay as stored.
    EXPECT_EQ(st.read("a\nfake"), std::string("1"));
    // An empty directory lists as an empty string, so this also shows that the raw name, not its
    // escaped form, is what finds it.
    EXPECT_EQ(st.list("d\x01"), std::string());
    // A cut listing is cut inside an escape as anywhere else.
    EXPECT_EQ(st.list("", Dir::Files, 3, 3), std::string("a\\x"));
}

TEST(FilesOps, KindsExistsAndEmptiness) {
    Store st(false);
    ASSERT_TRUE(st.write("f", "1"));
    ASSERT_TRUE(st.mkdir("d"));
    EXPECT_EQ(outcome(st.mkdir("f")), "Exists");
    EXPECT_EQ(outcome(st.mkdir("d")), "Exists");
    // A missing parent and a parent that is a file give the same NotFound.
    EXPECT_EQ(outcome(st.mkdir("x/y")), "NotFound");
    EXPECT_EQ(outcome(st.mkdir("f/y")), "NotFound");
    ASSERT_TRUE(st.write("d/g", "2"));
    EXPECT_EQ(outcome(st.rmdir("d")), "NotEmpty");
    EXPECT_EQ(outcome(st.rmdir("f")), "WrongKind");
    EXPECT_EQ(outcome(st.del("d")), "WrongKind");
    EXPECT_EQ(outcome(st.del("nope")), "NotFound");
    EXPECT_EQ(outcome(st.rmdir("nope")), "NotFound");
    EXPECT_EQ(outcome(st.write("d", "x")), "WrongKind");
    // kind is true for a directory, false for a file and nullopt for nothing, so false must not be
    // read as "not there".
    EXPECT_EQ(vfs::kind(st, 3, Dir::Files, B("d")), true);
    EXPECT_EQ(vfs::kind(st, 3, Dir::Files, B("f")), false);
    EXPECT_EQ(vfs::kind(st, 3, Dir::Files, B("")), true);
    EXPECT_EQ(vfs::kind(st, 3, Dir::Files, B("q")), std::nullopt);
    EXPECT_EQ(vfs::size(st, 3, Dir::Files, B("d")), std::nullopt);
    EXPECT_EQ(vfs::size(st, 3, Dir::Files, B("d/g")), 1u);
    // The directory has to be emptied first; rmdir does not remove what is below it.
    ASSERT_TRUE(st.del("d/g"));
    ASSERT_TRUE(st.rmdir("d"));
    EXPECT_EQ(st.list(""), std::string("f\n"));
}

// Each row starts from the state the earlier rows left. The refused moves come first and must
// change nothing, since the later rows still expect f, g and d/sub in their places.
TEST(FilesOps, MovesTable) {
    Store st(false);
    ASSERT_TRUE(st.mkdir("d"));
    ASSERT_TRUE(st.mkdir("d/sub"));
    ASSERT_TRUE(st.write("f", "F"));
    ASSERT_TRUE(st.write("g", "G"));
    struct Case {
        const char* from;
        const char* to;
        std::string outcome;
    };
    // A destination that exists as a directory means "move into it"; one that exists as a file is
    // refused; one that does not exist is taken as a new name in its parent directory.
    const Case cases[] = {
        {"d", "d/sub", "Exists"},                           // into its own subtree
        {"d", "d", "Exists"},                               // onto itself
        {"d", "d/sub/x", "Exists"},  {"f", "g", "Exists"},  // onto a file
        {"f", "f", "Exists"},        {"nope", "x", "NotFound"},
        {"f", "nope/x", "NotFound"}, {"f", "g/x", "NotFound"},  // a file is no directory
        {"", "x", "WrongKind"},      {"f", "d", "ok"},          // into d, keeping its name
        {"d/f", "d/f2", "ok"},                                  // rename in place
        {"d/f2", "", "ok"},                                     // back to the root, named f2
        {"g", "d/sub/g", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(st.mv(c.from, c.to)), c.outcome) << c.from << " -> " << c.to;
    // The root began as d, f, g. Moving f into d let g fill its gap; f2 was then added behind g,
    // and took g's place when g left for d/sub.
    EXPECT_EQ(st.list(""), std::string("d/\nf2\n"));
    EXPECT_EQ(st.read("d/sub/g"), std::string("G"));
    // Moving into the directory that holds it puts it last.
    ASSERT_TRUE(st.write("h", "H"));
    EXPECT_EQ(st.list(""), std::string("d/\nf2\nh\n"));
    ASSERT_TRUE(st.mv("d", "/"));
    // Taking d out of d, f2, h moves the last entry h into the gap, and d is then added at the
    // end.
    EXPECT_EQ(st.list(""), std::string("h\nf2\nd/\n"));
    // Between Dirs of one slot.
    ASSERT_TRUE(st.mv("h", "h", Dir::Files, Dir::Tmp));
    EXPECT_EQ(st.read("h", Dir::Tmp), std::string("H"));
    // Moving a directory takes its whole subtree along, also into another Dir; sub/g is read under
    // its new root next.
    ASSERT_TRUE(st.mv("d", "", Dir::Files, Dir::Logs));
    EXPECT_EQ(st.read("d/sub/g", Dir::Logs), std::string("G"));
    EXPECT_EQ(st.list(""), std::string("f2\n"));
}

TEST(FilesOps, LongNamesAndTheCutOnMove) {
    Store st(false);
    const std::string n48(48, 'n'), n49 = n48 + "X";
    EXPECT_TRUE(st.mkdir(n48));
    // 48 bytes is the longest name. Creating refuses a longer one outright, so a caller never gets
    // a file under a name other than the one asked for.
    EXPECT_EQ(outcome(st.mkdir(n49)), "TooLarge");
    EXPECT_TRUE(st.write(std::string(48, 'f'), "x"));
    EXPECT_EQ(outcome(st.write(std::string(49, 'f'), "x")), "TooLarge");
    ASSERT_TRUE(st.write("src", "S"));
    // A new name of 49 or more bytes keeps its first 48, where mkdir and write refuse it.
    ASSERT_TRUE(st.mv("src", std::string(48, 's') + "tail"));
    EXPECT_EQ(st.read(std::string(48, 's')), std::string("S"));
    EXPECT_EQ(st.list(""), n48 + "/\n" + std::string(48, 'f') + "\n" + std::string(48, 's') + "\n");
    // Cut to 48 bytes the name is the directory's: taken.
    ASSERT_TRUE(st.write("t", "T"));
    EXPECT_EQ(outcome(st.mv("t", n49 + "tail")), "Exists");
    // The mended case: two long names that cut to the same 48 bytes.
    Store s2(false);
    ASSERT_TRUE(s2.write("a", "A"));
    ASSERT_TRUE(s2.write("b", "B"));
    ASSERT_TRUE(s2.mv("a", n48 + "-first"));
    EXPECT_EQ(outcome(s2.mv("b", n48 + "-second")), "Exists");
    EXPECT_EQ(s2.list(""), "b\n" + n48 + "\n");  // renaming moves it to the end
    EXPECT_EQ(s2.read(n48), std::string("A"));
    // Moving the entry onto its own cut name is a move in place.
    EXPECT_TRUE(s2.mv(n48, n48 + "again"));
}

TEST(FilesOps, CanonicalPaths) {
    Store st(false);
    ASSERT_TRUE(st.mkdir("x"));
    ASSERT_TRUE(st.mkdir("x/y"));
    ASSERT_TRUE(st.write("x/f", "1"));
    // Returns none on an error, and otherwise just the bytes that were written, so that a result
    // cut by a small cap can be compared exactly.
    auto canon = [&](const std::string& p, std::size_t cap = 256) -> std::optional<std::string> {
        std::string out(cap, '\0');
        auto n =
            vfs::canonical(st, 3, Dir::Files, B(p), kest::MutBytes(reinterpret_cast<u8*>(out.data()), cap));
        if (!n) return std::nullopt;
        out.resize(*n);
        return out;
    };
    EXPECT_EQ(canon("x/y"), std::string("x/y"));
    EXPECT_EQ(canon(" /x/./y/ "), std::string("x/y"));
    // Too small a buffer cuts the path and still succeeds; the caller has to allow for a shortened
    // name.
    EXPECT_EQ(canon("x/y", 2), std::string("x/"));
    EXPECT_EQ(canon(""), std::string());
    EXPECT_EQ(canon("x/y/.."), std::string("x"));
    // Only directories have a canonical path here; a file gives an error even though it exists.
    EXPECT_EQ(canon("x/f"), std::nullopt);
    EXPECT_EQ(canon("q"), std::nullopt);
    // 32 levels are named; a 33rd is refused rather than named wrongly.
    std::string deep;
    // At i == 31 the path has 32 parts and 117 bytes, and the 33rd part brings it to 121. Both fit
    // the 256-byte buffer, so the refusal comes from the depth and not from the space.
    for (int i = 0; i < 33; ++i) {
        deep += (i ? "/" : "") + std::string("l") + std::to_string(i);
        ASSERT_TRUE(st.mkdir(deep));
        if (i == 31) {
            EXPECT_EQ(canon(deep), deep);
        }
    }
    EXPECT_EQ(canon(deep), std::nullopt);
    auto mnt = [&](const std::string& p) {
        u8 o[8];
        return vfs::canonical(st, 3, Dir::Mnt, B(p), o);
    };
    // The root of Dir::Mnt has the empty path, written as 0 bytes; a name below it is not resolved
    // here.
    EXPECT_EQ(mnt(""), 0u);
    EXPECT_EQ(mnt("x"), std::nullopt);
}

// Slot 3 is usable, 17 and 1000 are not. Changes to Mnt give ReadOnly for all three, which fixes
// the order of the checks: read-only first, then the slot, and the path last.
TEST(FilesOps, ReadOnlyBeforeBadSlotAndBadSlotBeforeAnything) {
    Store st(false);
    const unsigned persists = st.persists;
    for (unsigned slot : {3u, 17u, 1000u}) {
        const bool bad = slot >= 17;
        EXPECT_EQ(outcome(st.write("f", "x", false, Dir::Mnt, slot)), "ReadOnly");
        EXPECT_EQ(outcome(st.write("f", "x", true, Dir::Mnt, slot)), "ReadOnly");
        EXPECT_EQ(outcome(st.mkdir("d", Dir::Mnt, slot)), "ReadOnly");
        EXPECT_EQ(outcome(st.rmdir("d", Dir::Mnt, slot)), "ReadOnly");
        EXPECT_EQ(outcome(st.del("f", Dir::Mnt, slot)), "ReadOnly");
        // Mnt on either side of a move is enough to refuse it.
        EXPECT_EQ(outcome(st.mv("f", "g", Dir::Mnt, Dir::Files, slot)), "ReadOnly");
        EXPECT_EQ(outcome(st.mv("f", "g", Dir::Files, Dir::Mnt, slot)), "ReadOnly");
        if (!bad) continue;
        EXPECT_EQ(outcome(st.write("f", "x", false, Dir::Files, slot)), "BadSlot");
        EXPECT_EQ(outcome(st.mkdir("d", Dir::Tmp, slot)), "BadSlot");
        EXPECT_EQ(outcome(st.rmdir("d", Dir::Logs, slot)), "BadSlot");
        EXPECT_EQ(outcome(st.del("f", Dir::Files, slot)), "BadSlot");
        EXPECT_EQ(outcome(st.mv("f", "g", Dir::Files, Dir::Tmp, slot)), "BadSlot");
        // Lookups have no error to return and answer a bad slot with nullopt, as they do for a
        // missing path.
        EXPECT_EQ(st.read("f", Dir::Files, slot), std::nullopt);
        EXPECT_EQ(st.list("", Dir::Files, slot), std::nullopt);
        EXPECT_EQ(vfs::size(st, slot, Dir::Files, B("f")), std::nullopt);
        EXPECT_EQ(vfs::kind(st, slot, Dir::Files, B("")), std::nullopt);
    }
    // None of these refused calls may have persisted anything.
    EXPECT_EQ(st.persists, persists);
}

TEST(FilesOps, DamagedSlotsAndBlocksThatDoNotOpen) {
    Store st;
    // 5000 bytes make one full block and a second holding 904, so f has a partial last block for
    // the append below.
    ASSERT_TRUE(st.write("f", bytes(5000, 4)));
    ASSERT_TRUE(st.write("g", "small"));
    // Flip one byte of f's second sealed block: reading f fails whole.
    auto& img = st.image(3);
    const vfs::Node f = vfs::node_at(img, *vfs::resolve(img, Dir::Files, B("f")));
    // The block is changed behind the store's back, in its sealed form. One flipped bit is enough
    // to keep it from opening.
    vfs::block_at(img, f.block(1))[20] ^= 1;
    EXPECT_EQ(st.read("f"), std::nullopt);
    EXPECT_EQ(st.read("f", Dir::Files, 3, 4096)->size(), 4096u);  // the first block alone still opens
    // With no room in the buffer no block has to be opened, so the damage goes unnoticed and the
    // read succeeds.
    auto why = vfs::read_file(st, 3, Dir::Files, B("f"), kest::MutBytes(st.buf, 0));
    EXPECT_TRUE(why.ok());
    u8 big[8192];
    // 8192 bytes of buffer reach into the second block, which brings the damage out as an error
    // rather than as a short read.
    why = vfs::read_file(st, 3, Dir::Files, B("f"), big);
    ASSERT_FALSE(why.ok());
    EXPECT_EQ(why.error(), VfsError::Corrupt);
    // Appending to it opens that partial block first and changes nothing.
    const std::string before(reinterpret_cast<char*>(img.bytes), vfs::IMAGE_BYTES);
    EXPECT_EQ(outcome(st.write("f", "more", true)), "Corrupt");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(img.bytes), vfs::IMAGE_BYTES), before);
    // Replacing it works: nothing of the old contents is needed.
    EXPECT_TRUE(st.write("f", "new"));
    EXPECT_EQ(st.read("f"), std::string("new"));
    // A damaged slot: reads find nothing, changes are Corrupt.
    st.slots.slots[3].damaged = true;
    EXPECT_EQ(st.read("g"), std::nullopt);
    EXPECT_EQ(st.list(""), std::nullopt);
    EXPECT_EQ(outcome(st.write("h", "x")), "Corrupt");
    EXPECT_EQ(outcome(st.mkdir("h")), "Corrupt");
    // No nonce left for this run: writes that seal are refused up front.
    st.slots.slots[3].damaged = false;
    st.sealing = false;
    EXPECT_EQ(outcome(st.write("g", "other")), "Corrupt");
    // Reading needs no new nonce, so g keeps its old contents and stays readable after the refused
    // write.
    EXPECT_EQ(st.read("g"), std::string("small"));
}

TEST(FilesOps, PersistFailureIsNotSuccess) {
    Store st;
    ASSERT_TRUE(st.write("f", "x"));
    // Makes one sector inside slot 3's area on the disk fail, so persisting that slot fails while
    // the operation in memory goes through.
    st.media.data.bad_writes.insert(vfs::user_lba(3) + 5);
    EXPECT_FALSE(st.write("f", "y"));
    EXPECT_FALSE(st.mkdir("d"));
    // The changes stay in memory; the next persist that succeeds carries them.
    EXPECT_EQ(st.read("f"), std::string("y"));
    EXPECT_EQ(st.list(""), std::string("f\nd/\n"));
    st.media.data.bad_writes.clear();
    ASSERT_TRUE(st.write("g", "z"));
    // The listing after the mount comes from the disk and has d in it, whose own persist had
    // failed.
    st.mount();
    EXPECT_EQ(st.list(""), std::string("f\nd/\ng\n"));
}

// ---- Limits ----

TEST(FilesLimits, SeventeenthEntryNinetySeventhNodeFortyNinthBlock) {
    Store st;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(st.write("e" + std::to_string(i), "")) << i;
    EXPECT_EQ(outcome(st.write("e16", "")), "NoSpace");
    EXPECT_EQ(outcome(st.mkdir("e16")), "NoSpace");
    // The limit of 16 entries counts for each directory, so the root of Tmp still has room while
    // that of Files is full.
    ASSERT_TRUE(st.mkdir("e0x", Dir::Tmp));
    EXPECT_EQ(outcome(st.mv("e0x", "", Dir::Tmp, Dir::Files)), "NoSpace");
    EXPECT_EQ(st.list("", Dir::Tmp), std::string("e0x/\n"));  // stayed where it was

    // 93 entries fill the 96 nodes (three are the roots): the 94th entry is refused.
    Store n;
    // A directory with 16 files takes 17 nodes. Five of them make 85, the sixth directory 86, and
    // seven files in it reach 93.
    int made = 0;
    for (int d = 0; d < 6 && made < 93; ++d) {
        ASSERT_TRUE(n.mkdir("d" + std::to_string(d), Dir::Tmp));
        ++made;
        for (int i = 0; i < 16 && made < 93; ++i, ++made)
            ASSERT_TRUE(n.write("d" + std::to_string(d) + "/f" + std::to_string(i), "", false, Dir::Tmp));
    }
    EXPECT_EQ(made, 93);
    // The root of Files is still empty here, so the refusal is due to the nodes and not to the
    // directory's own limit.
    EXPECT_EQ(outcome(n.write("x", "")), "NoSpace");
    EXPECT_EQ(outcome(n.mkdir("x", Dir::Logs)), "NoSpace");
    // Nodes are shared by the Dirs of a slot: one freed in Tmp is enough for a new directory in
    // Logs.
    ASSERT_TRUE(n.del("d0/f0", Dir::Tmp));
    EXPECT_TRUE(n.mkdir("x", Dir::Logs));

    // 48 blocks: three full files, then one byte more needs a 49th.
    Store b;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.write("big" + std::to_string(i), bytes(65'536, i)));
    // Kept to show that the two refused writes, one of a new file and one an append, leave no byte
    // of the image changed.
    const std::string image_before(reinterpret_cast<char*>(b.image(3).bytes), vfs::IMAGE_BYTES);
    EXPECT_EQ(outcome(b.write("one", "1")), "NoSpace");
    // Both limits are exceeded, and the file size is the one reported.
    EXPECT_EQ(outcome(b.write("big0", "1", true)), "TooLarge");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.image(3).bytes), vfs::IMAGE_BYTES), image_before);
    // A replace may reuse the file's own blocks.
    EXPECT_TRUE(b.write("big1", bytes(65'536, 9)));
    EXPECT_EQ(b.read("big1"), bytes(65'536, 9));
    b.mount();
    EXPECT_EQ(b.read("big1"), bytes(65'536, 9));
    // big2 keeps its contents while big1 is rewritten with no spare block left.
    EXPECT_EQ(b.read("big2"), bytes(65'536, 2));
}

// ---- The reference model ----

struct MNode {
    // A removed node stays in the vector with live off until add() takes it again; its other
    // fields mean nothing until then.
    bool live = false, dir = false;
    std::string name, data;
    // Index into Model::n; -1 marks a root, and the walks upwards stop there.
    int parent = -1;
    // Indexes into Model::n in listing order.
    std::vector<int> kids;
};

// The store as its rules describe it, on plain containers.
struct Model {
    // The first three nodes are the roots, each at the index equal to its Dir value; entries
    // follow from 3. Nodes are marked dead rather than erased, so an index stays good as long as
    // its node lives.
    std::vector<MNode> n;
    Model() {
        n.resize(3);
        for (auto& r : n) r.live = r.dir = true;
    }
    // Strips the characters of the set from both ends and returns an empty string if nothing else
    // is there.
    static std::string trim(const std::string& s, const std::string& set) {
        const auto lo = s.find_first_not_of(set);
        if (lo == std::string::npos) return "";
        return s.substr(lo, s.find_last_not_of(set) - lo + 1);
    }
    // Roots are skipped, so the count is compared with 93 and not with 96.
    int live_entries() const {
        int c = 0;
        for (std::size_t i = 3; i < n.size(); ++i) c += n[i].live;
        return c;
    }
    int blocks_used() const {
        int c = 0;
        // Rounds up to whole blocks: 0 bytes take none, 4096 take one, and 4097 give 8192 / 4096 =
        // 2.
        for (const auto& x : n)
            if (x.live && !x.dir) c += static_cast<int>((x.data.size() + 4095) / 4096);
        return c;
    }
    int child(int d, const std::string& name) const {
        for (int k : n[d].kids)
            if (n[k].name == name) return k;
        return -1;
    }
    // Walks the path part by part from the root and returns the node's index or -1. For "a/b/.."
    // with a file b, the walk stands on b when it meets "..", finds no directory and gives -1; for
    // "a/b/." the last part is skipped and b is returned.
    int resolve(int root, const std::string& path) const {
        int cur = root;
        std::size_t i = 0;
        while (true) {
            const std::size_t j = path.find('/', i);
            const std::string c =
                trim(path.substr(i, j == std::string::npos ? std::string::npos : j - i), " \t/");
            // Empty parts and "." are passed over before the directory check, which lets a file's
            // path end in "/" or "/.".
            if (!c.empty() && c != ".") {
                if (!n[cur].dir) return -1;
                if (c == "..") {
                    // At a root ".." leaves the walk where it is, so a path cannot get out of its
                    // Dir.
                    if (n[cur].parent >= 0) cur = n[cur].parent;
                } else if ((cur = child(cur, c)) < 0) {
                    return -1;
                }
            }
            if (j == std::string::npos) return cur;
            i = j + 1;
        }
    }
    // Splits a path into its parent directory and a trimmed leaf. "d/\tz\t/ /" is first trimmed to
    // "d/\tz", which gives the parent "d" and the leaf "z". False covers an empty leaf, a missing
    // parent and a parent that is a file; callers report all three as NotFound.
    bool parent_of(int root, const std::string& path, int& dir, std::string& leaf) const {
        const std::string p = trim(path, " \t/");
        const auto slash = p.rfind('/');
        leaf = trim(slash == std::string::npos ? p : p.substr(slash + 1), " \t");
        if (leaf.empty()) return false;
        dir = resolve(root, slash == std::string::npos ? "" : p.substr(0, slash));
        return dir >= 0 && n[dir].dir;
    }
    // To be called once the path is known not to resolve. The order of the checks decides which
    // error is reported when several apply, and has to match the store's.
    std::string check_create(int root, const std::string& path, int& dir, std::string& leaf) const {
        if (!parent_of(root, path, dir, leaf)) return "NotFound";
        if (leaf.size() > 48) return "TooLarge";
        if (live_entries() >= 93) return "NoSpace";
        if (n[dir].kids.size() >= 16) return "NoSpace";
        return "ok";
    }
    // Takes the lowest dead node or appends one. Appending can move the vector's storage, so
    // callers hold indexes and not references across this call.
    int add(int dir, const std::string& name, bool is_dir) {
        std::size_t i = 3;
        while (i < n.size() && n[i].live) ++i;
        if (i == n.size()) n.emplace_back();
        n[i] = MNode{true, is_dir, name, "", dir, {}};
        n[dir].kids.push_back(static_cast<int>(i));
        return static_cast<int>(i);
    }
    // Fills the gap with the last child, which is the order the store's listings show. It uses the
    // node's parent, so it needs a node that is not a root, and it leaves live and parent for the
    // caller to set.
    void unlink(int k) {
        auto& kids = n[n[k].parent].kids;
        auto it = std::find(kids.begin(), kids.end(), k);
        *it = kids.back();
        kids.pop_back();
    }
    // All checks come before the first change, so a refused write leaves the model as it was. The
    // kind is checked first, then the rules for a new entry, then the size, then the blocks.
    std::string write(int root, const std::string& path, const std::string& data, bool append) {
        int f = resolve(root, path), dir = -1;
        std::string leaf;
        if (f >= 0 && n[f].dir) return "WrongKind";
        if (f < 0) {
            if (auto c = check_create(root, path, dir, leaf); c != "ok") return c;
        }
        // Zero for a replace and for a new file; only an append to an existing file counts the old
        // bytes.
        const std::size_t base = append && f >= 0 ? n[f].data.size() : 0;
        if (base + data.size() > 65'536) return "TooLarge";
        const int old = f >= 0 ? static_cast<int>((n[f].data.size() + 4095) / 4096) : 0;
        const int after = static_cast<int>((base + data.size() + 4095) / 4096);
        // An append needs only the blocks beyond those it has, while a replace may count its own
        // as free. With all 48 in use, replacing a 16-block file by another of 16 blocks compares
        // 16 > 0 + 16 and passes.
        if (after - (append ? old : 0) > 48 - blocks_used() + (append ? 0 : old)) return "NoSpace";
        if (f < 0) f = add(dir, leaf, false);
        n[f].data = (append ? n[f].data : "") + data;
        return "ok";
    }
    std::string mkdir(int root, const std::string& path) {
        // Whatever the path resolves to, a file, a directory or a root, is reported as Exists.
        if (resolve(root, path) >= 0) return "Exists";
        int dir;
        std::string leaf;
        if (auto c = check_create(root, path, dir, leaf); c != "ok") return c;
        add(dir, leaf, true);
        return "ok";
    }
    // Serves rmdir with want_dir set and del without it. A root gives WrongKind even when it is
    // full, because its kind is checked before its children.
    std::string remove(int root, const std::string& path, bool want_dir) {
        const int k = resolve(root, path);
        if (k < 0) return "NotFound";
        if (n[k].dir != want_dir || n[k].parent < 0) return "WrongKind";
        if (!n[k].kids.empty()) return "NotEmpty";
        unlink(k);
        n[k].live = false;
        return "ok";
    }
    std::string mv(int from_root, const std::string& from, int to_root, const std::string& to) {
        const int s = resolve(from_root, from);
        if (s < 0) return "NotFound";
        if (n[s].parent < 0) return "WrongKind";
        int dir = resolve(to_root, to);
        std::string name;
        if (dir >= 0) {
            if (!n[dir].dir) return "Exists";
            name = n[s].name;
        } else {
            // The destination does not resolve, so its last part becomes the new name, cut to 48
            // bytes instead of refused as in check_create().
            if (!parent_of(to_root, to, dir, name)) return "NotFound";
            name = name.substr(0, 48);
        }
        // Climbs from the destination to its root. Meeting s on the way means it would land inside
        // itself, which covers both d to d and d to d/sub/x.
        for (int at = dir; at >= 0; at = n[at].parent)
            if (at == s) return "Exists";
        if (int same = child(dir, name); same >= 0 && same != s) return "Exists";
        // A move within one directory frees an entry before it takes one, so it works in a full
        // directory as well.
        if (dir != n[s].parent && n[dir].kids.size() >= 16) return "NoSpace";
        // Has to come before the parent is changed, since unlink() finds the list of children
        // through it.
        unlink(s);
        n[s].name = name;
        n[s].parent = dir;
        n[dir].kids.push_back(s);
        return "ok";
    }
    // As ls shows it: a byte below 0x20, or 0x7F, as \xNN.
    static std::string shown(const std::string& name) {
        std::string out;
        // Unsigned, so that bytes from 0x80 up compare as large values; as a signed char they
        // would be negative and end up escaped.
        for (unsigned char c : name) {
            if (c >= 0x20 && c != 0x7F) {
                out += static_cast<char>(c);
                continue;
            }
            // Four characters such as \x0a and the terminating zero.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
        return out;
    }
    std::string listing(int d) const {
        std::string out;
        for (int k : n[d].kids) out += shown(n[k].name) + (n[k].dir ? "/\n" : "\n");
        return out;
    }
    std::string path_of(int k) const {
        std::string p;
        for (; n[k].parent >= 0; k = n[k].parent) p = n[k].name + (p.empty() ? "" : "/" + p);
        return p;
    }
};

// A random spelling of a node's path: blanks, "./", "//", ".." at the root,
// detours down into a directory and back up.
std::string spell(const Model& m, int k, std::mt19937& r) {
    std::vector<std::string> parts;
    // Collects the names from the node upwards and puts each in front; a root gives no parts at
    // all.
    for (; m.n[k].parent >= 0; k = m.n[k].parent) parts.insert(parts.begin(), m.n[k].name);
    std::string p = r() % 4 == 0 ? "/" : "";
    // Harmless because the path is still at the root, where ".." stays put.
    if (r() % 6 == 0) p += "../";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (r() % 6 == 0) p += "./";
        const std::string pad = r() % 5 == 0 ? (r() % 2 ? " " : "\t") : "";
        p += pad + parts[i] + pad;
        // Turns "a" into "a/../a". Left out for the last part, which may be a file, and ".." below
        // a file would make the path name nothing.
        if (i + 1 < parts.size() && r() % 6 == 0) p += "/../" + parts[i];  // a directory: down and back
        if (i + 1 < parts.size()) p += r() % 7 == 0 ? "//" : "/";
    }
    if (r() % 5 == 0) p += "/";
    return p;
}

std::string random_name(std::mt19937& r) {
    static const char* pool[] = {"a", "b", "c", "notes", "x y", "caf\xc3\xa9", "d\x01", "-", "A"};
    switch (r() % 10) {
        case 0:
            // Lengths of 47 to 50, so creating succeeds on two of them and is refused on the other
            // two.
            return std::string(47 + r() % 4, 'L');  // around the limit
        case 1:
            // 49 bytes each: too long to create, but as the new name of a move all three become
            // the same 48 bytes and collide.
            return std::string(48, 'M') + std::to_string(r() % 3);  // cuts to the same 48 on move
        default:
            return pool[r() % (sizeof pool / sizeof *pool)];
    }
}

std::size_t random_size(std::mt19937& r) {
    static const std::size_t sizes[] = {0, 1, 7, 4095, 4096, 4097, 8192, 20'000, 65'535, 65'536, 65'537};
    // A third of the sizes come from the table of block and file limits. The rest stay under 600
    // bytes, so that appends often land in a partly filled block.
    return r() % 3 ? r() % 600 : sizes[r() % (sizeof sizes / sizeof *sizes)];
}

// Compares the whole slot with the model after a step. Entries the store has beyond the model's
// show up as extra lines in a listing. A failed ASSERT leaves only this function, so the caller
// has to test for it.
void check_agrees(Store& st, const Model& m, int step) {
    for (std::size_t k = 0; k < m.n.size(); ++k) {
        if (!m.n[k].live) continue;
        int root = static_cast<int>(k);
        while (m.n[root].parent >= 0) root = m.n[root].parent;
        // Relies on the three roots lying in the model at the index of their Dir value.
        const Dir d = static_cast<Dir>(root);
        const std::string p = m.path_of(static_cast<int>(k));
        if (m.n[k].dir) {
            ASSERT_EQ(st.list(p, d), m.listing(static_cast<int>(k)))
                << "step " << step << " dir [" << p << "]";
        } else {
            ASSERT_EQ(st.read(p, d), m.n[k].data) << "step " << step << " file [" << p << "]";
            ASSERT_EQ(vfs::size(st, 3, d, B(p)), m.n[k].data.size());
        }
    }
}

void random_run(bool disk, unsigned seed, int steps) {
    Store st(disk);
    Model m;
    std::mt19937 r(seed);
    std::map<std::string, int> seen;
    auto some_node = [&](bool roots_too) {
        std::vector<int> live;
        for (std::size_t k = roots_too ? 0 : 3; k < m.n.size(); ++k)
            if (m.n[k].live) live.push_back(static_cast<int>(k));
        // While there are no entries this falls back to node 0, a root, even if roots were not
        // asked for.
        return live.empty() ? 0 : live[r() % live.size()];
    };
    auto some_dir = [&] {
        std::vector<int> dirs;
        for (std::size_t k = 0; k < m.n.size(); ++k)
            if (m.n[k].live && m.n[k].dir) dirs.push_back(static_cast<int>(k));
        // The three roots are always live, so the list is never empty and the division is by at
        // least 3.
        return dirs[r() % dirs.size()];
    };
    auto root_of = [&](int k) {
        while (m.n[k].parent >= 0) k = m.n[k].parent;
        return k;
    };
    // A path naming an existing node, or a new name in an existing directory.
    auto target = [&](int& root) {
        int k;
        std::string p;
        if (r() % 2) {
            k = some_node(r() % 10 == 0);
            p = spell(m, k, r);
        } else {
            k = some_dir();
            // The name is often one already taken there, so this branch also yields existing
            // paths.
            p = spell(m, k, r) + "/" + random_name(r);
        }
        root = root_of(k);
        return p;
    };
    for (int step = 0; step < steps; ++step) {
        int root = 0, root2 = 0;
        std::string want, got;
        // Out of 20, writes get 7, mkdir 3, rmdir and del 2 each, moves 5 and a remount 1.
        const unsigned op = r() % 20;
        const std::string p = target(root);
        const Dir d = static_cast<Dir>(root);
        if (op < 7) {
            const bool append = r() % 2;
            // Seeded with the step, so that data left over from another write would not pass for
            // this one's.
            const std::string data = bytes(random_size(r), step);
            want = m.write(root, p, data, append);
            got = outcome(vfs::write(st, 3, d, B(p), B(data), append));
        } else if (op < 10) {
            want = m.mkdir(root, p);
            got = outcome(st.mkdir(p, d));
        } else if (op < 12) {
            want = m.remove(root, p, true);
            got = outcome(st.rmdir(p, d));
        } else if (op < 14) {
            want = m.remove(root, p, false);
            got = outcome(st.del(p, d));
        } else if (op < 19) {
            // Both paths are spelled from the model before m.mv() changes it; afterwards they
            // could describe a tree the store does not have yet.
            const std::string q = target(root2);
            want = m.mv(root, p, root2, q);
            got = outcome(st.mv(p, q, d, static_cast<Dir>(root2)));
        } else if (disk) {
            // Without a disk this draw does nothing: want and got both stay empty, and the step
            // only repeats the comparison.
            st.mount();
            want = got = "remount";
        }
        // Ends the run at the first difference, since a model and a store that have parted would
        // disagree on later steps as well.
        ASSERT_EQ(got, want) << "step " << step << " op " << op << " path [" << p << "]";
        ++seen[got];
        check_agrees(st, m, step);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Agreement seen through paths does not cover the image's own bookkeeping, so that is checked
    // at the end.
    ASSERT_TRUE(vfs::consistent(st.image(3)));
    // The run went through every outcome the model can predict.
    for (const char* o : {"ok", "NoSpace", "TooLarge", "NotFound", "WrongKind", "Exists", "NotEmpty"})
        EXPECT_GT(seen[o], 0) << o;
}

// The seeds are fixed, so a failing step comes back on the next run. Another seed or fewer steps
// must still bring up each outcome listed at the end of random_run().
TEST(FilesModel, RandomOperationsOnADiskAgreeWithTheModel) { random_run(true, 7, 3000); }
TEST(FilesModel, RandomOperationsInMemoryAgreeWithTheModel) { random_run(false, 11, 3000); }

}  // namespace
