// The kernel's /bin: the ramdisk and the overlay buffer filled from the data
// volume once at start-up and only read afterwards (no lock).
#include "hal/disk.hpp"
#include "program/bin.hpp"
#include "program/ramdisk.hpp"

namespace bin {
namespace {

alignas(SECTOR) u8 OVERLAY_BUF[OVERLAY_MAX];  // aligned for reads by DMA
constinit std::atomic<u32> OVERLAY_LEN{0};    // its store publishes the buffer

struct DataVolume final : SectorSource {
    bool present() override { return hal::disk::present(); }
    bool read(u32 lba, u8 buf[SECTOR]) override { return hal::disk::read_sector(lba, buf); }
    bool read_run(u32 lba, u32 count, u8* buf) override { return hal::disk::read_sectors(lba, count, buf); }
};

}  // namespace

void mount() {
    DataVolume disk;
    OVERLAY_LEN.store(load_overlay(disk, OVERLAY_BUF), std::memory_order_release);
}

Bytes overlay() { return {OVERLAY_BUF, OVERLAY_LEN.load(std::memory_order_acquire)}; }

std::optional<Entry> lookup(Bytes name) {
    if (auto e = lookup_in(ramdisk::bytes(), name)) return e;
    return lookup_in(overlay(), name);
}

void for_each_name(NameFn fn, void* ctx) {
    for_each_in(ramdisk::bytes(), fn, ctx);
    for_each_in(overlay(), fn, ctx);
}

}  // namespace bin
