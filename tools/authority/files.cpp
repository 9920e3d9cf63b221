// Whole-file reads and writes for the authority's tools.
#include "files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace authority {

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& data, bool secret) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        if (secret) ::chmod(tmp.c_str(), 0600);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool write_if_changed(const std::string& path, const std::string& data, bool secret) {
    if (auto old = read_file(path); old && std::string(old->begin(), old->end()) == data) return true;
    return write_file(path, data, secret);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n))) {
        std::fprintf(stderr, "kest-authority: cannot read /dev/urandom\n");
        std::exit(2);
    }
    return out;
}

}  // namespace authority
