// IDE/ATA disks on the legacy channels: 28-bit LBA, polled. Single sectors
// move by programmed I/O; runs of sectors are read by bus-master DMA straight
// into the caller's buffer when the controller has a bus-master function,
// and by programmed I/O otherwise. Ports are reached through a Bus so host
// tests can script a drive and a bus-master controller and check every access.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace hal::ata {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

inline constexpr u16 PRIMARY = 0x1F0;
inline constexpr u16 SECONDARY = 0x170;
inline constexpr u8 MASTER = 0xE0;  // drive-select bytes, LBA-mode bit included
inline constexpr u8 SLAVE = 0xF0;

// Task-file registers, as offsets from the channel base.
namespace reg {
inline constexpr u16 DATA = 0;  // 16 bits wide
inline constexpr u16 COUNT = 2;
inline constexpr u16 LBA0 = 3;
inline constexpr u16 LBA1 = 4;
inline constexpr u16 LBA2 = 5;
inline constexpr u16 DRIVE = 6;    // low nibble: LBA bits 24-27
inline constexpr u16 STATUS = 7;   // read
inline constexpr u16 COMMAND = 7;  // write
}  // namespace reg

namespace status_bit {
inline constexpr u8 BSY = 0x80;
inline constexpr u8 DF = 0x20;  // device fault
inline constexpr u8 DRQ = 0x08;
inline constexpr u8 ERR = 0x01;
}  // namespace status_bit

namespace cmd {
inline constexpr u8 IDENTIFY = 0xEC;
inline constexpr u8 READ_SECTORS = 0x20;
inline constexpr u8 WRITE_SECTORS = 0x30;
inline constexpr u8 FLUSH_CACHE = 0xE7;
inline constexpr u8 READ_DMA = 0xC8;
}  // namespace cmd

// Bus-master IDE registers (PCI BAR 4), as offsets from a channel's block.
namespace bm {
inline constexpr u16 COMMAND = 0;          // 8 bits
inline constexpr u16 STATUS = 2;           // 8 bits; the error and interrupt bits clear when written as 1
inline constexpr u16 PRDT = 4;             // 32 bits: physical address of the descriptor table
inline constexpr u16 SECONDARY_BLOCK = 8;  // the secondary channel's block follows the primary's
inline constexpr u8 CMD_START = 0x01;
inline constexpr u8 CMD_TO_MEMORY = 0x08;  // the drive's data goes to memory (a disk read)
inline constexpr u8 ST_ACTIVE = 0x01;
inline constexpr u8 ST_ERROR = 0x02;
inline constexpr u8 ST_IRQ = 0x04;
}  // namespace bm

// Physical region descriptors: the table lives in the DMA region's IDE area.
namespace prd {
inline constexpr u32 ENTRY_BYTES = 8;             // address (32), byte count (16, 0 = 64 KiB), flags (16)
inline constexpr u32 END_OF_TABLE = 0x8000'0000;  // in the second double word
inline constexpr u32 AREA_BYTES = 0x800;
inline constexpr u32 MAX_ENTRIES = AREA_BYTES / ENTRY_BYTES;
}  // namespace prd

inline constexpr u16 DMA_MAX_SECTORS = 128;                     // sectors per DMA command: 64 KiB
inline constexpr u32 PAGE_BYTES = 4096;                         // one descriptor per page a buffer touches
inline constexpr std::uint64_t DMA_ADDRESS_LIMIT = 1ull << 32;  // descriptors hold 32-bit addresses
// A run of DMA_MAX_SECTORS at any offset touches one page more than it spans.
static_assert(DMA_MAX_SECTORS * 512 / PAGE_BYTES + 1 <= prd::MAX_ENTRIES);

inline constexpr u32 WAIT_READS = 1'000'000;  // status reads before a wait gives up
inline constexpr int SETTLE_READS = 4;        // status reads after a drive select
inline constexpr u32 LBA28_LIMIT = 1u << 28;  // first sector the commands cannot address
inline constexpr u16 SECTOR_WORDS = 256;
inline constexpr u8 NOTHING_ON_BUS = 0xFF;  // status of a floating channel

// How the driver reaches the ports.
class Bus {
public:
    virtual u8 in8(u16 port) = 0;
    virtual void out8(u16 port, u8 v) = 0;
    virtual u16 in16(u16 port) = 0;
    virtual void out16(u16 port, u16 v) = 0;
    virtual void out32(u16 port, u32 v) = 0;
    // A data phase: `words` transfers through one port, word i at bytes 2i
    // (low) and 2i+1 (high). The processor's bus does each with one string
    // instruction; by default they are the single accesses above in order,
    // so a scripted drive sees the same register traffic either way.
    virtual void in16_words(u16 port, u8* bytes, u16 words) {
        for (u16 i = 0; i < words; ++i) {
            u16 w = in16(port);
            bytes[2 * i] = static_cast<u8>(w);
            bytes[2 * i + 1] = static_cast<u8>(w >> 8);
        }
    }
    virtual void out16_words(u16 port, const u8* bytes, u16 words) {
        for (u16 i = 0; i < words; ++i) out16(port, static_cast<u16>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }

protected:
    ~Bus() = default;
};

// The processor's I/O ports (kernel only).
Bus& port_bus();
// Where the driver sends its accesses: the ports, or a scripted drive in tests.
void use_bus(Bus& bus);

// Where a buffer byte lies for the controller: its physical address, or none
// when it has none (not mapped).
class Translate {
public:
    virtual std::optional<std::uint64_t> phys(const u8* p) = 0;

protected:
    ~Translate() = default;
};

// The bus-master function: its register block (BAR 4 with the I/O bit
// cleared), the descriptor table as the processor and as the controller see
// it (dword aligned, inside one page), and the buffers' translation.
struct Dma {
    u16 bm_base;
    u8* table;
    u32 table_phys;
    Translate* translate;
};
// Runs of sectors go by DMA from now on; none: programmed I/O only.
void use_dma(std::optional<Dma> dma);
// A test switch: with true every run of sectors goes by programmed I/O.
void force_pio(bool on);
// Runs of sectors go by DMA: a bus master is in use and not switched off.
[[nodiscard]] bool dma_in_use();
// The IDE controller's bus-master function on PCI (kernel only).
[[nodiscard]] std::optional<Dma> find_bus_master();

// The selected position and the last probe's result. Each is one atomic
// value without a lock: transfers never interleave (interrupts are off and
// the driver never yields).
extern std::atomic<u16> BASE;
extern std::atomic<u8> DRIVE;
extern std::atomic<u32> CAPACITY;

// Selects that position and probes it with IDENTIFY; true when a disk answered.
[[nodiscard]] bool init(u16 port, u8 drive);
u32 capacity_sectors();
void select_channel(u16 port, u8 drive);

// One sector on the selected position. Sectors at or above 2^28 are refused.
[[nodiscard]] bool read_sector(u32 sector, u8 buf[512]);
// count sectors from sector into buf (count * 512 bytes), on the selected
// position: by DMA in commands of at most DMA_MAX_SECTORS when a bus master
// is in use and the buffer suits it (even address, every page below 4 GiB),
// else, or after a DMA command failed, one sector at a time by programmed
// I/O. A run that passes 2^28 is refused before any port is touched.
[[nodiscard]] bool read_sectors(u32 sector, u32 count, u8* buf);
[[nodiscard]] bool write_sector(u32 sector, const u8 buf[512]);

// Steps of the commands.
u16 p(u16 offset);
u8 status();
[[nodiscard]] bool wait_not_busy();
// The first status read with BSY clear, or none when every read showed BSY.
[[nodiscard]] std::optional<u8> wait_not_busy_status();
[[nodiscard]] bool wait_drq();
void select(u32 sector, u8 count = 1);
// Fills the descriptor table for a transfer of bytes into buf: one entry per
// page touched, the last marked. False when the buffer does not suit DMA.
[[nodiscard]] bool build_prd(Translate& t, u8* table, u8* buf, u32 bytes);
// One DMA read of count (1..DMA_MAX_SECTORS) sectors, descriptors in place.
[[nodiscard]] bool dma_read(const Dma& d, u32 sector, u16 count);

}  // namespace hal::ata
