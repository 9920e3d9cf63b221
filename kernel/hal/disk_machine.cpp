// The machine side of the disks: the processor's ports for ATA, the AHCI
// controller found on PCI, the three role records and their transfers.
#include "hal/ahci.hpp"
#include "hal/ata.hpp"
#include "hal/disk.hpp"
#include "hal/pci.hpp"
#include "mm/memory_machine.hpp"
#include "task/syslog.hpp"

namespace hal::ata {

namespace {
struct PortIo final : Bus {
    u8 in8(u16 port) override { return arch::in8(port); }
    void out8(u16 port, u8 v) override { arch::out8(port, v); }
    u16 in16(u16 port) override { return arch::in16(port); }
    void out16(u16 port, u16 v) override { arch::out16(port, v); }
    void out32(u16 port, u32 v) override { arch::out32(port, v); }
    // x86 memory is little-endian: a word's low byte lands first, as the
    // interface asks.
    void in16_words(u16 port, u8* bytes, u16 words) override { arch::in16_string(port, bytes, words); }
    void out16_words(u16 port, const u8* bytes, u16 words) override {
        arch::out16_string(port, bytes, words);
    }
};
constinit PortIo PORTS;

struct PageTables final : Translate {
    std::optional<std::uint64_t> phys(const u8* p) override { return memory::virt_to_phys(p); }
};
constinit PageTables PAGE_TABLES;

constexpr std::uint8_t CLASS_STORAGE = 1, SUBCLASS_IDE = 1;
constexpr unsigned BUS_MASTER_BAR = 4;
constexpr u32 BAR_IO = 1;  // an I/O-space BAR

}  // namespace

Bus& port_bus() { return PORTS; }

// The IDE controller's bus-master function, when it has one.
std::optional<Dma> find_bus_master() {
    auto dev = pci::find_class(CLASS_STORAGE, SUBCLASS_IDE);
    if (!dev) return std::nullopt;
    const u32 bar = dev->bar(BUS_MASTER_BAR);
    // The BAR must be an I/O one, be assigned, and fit the 16-bit port it is narrowed to below.
    // For example 0xC001 passes and yields port 0xC000.
    if ((bar & BAR_IO) == 0 || (bar & ~3u) == 0 || (bar & ~3u) > 0xFFFF) return std::nullopt;
    dev->enable_io_and_bus_master();
    const std::uint64_t table = memory::dma_phys() + dma_areas::IDE_PRD.offset;
    // The table's address is handed on as 32 bits, so one at or above the limit means no DMA
    // rather than a truncated address.
    if (table >= DMA_ADDRESS_LIMIT) return std::nullopt;
    return Dma{static_cast<u16>(bar & ~3u), memory::dma_virt() + dma_areas::IDE_PRD.offset,
               static_cast<u32>(table), &PAGE_TABLES};
}

}  // namespace hal::ata

namespace hal::ahci {

// Empty until init finds a working controller. The guard is held for a whole sector transfer, so
// transfers on the controller run one at a time.
constinit kernel::SpinLock<std::optional<Ctl>> AHCI{kernel::LockRank::DiskVolume};

namespace {

// The controller's registers through the physical-memory map.
struct Mmio final : Regs {
    // Zero until init fills it in; that has to happen before init_at, which reaches the registers
    // through this object.
    std::uintptr_t base = 0;
    u32 r(u32 offset) override { return *reinterpret_cast<volatile u32*>(base + offset); }
    void w(u32 offset, u32 value) override { *reinterpret_cast<volatile u32*>(base + offset) = value; }
};
constinit Mmio MMIO;

constexpr std::uint8_t CLASS_STORAGE = 1, SUBCLASS_SATA = 6;
constexpr unsigned ABAR = 5;

}  // namespace

// Each failure returns before the AHCI record is written, so it stays empty and disk::init goes on
// to the IDE positions.
bool init() {
    auto dev = pci::find_class(CLASS_STORAGE, SUBCLASS_SATA);
    if (!dev) return false;
    dev->enable_mem_and_bus_master();
    // The low four bits of a memory BAR are flags, not address: 0xFEBF1004 would give 0xFEBF1000.
    const u32 bar = dev->bar(ABAR) & ~0xFu;
    if (bar == 0) return false;
    MMIO.base = memory::phys_to_virt(bar);
    // The same offset in both views: the virtual address for the processor, the physical one for
    // the controller.
    Area a{memory::dma_virt() + DMA_OFFSET, memory::dma_phys() + DMA_OFFSET};
    auto ctl = init_at(MMIO, a);
    if (!ctl) return false;
    *AHCI.lock() = *ctl;
    return true;
}

bool read_sector(u32 sector, u8 buf[512]) {
    auto g = AHCI.lock();
    // Without a controller the has_value test fails first, so the empty optional is not
    // dereferenced and the caller just sees false.
    return g->has_value() && read_on(**g, sector, buf);
}

bool write_sector(u32 sector, const u8 buf[512]) {
    auto g = AHCI.lock();
    return g->has_value() && write_on(**g, sector, buf);
}

}  // namespace hal::ahci

namespace hal::disk {

constinit kernel::SpinLock<Vol> BOOT{kernel::LockRank::DiskVolume, EMPTY};
constinit kernel::SpinLock<Vol> DATA{kernel::LockRank::DiskVolume, EMPTY};
constinit kernel::SpinLock<Vol> ROOT{kernel::LockRank::DiskVolume, EMPTY};

namespace {
// The guard is a temporary that dies with the return statement, so the caller works on its own
// copy and holds no role lock during the slow transfer.
Vol copy_out(kernel::SpinLock<Vol>& l) { return *l.lock(); }
}  // namespace

void init() {
    Roles r;
    // A working AHCI controller ends the search: the IDE positions are not probed, and only /data
    // gets a volume.
    if (ahci::init()) {
        r = ahci_roles();
    } else {
        // The bus and the optional DMA function are set before probe_ide, whose ata::init calls
        // start talking to the drives.
        ata::use_bus(ata::port_bus());
        ata::use_dma(ata::find_bus_master());
        r = choose_ide(probe_ide(), [](const Vol& v, const char* role) {
            syslog::log("disk: {} has {} sectors, too few for {}: not used", v.position, v.capacity, role);
        });
    }
    *BOOT.lock() = r.boot;
    *DATA.lock() = r.data;
    *ROOT.lock() = r.root;
}

bool vol_read(const Vol& v, u32 lba, u8 buf[512]) {
    auto abs = absolute(v, lba);
    if (!abs) return false;
    switch (v.backend) {
        case Backend::Ata:
            // The ATA read takes only a sector number, so the drive must be selected first;
            // otherwise the transfer would use whichever drive was selected last.
            ata::select_channel(v.port, v.drive);
            return ata::read_sector(*abs, buf);
        case Backend::Ahci:
            return ahci::read_sector(*abs, buf);
        case Backend::None:
            break;
    }
    return false;
}

bool vol_read_many(const Vol& v, u32 lba, u32 count, u8* buf) {
    auto abs = absolute(v, lba);
    // The last sector, *abs + count - 1, must not wrap either. From 0xFFFFFFFE a count of 2 passes
    // and 3 is refused. The count != 0 test comes first because 0 - 1 would wrap to the largest
    // u32.
    if (!abs || (count != 0 && count - 1 > UINT32_MAX - *abs)) return false;
    switch (v.backend) {
        case Backend::Ata:
            ata::select_channel(v.port, v.drive);
            return ata::read_sectors(*abs, count, buf);
        case Backend::Ahci:
            // Sector by sector, stopping at the first failure; buf then already holds the sectors
            // read before it. A count of 0 succeeds without touching the disk.
            for (u32 i = 0; i < count; ++i)
                if (!ahci::read_sector(*abs + i, buf + 512u * i)) return false;
            return true;
        case Backend::None:
            break;
    }
    return false;
}

// Sectors are relative to the volume: on a base of 0x200000, lba 5 lands on 0x200005. A role that
// is EMPTY refuses the write with false.
bool vol_write(const Vol& v, u32 lba, const u8 buf[512]) {
    auto abs = absolute(v, lba);
    if (!abs) return false;
    switch (v.backend) {
        case Backend::Ata:
            ata::select_channel(v.port, v.drive);
            return ata::write_sector(*abs, buf);
        case Backend::Ahci:
            return ahci::write_sector(*abs, buf);
        case Backend::None:
            break;
    }
    return false;
}

bool read_sector(u32 lba, u8 buf[512]) { return vol_read(copy_out(DATA), lba, buf); }
bool write_sector(u32 lba, const u8 buf[512]) { return vol_write(copy_out(DATA), lba, buf); }
bool read_sectors(u32 lba, u32 count, u8* buf) { return vol_read_many(copy_out(DATA), lba, count, buf); }
bool root_read_sectors(u32 lba, u32 count, u8* buf) { return vol_read_many(copy_out(ROOT), lba, count, buf); }
bool root_read_sector(u32 lba, u8 buf[512]) { return vol_read(copy_out(ROOT), lba, buf); }
bool root_write_sector(u32 lba, const u8 buf[512]) { return vol_write(copy_out(ROOT), lba, buf); }
bool boot_write_sector(u32 lba, const u8 buf[512]) { return vol_write(copy_out(BOOT), lba, buf); }

bool present() { return copy_out(DATA).backend != Backend::None; }
bool boot_present() { return copy_out(BOOT).backend != Backend::None; }
bool root_present() { return copy_out(ROOT).backend != Backend::None; }
// True when /data starts at sector 0 of a disk of its own. The boot-disk fallback and the AHCI
// volume both start at FALLBACK_BASE, so they answer false.
bool dedicated() {
    const Vol v = copy_out(DATA);
    return v.backend != Backend::None && v.base_lba == 0;
}
u32 base_lba() { return copy_out(DATA).base_lba; }
// Sectors of the whole disk, base included. It is 0 for an AHCI volume as well as for no volume,
// so use present() to tell whether there is one.
u32 capacity_sectors() { return copy_out(DATA).capacity; }
const char* position() { return copy_out(DATA).position; }
u32 root_capacity() { return copy_out(ROOT).capacity; }
const char* root_position() { return copy_out(ROOT).position; }
const char* backend_name() { return backend_text(copy_out(DATA).backend); }

}  // namespace hal::disk
