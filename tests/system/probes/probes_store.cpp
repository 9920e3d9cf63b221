// Store probes: the disk roles and mount outcome, a file sealed into a slot
// and persisted for a host-side reader, and persist/mount timings.
#include <cstdint>
#include <string_view>

#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "probe.hpp"
#include "store/vault.hpp"
#include "store/vfs.hpp"
#include "task/syslog.hpp"

namespace {

using hal::serial::print;

// store_seal writes this slot and node, and store_read looks for the file at exactly the same
// place, so both probes depend on these values.
constexpr unsigned PROBE_SLOT = 3;
constexpr unsigned PROBE_NODE = 3;
constexpr std::size_t PROBE_LINES = 200;  // "kestrin sealed probe NNNN\n", 26 bytes each
constexpr std::size_t PROBE_BYTES = PROBE_LINES * 26;

// Fills exactly PROBE_BYTES at out. store_seal seals this text and store_read rebuilds it to
// compare, so the output must depend on nothing but the line number.
void probe_text(std::uint8_t* out) {
    for (std::size_t i = 0; i < PROBE_LINES; ++i) {
        constexpr std::string_view head = "kestrin sealed probe ";
        std::uint8_t* p = out + i * 26;
        for (std::size_t j = 0; j < head.size(); ++j) p[j] = static_cast<std::uint8_t>(head[j]);
        std::size_t v = i;
        for (int d = 3; d >= 0; --d, v /= 10) p[head.size() + d] = static_cast<std::uint8_t>('0' + v % 10);
        p[25] = '\n';
    }
}

void show_vol(const char* role, const hal::disk::Vol& v) {
    print("{}: {} base {} capacity {} backend {}\n", role, v.position, v.base_lba, v.capacity,
          hal::disk::backend_text(v.backend));
}

void dump_log() {
    syslog::dump([](std::string_view line, void*) { print("log: {}\n", line); }, nullptr);
}

}  // namespace

// What start-up chose and mounted.
KEST_PROBE(store_info) {
    // The guard is a temporary that lives to the end of the statement, so the reference stays
    // valid throughout show_vol.
    show_vol("boot", *hal::disk::BOOT.lock());
    show_vol("data", *hal::disk::DATA.lock());
    show_vol("root", *hal::disk::ROOT.lock());
    print("dedicated: {}\n", hal::disk::dedicated() ? "yes" : "no");
    print("store: {}\n", vfs::disk_backed() ? "disk" : "memory");
    // The key is kept because the second take below only shows whether it is handed out again, and
    // verify_recovery still needs the first result.
    auto key = vfs::take_fresh_setup();
    print("fresh: {}\n", key ? "yes" : "no");
    print("fresh again: {}\n", vfs::take_fresh_setup() ? "yes" : "no");
    if (key) print("recovery verifies: {}\n", vfs::verify_recovery(*key) ? "yes" : "no");
    print("provisioned: {}\n", vfs::is_provisioned() ? "yes" : "no");
    unsigned damaged = 0;
    for (auto& s : vfs::STORES) damaged += (*s.lock())->damaged ? 1 : 0;
    print("damaged: {}\n", damaged);
    dump_log();
    return 0;
}

// Seals the probe text into a file "probe.txt" of slot 3 and persists the slot.
KEST_PROBE(store_seal) {
    static std::uint8_t text[PROBE_BYTES];
    probe_text(text);
    // Held until the probe returns, so the edits, the consistency check and the persist all happen
    // under one lock.
    auto g = vfs::STORES[PROBE_SLOT].lock();
    vfs::Slot& slot = **g;
    vfs::Store& img = slot.image;
    vfs::Node root = vfs::node_at(img, 0);
    vfs::Node f = vfs::node_at(img, PROBE_NODE);
    f.reset();
    f.set_kind(vfs::Kind::File);
    f.set_parent(0);
    f.set_name(kest::as_bytes("probe.txt", 9));
    std::size_t done = 0;
    // b is both the block's index within the file and its place in the image, so blocks are filled
    // from 0 up, whatever the slot held there.
    unsigned b = 0;
    while (done < PROBE_BYTES) {
        // The last piece may be shorter than BLOCK_DATA and is sealed at its own length;
        // store_read works out the same length from the file size.
        const std::size_t n = PROBE_BYTES - done < vfs::BLOCK_DATA ? PROBE_BYTES - done : vfs::BLOCK_DATA;
        auto sealed = vault::seal(PROBE_SLOT, kest::Bytes(text + done, n),
                                  kest::MutBytes(vfs::block_at(img, b), vfs::BLOCK_BYTES));
        if (!sealed) {
            print("seal refused\n");
            return 2;
        }
        vfs::use_byte(img, b) = 1;
        f.set_block(b, static_cast<std::uint16_t>(b));
        done += n;
        ++b;
    }
    f.set_block_count(b);
    f.set_size(PROBE_BYTES);
    // Linked only after every block is sealed, so a refused seal leaves the root's child list as
    // it was. This matches the parent 0 set above, and the count of 1 makes the probe file the
    // root's only child.
    root.set_child(0, PROBE_NODE);
    root.set_child_count(1);
    // Both results are only printed; the probe returns 0 either way, so a test has to read these
    // lines.
    print("consistent: {}\n", vfs::consistent(img) ? "yes" : "no");
    print("persist: {}\n", vfs::persist_locked(PROBE_SLOT, slot) ? "ok" : "failed");
    print("blocks: {} bytes: {}\n", b, PROBE_BYTES);
    return 0;
}

// Opens the probe file of slot 3 as loaded at start-up.
KEST_PROBE(store_read) {
    static std::uint8_t want[PROBE_BYTES];
    static std::uint8_t got[vfs::BLOCK_DATA];
    probe_text(want);
    auto g = vfs::STORES[PROBE_SLOT].lock();
    const vfs::Store& img = (*g)->image;
    vfs::Node root = vfs::node_at(img, 0);
    if (root.child_count() != 1 || root.child(0) != PROBE_NODE) {
        print("probe file: missing\n");
        return 1;
    }
    vfs::Node f = vfs::node_at(img, PROBE_NODE);
    std::size_t left = f.size(), at = 0;
    // A wrong size makes same false at once, which skips the loop and keeps want[at + j] within
    // its PROBE_BYTES.
    bool same = left == PROBE_BYTES;
    for (unsigned i = 0; same && i < f.block_count(); ++i) {
        const std::size_t n = left < vfs::BLOCK_DATA ? left : vfs::BLOCK_DATA;
        // The sealed input is the plain length plus vault::OVERHEAD, and the length that comes
        // back must equal n, or the block counts as unopened.
        auto opened =
            vault::open(PROBE_SLOT, kest::Bytes(vfs::block_at(img, f.block(i)), n + vault::OVERHEAD),
                        kest::MutBytes(got, sizeof got));
        if (!opened || *opened != n) {
            print("probe file: block {} does not open\n", i);
            return 1;
        }
        for (std::size_t j = 0; j < n; ++j) same = same && got[j] == want[at + j];
        at += n;
        left -= n;
    }
    print("probe file: {}\n", same ? "intact" : "different");
    return 0;
}

// Timings: one slot persisted whole (every sector differs on disk), 17 slots
// mounted, single sectors.
KEST_PROBE(store_bench) {
    constexpr int RUNS = 5;
    std::uint64_t persist_us[RUNS], mount_us[RUNS];
    for (int r = 0; r < RUNS; ++r) {
        {
            // The inner braces release this guard before vfs::mount() runs below.
            auto g = vfs::STORES[PROBE_SLOT].lock();
            // Done before t0 is taken, so preparing the slot is not counted in the persist time.
            probes::differ_on_disk(PROBE_SLOT);  // the persist below writes all 417 sectors
            const std::uint64_t t0 = hal::tsc::now_us();
            const bool ok = vfs::persist_locked(PROBE_SLOT, **g);
            persist_us[r] = hal::tsc::now_us() - t0;
            if (!ok) print("persist failed\n");
        }
        const std::uint64_t t0 = hal::tsc::now_us();
        vfs::mount();
        mount_us[r] = hal::tsc::now_us() - t0;
    }
    // Printed after all runs, which keeps this serial output out of the measured spans.
    for (int r = 0; r < RUNS; ++r) print("persist_us {} mount_us {}\n", persist_us[r], mount_us[r]);
    std::uint8_t buf[512];
    const std::uint64_t t0 = hal::tsc::now_us();
    for (int i = 0; i < 100; ++i) (void)hal::disk::read_sector(1 + i, buf);
    const std::uint64_t t1 = hal::tsc::now_us();
    // Overwrites sectors 2086 to 2185 (1 + 417 * 5 = 2086) with whatever the last read left in
    // buf, so their former contents are lost.
    for (int i = 0; i < 100; ++i) (void)hal::disk::write_sector(1 + 417 * 5 + i, buf);
    const std::uint64_t t2 = hal::tsc::now_us();
    // Whole-number averages over 100 sectors: a total of 1234 us prints as 12.
    print("sector_read_us {} sector_write_us {}\n", (t1 - t0) / 100, (t2 - t1) / 100);
    return 0;
}
