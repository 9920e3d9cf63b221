// The local diagnostic commands: memory, disks, mounts, tasks, sockets and the kernel log.
#include "arch/x86_64/interrupts.hpp"
#include "console/console_machine.hpp"
#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "mm/memory_machine.hpp"
#include "program/bin.hpp"
#include "store/vfs.hpp"
#include "task/sched.hpp"
#include "task/syslog.hpp"

namespace console {

namespace {

using hal::serial::print;

constexpr u64 MIB = 1'048'576;
constexpr u64 GIB_SECTORS = 2'097'152;  // 512-byte sectors in one GiB
constexpr unsigned SOCKETS = 32;        // the socket table's size

// /data is persistent only when the store really mounted on a data volume.
bool persistent() { return hal::disk::present() && vfs::disk_backed(); }

// Tenths of a GiB, truncated.
u64 gib_tenths(u64 sectors) { return sectors * 10 / GIB_SECTORS; }

// The log lines are copied out before printing: the ring's lock is never
// held while output (which takes the COM1 lock) is written.
struct LogCopy {
    char lines[syslog::RING_LINES][syslog::LINE_BYTES];
    std::size_t lens[syslog::RING_LINES];
    std::size_t count;
};
constinit LogCopy LOG_COPY{};

}  // namespace

void free() {
    print("RAM: {} MiB usable; {} MiB reserved (program window + user stack)\n", memory::total_ram() / MIB,
          memory::reserved_bytes() / MIB);
}

void df() {
    if (persistent())
        print("/data: persistent ({}, write-through, encrypted)\n", hal::disk::backend_name());
    else
        print("/data: RAM only (no disk attached)\n");
}

void disk() {
    print("disk: {} \u2014 {}, 512 B sectors\n", hal::disk::backend_name(),
          hal::disk::dedicated() ? "dedicated /data disk (whole volume)" : "shared with boot disk");
    const u64 c = hal::disk::capacity_sectors();
    if (c != 0) {
        const u64 q = gib_tenths(c);
        print(
            "  physical size: {} sectors (~{}.{} GiB) \u2014 but /data uses only the small fixed layout\n"
            "  below; the rest is unused for now (growing /data to fill the disk is a later vfs change).\n",
            c, q / 10, q % 10);
    }
    const u32 base = hal::disk::base_lba();
    if (base != 0)
        print("  LBA {:>8}..{:<8}  boot region (kernel + ramdisk) \u2014 Kestrin never writes here\n", 0,
              base);
    print("  /data (encrypted, write-through) begins at LBA {}; offsets below are +that:\n", base);
    print("    +{:>6}            superblock (magic KDSK + fingerprint)\n", 0);
    const vfs::Layout l = vfs::layout();
    print("    +{:>6}..{:<6}    per-user stores ({} users x {} sectors, {} B each)\n", l.first_slot_sector,
          l.first_slot_sector + l.user_slots * l.sectors_per_slot, l.user_slots, l.sectors_per_slot,
          l.image_bytes);
    print("    +{:>6}+           signed /bin overlay (KOVL)\n", bin::OVERLAY_HEADER_SECTOR);
    if (!hal::disk::present())
        print(
            "  (!) no disk found \u2014 /data is RAM only. Check the storage controller (IDE master / "
            "AHCI).\n");
}

void mount_cmd() {
    if (persistent()) {
        const u64 q = gib_tenths(hal::disk::capacity_sectors());
        print("/data   {} @ {}   {}~{}.{} GiB, encrypted, write-through\n", hal::disk::backend_name(),
              hal::disk::position(), hal::disk::dedicated() ? "dedicated disk, " : "shared with boot disk, ",
              q / 10, q % 10);
    } else {
        print("/data   RAM only   NO disk detected \u2014 NOT persistent\n");
    }
    print("/mnt    baked volume    read-only\n");
    print("/bin    ramdisk+overlay read-only (signed)\n");
}

void ps_cmd() {
    print("TASK  STATE  KIND      USER\n");
    sched::for_each_task(
        [](std::size_t slot, std::string_view state, bool is_program, std::string_view label, void*) {
            const char* kind = slot == 0 ? "console" : is_program ? "process" : "kernel";
            print("{:<4}  {:<5}  {:<8}  {}\n", slot, state, kind,
                  label.empty() ? std::string_view("-") : label);
        },
        nullptr);
    // No network card driver yet: the socket table is always empty.
    print("\nresources: {} RAM frames free, sockets {}/{}, timer {} ticks\n", memory::free_frames(), 0,
          SOCKETS, interrupts::ticks());
}

void ports_cmd() {
    print("PROTO  LOCAL   STATE       PEER                 TASK\n");
    print("(no active sockets)\n");
}

void syslog_dump() {
    LOG_COPY.count = 0;
    syslog::dump(
        [](std::string_view line, void*) {
            if (LOG_COPY.count >= syslog::RING_LINES) return;
            const std::size_t n = line.size() < syslog::LINE_BYTES ? line.size() : syslog::LINE_BYTES;
            for (std::size_t i = 0; i < n; ++i) LOG_COPY.lines[LOG_COPY.count][i] = line[i];
            LOG_COPY.lens[LOG_COPY.count++] = n;
        },
        nullptr);
    for (std::size_t i = 0; i < LOG_COPY.count; ++i) {
        hal::serial::print_bytes(std::string_view(LOG_COPY.lines[i], LOG_COPY.lens[i]));
        hal::serial::print("\n");
    }
}

}  // namespace console
