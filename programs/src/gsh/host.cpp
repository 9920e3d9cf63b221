// gsh on the host, the twin that the host build of ferrow runs: pages and
// contexts from the store on the disk image named by KEST_STORE_DISK, as
// the identity of the slot in KEST_STORE_SLOT; the page on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gsh.hpp"
#include "store_disk.hpp"

#ifndef GSH_TEST_HELPERS
#define GSH_TEST_HELPERS 0
#endif

namespace {

struct HostIo final : gsh::Io {
    ferrow_host::DiskStore& store;
    explicit HostIo(ferrow_host::DiskStore& s) : store(s) {}
    std::optional<std::size_t> read(kest::u64 code, kest::Bytes path, kest::MutBytes buf) override {
        return store.read(code, path, buf);
    }
    void out(kest::Bytes text) override {
        const kest::u8* p = text.data();
        std::size_t n = text.size();
        while (n > 0) {
            ssize_t k = ::write(1, p, n);
            if (k <= 0) return;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
    void fault() override { asm volatile("movq $0, (%0)" : : "r"(std::uintptr_t{0}) : "memory"); }
};

}  // namespace

int main(int argc, char** argv) {
    const char* disk = std::getenv("KEST_STORE_DISK");
    const char* slot = std::getenv("KEST_STORE_SLOT");
    if (!disk || !slot) {
        std::fprintf(stderr, "gsh: KEST_STORE_DISK and KEST_STORE_SLOT name the store\n");
        return 1;
    }
    auto store = ferrow_host::DiskStore::open(disk, static_cast<unsigned>(std::atoi(slot)), false);
    if (!store) {
        std::fprintf(stderr, "gsh: cannot open the store on %s\n", disk);
        return 1;
    }
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    std::vector<kest::u8> arena(gsh::ARENA_BYTES);
    HostIo io(*store);
    return gsh::run(io, kest::Bytes(reinterpret_cast<const kest::u8*>(args.data()), args.size()), arena,
                    GSH_TEST_HELPERS != 0);
}
