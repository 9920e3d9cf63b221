// Disk volumes: which disk holds the boot image, the /data store and the root
// area, chosen once at start-up, and one-sector transfers relative to each
// volume's base.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/sync.hpp"
#include "hal/ata.hpp"

namespace hal::disk {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

enum class Backend : u8 { None = 0, Ata = 1, Ahci = 2 };

struct Vol {
    const char* position;
    u32 base_lba;
    u32 capacity;  // sectors of the whole disk, not reduced by base_lba
    u16 port;
    u8 drive;
    Backend backend;
};

inline constexpr const char* POS_NONE = "none found";
inline constexpr const char* POS_PRIMARY_MASTER = "IDE primary master";
inline constexpr const char* POS_PRIMARY_SLAVE = "IDE primary slave";
inline constexpr const char* POS_SECONDARY_MASTER = "IDE secondary master";
inline constexpr const char* POS_SECONDARY_SLAVE = "IDE secondary slave";
inline constexpr const char* POS_BOOT_FALLBACK = "IDE primary master (boot disk)";
inline constexpr const char* POS_AHCI = "AHCI/SATA";

inline constexpr Vol EMPTY{POS_NONE, 0, 0, 0, 0, Backend::None};

inline constexpr u32 FALLBACK_BASE = 0x200000;  // /data behind the boot image, 1 GiB in
inline constexpr unsigned MAX_CANDIDATES = 3;   // IDE positions besides the boot disk
// Sectors each role needs from its base: /data's slots and the regions kept
// after them end below DATA_SECTORS (the /bin overlay, largest, is last); the
// root area's below ROOT_SECTORS (the enabled-services record is last). The
// modules that own those records static_assert that they fit.
inline constexpr u32 DATA_SECTORS = 0x2481;
inline constexpr u32 ROOT_SECTORS = 514;

// The IDE positions probed for candidates, in order.
struct Position {
    const char* text;
    u16 port;
    u8 drive;
};
inline constexpr Position PROBE_ORDER[MAX_CANDIDATES] = {
    {POS_PRIMARY_SLAVE, ata::PRIMARY, ata::SLAVE},
    {POS_SECONDARY_MASTER, ata::SECONDARY, ata::MASTER},
    {POS_SECONDARY_SLAVE, ata::SECONDARY, ata::SLAVE},
};
inline constexpr Position BOOT_POSITION{POS_PRIMARY_MASTER, ata::PRIMARY, ata::MASTER};

struct Roles {
    Vol boot = EMPTY;
    Vol data = EMPTY;
    Vol root = EMPTY;
};

// What the IDE probes found: candidates in probe order, and the boot disk.
struct Found {
    Vol candidates[MAX_CANDIDATES]{EMPTY, EMPTY, EMPTY};
    unsigned count = 0;
    bool boot = false;
    u32 boot_capacity = 0;
};

// The roles by the fixed rule, before any capacity check.
[[nodiscard]] Roles assign(const Found& found);
[[nodiscard]] Roles ahci_roles();

// Why a chosen IDE volume was dropped: it cannot hold what lives on it.
enum class Dropped : u8 { None, Data, Root, Both };
// Clears each IDE role whose disk is too small for it (AHCI volumes, whose
// capacity reads as 0, are kept).
[[nodiscard]] Dropped drop_small(Roles& roles);
[[nodiscard]] bool fits_data(const Vol& v);
[[nodiscard]] bool fits_root(const Vol& v);

// Probes the IDE positions in order (candidates, then the boot disk).
[[nodiscard]] Found probe_ide();
// The roles of what the IDE probes found, with the capacity check applied;
// log(volume, role text) is called for each volume dropped.
template <typename Log>
Roles choose_ide(const Found& found, Log&& log) {
    Roles r = assign(found);
    const Vol data = r.data, root = r.root;
    const Dropped d = drop_small(r);
    if (d == Dropped::Data || d == Dropped::Both) log(data, "/data");
    if (d == Dropped::Root || d == Dropped::Both) log(root, "the root area");
    return r;
}
// The sector on the disk for a volume-relative one; none when the sum wraps.
[[nodiscard]] constexpr std::optional<u32> absolute(const Vol& v, u32 lba) {
    if (lba > UINT32_MAX - v.base_lba) return std::nullopt;
    return v.base_lba + lba;
}

// ---- Kernel only ----

// Each role behind its own lock, held only to copy the record in or out.
extern constinit kernel::SpinLock<Vol> BOOT;  // rank DiskVolume
extern constinit kernel::SpinLock<Vol> DATA;  // rank DiskVolume
extern constinit kernel::SpinLock<Vol> ROOT;  // rank DiskVolume

// Start-up: AHCI first, else the IDE positions; logs each volume dropped.
void init();

[[nodiscard]] bool read_sector(u32 lba, u8 buf[512]);
[[nodiscard]] bool write_sector(u32 lba, const u8 buf[512]);
[[nodiscard]] bool root_read_sector(u32 lba, u8 buf[512]);
// count consecutive sectors into buf (count * 512 bytes), by DMA where the
// driver can; false when any of them could not be read.
[[nodiscard]] bool read_sectors(u32 lba, u32 count, u8* buf);
[[nodiscard]] bool root_read_sectors(u32 lba, u32 count, u8* buf);
[[nodiscard]] bool root_write_sector(u32 lba, const u8 buf[512]);
[[nodiscard]] bool boot_write_sector(u32 lba, const u8 buf[512]);

bool present();
bool boot_present();
bool root_present();
bool dedicated();
u32 base_lba();
u32 capacity_sectors();
const char* position();
u32 root_capacity();
const char* root_position();
const char* backend_name();
const char* backend_text(Backend b);

[[nodiscard]] bool vol_read(const Vol& v, u32 lba, u8 buf[512]);
[[nodiscard]] bool vol_write(const Vol& v, u32 lba, const u8 buf[512]);
[[nodiscard]] bool vol_read_many(const Vol& v, u32 lba, u32 count, u8* buf);

}  // namespace hal::disk
