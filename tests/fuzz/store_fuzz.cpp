// Mounts fuzzed headers and slot images (flags 0xA0 in the top three bits), or runs one fuzzed image
// through the checks mount applies: never a crash, and every slot used as
// loaded keeps every index inside its table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/vfs.hpp"

namespace {

using kest::u32;
using kest::u8;

// A flat disk of the sectors the store uses; reads past it give zeros.
struct Disk {
    static constexpr u32 SECTORS = 1 + 17 * 417;
    bool present = false;
    std::vector<u8> bytes = std::vector<u8>(SECTORS * 512);
    u32 bad_read = UINT32_MAX;
    bool read(u32 lba, u8* buf) {
        if (!present || lba == bad_read) return false;
        if (lba >= SECTORS)
            std::memset(buf, 0, 512);
        else
            std::memcpy(buf, &bytes[lba * 512], 512);
        return true;
    }
    bool write(u32 lba, const u8* buf) {
        if (!present) return false;
        if (lba < SECTORS) std::memcpy(&bytes[lba * 512], buf, 512);
        return true;
    }
    void put(u32 first, const u8* p, std::size_t n) { std::memcpy(&bytes[first * 512], p, n); }
};

struct Media final : vfs::Media {
    Disk data, root;
    bool rng = false;
    bool present() override { return data.present; }
    bool root_present() override { return root.present; }
    bool read(u32 lba, u8 buf[512]) override { return data.read(lba, buf); }
    bool write(u32 lba, const u8 buf[512]) override { return data.write(lba, buf); }
    bool root_read(u32 lba, u8 buf[512]) override { return root.read(lba, buf); }
    bool root_write(u32 lba, const u8 buf[512]) override { return root.write(lba, buf); }
    bool random(kest::MutBytes out) override {
        for (auto& b : out) b = 0x5A;
        return rng;
    }
};

vfs::Slot SLOTS[vfs::SLOTS];

struct Table final : vfs::SlotTable {
    void each(vfs::SlotOp& op) override {
        for (unsigned i = 0; i < vfs::SLOTS; ++i) op.run(i, SLOTS[i]);
    }
};

void require(bool ok) {
    if (!ok) std::abort();
}

// Walks a slot from its roots the way path operations will, checking every
// index before it is used.
void walk(const vfs::Store& s) {
    std::vector<std::pair<unsigned, unsigned>> stack{{0, 0}, {1, 0}, {2, 0}};
    unsigned visited = 0;
    while (!stack.empty()) {
        auto [idx, depth] = stack.back();
        stack.pop_back();
        require(idx < vfs::NODES && ++visited <= vfs::NODES && depth <= vfs::NODES);
        const vfs::Node n = vfs::node_at(s, idx);
        require(n.name_len() <= vfs::MAX_NAME);
        if (n.kind() == vfs::Kind::Dir) {
            require(n.child_count() <= vfs::MAX_CHILDREN);
            for (unsigned c = 0; c < n.child_count(); ++c) {
                require(n.child(c) < vfs::NODES && vfs::node_at(s, n.child(c)).parent() == idx);
                stack.push_back({n.child(c), depth + 1});
            }
        } else if (n.kind() == vfs::Kind::File) {
            require(n.block_count() <= vfs::MAX_FILE_BLOCKS && n.size() <= vfs::FILE_MAX);
            for (unsigned b = 0; b < n.block_count(); ++b) require(n.block(b) < vfs::BLOCKS);
        }
        // Walking up from any node ends at a root.
        unsigned at = idx, steps = 0;
        while (at >= vfs::ROOTS) {
            require(++steps <= vfs::NODES);
            at = vfs::node_at(s, at).parent();
            require(at < vfs::NODES);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 4) return 0;
    const u8 flags = data[0];
    if ((flags & 0xE0) != 0xA0) {
        // Fast path: one image through the checks mount applies after loading.
        static vfs::Store img;
        const std::size_t n = size - 4 < vfs::IMAGE_BYTES ? size - 4 : vfs::IMAGE_BYTES;
        std::memcpy(img.bytes, data + 4, n);
        std::memset(img.bytes + n, 0, vfs::IMAGE_BYTES - n);
        vfs::init_roots(img);
        if (vfs::consistent(img)) walk(img);
        (void)vfs::highest_run(img);
        return 0;
    }
    const unsigned slot = data[1] % vfs::SLOTS;
    static Media m;
    std::memset(m.data.bytes.data(), 0, m.data.bytes.size());
    std::memset(m.root.bytes.data(), 0, m.root.bytes.size());
    m.data.bad_read = UINT32_MAX;
    m.data.present = true;
    m.root.present = flags & 2;
    m.rng = flags & 4;
    if (flags & 16) m.data.bad_read = 1 + 417 * slot + (data[2] | data[3] << 8) % 417;
    data += 4;
    size -= 4;
    u8 header[512] = {};
    if (flags & 1) {
        vfs::build_data_header(header, nullptr, nullptr);
    } else {
        const std::size_t n = size < 512 ? size : 512;
        std::memcpy(header, data, n);
        data += n;
        size -= n;
    }
    m.data.put(0, header, 512);
    if (m.root.present) {
        u8 rh[512] = {};
        vfs::Key k{};
        vfs::build_root_header(rh, k, k);
        if (flags & 8) m.root.put(0, rh, 512);
    }
    // The rest is the start of one slot's image (and, with a root volume, slot 16's).
    const std::size_t n = size < vfs::IMAGE_BYTES ? size : vfs::IMAGE_BYTES;
    if (slot == vfs::ROOT_SLOT && m.root.present)
        m.root.put(1, data, n);
    else
        m.data.put(vfs::user_lba(slot), data, n);
    Table t;
    const vfs::Fallbacks fb{};
    const vfs::Mounted r = vfs::mount_on(m, t, fb);
    for (unsigned i = 0; i < vfs::SLOTS; ++i) {
        if (SLOTS[i].damaged) continue;
        walk(SLOTS[i].image);
        require(vfs::consistent(SLOTS[i].image));
    }
    (void)r;
    return 0;
}
