// libFuzzer target: the KEDK archive walk, the overlay header and sectors,
// and the ELF checks and layout, on arbitrary bytes. The input lives in an
// exactly sized heap copy, so any read past it is an ASan report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "program/bin.hpp"
#include "program/elf.hpp"

namespace {

struct Disk final : bin::SectorSource {
    const std::uint8_t* data;
    std::size_t size;
    bool present() override { return true; }
    bool read(std::uint32_t lba, std::uint8_t buf[512]) override {
        // Sector k of the input stands for data sector 0x2080 + k; past the input the read fails.
        std::uint64_t k = lba - bin::OVERLAY_HEADER_SECTOR;
        if (lba < bin::OVERLAY_HEADER_SECTOR || k * 512 >= size) return false;
        std::size_t n = size - k * 512 < 512 ? size - k * 512 : 512;
        std::memset(buf, 0, 512);
        std::memcpy(buf, data + k * 512, n);
        return true;
    }
};

void names(std::string_view, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = in[0];
    std::vector<std::uint8_t> copy(in + 1, in + size);
    kest::Bytes data(copy.data(), copy.size());
    switch (mode % 3) {
        case 0: {
            // Names taken from the archive itself as well as fixed ones.
            for (const char* n : {"ls", "hello", "", "xtest"})
                (void)bin::lookup_in(data, kest::as_bytes(n, std::strlen(n)));
            if (data.size() > 10)
                (void)bin::lookup_in(data,
                                     data.subspan(10, data[8] % 16 < data.size() - 10 ? data[8] % 16 : 0));
            bin::for_each_in(data, names, nullptr);
            break;
        }
        case 1: {
            static std::vector<std::uint8_t> buf(bin::OVERLAY_MAX);
            Disk d;
            d.data = copy.data();
            d.size = copy.size();
            std::uint32_t len = bin::load_overlay(d, buf);
            if (len > bin::OVERLAY_MAX) __builtin_trap();
            (void)bin::lookup_in({buf.data(), len}, kest::as_bytes("ls", 2));
            break;
        }
        default: {
            static std::vector<std::uint8_t> program(kest_abi::PROGRAM_SIZE), stack(kest_abi::STACK_SIZE);
            elf::Window w{{program.data(), program.size()}, {stack.data(), stack.size()}};
            auto r = elf::load_into(data, data.first(data.size() / 2), w);
            if (r && !elf::is_canonical(r.value().entry)) __builtin_trap();
            break;
        }
    }
    return 0;
}
