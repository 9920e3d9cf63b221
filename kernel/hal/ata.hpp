// IDE/ATA disks on the legacy channels: programmed I/O, 28-bit LBA, one
// sector per command, polled. Ports are reached through a Bus so host tests
// can script a drive and check every register access.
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
}  // namespace cmd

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
[[nodiscard]] bool write_sector(u32 sector, const u8 buf[512]);

// Steps of the commands.
u16 p(u16 offset);
u8 status();
[[nodiscard]] bool wait_not_busy();
// The first status read with BSY clear, or none when every read showed BSY.
[[nodiscard]] std::optional<u8> wait_not_busy_status();
[[nodiscard]] bool wait_drq();
void select(u32 sector);

}  // namespace hal::ata
