// File probes: path operations, a handle and /mnt on the running kernel; the
// files they leave in slot 5 are read back on the host after power-off.
#include <cstdint>
#include <string_view>

#include "hal/ata.hpp"
#include "hal/serial.hpp"
#include "hal/tsc.hpp"
#include "probe.hpp"
#include "store/cache.hpp"
#include "store/mnt.hpp"
#include "store/vfs.hpp"

namespace {

using hal::serial::print;
using kest::Bytes;
using kest::MutBytes;

constexpr unsigned SLOT = 5;
constexpr std::size_t WRITTEN = 9000, APPENDED = 100, HANDLE_BYTES = 300;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + i / 7); }

Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

const char* outcome(const vfs::Status& s) {
    static const char* names[] = {"NoSpace",  "TooLarge", "NotFound", "WrongKind", "Exists",
                                  "NotEmpty", "BadSlot",  "Corrupt",  "ReadOnly"};
    return s ? "ok" : names[static_cast<int>(s.error())];
}

std::uint8_t BUF[vfs::FILE_MAX];

}  // namespace

// Writes, appends, moves and a handle's write-back in slot 5, then lists them.
KEST_PROBE(files_write) {
    for (std::size_t i = 0; i < WRITTEN + APPENDED; ++i) BUF[i] = pattern(i);
    print("mkdir: {}\n", outcome(vfs::mkdir(SLOT, vfs::Dir::Files, text("probe"))));
    print("write: {}\n", outcome(vfs::write(SLOT, vfs::Dir::Files, text(" probe / paths.txt "),
                                            Bytes(BUF, WRITTEN), false)));
    print("append: {}\n", outcome(vfs::write(SLOT, vfs::Dir::Files, text("probe/paths.txt"),
                                             Bytes(BUF + WRITTEN, APPENDED), true)));
    print("tmp: {}\n", outcome(vfs::write(SLOT, vfs::Dir::Tmp, text("moved"), text("from tmp\n"), false)));
    print("mv: {}\n",
          outcome(vfs::mv(SLOT, vfs::Dir::Tmp, text("moved"), vfs::Dir::Files, text("probe/moved"))));
    print("mnt write: {}\n", outcome(vfs::write(SLOT, vfs::Dir::Mnt, text("README.md"), text("x"), false)));
    const auto h = cache::open(SLOT, vfs::Dir::Files, text("probe/handle.bin"));
    if (!h) {
        print("handle: none\n");
        return 1;
    }
    for (std::size_t i = 0; i < HANDLE_BYTES; ++i) BUF[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
    const auto wrote = cache::write(*h, 10, Bytes(BUF, HANDLE_BYTES));
    print("handle: {} wrote {} size {}\n", *h, wrote ? *wrote : 0, cache::size(*h).value_or(0));
    print("close: {}\n", cache::close(*h) ? "ok" : "failed");
    const auto n = vfs::list(SLOT, vfs::Dir::Files, text("probe"), MutBytes(BUF, 256));
    print("listing: {}\n", n ? std::string_view(reinterpret_cast<const char*>(BUF), *n) : "none");
    return 0;
}

// After a restart: the files of files_write, read back through the store.
KEST_PROBE(files_read) {
    const auto n = vfs::read(SLOT, vfs::Dir::Files, text("probe/paths.txt"), MutBytes(BUF, sizeof BUF));
    bool same = n && *n == WRITTEN + APPENDED;
    for (std::size_t i = 0; same && i < *n; ++i) same = BUF[i] == pattern(i);
    print("paths.txt: {}\n", same ? "intact" : "different");
    print("handle.bin size: {}\n", vfs::size(SLOT, vfs::Dir::Files, text("probe/handle.bin")).value_or(0));
    const auto m = mnt::list(MutBytes(BUF, 256));
    print("mnt: {}", std::string_view(reinterpret_cast<const char*>(BUF), m));
    print("mnt size commands.txt: {}\n", mnt::size(text("commands.txt")).value_or(0));
    return 0;
}

// Timings in the guest: writes, appends and reads of 4 KiB and 64 KiB files in
// slot 6, and one whole-slot persist alone, five runs each (microseconds).
KEST_PROBE(files_bench) {
    constexpr unsigned BENCH_SLOT = 6;
    constexpr int RUNS = 5;
    for (std::size_t i = 0; i < vfs::FILE_MAX; ++i) BUF[i] = pattern(i);
    for (std::size_t size : {std::size_t{4096}, std::size_t{vfs::FILE_MAX}}) {
        for (int r = 0; r < RUNS; ++r) {
            std::uint64_t t0 = hal::tsc::now_us();
            const bool w = vfs::write(BENCH_SLOT, vfs::Dir::Files, text("w"), Bytes(BUF, size), false).ok();
            const std::uint64_t write_us = hal::tsc::now_us() - t0;
            (void)vfs::write(BENCH_SLOT, vfs::Dir::Files, text("a"), Bytes(), false);
            t0 = hal::tsc::now_us();
            const bool a = vfs::write(BENCH_SLOT, vfs::Dir::Files, text("a"), Bytes(BUF, size), true).ok();
            const std::uint64_t append_us = hal::tsc::now_us() - t0;
            t0 = hal::tsc::now_us();
            const bool rd = vfs::read(BENCH_SLOT, vfs::Dir::Files, text("w"), MutBytes(BUF, size)) == size;
            const std::uint64_t read_us = hal::tsc::now_us() - t0;
            print("size {} write_us {} append_us {} read_us {} ok {}\n", size, write_us, append_us, read_us,
                  w && a && rd ? "yes" : "no");
        }
    }
    for (int r = 0; r < RUNS; ++r) {
        auto g = vfs::STORES[BENCH_SLOT].lock();
        probes::differ_on_disk(BENCH_SLOT);  // the persist below writes all 417 sectors
        const std::uint64_t t0 = hal::tsc::now_us();
        const bool ok = vfs::persist_locked(BENCH_SLOT, **g);
        print("persist_us {} ok {}\n", hal::tsc::now_us() - t0, ok ? "yes" : "no");
    }
    return 0;
}

// Files across the two ways the IDE driver reads runs of sectors: each probe
// writes its own file in slot 7 and reads back the other's, as the mount
// loaded it. The PIO one first switches bus-master DMA off and mounts again,
// so every sector it looks at came through the data port.
namespace {

constexpr unsigned XFER_SLOT = 7;
constexpr std::size_t XFER_BYTES = 60000;  // 15 sealed blocks, about 120 sectors

std::uint8_t xfer_byte(std::size_t i, std::uint8_t seed) {
    return static_cast<std::uint8_t>(i * seed + i / 509);
}

void xfer(std::string_view mine, std::uint8_t my_seed, std::string_view theirs, std::uint8_t their_seed) {
    print("dma: {}\n", hal::ata::dma_in_use() ? "yes" : "no");
    const auto n = vfs::read(XFER_SLOT, vfs::Dir::Files, text(theirs), MutBytes(BUF, sizeof BUF));
    bool same = n && *n == XFER_BYTES;
    for (std::size_t i = 0; same && i < XFER_BYTES; ++i) same = BUF[i] == xfer_byte(i, their_seed);
    print("{}: {}\n", theirs, !n ? "missing" : same ? "intact" : "different");
    for (std::size_t i = 0; i < XFER_BYTES; ++i) BUF[i] = xfer_byte(i, my_seed);
    (void)vfs::mkdir(XFER_SLOT, vfs::Dir::Files, text("xfer"));
    print("write {}: {}\n", mine,
          outcome(vfs::write(XFER_SLOT, vfs::Dir::Files, text(mine), Bytes(BUF, XFER_BYTES), false)));
}

}  // namespace

KEST_PROBE(files_xfer_pio) {
    hal::ata::force_pio(true);
    vfs::mount();
    xfer("xfer/pio.bin", 7, "xfer/dma.bin", 13);
    return 0;
}

KEST_PROBE(files_xfer_dma) {
    xfer("xfer/dma.bin", 13, "xfer/pio.bin", 7);
    return 0;
}
