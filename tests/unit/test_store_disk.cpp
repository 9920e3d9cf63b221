// Disk volumes, the ATA driver against a scripted IDE drive and the AHCI
// driver against a played controller: roles, register traffic, encodings.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hal/ahci.hpp"
#include "hal/ata.hpp"
#include "hal/disk.hpp"
#include "hal/dma_areas.hpp"
#include "kest/bytes.hpp"

namespace {

using namespace hal;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Sector = std::array<u8, 512>;

// ---------------------------------------------------------------- ATA drive

struct Access {
    // One port access as the fake bus saw it. A read records the value the driver was given, so a
    // whole exchange can be compared in order, entry by entry.
    char op;  // 'r' read, 'w' write
    int width;
    u16 port;
    u32 value;
    bool operator==(const Access&) const = default;
};

// Lets a failed comparison print an access as, for example, "w8 0x1f6=0xe0" instead of raw bytes.
// It stands in the same namespace as Access so that gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& o, const Access& a) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%d %#x=%#x", a.op, a.width, a.port, a.value);
    return o << buf;
}

// One IDE drive as the task file shows it. Counts the status reads of each
// phase so a test can hold BSY for a while or for ever.
struct Drive {
    bool present = false;
    bool packet = false;  // aborts IDENTIFY with ERR, as an ATAPI device does
    // The IDENTIFY answer as 16-bit words. Only words 60 and 61, the low and high halves of the
    // sector count, are ever filled in, by add().
    u16 ident[256]{};
    std::map<u32, Sector> sectors;
    // Failure script.
    bool err_before_drq = false;
    u32 busy_after_data = 0;  // status reads with BSY after the data phase
    // Overrides the countdown above: the status stays busy however often it is read, so the driver
    // has to give up by its own limit.
    bool hang_after_data = false;
    u8 after_data_bits = 0;  // ERR or DF shown once the write ends
    u32 busy_in_flush = 0;
    bool hang_in_flush = false;
    u8 flush_bits = 0;
    int flushes = 0;
    // Counts whole sectors: it goes up when the 256th data word arrives, not when the command is
    // issued.
    int writes = 0;
};

// The two drives of a channel share one set of registers, one phase and one data buffer, as on a
// real cable. Bit 4 of the select register decides which drive a status read or a command
// concerns.
struct Channel {
    Drive drives[2];  // master, slave
    u8 select = 0xE0;
    u8 count = 0, lba0 = 0, lba1 = 0, lba2 = 0;
    // A command moves the channel out of Idle. The data phases end after 256 words, a read going
    // back to Idle and a write to AfterWrite. AfterWrite and Flushing end through status reads, so
    // time passes here only when the driver polls. Failed lasts until another command replaces it.
    enum class Phase {
        Idle,
        IdentifyData,
        ReadData,
        WriteData,
        AfterWrite,
        Flushing,
        Failed
    } phase = Phase::Idle;
    u32 word = 0;
    u32 busy_left = 0;
    // Error bits to show when the busy time ends, copied from the drive's script when a write or
    // flush begins to wait.
    u8 end_bits = 0;
    Sector buf{};
    bool floating() const { return !drives[0].present && !drives[1].present; }
    Drive& cur() { return drives[(select & 0x10) ? 1 : 0]; }
    // Puts the 28-bit sector together from the four registers, the top four bits coming from the
    // low half of the select register. Sector 0x0ABCDE1 arrives as select nibble 0, then 0xAB,
    // 0xCD and 0xE1.
    u32 lba() const { return u32(select & 0x0F) << 24 | u32(lba2) << 16 | u32(lba1) << 8 | lba0; }
};

// Where the scripted controller's DMA lands: a page-aligned stretch of test
// memory that the controller sees at FAKE_PHYS, and the descriptor table.
constexpr u64 FAKE_PHYS = 0x0030'0000;
// The same value that the DmaAreas test below expects as the offset of the IDE descriptor area.
constexpr u32 TABLE_PHYS = 0x0001'B800;
// Sixteen ports from here: eight for the primary channel, then eight for the secondary.
constexpr u16 BM_BASE = 0xC040;

struct DmaMemory final : ata::Translate {
    u8* base = nullptr;
    std::size_t bytes = 0;
    std::optional<u64> high_page;  // a page (offset from base) the controller sees above 4 GiB
    // Translates a test pointer to the address the controller would use, and gives nothing for
    // memory outside the mapped stretch. Reducing bytes therefore makes later pages unmapped, and
    // high_page moves one page beyond the reach of a 32-bit descriptor.
    std::optional<u64> phys(const u8* p) override {
        const u64 off = static_cast<u64>(p - base);
        if (p < base || off >= bytes) return std::nullopt;
        if (high_page && off / 4096 == *high_page) return (u64{1} << 32) + off;
        return FAKE_PHYS + off;
    }
};

// The bus-master function of one channel: its registers and what a started
// transfer does.
struct BusMaster {
    u8 command = 0;
    u8 status = 0x20;  // drive 0 DMA capable
    u32 prdt = 0;
    // Failure script.
    bool error = false;       // the transfer ends with the error bit and the drive's ERR
    bool never_ends = false;  // active for ever
    // With 3, three status reads still show the transfer active; the fourth completes it and
    // already returns the final status.
    u32 active_reads = 0;     // status reads showing active before the end
    int transfers = 0;
};

struct FakeIde final : ata::Bus {
    Channel ch[2];  // 0x1F0, 0x170
    BusMaster bm[2];
    // The test's own pointer to the table. finish() reads descriptors through it and checks
    // separately that the driver programmed the matching physical address.
    u8* table = nullptr;  // the descriptor table as the controller reads it
    DmaMemory* mem = nullptr;
    std::vector<Access> log;
    // Switched off by tests that do not check traffic, since each sector moved by programmed I/O
    // adds 256 entries.
    bool logging = true;
    // Set by the READ DMA command and used up when the bus master starts. A start without a
    // waiting drive command moves nothing.
    bool dma_pending[2] = {false, false};

    // Maps a task-file port to its channel and register offset: 0x177 gives the secondary channel
    // and offset 7. Any other port gives null and leaves off unset.
    Channel* at(u16 port, u16& off) {
        if (port >= 0x1F0 && port <= 0x1F7) {
            off = port - 0x1F0;
            return &ch[0];
        }
        if (port >= 0x170 && port <= 0x177) {
            off = port - 0x170;
            return &ch[1];
        }
        return nullptr;
    }

    // The driver's only view of progress, and not a pure read: it counts down busy time and moves
    // the phase on. An empty channel floats at 0xFF, while an absent drive beside a present one
    // reads 0x00.
    u8 status_of(Channel& c) {
        if (c.floating()) return 0xFF;
        Drive& d = c.cur();
        if (!d.present) return 0x00;
        using P = Channel::Phase;
        switch (c.phase) {
            case P::Idle:
                return 0x50;
            case P::Failed:
                return 0x51;
            case P::IdentifyData:
            case P::ReadData:
            case P::WriteData:
                // Ready with DRQ (0x08) set, which is the driver's permission to move the 256
                // words. 0x51 above is ready with ERR, and 0xD0 below has BSY set.
                return 0x58;
            case P::AfterWrite:
            case P::Flushing: {
                bool hang = c.phase == P::AfterWrite ? d.hang_after_data : d.hang_in_flush;
                if (hang) return 0xD0;
                if (c.busy_left > 0) {
                    --c.busy_left;
                    return 0xD0;
                }
                // The end bits are shown exactly once, because the phase is already Idle at the
                // next read. A driver that dropped this status and polled again would see a plain
                // 0x50 and take a failed write for a good one.
                u8 bits = c.end_bits;
                c.phase = P::Idle;
                return static_cast<u8>(0x50 | bits);
            }
        }
        return 0x50;
    }

    // Each channel has eight bus-master registers: BM_BASE + 12 is offset 4, the descriptor
    // pointer, of channel 1.
    BusMaster* bm_at(u16 port, u16& off, int& channel) {
        if (port < BM_BASE || port >= BM_BASE + 16) return nullptr;
        channel = (port - BM_BASE) / 8;
        off = static_cast<u16>((port - BM_BASE) % 8);
        return &bm[channel];
    }

    u8 in8(u16 port) override {
        u16 off;
        int n;
        Channel* c = at(port, off);
        u8 v = 0xFF;
        if (c && off == 7) v = status_of(*c);
        if (BusMaster* b = bm_at(port, off, n); b && off == 2) {
            // Polling the bus-master status is what drives a transfer. While active it either uses
            // up one of the scripted reads or finishes on the spot, before the value is returned.
            if ((b->status & 1) && !b->never_ends) {
                if (b->active_reads > 0)
                    --b->active_reads;
                else
                    finish(n);
            }
            v = b->status;
        }
        if (logging) log.push_back({'r', 8, port, v});
        return v;
    }

    // The transfer as a PIIX does it: descriptors in order until the one
    // marked last, each into the memory its address names.
    void finish(int n) {
        BusMaster& b = bm[n];
        Channel& c = ch[n];
        b.status = static_cast<u8>(b.status & ~1);
        if (b.error) {
            // Error (0x02) and interrupt (0x04) together, with no data moved. The drive shows its
            // own ERR through the Failed phase.
            b.status |= 0x06;
            c.phase = Channel::Phase::Failed;
            return;
        }
        Drive& d = c.cur();
        u32 lba = c.lba();
        // A sector count of 0 means 256, as in the ATA command set. left counts the bytes the
        // drive still has to deliver.
        std::size_t left = (c.count == 0 ? 256 : c.count) * 512u, in_sector = 0;
        for (u32 e = 0; left > 0; ++e) {
            EXPECT_EQ(b.prdt, TABLE_PHYS);
            const u8* ent = table + 8 * e;
            const u64 addr = kest::load_le32(ent);
            u32 bytes = kest::load_le32(ent + 4) & 0xFFFF;
            // The byte count field has 16 bits, so a full 64 KiB is written as 0.
            if (bytes == 0) bytes = 0x10000;
            EXPECT_GE(addr, FAKE_PHYS);
            EXPECT_LE(addr - FAKE_PHYS + bytes, mem->bytes);
            u8* dst = mem->base + (addr - FAKE_PHYS);
            for (u32 i = 0; i < bytes && left > 0; ++i, --left) {
                const Sector& src = d.sectors.count(lba) ? d.sectors[lba] : Sector{};
                dst[i] = src[in_sector];
                // Sector boundaries and descriptor boundaries are independent: a descriptor may
                // end inside a sector, and the next one carries on from the same byte.
                if (++in_sector == 512) {
                    in_sector = 0;
                    ++lba;
                }
            }
            // The top bit marks the last descriptor. Stopping at it with bytes still owed trips
            // the check below, so a mark set too early is caught.
            if (kest::load_le32(ent + 4) & 0x80000000u) break;
        }
        EXPECT_EQ(left, 0u) << "descriptors shorter than the command";
        ++b.transfers;
        b.status |= 0x04;
        c.phase = Channel::Phase::Idle;
    }

    void out8(u16 port, u8 v) override {
        if (logging) log.push_back({'w', 8, port, v});
        u16 off;
        int n;
        if (BusMaster* b = bm_at(port, off, n)) {
            if (off == 0) {
                // Only a change of the start bit from 0 to 1 starts a transfer. The driver must
                // therefore stop the engine before it can use it again.
                const bool start = (v & 1) && !(b->command & 1);
                b->command = v;
                if (start && dma_pending[n]) {
                    dma_pending[n] = false;
                    b->status |= 1;
                }
                // Clearing the start bit also drops the active bit, which is the only way out for
                // a transfer scripted never to end.
                if (!(v & 1)) b->status = static_cast<u8>(b->status & ~1);  // stopped
            } else if (off == 2) {
                // The error and interrupt bits are cleared by writing ones to them, and the two
                // drive-capable bits are set from the value. Writing 0x26 over 0x24 leaves 0x20.
                b->status = static_cast<u8>((b->status & ~(v & 0x06)) | (v & 0x60));
            }
            return;
        }
        Channel* c = at(port, off);
        if (!c) return;
        switch (off) {
            case 2:
                c->count = v;
                break;
            case 3:
                c->lba0 = v;
                break;
            case 4:
                c->lba1 = v;
                break;
            case 5:
                c->lba2 = v;
                break;
            case 6:
                c->select = v;
                break;
            case 7:
                command(*c, v);
                break;
        }
    }

    void command(Channel& c, u8 cmd) {
        Drive& d = c.cur();
        using P = Channel::Phase;
        // A command to an absent drive is ignored, so the status stays 0x00 and the probe can tell
        // that nobody answered.
        if (!d.present) return;
        c.word = 0;
        switch (cmd) {
            case 0xEC:
                c.phase = d.packet ? P::Failed : P::IdentifyData;
                for (int i = 0; i < 256; ++i) {
                    // The words are laid out low byte first, the order in which in16 puts them
                    // back together.
                    c.buf[2 * i] = static_cast<u8>(d.ident[i]);
                    c.buf[2 * i + 1] = static_cast<u8>(d.ident[i] >> 8);
                }
                break;
            case 0x20:
                if (d.err_before_drq) {
                    c.phase = P::Failed;
                    break;
                }
                c.phase = P::ReadData;
                // The sector is fetched when the command arrives, from the address registers as
                // they stand then; a sector never written reads as zeros.
                c.buf = d.sectors.count(c.lba()) ? d.sectors[c.lba()] : Sector{};
                break;
            case 0x30:
                c.phase = d.err_before_drq ? P::Failed : P::WriteData;
                break;
            case 0xC8:
                // No data phase follows: the status stays ready without DRQ, and the data moves
                // only once the bus master starts. Comparing the address with the second channel
                // tells which engine is meant.
                dma_pending[&c == &ch[1] ? 1 : 0] = true;
                break;
            case 0xE7:
                ++d.flushes;
                c.phase = P::Flushing;
                c.busy_left = d.busy_in_flush;
                c.end_bits = d.flush_bits;
                break;
        }
    }

    u16 in16(u16 port) override {
        u16 off;
        Channel* c = at(port, off);
        u16 v = 0xFFFF;
        if (c && off == 0 &&
            (c->phase == Channel::Phase::ReadData || c->phase == Channel::Phase::IdentifyData)) {
            // Gives out the buffer one word at a time, low byte first. After the 256th word the
            // phase returns to Idle, so one read too many gives 0xFFFF and shows up in the log.
            v = static_cast<u16>(c->buf[2 * c->word] | c->buf[2 * c->word + 1] << 8);
            if (++c->word == 256) c->phase = Channel::Phase::Idle;
        }
        if (logging) log.push_back({'r', 16, port, v});
        return v;
    }

    void out32(u16 port, u32 v) override {
        if (logging) log.push_back({'w', 32, port, v});
        u16 off;
        int n;
        if (BusMaster* b = bm_at(port, off, n); b && off == 4) b->prdt = v;
    }

    void out16(u16 port, u16 v) override {
        if (logging) log.push_back({'w', 16, port, v});
        u16 off;
        Channel* c = at(port, off);
        // Words sent before DRQ or after the sector is full are logged but dropped, so a driver
        // that does not wait loses its data here.
        if (!c || off != 0 || c->phase != Channel::Phase::WriteData) return;
        c->buf[2 * c->word] = static_cast<u8>(v);
        c->buf[2 * c->word + 1] = static_cast<u8>(v >> 8);
        if (++c->word == 256) {
            Drive& d = c->cur();
            // The sector is stored only when all 256 words are in, and only then does the scripted
            // busy time begin.
            d.sectors[c->lba()] = c->buf;
            ++d.writes;
            c->phase = Channel::Phase::AfterWrite;
            c->busy_left = d.busy_after_data;
            c->end_bits = d.after_data_bits;
        }
    }

    void add(int channel, int slave, u32 capacity) {
        Drive& d = ch[channel].drives[slave];
        d.present = true;
        // Splits the capacity over the two words: 0x400000 sectors become 0x0000 and 0x0040.
        d.ident[60] = static_cast<u16>(capacity);
        d.ident[61] = static_cast<u16>(capacity >> 16);
    }
};

// The accesses `select` makes for sector s on the primary master.
std::vector<Access> select_trace(u32 s, u8 drive = 0xE0, u8 count = 1) {
    // Starts with the check that the drive is not busy, then the drive register with sector bits
    // 24 to 27 in its low half.
    std::vector<Access> t{{'r', 8, 0x1F7, 0x50}, {'w', 8, 0x1F6, u32(drive | ((s >> 24) & 0xF))}};
    // Four status reads whose values do not matter: the usual way to give a newly selected drive
    // the 400 ns it needs before its status counts.
    for (int i = 0; i < 4; ++i) t.push_back({'r', 8, 0x1F7, 0x50});
    t.push_back({'w', 8, 0x1F2, count});
    t.push_back({'w', 8, 0x1F3, s & 0xFF});
    t.push_back({'w', 8, 0x1F4, (s >> 8) & 0xFF});
    t.push_back({'w', 8, 0x1F5, (s >> 16) & 0xFF});
    return t;
}

struct AtaTest : ::testing::Test {
    FakeIde ide;
    void SetUp() override {
        // The driver keeps its bus, channel and drive in global state, so each test points it at
        // its own fake before anything else.
        ata::use_bus(ide);
        ide.add(0, 0, 1000);
        // Selects the primary master without probing. The trace tests compare the log from its
        // very first entry, so this call has to leave the ports alone.
        ata::select_channel(0x1F0, 0xE0);
    }
    // A byte run that depends on the seed, so neighbouring sectors differ and a read of the wrong
    // one does not compare equal.
    Sector pattern(u8 seed) {
        Sector s;
        for (int i = 0; i < 512; ++i) s[i] = static_cast<u8>(seed + i * 7);
        return s;
    }
};

TEST_F(AtaTest, ReadIsSelectCommandDrqAnd256DataReadsLowByteFirst) {
    // A sector whose address bytes all differ, so a swap of the LBA registers would show in the
    // trace.
    const u32 s = 0x0ABCDE1;
    Sector stored = pattern(3);
    ide.ch[0].drives[0].sectors[s] = stored;
    Sector got{};
    ASSERT_TRUE(ata::read_sector(s, got.data()));
    EXPECT_EQ(got, stored);
    auto want = select_trace(s);
    want.push_back({'w', 8, 0x1F7, 0x20});
    want.push_back({'r', 8, 0x1F7, 0x58});
    // Each expected value holds the even byte in its low half, which fixes the byte order as well
    // as the number of reads.
    for (int i = 0; i < 256; ++i)
        want.push_back({'r', 16, 0x1F0, u32(stored[2 * i] | stored[2 * i + 1] << 8)});
    EXPECT_EQ(ide.log, want);
}

TEST_F(AtaTest, WriteWaitsForTheDataPhaseThenFlushesAndWaits) {
    const u32 s = 0x123;
    Sector data = pattern(9);
    // Different counts for the two waits, 2 and 3, so the trace shows which wait each busy status
    // belongs to.
    ide.ch[0].drives[0].busy_after_data = 2;
    ide.ch[0].drives[0].busy_in_flush = 3;
    ASSERT_TRUE(ata::write_sector(s, data.data()));
    EXPECT_EQ(ide.ch[0].drives[0].sectors[s], data);
    auto want = select_trace(s);
    want.push_back({'w', 8, 0x1F7, 0x30});
    want.push_back({'r', 8, 0x1F7, 0x58});
    for (int i = 0; i < 256; ++i) want.push_back({'w', 16, 0x1F0, u32(data[2 * i] | data[2 * i + 1] << 8)});
    // The flush goes out only after BSY has cleared on a clean status.
    want.push_back({'r', 8, 0x1F7, 0xD0});
    want.push_back({'r', 8, 0x1F7, 0xD0});
    want.push_back({'r', 8, 0x1F7, 0x50});
    want.push_back({'w', 8, 0x1F7, 0xE7});
    want.push_back({'r', 8, 0x1F7, 0xD0});
    want.push_back({'r', 8, 0x1F7, 0xD0});
    want.push_back({'r', 8, 0x1F7, 0xD0});
    want.push_back({'r', 8, 0x1F7, 0x50});
    EXPECT_EQ(ide.log, want);
}

TEST_F(AtaTest, WriteFailuresAreReported) {
    struct Case {
        const char* what;
        u8 after_data;
        bool hang_data;
        u8 flush_bits;
        bool hang_flush;
        bool err_drq;
        // An error or hang before the flush must leave this at 0, and one during the flush at 1:
        // the driver neither flushes after a failed data phase nor tries the flush again.
        int flushes;  // FLUSH CACHE commands the drive saw
    } cases[] = {
        {"clean", 0, false, 0, false, false, 1},
        {"ERR after data", 0x01, false, 0, false, false, 0},
        {"DF after data", 0x20, false, 0, false, false, 0},
        {"BSY for ever after data", 0, true, 0, false, false, 0},
        {"flush ERR", 0, false, 0x01, false, false, 1},
        {"flush DF", 0, false, 0x20, false, false, 1},
        {"flush never ends", 0, false, 0, true, false, 1},
        {"ERR before DRQ", 0, false, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        auto owned = std::make_unique<FakeIde>();
        FakeIde& f = *owned;
        f.logging = false;
        f.add(0, 0, 1000);
        Drive& d = f.ch[0].drives[0];
        d.after_data_bits = c.after_data;
        d.hang_after_data = c.hang_data;
        d.flush_bits = c.flush_bits;
        d.hang_in_flush = c.hang_flush;
        d.err_before_drq = c.err_drq;
        // The driver must be pointed at the new drive before the write, because the one from the
        // previous row has been destroyed.
        ata::use_bus(f);
        Sector data = pattern(1);
        // Only the first row may succeed. The data reaches the drive in six of the failing rows as
        // well, so the result has to come from the status and not from the transfer.
        EXPECT_EQ(ata::write_sector(7, data.data()), std::string(c.what) == "clean") << c.what;
        EXPECT_EQ(d.flushes, c.flushes) << c.what;
    }
}

TEST_F(AtaTest, ReadWithErrBeforeDrqFailsAndLeavesTheBufferAlone) {
    ide.ch[0].drives[0].err_before_drq = true;
    Sector got;
    // A fill value the drive would not return, since sector 5 was never written and would read as
    // zeros.
    got.fill(0xA5);
    EXPECT_FALSE(ata::read_sector(5, got.data()));
    for (u8 b : got) EXPECT_EQ(b, 0xA5);
}

TEST_F(AtaTest, SectorsFromTwoTo28AreRefusedWithoutTouchingThePorts) {
    Sector buf{};
    // The limit itself, a little above it and the largest value. Without the check, sector 2^28
    // would lose its top bits in the registers and reach sector 0.
    for (u32 s : {ata::LBA28_LIMIT, ata::LBA28_LIMIT + 5, 0xFFFFFFFFu}) {
        ide.log.clear();
        EXPECT_FALSE(ata::read_sector(s, buf.data())) << s;
        EXPECT_FALSE(ata::write_sector(s, buf.data())) << s;
        EXPECT_TRUE(ide.log.empty()) << s;
        EXPECT_TRUE(ide.ch[0].drives[0].sectors.empty());
    }
    // The last addressable sector still goes out, bits 24-27 in the drive register.
    EXPECT_TRUE(ata::write_sector(ata::LBA28_LIMIT - 1, buf.data()));
    EXPECT_EQ(ide.ch[0].drives[0].sectors.count(0x0FFFFFFF), 1u);
    // Entry 0 is the busy check, and the log was cleared in the last round of the loop, so entry 1
    // is the drive register: 0xE0 with the nibble 0xF.
    EXPECT_EQ(ide.log[1], (Access{'w', 8, 0x1F6, 0xEF}));
}

TEST_F(AtaTest, ProbeFindsCapacityAndRejectsEmptyAndPacketPositions) {
    ide.ch[0].drives[0].ident[60] = 0x0000;
    // Word 61 is the high half: 0x0040 shifted left by 16 is 4,194,304 sectors.
    ide.ch[0].drives[0].ident[61] = 0x0040;
    ASSERT_TRUE(ata::init(0x1F0, 0xE0));
    EXPECT_EQ(ata::capacity_sectors(), 4'194'304u);
    // Thirteen entries reach the first status after IDENTIFY: two status reads, the drive
    // register, four settling reads, four zeroed registers, the command and its status. The 256
    // data reads after them are left out.
    std::vector<Access> head(ide.log.begin(), ide.log.begin() + 13);
    std::vector<Access> want{{'r', 8, 0x1F7, 0x50}, {'r', 8, 0x1F7, 0x50}, {'w', 8, 0x1F6, 0xE0}};
    for (int i = 0; i < 4; ++i) want.push_back({'r', 8, 0x1F7, 0x50});
    for (u16 p : {0x1F2, 0x1F3, 0x1F4, 0x1F5}) want.push_back({'w', 8, p, 0});
    want.push_back({'w', 8, 0x1F7, 0xEC});
    want.push_back({'r', 8, 0x1F7, 0x58});
    EXPECT_EQ(head, want);

    // Floating secondary channel: one status read, no IDENTIFY.
    ide.log.clear();
    EXPECT_FALSE(ata::init(0x170, 0xE0));
    EXPECT_EQ(ide.log, (std::vector<Access>{{'r', 8, 0x177, 0xFF}}));
    EXPECT_EQ(ata::capacity_sectors(), 4'194'304u);  // a failed probe keeps the last capacity
    // Absent slave beside a master: status 0 after IDENTIFY.
    EXPECT_FALSE(ata::init(0x1F0, 0xF0));
    // A packet device answers IDENTIFY with ERR.
    ide.add(1, 1, 0);
    ide.ch[1].drives[1].packet = true;
    // The secondary master is absent but the slave is present, so the channel does not float. The
    // probe gets as far as IDENTIFY and has to refuse because of the ERR status.
    EXPECT_FALSE(ata::init(0x170, 0xF0));
}

// ---------------------------------------------------------------- bus-master DMA

struct DmaTest : AtaTest {
    // Page-aligned, like FAKE_PHYS, so a page boundary in a test pointer is also one in the
    // controller's addresses and descriptor splits can be worked out from the offset.
    alignas(4096) static inline u8 memory[64 * 4096];
    alignas(8) static inline u8 table[ata::prd::AREA_BYTES];
    DmaMemory mem;
    void SetUp() override {
        AtaTest::SetUp();
        // A fill that shows both stray writes around a buffer and bytes that never arrived.
        std::memset(memory, 0xEE, sizeof memory);
        std::memset(table, 0xEE, sizeof table);
        mem.base = memory;
        mem.bytes = sizeof memory;
        ide.table = table;
        ide.mem = &mem;
        ata::use_dma(ata::Dma{BM_BASE, table, TABLE_PHYS, &mem});
        ata::force_pio(false);
        for (u32 s = 0; s < 400; ++s) ide.ch[0].drives[0].sectors[s] = pattern(static_cast<u8>(s));
    }
    // The DMA setup outlives a test inside the driver. It is removed so that the plain ATA tests,
    // which expect programmed I/O, do not run into it.
    void TearDown() override {
        ata::use_dma(std::nullopt);
        ata::force_pio(false);
    }
    // What the drive holds from sector s on, count sectors.
    std::vector<u8> stored(u32 s, u32 count) {
        std::vector<u8> v;
        for (u32 i = 0; i < count; ++i) {
            // Sectors never written come back as zeros, the same as the drive gives for them.
            Sector x = ide.ch[0].drives[0].sectors[s + i];
            v.insert(v.end(), x.begin(), x.end());
        }
        return v;
    }
    // Counts READ SECTORS commands (0x20) on the primary channel. Programmed reads go out one
    // sector per command, so this is also the number of sectors read that way. It needs logging to
    // be on.
    int pio_reads() const {
        int n = 0;
        for (const Access& a : ide.log) n += a.op == 'w' && a.port == 0x1F7 && a.value == 0x20;
        return n;
    }
};

TEST_F(DmaTest, ExactRegisterAndDescriptorTraffic) {
    // Eight sectors from 512 bytes before a page boundary: two descriptors.
    u8* buf = memory + 4096 - 512;
    ASSERT_TRUE(ata::read_sectors(0x123456, 8, buf));
    // The order matters: stop the engine, give it the table, set the direction towards memory,
    // then write the status back with error and interrupt set. That write clears old results and
    // keeps the drive-capable bit, so a later 0x24 can only come from this transfer.
    std::vector<Access> want{{'w', 8, BM_BASE, 0},
                             {'w', 32, BM_BASE + 4, TABLE_PHYS},
                             {'w', 8, BM_BASE, 0x08},
                             {'r', 8, BM_BASE + 2, 0x20},
                             {'w', 8, BM_BASE + 2, 0x26}};
    for (const Access& a : select_trace(0x123456, 0xE0, 8)) want.push_back(a);
    want.push_back({'w', 8, 0x1F7, 0xC8});
    // The engine starts only after the drive has its command; the direction bit 0x08 stays set
    // beside the start bit.
    want.push_back({'w', 8, BM_BASE, 0x09});
    want.push_back({'r', 8, BM_BASE + 2, 0x24});  // inactive, interrupt: done
    want.push_back({'w', 8, BM_BASE, 0x08});      // engine stopped
    want.push_back({'r', 8, 0x1F7, 0x50});
    want.push_back({'r', 8, BM_BASE + 2, 0x24});
    want.push_back({'w', 8, BM_BASE + 2, 0x26});
    EXPECT_EQ(ide.log, want);
    // Eight sectors are 4,096 bytes. From 512 below a page boundary, 512 bytes go to 0x00300E00
    // and 3,584 (0x0E00) to 0x00301000, with the top bit of the second count marking the end.
    const u8 prd[16] = {0x00, 0x0E, 0x30, 0x00, 0x00, 0x02, 0x00, 0x00,   // 512 bytes at FAKE_PHYS + 0xE00
                        0x00, 0x10, 0x30, 0x00, 0x00, 0x0E, 0x00, 0x80};  // 3,584 at the next page, last
    EXPECT_EQ(std::memcmp(table, prd, sizeof prd), 0);
    // These sectors were never filled, so the expected bytes are zeros; over the 0xEE fill that
    // still proves the whole buffer was written.
    EXPECT_EQ(std::vector<u8>(buf, buf + 8 * 512), stored(0x123456, 8));
}

TEST_F(DmaTest, LongRunsGoInCommandsOf128SectorsStraightIntoTheBuffer) {
    ide.logging = false;
    ide.bm[0].active_reads = 3;  // a few polls before each transfer ends
    u8* buf = memory + 1024;
    ASSERT_TRUE(ata::read_sectors(10, 300, buf));
    EXPECT_EQ(ide.bm[0].transfers, 3);  // 128 + 128 + 44
    EXPECT_EQ(std::vector<u8>(buf, buf + 300 * 512), stored(10, 300));
    // One byte on either side of the 153,600-byte buffer must keep its fill, since a wrong
    // descriptor count would spill there.
    EXPECT_EQ(memory[1023], 0xEE);  // nothing around the buffer
    EXPECT_EQ(memory[1024 + 300 * 512], 0xEE);
    // The last command: 44 sectors from 1 KiB into a page: 3 KiB, four pages, 3 KiB.
    EXPECT_EQ(kest::load_le32(table + 4), 3072u);
    for (int e = 1; e < 5; ++e) EXPECT_EQ(kest::load_le32(table + 8 * e + 4), 4096u) << e;
    // The sixth descriptor holds the rest: 44 * 512 = 22,528 bytes, less 3,072 and 4 * 4,096,
    // leaves 3,072. The top bit marks it as the last.
    EXPECT_EQ(kest::load_le32(table + 5 * 8 + 4), 0x80000000u | 3072u);
}

TEST_F(DmaTest, FailedTransfersAreReadAgainByProgrammedIo) {
    struct Case {
        const char* what;
        bool error, never_ends;
    } cases[] = {{"error bit", true, false}, {"never ends", false, true}};
    for (const Case& c : cases) {
        ide.log.clear();
        // A fresh engine for each row, so no status, start bit or transfer count carries over from
        // the one before.
        ide.bm[0] = BusMaster{};
        ide.bm[0].error = c.error;
        ide.bm[0].never_ends = c.never_ends;
        ide.logging = true;
        std::memset(memory, 0xEE, 4 * 512);
        // A failed DMA transfer must not fail the read: the caller still gets true and the right
        // bytes, only by the slower path.
        ASSERT_TRUE(ata::read_sectors(40, 4, memory)) << c.what;
        EXPECT_EQ(std::vector<u8>(memory, memory + 4 * 512), stored(40, 4)) << c.what;
        EXPECT_EQ(pio_reads(), 4) << c.what;
        // Above all for the transfer that never ends: an engine left running could still write
        // into the buffer after the read has returned.
        EXPECT_EQ(ide.bm[0].command & 1, 0) << c.what;  // the engine was stopped
    }
}

TEST_F(DmaTest, BuffersTheControllerCannotReachGoByProgrammedIo) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::optional<u64> high_page;
        // DmaMemory.bytes is set to this. At 4,096 the first page translates and the second does
        // not, and a read of 1,536 bytes from offset 3,072 needs 512 bytes of that second page.
        std::size_t mapped;  // bytes of the memory that have a translation
        bool dma;
    } cases[] = {
        {"even, below 4 GiB, over two pages", 3072, std::nullopt, sizeof memory, true},
        {"odd address", 1, std::nullopt, sizeof memory, false},
        {"second page above 4 GiB", 3072, 1, sizeof memory, false},
        {"second page not mapped", 3072, std::nullopt, 4096, false},
    };
    for (const Case& c : cases) {
        ide.log.clear();
        ide.bm[0] = BusMaster{};
        mem.high_page = c.high_page;
        mem.bytes = c.mapped;
        std::memset(memory, 0xEE, 2 * 4096);
        ASSERT_TRUE(ata::read_sectors(7, 3, memory + c.offset)) << c.what;
        EXPECT_EQ(std::vector<u8>(memory + c.offset, memory + c.offset + 3 * 512), stored(7, 3)) << c.what;
        EXPECT_EQ(ide.bm[0].transfers, c.dma ? 1 : 0) << c.what;
        EXPECT_EQ(pio_reads(), c.dma ? 0 : 3) << c.what;
        // The decision is made before any bus-master register is touched, so a buffer that cannot
        // be reached must leave no trace of an attempt.
        if (!c.dma) {
            for (const Access& a : ide.log)
                EXPECT_FALSE(a.port >= BM_BASE && a.port < BM_BASE + 16) << c.what;
        }
    }
}

TEST_F(DmaTest, RunsPastTwoTo28AreRefusedBeforeAnyPortAccess) {
    u8 buf[4 * 512];
    // The first run starts below the limit and ends one sector past it. The last wraps: 0xFFFFFFF0
    // + 0x20 is 0x10 in 32 bits, so a check of the end alone would let it through.
    for (auto [s, n] :
         {std::pair<u32, u32>{ata::LBA28_LIMIT - 2, 3}, {ata::LBA28_LIMIT, 1}, {0xFFFFFFF0u, 0x20}}) {
        ide.log.clear();
        EXPECT_FALSE(ata::read_sectors(s, n, buf)) << s;
        EXPECT_TRUE(ide.log.empty()) << s;
    }
    // The last sectors below the limit are read.
    EXPECT_TRUE(ata::read_sectors(ata::LBA28_LIMIT - 2, 2, memory));
}

TEST_F(DmaTest, WithoutABusMasterOrWithProgrammedIoForcedRunsAreSectorBySector) {
    // Two separate ways to the same path: round 0 takes the bus master away, round 1 leaves it in
    // place and forces programmed I/O.
    for (int forced = 0; forced < 2; ++forced) {
        ide.log.clear();
        if (forced)
            ata::force_pio(true);
        else
            ata::use_dma(std::nullopt);
        ASSERT_TRUE(ata::read_sectors(3, 5, memory + 512));
        EXPECT_EQ(std::vector<u8>(memory + 512, memory + 512 + 5 * 512), stored(3, 5));
        EXPECT_EQ(pio_reads(), 5);
        EXPECT_EQ(ide.bm[0].transfers, 0);
        // Puts both settings back so that the second round has a bus master for force_pio to
        // override.
        ata::use_dma(ata::Dma{BM_BASE, table, TABLE_PHYS, &mem});
        ata::force_pio(false);
    }
}

TEST_F(DmaTest, TheSecondaryChannelUsesTheSecondRegisterBlock) {
    ide.add(1, 1, 1000);
    ide.ch[1].drives[1].sectors[9] = pattern(99);
    ata::select_channel(0x170, 0xF0);
    ASSERT_TRUE(ata::read_sectors(9, 1, memory));
    EXPECT_EQ(ide.bm[1].transfers, 1);
    EXPECT_EQ(ide.bm[0].transfers, 0);
    // The descriptor pointer is the second access, after the stop, and lies eight ports above the
    // primary channel's. Both channels use the same table.
    EXPECT_EQ(ide.log[1], (Access{'w', 32, BM_BASE + 8 + 4, TABLE_PHYS}));
    Sector got;
    std::memcpy(got.data(), memory, 512);
    EXPECT_EQ(got, pattern(99));
}

TEST(DmaAreas, NoTwoAreasInUseTogetherOverlapAndTheIdeAreaFollowsAhci) {
    namespace a = hal::dma_areas;
    EXPECT_TRUE(a::well_formed());
    for (const a::Area& x : a::ALL) {
        EXPECT_LE(x.offset + x.bytes, a::REGION_BYTES);
        for (const a::Area& y : a::ALL) {
            // Areas of users that never run together, such as two network cards, may share memory;
            // any other pair must be disjoint.
            if (&x == &y || a::exclusive(x.user, y.user)) continue;
            EXPECT_FALSE(a::overlap(x, y)) << x.offset << " " << y.offset;
        }
        // The disks keep out of every card's areas.
        if (a::is_card(x.user)) continue;
        for (const a::Area& y : a::ALL) {
            if (a::is_card(y.user)) {
                EXPECT_FALSE(a::overlap(x, y)) << x.offset;
            }
        }
    }
    // Fixes the IDE table directly behind the AHCI area, from 0x1B800 up to 0x1C000, which is
    // 2,048 bytes.
    EXPECT_EQ(a::IDE_PRD.offset, a::AHCI.offset + a::AHCI.bytes);
    EXPECT_EQ(a::IDE_PRD.offset, 0x1B800u);
    EXPECT_EQ(a::IDE_PRD.offset + a::IDE_PRD.bytes, 0x1C000u);
    EXPECT_GE(a::AHCI.offset, a::E1000_TX_BUFFERS.offset + a::E1000_TX_BUFFERS.bytes);
    // The check itself: touching areas do not overlap, one byte more does.
    EXPECT_FALSE(a::overlap({0, 16, a::User::Ide}, {16, 16, a::User::Ahci}));
    // 0 + 17 reaches one byte into the area at 16. The next line covers an area lying wholly
    // inside another, which a test of the end points alone could overlook.
    EXPECT_TRUE(a::overlap({0, 17, a::User::Ide}, {16, 16, a::User::Ahci}));
    EXPECT_TRUE(a::overlap({20, 1, a::User::Ide}, {16, 16, a::User::Ahci}));
    EXPECT_TRUE(a::exclusive(a::User::Rtl8139, a::User::E1000));
    EXPECT_FALSE(a::exclusive(a::User::Rtl8139, a::User::Ide));
}

// ---------------------------------------------------------------- roles

disk::Vol cand(const char* pos, u32 cap) {
    // Takes the port and drive from the probe table, so a candidate always has the pair that
    // belongs to its position. An unknown position gives the empty volume.
    for (auto& p : disk::PROBE_ORDER)
        if (std::string(p.text) == pos) return {p.text, 0, cap, p.port, p.drive, disk::Backend::Ata};
    return disk::EMPTY;
}

void expect_vol(const disk::Vol& v, const char* pos, u32 base, u32 cap, u16 port, u8 drive, disk::Backend b,
                const char* what) {
    EXPECT_STREQ(v.position, pos) << what;
    EXPECT_EQ(v.base_lba, base) << what;
    EXPECT_EQ(v.capacity, cap) << what;
    EXPECT_EQ(v.port, port) << what;
    EXPECT_EQ(v.drive, drive) << what;
    EXPECT_EQ(v.backend, b) << what;
}

TEST(DiskRoles, TableOfCandidates) {
    using disk::Backend;
    const char* PS = disk::POS_PRIMARY_SLAVE;
    const char* SM = disk::POS_SECONDARY_MASTER;
    const char* SS = disk::POS_SECONDARY_SLAVE;
    struct Case {
        const char* what;
        // Positions and capacities in probe order; the order matters because it settles ties.
        std::vector<std::pair<const char*, u32>> found;
        bool boot;
        // The rows fix the rule: with two or more candidates, the earliest smallest becomes root
        // and the earliest largest of the others becomes data. For 100, 50 and 200 that is 50 for
        // root and 200 for data. A single candidate is data, and with none the boot disk lends its
        // space from sector 0x200000.
        const char* data;  // position text, nullptr for none
        u32 data_base;
        const char* root;
    } cases[] = {
        {"nothing", {}, false, nullptr, 0, nullptr},
        {"boot only", {}, true, disk::POS_BOOT_FALLBACK, 0x200000, nullptr},
        {"boot and one", {{SM, 9000}}, true, SM, 0, nullptr},
        {"one without boot", {{PS, 9000}}, false, PS, 0, nullptr},
        {"100 50 200", {{PS, 100}, {SM, 50}, {SS, 200}}, true, SS, 0, SM},
        {"two equal", {{PS, 300}, {SS, 300}}, true, SS, 0, PS},
        {"three equal", {{PS, 300}, {SM, 300}, {SS, 300}}, true, SM, 0, PS},
        {"ties: earliest wins", {{PS, 50}, {SM, 200}, {SS, 50}}, false, SM, 0, PS},
        {"ties at the top", {{PS, 10}, {SM, 200}, {SS, 200}}, false, SM, 0, PS},
        {"two, larger first", {{PS, 500}, {SM, 40}}, true, PS, 0, SM},
    };
    for (const Case& c : cases) {
        disk::Found f;
        for (auto& [pos, cap] : c.found) f.candidates[f.count++] = cand(pos, cap);
        f.boot = c.boot;
        // An arbitrary capacity that must reach the boot volume unchanged and play no part in
        // choosing the others.
        f.boot_capacity = 7777;
        disk::Roles r = disk::assign(f);
        if (c.boot) {
            expect_vol(r.boot, disk::POS_PRIMARY_MASTER, 0, 7777, 0x1F0, 0xE0, Backend::Ata, c.what);
        } else {
            expect_vol(r.boot, "none found", 0, 0, 0, 0, Backend::None, c.what);
        }
        if (c.data) {
            EXPECT_STREQ(r.data.position, c.data) << c.what;
            EXPECT_EQ(r.data.base_lba, c.data_base) << c.what;
        } else {
            expect_vol(r.data, "none found", 0, 0, 0, 0, Backend::None, c.what);
        }
        if (c.root) {
            EXPECT_STREQ(r.root.position, c.root) << c.what;
        } else {
            EXPECT_EQ(r.root.backend, Backend::None) << c.what;
        }
    }
    disk::Roles a = disk::ahci_roles();
    // The AHCI disk serves as data only, from the same base as the boot-disk fallback. Its
    // capacity is 0 because none was read, and drop_small must not take that for a tiny disk.
    expect_vol(a.data, "AHCI/SATA", 0x200000, 0, 0, 0, Backend::Ahci, "ahci");
    EXPECT_EQ(a.boot.backend, Backend::None);
    EXPECT_EQ(a.root.backend, Backend::None);
    EXPECT_STREQ(disk::backend_text(Backend::None), "none (RAM)");
    EXPECT_STREQ(disk::backend_text(Backend::Ata), "ATA (IDE)");
    EXPECT_STREQ(disk::backend_text(Backend::Ahci), "AHCI (SATA)");
}

TEST(DiskRoles, ProbeOrderOnAScriptedBus) {
    auto owned = std::make_unique<FakeIde>();
    FakeIde& ide = *owned;
    ide.logging = false;
    ide.add(0, 0, 0x300000);  // boot disk
    ide.add(0, 1, 100);
    ide.add(1, 0, 50);
    ide.add(1, 1, 200);
    ata::use_bus(ide);
    // Probes the four positions. The primary master is reported as the boot disk and not as a
    // candidate; the other three come back in probe order, whatever their sizes.
    disk::Found f = disk::probe_ide();
    ASSERT_EQ(f.count, 3u);
    expect_vol(f.candidates[0], disk::POS_PRIMARY_SLAVE, 0, 100, 0x1F0, 0xF0, disk::Backend::Ata, "ps");
    expect_vol(f.candidates[1], disk::POS_SECONDARY_MASTER, 0, 50, 0x170, 0xE0, disk::Backend::Ata, "sm");
    expect_vol(f.candidates[2], disk::POS_SECONDARY_SLAVE, 0, 200, 0x170, 0xF0, disk::Backend::Ata, "ss");
    EXPECT_TRUE(f.boot);
    EXPECT_EQ(f.boot_capacity, 0x300000u);
    // The probed boot disk stays selected last.
    EXPECT_EQ(ata::BASE.load(), 0x1F0);
    EXPECT_EQ(ata::DRIVE.load(), 0xE0);
}

TEST(DiskRoles, VolumesTooSmallForTheirRoleAreNotUsed) {
    using disk::Backend;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, u32>> found;
        // The fallback needs 0x2481 sectors beyond its base of 0x200000, while a disk of its own
        // needs just 0x2481. A boot disk of 70,000 sectors ends before the base, so subtracting
        // the base from its capacity would wrap to a huge number; it has to be dropped all the
        // same.
        u32 boot_cap;
        bool data_kept;
        bool root_kept;
    } cases[] = {
        {"fallback fits exactly", {}, 0x200000 + 0x2481, true, false},
        {"fallback one short", {}, 0x200000 + 0x2480, false, false},
        {"small boot disk", {}, 70000, false, false},
        {"data disk exactly", {{disk::POS_SECONDARY_MASTER, 0x2481}}, 100, true, false},
        {"data disk one short", {{disk::POS_SECONDARY_MASTER, 0x2480}}, 100, false, false},
        {"root 514", {{disk::POS_PRIMARY_SLAVE, 514}, {disk::POS_SECONDARY_MASTER, 20000}}, 100, true, true},
        {"root 513", {{disk::POS_PRIMARY_SLAVE, 513}, {disk::POS_SECONDARY_MASTER, 20000}}, 100, true, false},
        {"both small",
         {{disk::POS_PRIMARY_SLAVE, 100}, {disk::POS_SECONDARY_MASTER, 200}},
         100,
         false,
         false},
    };
    for (const Case& c : cases) {
        disk::Found f;
        for (auto& [pos, cap] : c.found) f.candidates[f.count++] = cand(pos, cap);
        f.boot = true;
        f.boot_capacity = c.boot_cap;
        std::vector<std::string> lines;
        // Called once for each volume that is dropped, with its position and role, which gives the
        // caller something to report.
        disk::Roles r = disk::choose_ide(f, [&](const disk::Vol& v, const char* role) {
            lines.push_back(std::string(v.position) + " " + role);
        });
        EXPECT_EQ(r.data.backend != Backend::None, c.data_kept) << c.what;
        EXPECT_EQ(r.root.backend != Backend::None, c.root_kept) << c.what;
        if (!c.data_kept) {
            EXPECT_STREQ(r.data.position, "none found") << c.what;
        }
        // Root counts as dropped only if it was assigned, which takes at least two candidates; an
        // empty role causes no message.
        const std::size_t dropped = (!c.data_kept) + (!c.root_kept && c.found.size() >= 2);
        EXPECT_EQ(lines.size(), dropped) << c.what;
        EXPECT_EQ(r.boot.backend, Backend::Ata) << c.what;  // the boot volume is never dropped
    }
    // AHCI reads capacity 0 and is kept.
    disk::Roles a = disk::ahci_roles();
    EXPECT_EQ(disk::drop_small(a), disk::Dropped::None);
    EXPECT_EQ(a.data.backend, Backend::Ahci);
}

TEST(DiskRoles, AbsoluteSectorAddsTheBaseAndRefusesWrap) {
    disk::Vol fb{disk::POS_BOOT_FALLBACK, 0x200000, 0x400000, 0x1F0, 0xE0, disk::Backend::Ata};
    EXPECT_EQ(disk::absolute(fb, 0), 0x200000u);
    EXPECT_EQ(disk::absolute(fb, 417), 0x200000u + 417);
    // The largest sector that still fits: the sum is exactly 0xFFFFFFFF. One more would wrap to 0,
    // the boot sector, and is refused. The capacity of 0x400000 is not consulted, as this result
    // lies far beyond it.
    EXPECT_EQ(disk::absolute(fb, 0xFFFFFFFFu - 0x200000), 0xFFFFFFFFu);
    EXPECT_EQ(disk::absolute(fb, 0xFFFFFFFFu - 0x1FFFFF), std::nullopt);
}

// ---------------------------------------------------------------- AHCI

// A controller with up to 32 ports and one disk on `disk_port`, reading its
// command list and tables out of a byte array standing in for physical memory.
struct FakeHba final : ahci::Regs {
    static constexpr u64 PHYS = 0x0000'0007'4000'0000ull;  // above 4 GiB: high halves matter
    std::vector<u8> mem = std::vector<u8>(ahci::area::BYTES);
    // Registers by offset; one that was never written reads as 0.
    std::map<u32, u32> regs;
    std::map<u64, Sector> disk;
    u32 disk_port = 0;
    std::vector<std::pair<u32, u32>> writes;  // (offset, value)
    // Failure script, per sector.
    std::optional<u64> tf_error_at, hang_at, err_after_at;
    // Set by an error or a hang. From then on commands are accepted but never complete, until the
    // driver stops and starts the port again.
    bool stuck = false;  // a port that saw an error runs no command until restarted
    int restarts = 0;
    // Cleared whenever a command is issued, so only a stop after the failing command counts
    // towards a restart.
    bool saw_st_clear = false;

    u32 pb() const { return ahci::pbase(disk_port); }
    // Turns a controller address into test memory and checks that it starts inside the area. An
    // address with a lost high half fails here.
    u8* at_phys(u64 p) {
        EXPECT_GE(p, PHYS);
        EXPECT_LT(p - PHYS, mem.size());
        return mem.data() + (p - PHYS);
    }
    u32 r(u32 off) override {
        if (off == pb() + ahci::reg::CMD) {
            // The running bits are worked out from the start bits on each read, so the driver's
            // waits for the engines to stop or start end at once.
            u32 v = regs[off];
            // CR and FR follow ST and FRE at once.
            v = (v & ~(ahci::CMD_CR | ahci::CMD_FR)) | ((v & ahci::CMD_ST) ? ahci::CMD_CR : 0) |
                ((v & ahci::CMD_FRE) ? ahci::CMD_FR : 0);
            return v;
        }
        return regs[off];
    }
    void w(u32 off, u32 v) override {
        // Each write is kept in order, before it takes effect, so a test can check the sequence
        // and not just the final values.
        writes.push_back({off, v});
        if (off == pb() + ahci::reg::IS || off == pb() + ahci::reg::SERR) {
            regs[off] &= ~v;  // write one to clear
            return;
        }
        if (off == pb() + ahci::reg::CMD) {
            const u32 old = regs[off];
            if ((old & ahci::CMD_ST) && !(v & ahci::CMD_ST)) saw_st_clear = true;
            // A restart is the change of ST from 0 to 1 after it was cleared since the last
            // command. Only this frees a stuck port, and it clears the pending command and the
            // error status with it.
            if (!(old & ahci::CMD_ST) && (v & ahci::CMD_ST) && saw_st_clear && stuck) {
                stuck = false;
                ++restarts;
                regs[pb() + ahci::reg::CI] = 0;
                regs[pb() + ahci::reg::TFD] = 0x50;
            }
            regs[off] = v;
            return;
        }
        regs[off] = v;
        // Issuing slot 0 runs the command within this write, so on success the driver already
        // finds the bit clear at its first poll.
        if (off == pb() + ahci::reg::CI && (v & 1)) run_command();
    }
    void run_command() {
        saw_st_clear = false;
        // On a stuck or stopped port the issue bit stays set, and the driver sees a command that
        // never completes.
        if (stuck || !(regs[pb() + ahci::reg::CMD] & ahci::CMD_ST)) return;  // CI stays set: time-out
        const u64 clb = u64(regs[pb() + ahci::reg::CLBU]) << 32 | regs[pb() + ahci::reg::CLB];
        const u8* hdr = at_phys(clb);
        const u32 w0 = kest::load_le32(hdr);
        // Bytes 8 to 15 of the command header hold the 64-bit address of the command table. The
        // command FIS is at its start and the first data descriptor 0x80 bytes in.
        const u64 ctba = u64(kest::load_le32(hdr + 12)) << 32 | kest::load_le32(hdr + 8);
        const u8* fis = at_phys(ctba);
        const u8* prd = fis + 0x80;
        const u64 dba = u64(kest::load_le32(prd + 4)) << 32 | kest::load_le32(prd);
        // The 48-bit sector is split in the FIS: bytes 4 to 6 hold the low 24 bits and bytes 8 to
        // 10 the high ones, with the device byte in between at 7.
        const u64 lba = u64(fis[4]) | u64(fis[5]) << 8 | u64(fis[6]) << 16 | u64(fis[8]) << 24 |
                        u64(fis[9]) << 32 | u64(fis[10]) << 40;
        // The descriptor stores the byte count less one, so 0x1FF stands for 512.
        const u32 bytes = (kest::load_le32(prd + 12) & 0x3FFFFF) + 1;
        EXPECT_EQ(bytes, 512u);
        // An empty optional equals no sector, so without a script none of these branches is taken.
        if (tf_error_at == lba) {
            regs[pb() + ahci::reg::IS] |= ahci::IS_TFES;
            regs[pb() + ahci::reg::TFD] = 0x51;
            stuck = true;
            return;
        }
        // Nothing is reported at all: no interrupt status, no error, and the issue bit stays set.
        // Only the driver's own time limit ends this.
        if (hang_at == lba) {
            stuck = true;
            return;
        }
        u8* buf = at_phys(dba);
        if (w0 & ahci::HDR_WRITE) {
            EXPECT_EQ(fis[2], ahci::ATA_WRITE_DMA_EXT);
            std::memcpy(disk[lba].data(), buf, 512);
        } else {
            EXPECT_EQ(fis[2], ahci::ATA_READ_DMA_EXT);
            Sector s = disk.count(lba) ? disk[lba] : Sector{};
            std::memcpy(buf, s.data(), 512);
        }
        regs[pb() + ahci::reg::CI] = 0;
        // The command completes and the data has moved, yet the task file shows ERR. A driver that
        // looked only at the issue bit would call this a success.
        if (err_after_at == lba) {
            regs[pb() + ahci::reg::TFD] = 0x51;
            stuck = true;
        } else {
            regs[pb() + ahci::reg::TFD] = 0x50;
        }
    }
    ahci::Area area() { return {mem.data(), PHYS}; }
    void live(u32 port, u32 sig = ahci::SIG_ATA, u32 det = 3) {
        regs[ahci::reg::PI] |= 1u << port;
        // The low digit is the detection state, 3 meaning a device with a working link; 0x100 says
        // the interface is active. With 0 the port counts as empty even if its signature is right.
        regs[ahci::pbase(port) + ahci::reg::SSTS] = 0x100 | det;
        regs[ahci::pbase(port) + ahci::reg::SIG] = sig;
    }
};

TEST(Ahci, FirstLiveAtaPortIsUsedAndSetUp) {
    FakeHba h;
    h.live(0, ahci::SIG_ATA, 0);       // implemented, nothing attached
    h.live(1, 0xEB140101, 3);          // a packet device
    h.regs[ahci::reg::PI] |= 1u << 5;  // implemented, empty
    h.live(2);
    h.live(3);
    // The running bits follow the start bits only on this port, so it must be the one the driver
    // is expected to choose.
    h.disk_port = 2;
    std::fill(h.mem.begin(), h.mem.end(), 0xCC);
    auto c = ahci::init_at(h, h.area());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->port, 2u);
    EXPECT_TRUE(h.regs[ahci::reg::GHC] & ahci::GHC_AE);
    const u32 pb = ahci::pbase(2);
    EXPECT_EQ(pb, 0x200u);
    EXPECT_EQ(h.regs[pb + ahci::reg::CLB], 0x40000000u);
    // The area lies at 0x7'4000'0000, so the high registers must hold 7; a driver writing only the
    // low halves would point the controller elsewhere.
    EXPECT_EQ(h.regs[pb + ahci::reg::CLBU], 7u);
    EXPECT_EQ(h.regs[pb + ahci::reg::FB], 0x40000400u);
    EXPECT_EQ(h.regs[pb + ahci::reg::FBU], 7u);
    EXPECT_EQ(h.regs[pb + ahci::reg::CMD] & (ahci::CMD_ST | ahci::CMD_FRE), ahci::CMD_ST | ahci::CMD_FRE);
    // 0x600 bytes cover the command list at 0, the received FIS area at 0x400 and the command
    // table at 0x500. The 0xCC fill makes anything left over visible.
    for (u32 i = 0; i < 0x600; ++i) ASSERT_EQ(h.mem[i], 0) << i;  // list, FIS area and table cleared
    // FRE is set before ST.
    std::vector<u32> cmd_writes;
    for (auto& [off, v] : h.writes)
        if (off == pb + ahci::reg::CMD) cmd_writes.push_back(v & (ahci::CMD_ST | ahci::CMD_FRE));
    // The first write is the stop: both enable bits are cleared before the new addresses go in.
    // Receiving is then enabled, and commands last.
    ASSERT_EQ(cmd_writes.size(), 3u);
    EXPECT_EQ(cmd_writes[1], ahci::CMD_FRE);
    EXPECT_EQ(cmd_writes[2], ahci::CMD_FRE | ahci::CMD_ST);

    FakeHba none;
    none.live(0, 0xEB140101);
    EXPECT_FALSE(ahci::init_at(none, none.area()));
    // AHCI mode is switched on before the ports are searched, so it stays on even when no disk is
    // found.
    EXPECT_TRUE(none.regs[ahci::reg::GHC] & ahci::GHC_AE);
}

TEST(Ahci, CommandHeaderFisAndPrdByteForByte) {
    FakeHba h;
    h.live(0);
    auto c = ahci::init_at(h, h.area());
    ASSERT_TRUE(c);
    Sector data;
    for (int i = 0; i < 512; ++i) data[i] = static_cast<u8>(i ^ 0x5A);
    // Four different address bytes, so a swapped pair shows both in the FIS and in the sector the
    // fake stores.
    ASSERT_TRUE(ahci::write_on(*c, 0x01020304, data.data()));
    EXPECT_EQ(h.disk[0x01020304], data);
    // 0x45 is a FIS length of 5 dwords plus the write flag 0x40, and the 01 at byte 2 says one
    // descriptor. The last eight bytes are the command table's address, 0x7'4000'0500.
    const u8 hdr_w[16] = {0x45, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x40, 0x07, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h.mem.data(), hdr_w, 16));
    // A host-to-device FIS (0x27) with its command bit set, then 0x35 for WRITE DMA EXT. The
    // sector's low bytes 04 03 02 come first, 0x40 selects LBA mode, the top byte 01 follows, and
    // the sector count is 1.
    const u8 fis_w[20] = {0x27, 0x80, 0x35, 0, 4, 3, 2, 0x40, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h.mem.data() + 0x500, fis_w, 20));
    for (u32 i = 20; i < 128; ++i) EXPECT_EQ(h.mem[0x500 + i], 0) << i;
    // The data address is 0x7'4000'0600, right after the command table, so the driver copies
    // through its own buffer and the caller's memory need not be reachable by the controller.
    // 0x1FF is 512 less one.
    const u8 prd[16] = {0x00, 0x06, 0x00, 0x40, 0x07, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01, 0, 0};
    EXPECT_EQ(0, std::memcmp(h.mem.data() + 0x580, prd, 16));

    Sector got{};
    ASSERT_TRUE(ahci::read_on(*c, 0x01020304, got.data()));
    EXPECT_EQ(got, data);
    // The read reuses the same slot, so the write flag has to be gone from the header.
    const u8 hdr_r[4] = {0x05, 0x00, 0x01, 0x00};
    EXPECT_EQ(0, std::memcmp(h.mem.data(), hdr_r, 4));
    EXPECT_EQ(h.mem[0x502], 0x25);
    EXPECT_EQ(ahci::header_word0(true), 0x10045u);
    EXPECT_EQ(ahci::header_word0(false), 0x10005u);
}

TEST(Ahci, OneBadSectorDoesNotStopLaterCommands) {
    struct Case {
        const char* what;
        int kind;  // 0 task-file error, 1 time-out, 2 ERR after completion
    } cases[] = {{"task-file error", 0}, {"time-out", 1}, {"ERR in the task file afterwards", 2}};
    for (const Case& cs : cases) {
        FakeHba h;
        h.live(0);
        auto c = ahci::init_at(h, h.area());
        ASSERT_TRUE(c);
        // Sector 10 is good and lies next to the failing sector 9; reading it afterwards shows
        // whether the port has recovered.
        h.disk[10].fill(0x11);
        if (cs.kind == 0) h.tf_error_at = 9;
        if (cs.kind == 1) h.hang_at = 9;
        if (cs.kind == 2) h.err_after_at = 9;
        Sector buf;
        buf.fill(0xEE);
        // In the first two kinds no data moves, so the caller's buffer must be untouched. In the
        // third the fake finishes the transfer before it shows ERR; a write is used, and only its
        // result is checked.
        if (cs.kind != 2) {
            EXPECT_FALSE(ahci::read_on(*c, 9, buf.data())) << cs.what;
            for (u8 b : buf) ASSERT_EQ(b, 0xEE) << cs.what;  // untouched
        } else {
            EXPECT_FALSE(ahci::write_on(*c, 9, buf.data())) << cs.what;
        }
        // One failure means exactly one stop and start of the port, done before the failed call
        // returns. The interrupt status must be cleared too, or the old error bit would be taken
        // for the next command's.
        EXPECT_EQ(h.restarts, 1) << cs.what;
        EXPECT_EQ(h.regs[ahci::pbase(0) + ahci::reg::IS], 0u) << cs.what;
        ASSERT_TRUE(ahci::read_on(*c, 10, buf.data())) << cs.what;
        EXPECT_EQ(buf[0], 0x11) << cs.what;
        EXPECT_EQ(h.restarts, 1) << cs.what;  // no retry, no restart on success
    }
}

// The boot loader reads the kernel through the primary channel with its own
// copy of the port numbers (it is real-mode assembly, outside the layering):
// each must be the driver's.
TEST(Ata, BootLoaderPortsAreTheDrivers) {
    const char* root = std::getenv("KEST_ROOT");
    // The source tree's location is required: without the variable the test fails and is not
    // skipped, so the comparison cannot silently drop out.
    ASSERT_NE(root, nullptr);
    std::ifstream in(std::string(root) + "/boot/src/stage2.S");
    ASSERT_TRUE(in) << "stage2.S";
    std::map<std::string, unsigned> defs;  // "#define ATA_X 0x..." lines
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string define, name, value;
        // Takes only the first three words of a line, so a trailing comment does no harm. Names
        // without the ATA_ prefix and values not written in hex are passed over.
        if (words >> define >> name >> value && define == "#define" && name.rfind("ATA_", 0) == 0 &&
            value.rfind("0x", 0) == 0)
            defs[name] = static_cast<unsigned>(std::stoul(value, nullptr, 16));
    }
    // Port numbers are compared as full addresses, the primary base plus the driver's register
    // offset; the status bits and the command are compared as they are.
    const std::pair<const char*, unsigned> want[] = {
        {"ATA_DATA", ata::PRIMARY + ata::reg::DATA},
        {"ATA_COUNT", ata::PRIMARY + ata::reg::COUNT},
        {"ATA_LBA0", ata::PRIMARY + ata::reg::LBA0},
        {"ATA_DRIVE", ata::PRIMARY + ata::reg::DRIVE},
        {"ATA_STATUS", ata::PRIMARY + ata::reg::STATUS},
        {"ATA_MASTER_LBA", ata::MASTER},
        {"ATA_BSY", ata::status_bit::BSY},
        {"ATA_DRQ", ata::status_bit::DRQ},
        {"ATA_READ_SECTORS", ata::cmd::READ_SECTORS},
    };
    for (const auto& [name, value] : want) {
        // Checked first because indexing the map would create an absent name with the value 0 and
        // hide that the definition had been renamed or removed.
        ASSERT_TRUE(defs.count(name)) << name;
        EXPECT_EQ(defs[name], value) << name;
    }
}

}  // namespace
