// Fakes for the store's host tests: disks that can fail at chosen sectors or
// stop after a number of writes, a switchable random source, plain slots.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "store/vfs.hpp"

namespace store_test {

using kest::u32;
using kest::u8;
using Sector = std::array<u8, 512>;

struct FakeDisk {
    bool present = true;
    std::map<u32, Sector> sectors;  // unwritten sectors read as zero
    std::set<u32> bad_reads, bad_writes;
    long write_budget = -1;  // writes accepted before the power goes; -1 = no limit
    std::vector<u32> written;
    std::vector<u32> reads;  // every sector asked for, in order

    bool read(u32 lba, u8* buf) {
        reads.push_back(lba);
        if (!present || bad_reads.count(lba)) return false;
        auto it = sectors.find(lba);
        if (it == sectors.end())
            std::memset(buf, 0, 512);
        else
            std::memcpy(buf, it->second.data(), 512);
        return true;
    }
    bool write(u32 lba, const u8* buf) {
        if (!present || bad_writes.count(lba)) return false;
        if (write_budget == 0) return false;
        if (write_budget > 0) --write_budget;
        std::memcpy(sectors[lba].data(), buf, 512);
        written.push_back(lba);
        return true;
    }
    Sector at(u32 lba) const {
        auto it = sectors.find(lba);
        return it == sectors.end() ? Sector{} : it->second;
    }
};

struct FakeMedia final : vfs::Media {
    FakeDisk data, root;
    bool random_works = true;
    u8 next_random = 1;
    FakeMedia() { root.present = false; }
    bool present() override { return data.present; }
    bool root_present() override { return root.present; }
    bool read(u32 lba, u8 buf[512]) override { return data.read(lba, buf); }
    bool write(u32 lba, const u8 buf[512]) override { return data.write(lba, buf); }
    bool root_read(u32 lba, u8 buf[512]) override { return root.read(lba, buf); }
    bool root_write(u32 lba, const u8 buf[512]) override { return root.write(lba, buf); }
    bool random(kest::MutBytes out) override {
        if (!random_works) {
            if (!out.empty()) out[0] = 0xEE;  // a failing source may leave bytes behind
            return false;
        }
        for (auto& b : out) b = next_random++;
        return true;
    }
};

struct Slots final : vfs::SlotTable {
    std::vector<vfs::Slot> slots = std::vector<vfs::Slot>(vfs::SLOTS);
    std::vector<unsigned> order;
    void each(vfs::SlotOp& op) override {
        for (unsigned i = 0; i < vfs::SLOTS; ++i) {
            order.push_back(i);
            op.run(i, slots[i]);
        }
    }
};

}  // namespace store_test
