// ferrow's settings: port, web root and index file, from server.conf.
#pragma once

#include "bb.hpp"

namespace ferrow {

inline constexpr std::size_t CONFIG_FIELD = 128;  // bytes kept of root and of index

struct Config {
    u8 root_bytes[CONFIG_FIELD];
    u8 index_bytes[CONFIG_FIELD];
    u64 root_len;
    u64 index_len;
    u16 port;

    void set_root(Bytes v) { root_len = keep(root_bytes, v); }
    void set_index(Bytes v) { index_len = keep(index_bytes, v); }
    [[nodiscard]] Bytes root() const { return {root_bytes, root_len}; }
    [[nodiscard]] Bytes index() const { return {index_bytes, index_len}; }

private:
    static u64 keep(u8 (&field)[CONFIG_FIELD], Bytes v) {
        std::size_t n = v.size() < CONFIG_FIELD ? v.size() : CONFIG_FIELD;
        for (std::size_t i = 0; i < n; ++i) field[i] = v[i];
        return n;
    }
};

// Port 80, root "default/www", index "index.html".
[[nodiscard]] Config default_config();
// Applies "key = value" lines; unknown keys, comments and bad ports change nothing.
void parse_config(Bytes text, Config& c);

}  // namespace ferrow
