// The /mnt archive walk on arbitrary bytes: every file it hands out lies
// inside the archive, and list, read and size stay inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/mnt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so any read past it trips ASan.
    std::vector<std::uint8_t> a(data, data + size);
    const kest::Bytes arc(a);
    std::size_t files = 0;
    mnt::for_each_in(arc, [&](kest::Bytes name, kest::Bytes body) {
        if (name.data() < a.data() || body.data() + body.size() > a.data() + a.size()) std::abort();
        if (name.data() + name.size() != body.data()) std::abort();
        ++files;
        return true;
    });
    std::uint8_t out[64];
    const std::size_t cap = size % 65;
    if (mnt::list_in(arc, kest::MutBytes(out, cap)) > cap) std::abort();
    const kest::Bytes name = arc.first(size < 3 ? size : 3);
    if (auto n = mnt::read_in(arc, name, kest::MutBytes(out, cap)); n && *n > cap) std::abort();
    (void)mnt::size_in(arc, name);
    for (std::size_t off = 0; off < size + 3; ++off) (void)mnt::rd_u32(arc, off);
    return files > size ? 1 : 0;
}
