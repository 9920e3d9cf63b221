// Fakes for the identity modules: a data volume in memory that can refuse a
// chosen read or write, and a throttle waiter that counts instead of waiting.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace identity_fakes {

using kest::u32;
using kest::u8;

// Only the three regions exist: any sector outside them is a bug in the caller.
inline constexpr u32 FIRST = localca::USER_REGION.start;
inline constexpr u32 END = localca::CRED_REGION.start + localca::CRED_REGION.sectors;

class FakeDisk final : public localca::Disk {
public:
    bool attached = true;
    std::set<u32> bad_reads;              // sectors whose read fails
    std::optional<u32> bad_write;         // a sector whose write fails
    std::optional<unsigned> writes_left;  // writes that succeed before every later one fails
    std::vector<u32> written;             // every sector written, in order
    std::vector<u32> reads;

    FakeDisk() : sectors_(END - FIRST) {}

    bool present() override { return attached; }
    bool read(u32 lba, u8 buf[localca::SECTOR]) override {
        check(lba);
        reads.push_back(lba);
        if (bad_reads.count(lba)) return false;
        std::memcpy(buf, sectors_[lba - FIRST].data(), localca::SECTOR);
        return true;
    }
    bool write(u32 lba, const u8 buf[localca::SECTOR]) override {
        check(lba);
        if (bad_write == lba) return false;
        if (writes_left) {
            if (*writes_left == 0) return false;
            --*writes_left;
        }
        written.push_back(lba);
        std::memcpy(sectors_[lba - FIRST].data(), buf, localca::SECTOR);
        return true;
    }

    // The bytes of a whole region, as the disk holds them now.
    std::vector<u8> region(const localca::Region& r) const {
        std::vector<u8> out;
        for (u32 s = 0; s < r.sectors; ++s)
            out.insert(out.end(), sectors_[r.start + s - FIRST].begin(), sectors_[r.start + s - FIRST].end());
        return out;
    }
    void put_region(const localca::Region& r, const std::vector<u8>& bytes) {
        for (u32 s = 0; s < r.sectors; ++s) {
            sectors_[r.start + s - FIRST].fill(0);
            for (std::size_t i = 0; i < localca::SECTOR && s * localca::SECTOR + i < bytes.size(); ++i)
                sectors_[r.start + s - FIRST][i] = bytes[s * localca::SECTOR + i];
        }
    }
    // Sectors FIRST..END-1, one after another.
    std::vector<u8> all() const {
        std::vector<u8> out;
        for (const auto& s : sectors_) out.insert(out.end(), s.begin(), s.end());
        return out;
    }

private:
    static void check(u32 lba) {
        if (lba < FIRST || lba >= END) {
            std::fprintf(stderr, "sector %#x outside the identity regions\n", lba);
            std::abort();
        }
    }
    std::vector<std::array<u8, localca::SECTOR>> sectors_;
};

class CountingWaiter final : public users::Waiter {
public:
    unsigned long long pauses = 0;
    unsigned long long yields = 0;
    unsigned long long max_pauses_between_yields = 0;
    std::function<void()> other_task;  // runs at every yield, as another task would

    void pause(u32 count) override {
        pauses += count;
        since_ += count;
    }
    void yield() override {
        ++yields;
        if (since_ > max_pauses_between_yields) max_pauses_between_yields = since_;
        since_ = 0;
        if (other_task) other_task();
    }
    void reset() { *this = CountingWaiter{}; }

private:
    unsigned long long since_ = 0;
};

#ifdef KEST_SETTINGS_FILE
// The build's own passwords, from the settings file the records were made from.
inline std::string setting(const std::string& key) {
    static std::map<std::string, std::string> values = [] {
        std::map<std::string, std::string> v;
        std::ifstream in(KEST_SETTINGS_FILE);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            auto trim = [](std::string s) {
                s.erase(0, s.find_first_not_of(" \t"));
                s.erase(s.find_last_not_of(" \t\r") + 1);
                return s;
            };
            v[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        }
        return v;
    }();
    return values.at(key);
}
#endif

}  // namespace identity_fakes
