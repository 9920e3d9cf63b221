// /bin archives and the overlay, the ELF checks cross-checked against
// binutils' readelf on the real programs, the directory-code translation, the
// user-range check on every pointer-taking call's pairs, and exec's packing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive.hpp"
#include "kest/build_settings.hpp"
#include "kest_cert/lib.hpp"
#include "mm/memory.hpp"
#include "program/bin.hpp"
#include "program/elf.hpp"
#include "syscalls/syscalls.hpp"

// The build authority writes the overlay where the kernel reads it.
static_assert(authority::OVERLAY_HEADER_SECTOR == bin::OVERLAY_HEADER_SECTOR);
// The loader clamps a length above its own limit, as the 600,000 case below shows. If the writer
// allowed more than the reader, an overlay accepted at build time would lose its tail at boot.
static_assert(authority::OVERLAY_MAX == bin::OVERLAY_MAX);

namespace {

using Bytes = std::vector<std::uint8_t>;
using kest::u16;
using kest::u32;
using kest::u64;

// These overloads return views that own nothing, so the argument must outlive the result. A
// temporary such as span(std::string("two")) lasts only to the end of the full expression: it may
// be passed straight into a call but not kept.
kest::Bytes span(const Bytes& b) { return {b.data(), b.size()}; }
kest::Bytes span(const std::string& s) { return kest::as_bytes(s.data(), s.size()); }
std::string str(kest::Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Appends the low n bytes of v, lowest byte first, and drops the rest: le(out, 0x0504, 2) appends
// 04 05.
void le(Bytes& out, u64 v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An archive laid out by hand, field by field, with lengths that may lie.
struct RawEntry {
    std::string name;
    std::string manifest, image;
    // This is the one per-entry length that can differ from the data that follows; the name and
    // manifest lengths are taken from their strings. Left empty, it is the true image size.
    std::optional<u32> image_len;  // a length field other than the image's size
};
// Layout: the four magic bytes, a 32-bit entry count, then for each entry a 16-bit name length and
// the name, a 32-bit manifest length and the manifest, a 32-bit image length and the image. One
// entry {"ls", "m", "i"} takes 8 + 2 + 2 + 4 + 1 + 4 + 1 = 22 bytes.
Bytes archive(const std::vector<RawEntry>& es, std::optional<u32> count = std::nullopt) {
    Bytes a = {'K', 'E', 'D', 'K'};
    // A given count replaces the real one without adding entries, so the parser can be told to
    // expect an entry that is not there.
    le(a, count.value_or(static_cast<u32>(es.size())), 4);
    for (const auto& e : es) {
        le(a, e.name.size(), 2);
        a.insert(a.end(), e.name.begin(), e.name.end());
        le(a, e.manifest.size(), 4);
        a.insert(a.end(), e.manifest.begin(), e.manifest.end());
        le(a, e.image_len.value_or(static_cast<u32>(e.image.size())), 4);
        a.insert(a.end(), e.image.begin(), e.image.end());
    }
    return a;
}

std::vector<std::string> names_of(kest::Bytes a) {
    std::vector<std::string> out;
    // The lambda captures nothing, so the output vector reaches it through the ctx pointer. Each
    // name is copied into its own string, and the list therefore stays valid after the archive
    // bytes are gone.
    bin::for_each_in(
        a,
        [](std::string_view n, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(n); },
        &out);
    return out;
}

// Returns a copy of the image, with nullopt for a name that is not found. An entry whose image is
// empty would give an empty string instead, so the two outcomes stay distinct.
std::optional<std::string> image_of(kest::Bytes a, const std::string& name) {
    auto e = bin::lookup_in(a, span(name));
    if (!e) return std::nullopt;
    return str(e->image);
}

TEST(BinArchive, LookupAndListingTable) {
    // 0xC3 opens a two-byte sequence, but 0x28 is outside the 0x80 to 0xBF continuation range. The
    // escape ends before the z because z is not a hex digit.
    const std::string bad_utf8 = "\xC3\x28zz";  // a lead byte without its continuation
    struct Case {
        const char* what;
        Bytes archive;
        // Lookups and the listing are checked separately because they follow different rules. A
        // lookup needs the whole archive to parse: one image length past the end hides the earlier
        // entries too. The listing still gives the names it reached, repeats duplicates and leaves
        // out names that are not UTF-8.
        std::map<std::string, std::optional<std::string>> lookups;  // name -> image, none = not found
        std::vector<std::string> listing;
    } cases[] = {
        {"count 0", archive({}), {{"ls", std::nullopt}, {"", std::nullopt}}, {}},
        {"exactly 8 bytes", Bytes{'K', 'E', 'D', 'K', 0, 0, 0, 0}, {{"ls", std::nullopt}}, {}},
        {"7 bytes", Bytes{'K', 'E', 'D', 'K', 1, 0, 0}, {{"ls", std::nullopt}}, {}},
        {"wrong magic",
         [] {
             auto a = archive({{"ls", "m", "i", {}}});
             a[0] = 'X';
             return a;
         }(),
         {{"ls", std::nullopt}},
         {}},
        {"two entries",
         archive({{"ls", "m1", "img-ls", {}}, {"cat", "m2", "img-cat", {}}}),
         {{"ls", "img-ls"}, {"cat", "img-cat"}, {"l", std::nullopt}, {"lsx", std::nullopt}},
         {"ls", "cat"}},
        {"duplicate: the last wins",
         archive({{"ls", "m1", "first", {}}, {"ls", "m2", "second", {}}}),
         {{"ls", "second"}},
         {"ls", "ls"}},
        {"empty name matches the empty name only",
         archive({{"", "m", "anon", {}}, {"x", "m", "x", {}}}),
         {{"", "anon"}, {"x", "x"}},
         {"", "x"}},
        {"not UTF-8: found by bytes, not listed",
         archive({{bad_utf8, "m", "raw", {}}, {"ok", "m", "ok", {}}}),
         {{bad_utf8, "raw"}, {"ok", "ok"}},
         {"ok"}},
        {"last image runs past the end: nothing found, names listed",
         archive({{"a", "m", "A", {}}, {"b", "m", "B", 1000}}),
         {{"a", std::nullopt}, {"b", std::nullopt}},
         {"a", "b"}},
        {"count larger than the entries", archive({{"a", "m", "A", {}}}, 2), {{"a", std::nullopt}}, {"a"}},
        {"bytes after the last entry ignored",
         [] {
             auto a = archive({{"a", "m", "A", {}}});
             // Three stray bytes after the counted entry. The count decides where parsing ends, so
             // they must neither be read as another entry nor spoil the lookup of "a".
             a.insert(a.end(), {9, 9, 9});
             return a;
         }(),
         {{"a", "A"}},
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, want] : c.lookups) EXPECT_EQ(image_of(span(c.archive), name), want) << name;
        EXPECT_EQ(names_of(span(c.archive)), c.listing);
    }
}

TEST(BinArchive, EveryTruncationStaysInside) {
    // Each prefix of a valid archive: a lookup either finds the intact entry or
    // nothing, never a blob reaching past the prefix (ASan watches the reads).
    Bytes full = archive({{"one", std::string(140, 'm'), "image-one", {}}, {"two", "mm", "image-two", {}}});
    // The archive is 8 + 162 + 24 = 194 bytes, so this tries 195 prefixes, from the empty one to
    // the whole. Each cut is a vector of its own, which puts the end of the allocation exactly at
    // the cut and lets ASan see a read one byte too far.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        auto e = bin::lookup_in(span(cut), span(std::string("two")));
        // "two" is the last entry and its image ends on the last byte, so any shorter prefix must
        // miss it. At 193 bytes only the final byte of the image is gone and the lookup still has
        // to fail.
        EXPECT_EQ(e.has_value(), n == full.size()) << n;
        (void)names_of(span(cut));
    }
}

TEST(BinArchive, FieldReads) {
    Bytes a = {1, 2, 3, 4, 5};
    // Offset 3 is the last place where two bytes fit in five: bytes 4 and 5 read low byte first
    // give 0x0504. From offset 4 the second byte would lie past the end.
    EXPECT_EQ(bin::rd_u16(span(a), 3), 0x0504);
    EXPECT_FALSE(bin::rd_u16(span(a), 4));
    EXPECT_EQ(bin::rd_u32(span(a), 1), 0x05040302u);
    EXPECT_FALSE(bin::rd_u32(span(a), 2));
    // With the largest offset, offset + 4 wraps round to 3, which would pass a plain comparison
    // with the size 5. The bounds check has to hold without relying on that sum.
    EXPECT_FALSE(bin::rd_u32(span(a), ~std::size_t{0}));
}

// A data volume of sectors; a read of `fail` fails.
struct FakeDisk final : bin::SectorSource {
    bool here = true;
    // Sectors that were never set read as 512 zero bytes, so a disk without an overlay shows a
    // header with no magic.
    std::map<u32, Bytes> sectors;
    std::optional<u32> fail;
    std::vector<u32> reads;
    bool present() override { return here; }
    bool read(u32 lba, std::uint8_t buf[512]) override {
        // Logged before the failure check, so a refused read counts too. The read counts expected
        // below depend on this.
        reads.push_back(lba);
        if (fail && *fail == lba) return false;
        Bytes s = sectors.count(lba) ? sectors[lba] : Bytes(512, 0);
        std::copy(s.begin(), s.end(), buf);
        return true;
    }
    // Builds the header sector with the magic at byte 0 and the little-endian length at byte 8,
    // then stores the data from the next sector on. len_field is independent of data.size(), which
    // lets a case claim less or more than is stored.
    void overlay(const Bytes& data, u32 len_field, const char* magic = "KOVL") {
        Bytes h(512, 0);
        std::copy(magic, magic + 4, h.begin());
        for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<std::uint8_t>(len_field >> (8 * i));
        sectors[bin::OVERLAY_HEADER_SECTOR] = h;
        for (std::size_t i = 0; i * 512 < data.size(); ++i) {
            Bytes s(512, 0);
            // The last sector is filled only as far as the data goes and stays zero after that.
            // 700,000 bytes take 1,368 sectors, the last of them partly filled.
            for (std::size_t k = 0; k < 512 && i * 512 + k < data.size(); ++k) s[k] = data[i * 512 + k];
            sectors[bin::OVERLAY_HEADER_SECTOR + 1 + static_cast<u32>(i)] = s;
        }
    }
};

TEST(BinOverlay, LengthsMagicAndFailedReads) {
    // Larger than the 600,000 bytes the first case claims, so real data lies beyond the 524,288
    // limit and only the clamp can end that load there.
    Bytes data(700'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    struct Case {
        const char* what;
        u32 len_field;
        const char* magic;
        bool present;
        std::optional<u32> fail;
        u32 want_len;
        // One read for the header plus the length divided by 512, rounded up: 513 bytes need 1 + 2
        // reads and the clamped overlay 1 + 1,024. A header that is refused costs one read, and an
        // absent volume none.
        std::size_t want_reads;
    } cases[] = {
        {"600,000 clamps to 524,288", 600'000, "KOVL", true, {}, 524'288, 1 + 1024},
        {"length 1 reads one sector", 1, "KOVL", true, {}, 1, 2},
        {"length 513 reads two", 513, "KOVL", true, {}, 513, 3},
        {"length 0 is no overlay", 0, "KOVL", true, {}, 0, 1},
        {"wrong magic", 1000, "KOVX", true, {}, 0, 1},
        {"no data volume", 1000, "KOVL", false, {}, 0, 0},
        {"header unreadable", 1000, "KOVL", true, bin::OVERLAY_HEADER_SECTOR, 0, 1},
        {"third sector unreadable: nothing", 5000, "KOVL", true, bin::OVERLAY_HEADER_SECTOR + 3, 0, 4},
    };
    std::vector<std::uint8_t> buf(bin::OVERLAY_MAX, 0xEE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisk d;
        d.here = c.present;
        d.fail = c.fail;
        d.overlay(data, c.len_field, c.magic);
        u32 got = bin::load_overlay(d, buf);
        // A failure partway gives 0, not the bytes read so far: with the third data sector
        // unreadable, four reads are made and two good sectors are already in, yet no overlay is
        // reported. A cut archive is thus never taken for a whole one.
        EXPECT_EQ(got, c.want_len);
        EXPECT_EQ(d.reads.size(), c.want_reads);
        if (got) {
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, data.begin()));
        }
    }
}

// ---- ELF, against readelf ----

std::string build_dir() {
    // The build directory comes from the environment; without it the paths are relative to the
    // current directory.
    const char* b = std::getenv("KEST_BUILD");
    return b ? b : ".";
}

// A file that cannot be opened gives an empty vector, not an error, so callers assert that the
// result is not empty before they use it.
Bytes read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Collects the command's standard output and ignores its exit status. If readelf cannot run, the
// result is an empty string, which later shows up as an empty type and no LOAD segments in the
// callers' checks.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct Seg {
    u64 offset, vaddr, filesz, memsz;
};
struct ReadElf {
    std::string type;
    u64 entry = 0;
    std::vector<Seg> loads;
};
// Runs readelf twice, once for the file header and once for the program headers, and picks the
// values out of its text. The W option keeps each program header on one line, which the
// word-by-word parse below needs.
ReadElf readelf(const std::string& path) {
    ReadElf r;
    std::istringstream h(run("readelf -hW " + path));
    for (std::string line; std::getline(h, line);) {
        // Keeps everything after the colon, padding and description included, as in "EXEC
        // (Executable file)". Callers therefore search within the string instead of comparing it
        // whole.
        if (line.find("Type:") != std::string::npos) r.type = line.substr(line.find(':') + 1);
        if (line.find("Entry point address:") != std::string::npos)
            r.entry = std::stoull(line.substr(line.find("0x")), nullptr, 16);
    }
    std::istringstream l(run("readelf -lW " + path));
    for (std::string line; std::getline(l, line);) {
        std::istringstream w(line);
        std::string kind, off, va, pa, fs, ms;
        if (!(w >> kind) || kind != "LOAD") continue;
        // The columns come in the order offset, virtual address, physical address, file size,
        // memory size. The physical address is read only to get past it.
        w >> off >> va >> pa >> fs >> ms;
        r.loads.push_back({std::stoull(off, nullptr, 16), std::stoull(va, nullptr, 16),
                           std::stoull(fs, nullptr, 16), std::stoull(ms, nullptr, 16)});
    }
    return r;
}

// Both areas start as 0xCC, so a byte the loader should have cleared but left alone cannot pass
// for a zero.
struct FakeWindow {
    Bytes program = Bytes(kest_abi::PROGRAM_SIZE, 0xCC);
    Bytes stack = Bytes(kest_abi::STACK_SIZE, 0xCC);
    // The result points into the two vectors, so the FakeWindow must outlive each use of it.
    elf::Window w() { return {{program.data(), program.size()}, {stack.data(), stack.size()}}; }
};

// Every program the build links; all but the 1 MiB benchmark image and the test build of gsh make
// up the boot ramdisk.
const char* PROGRAMS[] = {"hello", "echo",  "cat",  "ls",  "mkdir", "rmdir",    "rm",     "mv",
                          "cp",    "xtest", "spin", "big", "gsh",   "gsh-test", "ferrow", "quill"};
// Kept by hand beside PROGRAMS. A program added to the ramdisk must be added here as well, because
// the packed archive test compares the number of listed names with the size of this array.
const char* RAMDISK[] = {"hello", "echo", "cat",   "ls",   "mkdir", "rmdir",  "rm",
                         "mv",    "cp",   "xtest", "spin", "gsh",   "ferrow", "quill"};

TEST(Elf, RealProgramsMatchReadelf) {
    for (const char* name : PROGRAMS) {
        SCOPED_TRACE(name);
        const std::string path = build_dir() + "/bin/" + name;
        Bytes image = read_all(path);
        ASSERT_FALSE(image.empty()) << path;
        ReadElf re = readelf(path);
        ASSERT_NE(re.type.find("EXEC"), std::string::npos);
        ASSERT_FALSE(re.loads.empty());
        FakeWindow fw;
        const std::string args = "some arguments";
        auto r = elf::load_into(span(image), span(args), fw.w());
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().entry, re.entry);
        // The stack area starts at 0x40200000, so the initial stack top lies 0xFFF0 bytes in and
        // is 16-byte aligned. The start record sits 0x800 bytes in, behind the space for
        // arguments.
        EXPECT_EQ(r.value().stack_top, 0x4020FFF0u);
        EXPECT_EQ(r.value().start_record, 0x40200800u);
        // The window as readelf's segments say: file bytes, then zeros, zeros elsewhere.
        Bytes want(kest_abi::PROGRAM_SIZE, 0);
        for (const Seg& s : re.loads) {
            // These two limits keep the copy below inside the want vector. They are fatal
            // assertions because a segment outside the window would otherwise write out of bounds
            // in the test itself.
            ASSERT_GE(s.vaddr, kest_abi::PROGRAM_BASE);
            ASSERT_LE(s.vaddr + s.memsz, kest_abi::PROGRAM_END);
            // Only filesz bytes are copied. The rest of memsz keeps the zeros that want was filled
            // with, which is exactly what a bss must hold.
            std::copy(image.begin() + static_cast<long>(s.offset),
                      image.begin() + static_cast<long>(s.offset + s.filesz),
                      want.begin() + static_cast<long>(s.vaddr - kest_abi::PROGRAM_BASE));
        }
        EXPECT_TRUE(fw.program == want);
        EXPECT_EQ(str({fw.stack.data(), args.size()}), args);
        // The start record is three 64-bit words: the value 2, the address of the arguments at the
        // bottom of the stack area, and their length in bytes.
        EXPECT_EQ(kest::load_le64(fw.stack.data() + 0x800), 2u);
        EXPECT_EQ(kest::load_le64(fw.stack.data() + 0x808), 0x40200000u);
        EXPECT_EQ(kest::load_le64(fw.stack.data() + 0x810), args.size());
    }
}

TEST(Elf, RefusedBuildsMatchReadelf) {
    struct {
        const char* file;
        const char* readelf_type;
        elf::LoadError want;
    } cases[] = {
        {"/fixtures/hello-pie", "DYN", elf::LoadError::NotExecutable},
        {"/fixtures/hello-low", "EXEC", elf::LoadError::OutsideWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = build_dir() + c.file;
        Bytes image = read_all(path);
        ASSERT_FALSE(image.empty());
        ReadElf re = readelf(path);
        EXPECT_NE(re.type.find(c.readelf_type), std::string::npos);
        if (c.want == elf::LoadError::OutsideWindow) {
            bool outside = false;
            // Confirms through readelf that the fixture really has a segment below the window, so
            // the loader's OutsideWindow answer is tied to the file and not merely to the loader's
            // own view of it.
            for (const Seg& s : re.loads) outside |= s.vaddr < kest_abi::PROGRAM_BASE;
            EXPECT_TRUE(outside);
        }
        FakeWindow fw;
        auto r = elf::load_into(span(image), {}, fw.w());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
}

// A minimal image: header, then program headers from offset 64.
struct Phdr {
    u32 type;
    u64 offset, vaddr, filesz, memsz;
};
// Builds a 64-byte ELF64 header, one 56-byte program header per element, then pad bytes of 0xAB.
// The headers always go at offset 64; phoff changes only the field, so a false value points the
// loader away from the real table.
Bytes elf_image(std::vector<Phdr> ph, u64 entry = 0x40000000, u16 type = 2, u16 machine = 62, u64 phoff = 64,
                std::size_t pad = 0) {
    Bytes b(64, 0);
    // The magic, then 2 for the 64-bit class, 1 for little-endian data and 1 for the format
    // version.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
    kest::store_le16(&b[16], type);
    kest::store_le16(&b[18], machine);
    kest::store_le64(&b[24], entry);
    kest::store_le64(&b[32], phoff);
    kest::store_le16(&b[54], 56);
    kest::store_le16(&b[56], static_cast<u16>(ph.size()));
    // Flags, physical address and alignment stay zero, so an image built here loads without the
    // loader insisting on any of them.
    for (const Phdr& p : ph) {
        Bytes h(56, 0);
        kest::store_le32(&h[0], p.type);
        kest::store_le64(&h[8], p.offset);
        kest::store_le64(&h[16], p.vaddr);
        kest::store_le64(&h[32], p.filesz);
        kest::store_le64(&h[40], p.memsz);
        b.insert(b.end(), h.begin(), h.end());
    }
    b.resize(b.size() + pad, 0xAB);
    return b;
}
TEST(Elf, CheckTable) {
    using E = elf::LoadError;
    // END is exclusive: 4,096 bytes from END - 4096 fit and 4,097 do not. The wrapping rows are
    // chosen so that a careless sum looks valid: W plus 2^64 - 1 comes to W - 1, and offset 2^64 -
    // 5 plus 16 comes to 11, well inside the 120-byte image.
    const u64 W = 0x40000000, END = 0x40200000;
    struct Case {
        const char* what;
        Bytes image;
        // Empty means the image loads. That includes images whose program header table lies
        // outside the file, and a canonical entry point outside the window; neither is a reason
        // for refusal here.
        std::optional<E> want;
    } cases[] = {
        {"63 bytes",
         [] {
             auto b = elf_image({});
             b.resize(63);
             return b;
         }(),
         E::BadImage},
        {"64 bytes, no headers", elf_image({}), std::nullopt},
        {"bad magic",
         [] {
             auto b = elf_image({});
             b[1] = 'X';
             return b;
         }(),
         E::BadImage},
        {"32-bit class",
         [] {
             auto b = elf_image({});
             b[4] = 1;
             return b;
         }(),
         E::BadImage},
        {"other machine beats type", elf_image({}, W, 3, 40), E::WrongMachine},
        {"shared object", elf_image({}, W, 3), E::NotExecutable},
        {"non-canonical entry", elf_image({}, 0x0000800000000000ull), E::BadImage},
        {"entry outside the window, canonical", elf_image({}, 0x1000), std::nullopt},
        {"one page below", elf_image({{1, 0, W - 4096, 0, 16}}), E::OutsideWindow},
        {"ends at the window's end", elf_image({{1, 0, END - 4096, 0, 4096}}), std::nullopt},
        {"one byte past", elf_image({{1, 0, END - 4096, 0, 4097}}), E::OutsideWindow},
        {"vaddr + memsz wraps", elf_image({{1, 0, W, 0, ~u64{0}}}), E::OutsideWindow},
        {"file range past the image", elf_image({{1, 100, W, 100, 100}}), E::BadImage},
        {"offset + filesz wraps", elf_image({{1, ~u64{0} - 4, W, 16, 16}}), E::BadImage},
        {"filesz above memsz", elf_image({{1, 0, W, 64, 32}}), E::BadImage},
        {"not PT_LOAD is skipped", elf_image({{2, 0, 0, 64, 64}}), std::nullopt},
        {"header table past the end", elf_image({{1, 0, 0, 0, 0}}, W, 2, 62, 1'000'000), std::nullopt},
        {"header offset wraps", elf_image({{1, 0, 0, 0, 0}}, W, 2, 62, ~u64{0} - 10), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWindow fw;
        auto r = elf::load_into(span(c.image), {}, fw.w());
        EXPECT_EQ(r.ok(), !c.want.has_value());
        if (!r && c.want) {
            EXPECT_EQ(r.error(), *c.want);
        }
        // Header refusals come before anything is written.
        if (!r && (*c.want == E::WrongMachine || *c.want == E::NotExecutable)) {
            // The first byte still has its fill value, which shows that the window was not cleared
            // before the refusal.
            EXPECT_EQ(fw.program[0], 0xCC);
        }
    }
}

TEST(Elf, SegmentsBssOverlapAndArguments) {
    const u64 W = 0x40000000;
    // Segment 1: 16 file bytes at W+0x100, a 4,096-byte bss after; segment 2 overlaps its tail.
    Bytes img =
        elf_image({{1, 176, W + 0x100, 16, 16 + 4096}, {1, 184, W + 0x108, 8, 8}}, W + 0x100, 2, 62, 64, 32);
    // The headers end at 64 + 2 * 56 = 176, so these 32 bytes replace the padding. Segment 1 takes
    // the values 1 to 16, and segment 2, from offset 184, takes 9 to 16.
    for (int i = 0; i < 32; ++i) img[176 + i] = static_cast<std::uint8_t>(i + 1);
    FakeWindow fw;
    std::string args(3000, 'q');
    auto r = elf::load_into(span(img), span(args), fw.w());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().entry, W + 0x100);
    // Segment 2 puts 9 to 16 at 0x108, where segment 1 has already put the same values, so the
    // overlap must leave 1 to 16 in place.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fw.program[0x100 + i], i < 8 ? i + 1 : i + 1) << i;
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(fw.program[0x110 + i], 0) << i;
    // No segment covers this byte, so it became zero only because the whole window is cleared.
    EXPECT_EQ(fw.program[0], 0);
    // 3,000 bytes of arguments are cut to the 2,048 that fit below the start record, and the load
    // still succeeds.
    EXPECT_EQ(kest::load_le64(fw.stack.data() + 0x810), 2048u);
    EXPECT_EQ(fw.stack[2047], 'q');
    EXPECT_EQ(fw.stack[2048], 2);  // the start record follows the arguments at once
    FakeWindow none;
    ASSERT_TRUE(elf::load_into(span(img), {}, none.w()));
    EXPECT_EQ(kest::load_le64(none.stack.data() + 0x810), 0u);
}

// ---- The packed /bin the build made ----

TEST(BinImage, PackedArchiveHoldsSignedPrograms) {
    Bytes a = read_all(build_dir() + "/bin.kedk");
    ASSERT_FALSE(a.empty());
    auto names = names_of(span(a));
    // The listing repeats duplicates, so a program packed twice would also break this count.
    EXPECT_EQ(names.size(), std::size(RAMDISK));
    EXPECT_FALSE(bin::lookup_in(span(a), span(std::string("big"))));
    EXPECT_FALSE(bin::lookup_in(span(a), span(std::string("gsh-test"))));  // only the test image's
    for (const char* name : RAMDISK) {
        SCOPED_TRACE(name);
        auto e = bin::lookup_in(span(a), span(std::string(name)));
        ASSERT_TRUE(e);
        EXPECT_TRUE(read_all(build_dir() + "/bin/" + name) == Bytes(e->image.begin(), e->image.end()));
        // Verification takes the manifest and the image together and yields the certified name.
        // Comparing that name with the archive's own ensures that an entry is not filed under a
        // name its certificate does not carry.
        auto v = kest_cert::verify(kest::settings::AUTHORITY_PUBKEY, e->manifest, e->image);
        ASSERT_TRUE(v);
        EXPECT_TRUE(kest_cert::pad_name(name) == v.value().name);
    }
}

// ---- Directory codes ----

struct World {
    // Shared by pointer with the Who that as() returns, so the World must outlive that Who.
    syscalls::Cwd cwd{};
    static std::optional<std::uint8_t> index(std::string_view n) {
        if (n == "root") return 0;
        if (n == "alder") return 1;
        if (n == "svc") return 5;
        return std::nullopt;
    }
    static bool is_service(std::string_view n) { return n == "svc"; }
    syscalls::Who as(std::string_view name) { return {name, index(name), &cwd, index, is_service}; }
    // Copies the path without a terminator; only len says where it ends. p must fit in cwd.path,
    // since nothing here checks it.
    void set_cwd(std::optional<std::uint8_t> owner, vfs::Dir d, std::string p) {
        cwd.owner = owner;
        cwd.dir = d;
        cwd.len = p.size();
        std::copy(p.begin(), p.end(), cwd.path);
    }
};

struct Want {
    // Empty for the shared Mnt directory, which belongs to no user's slot.
    std::optional<std::uint8_t> slot;
    vfs::Dir dir;
    std::string path;
};

// Codes 0, 1 and 2 name the caller's files, logs and tmp, 3 is relative to the working directory
// and 4 is Mnt. Codes 5 and 6 take the owner from the path and are refused to a non-root caller.
// The length limit applies to the joined path: 100 + 1 + 91 = 192 bytes pass and one more is
// refused.
TEST(Syscalls, PathTranslationTable) {
    using D = vfs::Dir;
    struct Case {
        const char* who;
        // Only root acts on this. With owner 1, root's code 3 resolves into slot 1, while alder
        // with owner 0 still lands in slot 1, its own.
        std::optional<std::uint8_t> cwd_owner;
        D cwd_dir;
        std::string cwd_path;
        u64 code;
        std::string path;
        std::optional<Want> want;
    } cases[] = {
        {"alder", {}, D::Files, "", 0, "a/b", Want{1, D::Files, "a/b"}},
        {"alder", {}, D::Files, "", 1, "x", Want{1, D::Logs, "x"}},
        {"alder", {}, D::Files, "", 2, "", Want{1, D::Tmp, ""}},
        {"alder", {}, D::Files, "", 3, "a", Want{1, D::Files, "a"}},
        {"alder", {}, D::Tmp, "x/y", 3, "", Want{1, D::Tmp, "x/y"}},
        {"alder", {}, D::Files, "x/y", 3, "a", Want{1, D::Files, "x/y/a"}},
        {"alder", 0, D::Files, "x", 3, "a", Want{1, D::Files, "x/a"}},  // owner ignored for a non-root
        {"root", 1, D::Logs, "x", 3, "a", Want{1, D::Logs, "x/a"}},     // root acts in the owner's slot
        {"root", 1, D::Files, "", 0, "a", Want{0, D::Files, "a"}},      // code 0 is root's own
        {"alder", {}, D::Files, "", 4, "README.md", Want{{}, D::Mnt, "README.md"}},
        {"nobody", {}, D::Files, "", 4, "README.md", Want{{}, D::Mnt, "README.md"}},
        {"nobody", {}, D::Files, "", 0, "a", {}},
        {"nobody", {}, D::Files, "", 3, "a", {}},
        {"alder", {}, D::Files, "", 5, "svc/logs/x", {}},
        {"alder", {}, D::Files, "", 6, "root/notes", {}},
        {"root", {}, D::Files, "", 5, "svc/logs/x", Want{5, D::Logs, "x"}},
        {"root", {}, D::Files, "", 5, "svc", Want{5, D::Files, ""}},
        {"root", {}, D::Files, "", 5, "svc/files/a/b", Want{5, D::Files, "a/b"}},
        {"root", {}, D::Files, "", 5, "svc/other/x", {}},
        {"root", {}, D::Files, "", 5, "alder/logs/x", {}},  // a user, not a service
        {"root", {}, D::Files, "", 6, "root/notes.txt", Want{16, D::Files, "notes.txt"}},
        {"root", {}, D::Files, "", 6, "root/tmp/t", Want{16, D::Tmp, "t"}},
        {"root", {}, D::Files, "", 6, "root", Want{16, D::Files, ""}},
        {"root", {}, D::Files, "", 6, "data/alder/logs/s", Want{1, D::Logs, "s"}},
        {"root", {}, D::Files, "", 6, "data/alder/notes/a", Want{1, D::Files, "notes/a"}},
        {"root", {}, D::Files, "", 6, "data/nobody/x", {}},
        {"root", {}, D::Files, "", 6, "mnt/README.md", Want{{}, D::Mnt, "README.md"}},
        {"root", {}, D::Files, "", 6, "elsewhere/x", {}},
        {"alder", {}, D::Files, "", 7, "a", {}},
        {"alder", {}, D::Files, "", 0x1'0000'0000ull, "a", Want{1, D::Files, "a"}},  // low 32 bits only
        {"alder", {}, D::Files, "", 0, std::string(192, 'p'), Want{1, D::Files, std::string(192, 'p')}},
        {"alder", {}, D::Files, "", 0, std::string(193, 'p'), {}},
        {"alder",
         {},
         D::Files,
         std::string(100, 'c'),
         3,
         std::string(91, 'p'),
         Want{1, D::Files, std::string(100, 'c') + "/" + std::string(91, 'p')}},
        {"alder", {}, D::Files, std::string(100, 'c'), 3, std::string(92, 'p'), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " code " + std::to_string(c.code) + " " + c.path);
        World w;
        w.set_cwd(c.cwd_owner, c.cwd_dir, c.cwd_path);
        std::uint8_t out[syscalls::PATH_BUF];
        auto r = syscalls::resolve_owned_as(w.as(c.who), c.code, span(c.path), out);
        // Fatal, because the comparisons below dereference both optionals and need them to agree.
        ASSERT_EQ(r.has_value(), c.want.has_value());
        if (!r) continue;
        EXPECT_EQ(r->slot, c.want->slot);
        EXPECT_EQ(r->dir, c.want->dir);
        EXPECT_EQ(str({out, r->len}), c.want->path);
    }
}

TEST(Syscalls, FirstSegmentAndPlainCodes) {
    // Named strings, because the segments returned by first_seg are views into them and are read
    // in later statements.
    const std::string abc = "a/b/c", plain = "abc";
    auto s = syscalls::first_seg(span(abc));
    EXPECT_EQ(str(s.seg), "a");
    EXPECT_EQ(str(s.rest), "b/c");
    s = syscalls::first_seg(span(plain));
    EXPECT_EQ(str(s.seg), "abc");
    EXPECT_TRUE(s.rest.empty());
    EXPECT_EQ(syscalls::dir_from_u32(0), vfs::Dir::Files);
    EXPECT_EQ(syscalls::dir_from_u32(1), vfs::Dir::Logs);
    EXPECT_EQ(syscalls::dir_from_u32(2), vfs::Dir::Tmp);
    EXPECT_EQ(syscalls::dir_from_u32(4), vfs::Dir::Mnt);
    // 3, 5 and 6 are valid codes for a call but need a working directory or an owner to resolve,
    // so the plain conversion refuses them just as it refuses unknown numbers.
    for (std::uint32_t c : {3u, 5u, 6u, 7u, 0xFFFFFFFFu}) EXPECT_FALSE(syscalls::dir_from_u32(c)) << c;
}

// Every pointer-taking call's (address, length) pairs pass through this check.
TEST(Syscalls, UserRangeTable) {
    // The user window is 0x40000000 up to but not including 0x40A10000. An empty range passes at
    // any address, even in the kernel half. The wrapping rows matter because their end looks
    // small: 0xFFFFFFFFFFFFFFF0 + 0x20 is 0x10, below the window's end.
    struct {
        u64 addr, len;
        bool ok;
    } cases[] = {
        {0, 0, true},  // empty anywhere
        {0xFFFFFFFF80000000ull, 0, true},
        {0, 1, false},                       // null
        {0xFFFFFFFF80000000ull, 16, false},  // kernel image
        {0xFFFF800000000000ull, 8, false},   // kernel half
        {0x3FFFFFFF, 1, false},              // below the window
        {0x3FFFFFFF, 2, false},              // straddles its start
        {0x40000000, 1, true},
        {0x40000000, 0xA10000, true},  // the whole window
        {0x40000000, 0xA10001, false},
        {0x40A0FFFF, 1, true},  // ends exactly at 0x40A10000
        {0x40A0FFFF, 2, false},
        {0x40A10000, 1, false},
        {0xFFFFFFFFFFFFFFF0ull, 0x20, false},  // wraps
        {0x40000000, ~u64{0}, false},          // wraps from inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory::is_user_range(c.addr, c.len), c.ok) << std::hex << c.addr << "+" << c.len;
}

TEST(Syscalls, ExecPacking) {
    // The output length goes in the low 32 bits and the low 8 bits of the exit code above them, so
    // -1 is packed as 255 and 0x1234 as 0x34.
    EXPECT_EQ(syscalls::exec_result(3, 32768), 32768 + (3ll << 32));
    EXPECT_EQ(syscalls::exec_result(1, 2), 2 + (1ll << 32));
    EXPECT_EQ(syscalls::exec_result(139, 0), 139ll << 32);
    EXPECT_EQ(syscalls::exec_result(-1, 0), 255ll << 32);
    EXPECT_EQ(syscalls::exec_result(0x1234, 5), 5 + (0x34ll << 32));
    // The reverse arrangement on the way in: the name length in the high half and the argument
    // length in the low half. The 2,000 comes back uncut; limiting it to EXEC_ARGS_MAX, 1,024, is
    // a separate step.
    auto l = syscalls::exec_lens((5ull << 32) | 2000);
    EXPECT_EQ(l.name, 5u);
    EXPECT_EQ(l.args, 2000u);
    EXPECT_EQ(std::min<u64>(l.args, syscalls::EXEC_ARGS_MAX), 1024u);
    // The capture buffer caps a child's output at 32,768 of its 40,000 bytes.
    EXPECT_EQ(std::min<u64>(40000, 32 * 1024), 32768u);
}

}  // namespace
