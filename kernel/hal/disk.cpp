// Disk volumes: the role rule and the capacity check, independent of the machine.
#include "hal/disk.hpp"

#include "hal/ata.hpp"

namespace hal::disk {

namespace {

Vol ide(const char* text, u32 base, u32 capacity, u16 port, u8 drive) {
    return Vol{text, base, capacity, port, drive, Backend::Ata};
}

bool holds(const Vol& v, u32 sectors) {
    if (v.backend == Backend::Ahci) return true;  // never identified: capacity reads 0
    if (v.backend != Backend::Ata) return false;
    // Summed in 64 bits so that base plus need cannot wrap a u32. The fallback /data volume needs
    // 0x200000 + 0x2481 = 0x202481 sectors of the whole disk; exactly that many pass.
    return static_cast<std::uint64_t>(v.capacity) >= static_cast<std::uint64_t>(v.base_lba) + sectors;
}

}  // namespace

Roles ahci_roles() {
    Roles r;
    r.data = Vol{POS_AHCI, FALLBACK_BASE, 0, 0, 0, Backend::Ahci};
    return r;
}

Roles assign(const Found& f) {
    Roles r;
    if (f.boot) r.boot = ide(POS_PRIMARY_MASTER, 0, f.boot_capacity, BOOT_POSITION.port, BOOT_POSITION.drive);
    const unsigned n = f.count < MAX_CANDIDATES ? f.count : MAX_CANDIDATES;
    if (n == 0) {
        // With the boot disk alone, /data shares it from FALLBACK_BASE on and root stays EMPTY;
        // with no disk found, all three roles stay EMPTY.
        if (f.boot)
            r.data = ide(POS_BOOT_FALLBACK, FALLBACK_BASE, f.boot_capacity, BOOT_POSITION.port,
                         BOOT_POSITION.drive);
        return r;
    }
    if (n == 1) {
        r.data = f.candidates[0];
        return r;
    }
    // Smallest becomes root, largest data; among equals the earliest wins.
    unsigned small = 0, large = 0;
    // Strict comparisons keep the earliest of equals: capacities 500, 100, 500 give small = 1 and
    // large = 0.
    for (unsigned i = 1; i < n; ++i) {
        if (f.candidates[i].capacity < f.candidates[small].capacity) small = i;
        if (f.candidates[i].capacity > f.candidates[large].capacity) large = i;
    }
    // The indexes meet only when all capacities are equal, both still 0. Splitting them keeps root
    // and /data off the same disk; n is at least 2 here, so index 1 exists.
    if (small == large) {
        small = 0;
        large = 1;
    }
    r.root = f.candidates[small];
    r.data = f.candidates[large];
    return r;
}

bool fits_data(const Vol& v) { return holds(v, DATA_SECTORS); }
bool fits_root(const Vol& v) { return holds(v, ROOT_SECTORS); }

Dropped drop_small(Roles& r) {
    // A disk too small for its role would fail every write of what lives
    // there; without it the store is plainly memory-only.
    const bool data = r.data.backend != Backend::None && !fits_data(r.data);
    const bool root = r.root.backend != Backend::None && !fits_root(r.root);
    if (data) r.data = EMPTY;
    if (root) r.root = EMPTY;
    return data && root ? Dropped::Both : data ? Dropped::Data : root ? Dropped::Root : Dropped::None;
}

Found probe_ide() {
    Found f;
    for (const Position& pos : PROBE_ORDER) {
        if (!ata::init(pos.port, pos.drive)) continue;
        // capacity_sectors takes no position, so it is read straight after the init of the same
        // drive. Positions that fail leave no gap, and PROBE_ORDER's length keeps count within the
        // array.
        f.candidates[f.count++] = ide(pos.text, 0, ata::capacity_sectors(), pos.port, pos.drive);
    }
    if (ata::init(BOOT_POSITION.port, BOOT_POSITION.drive)) {
        f.boot = true;
        f.boot_capacity = ata::capacity_sectors();
    }
    return f;
}

const char* backend_text(Backend b) {
    switch (b) {
        case Backend::Ata:
            return "ATA (IDE)";
        case Backend::Ahci:
            return "AHCI (SATA)";
        case Backend::None:
            break;
    }
    return "none (RAM)";
}

}  // namespace hal::disk
