// A scripted machine for the SSH code: the peer's bytes come from a queue, what
// the code sends is collected, the clock moves on every receive, random bytes
// are a counter (or fail), and the data volume is a map of sectors.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "net/ssh.hpp"

namespace ssh_fakes {

using kest::Bytes;
using kest::MutBytes;
using kest::u32;
using kest::u64;
using kest::u8;

struct FakeMachine final : net::ssh::Machine {
    std::deque<u8> input;
    bool closed_after_input = true;  // an empty queue then reads as a closed connection
    std::vector<u8> sent;
    bool send_ok = true;
    u64 clock = 0;
    u64 step_us = 10;  // clock advance per receive call
    bool rng_ok = true;
    u8 rng_next = 1;
    u32 random_calls = 0;
    bool disk = true;
    std::map<u32, std::vector<u8>> sectors;
    u32 writes = 0;
    u64 yields = 0;

    void feed(Bytes b) { input.insert(input.end(), b.begin(), b.end()); }
    std::optional<std::size_t> recv(u32, MutBytes buf, u32) override {
        clock += step_us;
        if (input.empty()) {
            if (closed_after_input) return std::nullopt;
            return std::size_t{0};
        }
        std::size_t n = 0;
        while (n < buf.size() && !input.empty()) {
            buf[n++] = input.front();
            input.pop_front();
        }
        return n;
    }
    bool send(u32, Bytes data) override {
        if (!send_ok) return false;
        sent.insert(sent.end(), data.begin(), data.end());
        return true;
    }
    void yield() override { ++yields; }
    u64 now_us() override { return clock; }
    bool random(MutBytes out) override {
        ++random_calls;
        if (!rng_ok) return false;
        for (auto& b : out) b = rng_next++;
        return true;
    }
    bool disk_present() override { return disk; }
    bool read_sector(u32 lba, MutBytes out) override {
        auto it = sectors.find(lba);
        if (it == sectors.end()) {
            kest::fill(out, 0);
            return true;
        }
        kest::copy(out, Bytes(it->second));
        return true;
    }
    bool write_sector(u32 lba, Bytes data) override {
        ++writes;
        sectors[lba] = std::vector<u8>(data.begin(), data.end());
        return true;
    }
};

}  // namespace ssh_fakes
