// IDE/ATA driver: probe by IDENTIFY, sector read and write with a checked
// completion and cache flush.
#include "hal/ata.hpp"

#include "kest/bytes.hpp"

namespace hal::ata {

namespace {

// The kernel installs the processor's ports before the first probe.
constinit Bus* BUS = nullptr;

// BSY clear and neither error bit: the drive finished the last step cleanly.
bool clean(u8 st) { return (st & (status_bit::ERR | status_bit::DF)) == 0; }

}  // namespace

constinit std::atomic<u16> BASE{PRIMARY};
constinit std::atomic<u8> DRIVE{MASTER};
constinit std::atomic<u32> CAPACITY{0};

void use_bus(Bus& bus) { BUS = &bus; }

u16 p(u16 offset) { return static_cast<u16>(BASE.load(std::memory_order_relaxed) + offset); }
u8 status() { return BUS->in8(p(reg::STATUS)); }

std::optional<u8> wait_not_busy_status() {
    for (u32 i = 0; i < WAIT_READS; ++i) {
        u8 st = status();
        if ((st & status_bit::BSY) == 0) return st;
    }
    return std::nullopt;
}

bool wait_not_busy() { return wait_not_busy_status().has_value(); }

bool wait_drq() {
    for (u32 i = 0; i < WAIT_READS; ++i) {
        u8 st = status();
        if (st & status_bit::ERR) return false;
        if (st & status_bit::DRQ) return true;
    }
    return false;
}

static void settle() {
    for (int i = 0; i < SETTLE_READS; ++i) (void)status();
}

void select(u32 sector) {
    (void)wait_not_busy();  // a drive still busy shows up in the DRQ wait that follows
    BUS->out8(p(reg::DRIVE),
              static_cast<u8>(DRIVE.load(std::memory_order_relaxed) | ((sector >> 24) & 0x0F)));
    settle();
    BUS->out8(p(reg::COUNT), 1);
    BUS->out8(p(reg::LBA0), static_cast<u8>(sector));
    BUS->out8(p(reg::LBA1), static_cast<u8>(sector >> 8));
    BUS->out8(p(reg::LBA2), static_cast<u8>(sector >> 16));
}

bool init(u16 port, u8 drive) {
    select_channel(port, drive);
    if (status() == NOTHING_ON_BUS) return false;
    if (!wait_not_busy()) return false;
    BUS->out8(p(reg::DRIVE), drive);
    settle();
    for (u16 r : {reg::COUNT, reg::LBA0, reg::LBA1, reg::LBA2}) BUS->out8(p(r), 0);
    BUS->out8(p(reg::COMMAND), cmd::IDENTIFY);
    if (status() == 0) return false;
    if (!wait_drq()) return false;  // also a packet device, which aborts IDENTIFY with ERR
    u8 ident[2 * SECTOR_WORDS];
    BUS->in16_words(p(reg::DATA), ident, SECTOR_WORDS);
    // Words 60-61: the number of sectors addressable with 28-bit LBA.
    CAPACITY.store(static_cast<u32>(kest::load_le16(ident + 2 * 61)) << 16 | kest::load_le16(ident + 2 * 60),
                   std::memory_order_relaxed);
    return true;
}

u32 capacity_sectors() { return CAPACITY.load(std::memory_order_relaxed); }

void select_channel(u16 port, u8 drive) {
    BASE.store(port, std::memory_order_relaxed);
    DRIVE.store(drive, std::memory_order_relaxed);
}

bool read_sector(u32 sector, u8 buf[512]) {
    if (sector >= LBA28_LIMIT) return false;  // bits 28-31 have no register
    select(sector);
    BUS->out8(p(reg::COMMAND), cmd::READ_SECTORS);
    if (!wait_drq()) return false;
    BUS->in16_words(p(reg::DATA), buf, SECTOR_WORDS);
    return true;
}

bool write_sector(u32 sector, const u8 buf[512]) {
    if (sector >= LBA28_LIMIT) return false;
    select(sector);
    BUS->out8(p(reg::COMMAND), cmd::WRITE_SECTORS);
    if (!wait_drq()) return false;
    BUS->out16_words(p(reg::DATA), buf, SECTOR_WORDS);
    // The drive accepts a new command only once the data phase has ended; a
    // write it could not complete shows as ERR or DF here.
    std::optional<u8> done = wait_not_busy_status();
    if (!done || !clean(*done)) return false;
    BUS->out8(p(reg::COMMAND), cmd::FLUSH_CACHE);
    std::optional<u8> flushed = wait_not_busy_status();
    return flushed && clean(*flushed);
}

}  // namespace hal::ata
