// A store for the path operations' host tests: 17 slots on a fake disk
// (or in memory only), sealed under test keys, with an optional /mnt archive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/vault.hpp"
#include "store/vfs.hpp"
#include "store_fakes.hpp"

namespace files_test {

using kest::u8;

inline kest::Bytes B(const std::string& s) {
    return kest::Bytes(reinterpret_cast<const u8*>(s.data()), s.size());
}

struct Store final : vfs::Backend {
    store_test::FakeMedia media;
    store_test::Slots slots;
    std::vector<vault::SlotKeys> keys = std::vector<vault::SlotKeys>(vfs::SLOTS);
    kest::u64 counter = 1;
    bool sealing = true;
    bool backed = false;
    unsigned persists = 0;
    std::vector<u8> archive;
    u8 buf[vfs::BLOCK_DATA];

    // Memory only when disk is false; otherwise a blank fake data volume, provisioned.
    explicit Store(bool disk = true) {
        media.data.present = disk;
        mount();
    }

    // Mounts from the fake disk as a start-up would: the slots are loaded again.
    void mount() {
        const vfs::Fallbacks fb{};
        const vfs::Mounted r = vfs::mount_on(media, slots, fb);
        backed = r.disk_backed;
        const vfs::Key secret = r.secret ? *r.secret : vfs::Key{};
        constexpr vault::Label enc = {'f', 'i', 'l', 'e', 's', '-', 't', 'e', 's', 't', '-', 'e'};
        constexpr vault::Label mac = {'f', 'i', 'l', 'e', 's', '-', 't', 'e', 's', 't', '-', 'm'};
        for (unsigned s = 0; s < vfs::SLOTS; ++s)
            keys[s] = vault::keys_for(secret, enc, mac, static_cast<u8>(s));
    }

    void with_slot(unsigned slot, vfs::SlotOp& op) override { op.run(slot, slots.slots.at(slot)); }
    bool can_seal() override { return sealing; }
    std::optional<std::size_t> seal(unsigned slot, kest::Bytes plain, kest::MutBytes out) override {
        if (!sealing) return std::nullopt;
        return vault::seal_with(keys.at(slot), vault::make_nonce(counter++, 7), plain, out);
    }
    std::optional<std::size_t> open(unsigned slot, kest::Bytes sealed, kest::MutBytes out) override {
        return vault::open_with(keys.at(slot), sealed, out);
    }
    bool persist(unsigned slot, const vfs::Slot& s) override {
        ++persists;
        return backed ? vfs::persist_to(media, slot, s) : true;
    }
    kest::MutBytes scratch(unsigned) override { return kest::MutBytes(buf, sizeof buf); }
    kest::Bytes mnt_archive() override { return kest::Bytes(archive); }

    vfs::Store& image(unsigned slot) { return slots.slots.at(slot).image; }

    // Shorthands on slot 3, Files unless told.
    vfs::Status write(const std::string& path, const std::string& data, bool append = false,
                      vfs::Dir d = vfs::Dir::Files, unsigned slot = 3) {
        return vfs::write(*this, slot, d, B(path), B(data), append);
    }
    std::optional<std::string> read(const std::string& path, vfs::Dir d = vfs::Dir::Files, unsigned slot = 3,
                                    std::size_t cap = 70'000) {
        std::string out(cap, '\0');
        auto n =
            vfs::read(*this, slot, d, B(path), kest::MutBytes(reinterpret_cast<u8*>(out.data()), out.size()));
        if (!n) return std::nullopt;
        out.resize(*n);
        return out;
    }
    std::optional<std::string> list(const std::string& path, vfs::Dir d = vfs::Dir::Files, unsigned slot = 3,
                                    std::size_t cap = 4096, vfs::ListNames names = vfs::ListNames::Shown) {
        std::string out(cap, '\0');
        auto n = vfs::list(*this, slot, d, B(path),
                           kest::MutBytes(reinterpret_cast<u8*>(out.data()), out.size()), names);
        if (!n) return std::nullopt;
        out.resize(*n);
        return out;
    }
    vfs::Status mkdir(const std::string& path, vfs::Dir d = vfs::Dir::Files, unsigned slot = 3) {
        return vfs::mkdir(*this, slot, d, B(path));
    }
    vfs::Status rmdir(const std::string& path, vfs::Dir d = vfs::Dir::Files, unsigned slot = 3) {
        return vfs::rmdir(*this, slot, d, B(path));
    }
    vfs::Status del(const std::string& path, vfs::Dir d = vfs::Dir::Files, unsigned slot = 3) {
        return vfs::delete_file(*this, slot, d, B(path));
    }
    vfs::Status mv(const std::string& from, const std::string& to, vfs::Dir fd = vfs::Dir::Files,
                   vfs::Dir td = vfs::Dir::Files, unsigned slot = 3) {
        return vfs::mv(*this, slot, fd, B(from), td, B(to));
    }
};

}  // namespace files_test
