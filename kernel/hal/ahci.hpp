// One SATA disk behind an AHCI controller: 48-bit LBA DMA commands, one
// sector each, in command slot 0, polled. Registers and the DMA area are
// reached through small interfaces so host tests can play the controller.
#pragma once

#include <cstdint>
#include <optional>

#include "base/sync.hpp"
#include "hal/dma_areas.hpp"

namespace hal::ahci {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Controller and port registers (offsets from the controller base / port block).
namespace reg {
inline constexpr u32 GHC = 0x04;
inline constexpr u32 PI = 0x0C;
inline constexpr u32 PORTS = 0x100;  // first port block
inline constexpr u32 PORT_STRIDE = 0x80;
inline constexpr u32 CLB = 0x00, CLBU = 0x04, FB = 0x08, FBU = 0x0C, IS = 0x10, CMD = 0x18, TFD = 0x20,
                     SIG = 0x24, SSTS = 0x28, SERR = 0x30, CI = 0x38;
}  // namespace reg

inline constexpr u32 GHC_AE = 1u << 31;
inline constexpr u32 IS_TFES = 1u << 30;  // task-file error
inline constexpr u32 CMD_ST = 1u << 0, CMD_FRE = 1u << 4, CMD_FR = 1u << 14, CMD_CR = 1u << 15;
inline constexpr u32 TFD_ERR = 1u << 0, TFD_DRQ = 1u << 3, TFD_BSY = 1u << 7;
inline constexpr u32 SIG_ATA = 0x00000101;
inline constexpr u32 SSTS_DET_MASK = 0x0F, DET_PRESENT = 3;
inline constexpr u32 CLEAR_ALL = 0xFFFFFFFF;
inline constexpr unsigned MAX_PORTS = 32;

inline constexpr u32 SETUP_WAIT_READS = 1'000'000;  // PxCMD or PxTFD reads of a set-up wait
inline constexpr u32 COMMAND_POLLS = 20'000'000;    // PxCI polls of one command

// Layout of the 2 KiB area (offsets from its start).
namespace area {
inline constexpr u32 CMD_LIST = 0x000;  // 32 headers of 32 bytes; header 0 used
inline constexpr u32 CMD_LIST_BYTES = 1024;
inline constexpr u32 RX_FIS = 0x400;
inline constexpr u32 RX_FIS_BYTES = 256;
inline constexpr u32 CMD_TABLE = 0x500;
inline constexpr u32 CMD_TABLE_BYTES = 256;
inline constexpr u32 CFIS_CLEAR = 128;  // bytes of the command table cleared per command
inline constexpr u32 PRDT = CMD_TABLE + 0x80;
inline constexpr u32 SECTOR = 0x600;
inline constexpr u32 BYTES = 0x800;
}  // namespace area
// Where the area sits in the DMA region (after every network area); the
// command list needs 1 KiB alignment, the received-FIS area 256 bytes.
inline constexpr u32 DMA_OFFSET = dma_areas::AHCI.offset;
static_assert(DMA_OFFSET % 1024 == 0 && dma_areas::AHCI.bytes == area::BYTES);

// Command header word 0 and the command FIS.
inline constexpr u32 HDR_CFL = 5;       // FIS length in dwords
inline constexpr u32 HDR_WRITE = 0x40;  // host to device
inline constexpr u32 HDR_PRDTL_ONE = 1u << 16;
inline constexpr u8 FIS_H2D = 0x27;
inline constexpr u8 FIS_COMMAND = 0x80;
inline constexpr u8 ATA_READ_DMA_EXT = 0x25;
inline constexpr u8 ATA_WRITE_DMA_EXT = 0x35;
inline constexpr u8 DEVICE_LBA = 0x40;

// 32-bit memory-mapped registers of one controller.
class Regs {
public:
    virtual u32 r(u32 offset) = 0;
    virtual void w(u32 offset, u32 value) = 0;

protected:
    ~Regs() = default;
};

// The DMA area: where the processor sees it and where the controller does.
struct Area {
    u8* virt;
    u64 phys;
};

// The port in use.
struct Ctl {
    Regs* regs;
    Area area;
    u32 port;
};

extern constinit kernel::SpinLock<std::optional<Ctl>> AHCI;  // rank DiskVolume: held for a whole command

// Finds the controller on PCI and sets up its first live SATA disk (kernel only).
[[nodiscard]] bool init();
// With AHCI held: no port set up gives false. A failed read leaves buf untouched.
[[nodiscard]] bool read_sector(u32 sector, u8 buf[512]);
[[nodiscard]] bool write_sector(u32 sector, const u8 buf[512]);

// The machine-independent half: the first live ATA disk of a controller,
// set up; none when no implemented port has one.
[[nodiscard]] std::optional<Ctl> init_at(Regs& regs, Area area);
// One sector on a port that is set up.
[[nodiscard]] bool read_on(const Ctl& c, u32 sector, u8 buf[512]);
[[nodiscard]] bool write_on(const Ctl& c, u32 sector, const u8 buf[512]);

constexpr u32 pbase(u32 port) { return reg::PORTS + port * reg::PORT_STRIDE; }
void setup_port(Regs& regs, const Area& a, u32 port);
[[nodiscard]] bool issue(Regs& regs, const Area& a, u32 port, u32 sector, u16 count, bool write);
// After a failed command: stop and start the port so the next one can run.
void restart_port(Regs& regs, u32 port);

// Encodings, exposed for tests.
constexpr u32 header_word0(bool write) { return HDR_CFL | (write ? HDR_WRITE : 0) | HDR_PRDTL_ONE; }
void build_fis(u8 fis[20], u32 sector, u16 count, bool write);

}  // namespace hal::ahci
