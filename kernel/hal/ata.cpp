// IDE/ATA driver: probe by IDENTIFY, sector read and write with a checked
// completion and cache flush, and runs of sectors read by bus-master DMA.
#include "hal/ata.hpp"

#include "kest/bytes.hpp"

namespace hal::ata {

namespace {

// The kernel installs the processor's ports before the first probe.
constinit Bus* BUS = nullptr;
// Set by the disk layer when the controller has a bus-master function.
constinit std::optional<Dma> DMA = std::nullopt;
constinit bool FORCE_PIO = false;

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

void use_dma(std::optional<Dma> dma) { DMA = dma; }
void force_pio(bool on) { FORCE_PIO = on; }
bool dma_in_use() { return DMA.has_value() && !FORCE_PIO; }

void select(u32 sector, u8 count) {
    (void)wait_not_busy();  // a drive still busy shows up in the DRQ wait that follows
    BUS->out8(p(reg::DRIVE),
              static_cast<u8>(DRIVE.load(std::memory_order_relaxed) | ((sector >> 24) & 0x0F)));
    settle();
    BUS->out8(p(reg::COUNT), count);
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

bool build_prd(Translate& t, u8* table, u8* buf, u32 bytes) {
    u32 entries = 0;
    for (u32 done = 0; done < bytes;) {
        const auto at = reinterpret_cast<std::uintptr_t>(buf + done);
        const u32 in_page = PAGE_BYTES - static_cast<u32>(at % PAGE_BYTES);
        const u32 n = bytes - done < in_page ? bytes - done : in_page;
        const std::optional<std::uint64_t> phys = t.phys(buf + done);
        // The controller takes even 32-bit addresses only.
        if (!phys || (*phys & 1) || *phys >= DMA_ADDRESS_LIMIT || DMA_ADDRESS_LIMIT - *phys < n) return false;
        if (entries == prd::MAX_ENTRIES) return false;
        u8* e = table + entries * prd::ENTRY_BYTES;
        kest::store_le32(e, static_cast<u32>(*phys));
        kest::store_le32(e + 4, n);  // a page-sized count fits the 16-bit field; flags zero
        ++entries;
        done += n;
    }
    if (entries == 0) return false;
    u8* last = table + (entries - 1) * prd::ENTRY_BYTES + 4;
    kest::store_le32(last, kest::load_le32(last) | prd::END_OF_TABLE);
    return true;
}

bool dma_read(const Dma& d, u32 sector, u16 count) {
    // The selected channel's register block.
    const u16 block = static_cast<u16>(
        d.bm_base + (BASE.load(std::memory_order_relaxed) == SECONDARY ? bm::SECONDARY_BLOCK : 0));
    auto at = [block](u16 offset) { return static_cast<u16>(block + offset); };
    // The status keeps its drive-capable bits; error and interrupt clear when written as 1.
    auto clear_status = [&] {
        BUS->out8(at(bm::STATUS), static_cast<u8>(BUS->in8(at(bm::STATUS)) | bm::ST_ERROR | bm::ST_IRQ));
    };
    BUS->out8(at(bm::COMMAND), 0);  // the engine stays stopped while it is set up
    BUS->out32(at(bm::PRDT), d.table_phys);
    BUS->out8(at(bm::COMMAND), bm::CMD_TO_MEMORY);
    clear_status();
    select(sector, static_cast<u8>(count));  // runs stop at 128 sectors: the count register holds them
    BUS->out8(p(reg::COMMAND), cmd::READ_DMA);
    BUS->out8(at(bm::COMMAND), bm::CMD_TO_MEMORY | bm::CMD_START);
    bool ended = false, error = false;
    for (u32 i = 0; i < WAIT_READS && !ended; ++i) {
        const u8 st = BUS->in8(at(bm::STATUS));
        error = (st & bm::ST_ERROR) != 0;
        ended = (st & bm::ST_ACTIVE) == 0 || (st & (bm::ST_ERROR | bm::ST_IRQ)) != 0;
    }
    // Stopping the engine also ends a transfer that did not finish in time.
    BUS->out8(at(bm::COMMAND), bm::CMD_TO_MEMORY);
    const std::optional<u8> drive = wait_not_busy_status();
    clear_status();
    return ended && !error && drive && clean(*drive);
}

bool read_sectors(u32 sector, u32 count, u8* buf) {
    if (sector >= LBA28_LIMIT || count > LBA28_LIMIT - sector) return false;  // before any port access
    while (count != 0) {
        const u16 n = static_cast<u16>(count < DMA_MAX_SECTORS ? count : DMA_MAX_SECTORS);
        const bool by_dma = DMA && !FORCE_PIO && build_prd(*DMA->translate, DMA->table, buf, n * 512u) &&
                            dma_read(*DMA, sector, n);
        if (!by_dma) {
            // No bus master, a buffer it cannot reach, or a failed command.
            for (u16 i = 0; i < n; ++i)
                if (!read_sector(sector + i, buf + 512u * i)) return false;
        }
        sector += n;
        count -= n;
        buf += 512u * n;
    }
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
