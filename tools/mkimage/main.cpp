// kest-mkimage: writes the boot region of a Kestrin boot disk image. The file stays
// a sparse image large enough for the fallback data volume behind the boot region;
// a rebuild rewrites only the boot region, so data already on the volume is kept.
// --region-out writes the boot region alone, as an upgrade image carries it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kest_boot/image.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int usage() {
    std::fprintf(stderr,
                 "usage: kest-mkimage --mbr FILE --stage2 FILE --kernel FILE [--ramdisk FILE]\n"
                 "                    [--no-phys-offset] [-o IMAGE] [--region-out FILE]\n");
    return 2;
}

// Appends data at the next sector of the boot region and describes it.
kest_boot::Payload place(Bytes& region, const Bytes& data) {
    kest_boot::Payload p{static_cast<std::uint32_t>(region.size() / kest_boot::SECTOR),
                         static_cast<std::uint32_t>(data.size()), kest_boot::crc32(data.data(), data.size())};
    region.insert(region.end(), data.begin(), data.end());
    region.resize((region.size() + kest_boot::SECTOR - 1) / kest_boot::SECTOR * kest_boot::SECTOR, 0);
    return p;
}

[[nodiscard]] bool write_image(const std::string& path, const Bytes& region) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);  // never truncate: the data volume lives here
    if (fd < 0) {
        std::fprintf(stderr, "kest-mkimage: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<std::uint64_t>(st.st_size) < kest_boot::MIN_IMAGE_BYTES)
        ok = ::ftruncate(fd, static_cast<off_t>(kest_boot::MIN_IMAGE_BYTES)) == 0;
    std::size_t done = 0;
    while (ok && done < region.size()) {
        ssize_t n = ::pwrite(fd, region.data() + done, region.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    if (!ok) std::fprintf(stderr, "kest-mkimage: %s: %s\n", path.c_str(), std::strerror(errno));
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mbr_path, stage2_path, kernel_path, ramdisk_path, out_path, region_path;
    bool no_phys = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& dst) {
            if (i + 1 >= argc) return false;
            dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--mbr")
            ok = value(mbr_path);
        else if (a == "--stage2")
            ok = value(stage2_path);
        else if (a == "--kernel")
            ok = value(kernel_path);
        else if (a == "--ramdisk")
            ok = value(ramdisk_path);
        else if (a == "-o")
            ok = value(out_path);
        else if (a == "--region-out")
            ok = value(region_path);
        else if (a == "--no-phys-offset")
            no_phys = true;
        else
            ok = false;
        if (!ok) return usage();
    }
    if (mbr_path.empty() || stage2_path.empty() || kernel_path.empty() ||
        (out_path.empty() && region_path.empty()))
        return usage();

    auto mbr = read_file(mbr_path), stage2 = read_file(stage2_path), kernel = read_file(kernel_path);
    std::optional<Bytes> ramdisk = ramdisk_path.empty() ? Bytes{} : read_file(ramdisk_path);
    for (auto [data, path] : {std::pair{&mbr, &mbr_path},
                              {&stage2, &stage2_path},
                              {&kernel, &kernel_path},
                              {&ramdisk, &ramdisk_path}}) {
        if (!*data) {
            std::fprintf(stderr, "kest-mkimage: cannot read %s\n", path->c_str());
            return 1;
        }
    }
    if (mbr->size() != kest_boot::SECTOR || (*mbr)[510] != 0x55 || (*mbr)[511] != 0xAA) {
        std::fprintf(stderr, "kest-mkimage: %s is not a 512-byte boot sector with 55 AA\n", mbr_path.c_str());
        return 1;
    }
    if (stage2->empty() || stage2->size() > kest_boot::STAGE2_MAX) {
        std::fprintf(stderr, "kest-mkimage: second stage must be 1..%u bytes\n", kest_boot::STAGE2_MAX);
        return 1;
    }
    if (kernel->empty()) {
        std::fprintf(stderr, "kest-mkimage: empty kernel\n");
        return 1;
    }

    Bytes region(*mbr);
    region.resize(kest_boot::SECTOR * kest_boot::STAGE2_LBA, 0);  // the header sector, filled below
    kest_boot::ImageHeader h{};
    h.version = kest_boot::IMAGE_VERSION;
    h.flags = no_phys ? kest_boot::FLAG_NO_PHYS_OFFSET : 0;
    h.stage2 = place(region, *stage2);
    h.kernel = place(region, *kernel);
    h.ramdisk = ramdisk->empty() ? kest_boot::Payload{0, 0, 0} : place(region, *ramdisk);
    if (region.size() / kest_boot::SECTOR > kest_boot::BOOT_REGION_SECTORS) {
        std::fprintf(stderr, "kest-mkimage: kernel and ramdisk do not fit before the data volume\n");
        return 1;
    }
    kest_boot::encode_header(region.data() + kest_boot::SECTOR * kest_boot::HEADER_LBA, h);
    if (!region_path.empty()) {
        std::ofstream out(region_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(region.data()), static_cast<std::streamsize>(region.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "kest-mkimage: cannot write %s\n", region_path.c_str());
            return 1;
        }
    }
    return out_path.empty() || write_image(out_path, region) ? 0 : 1;
}
