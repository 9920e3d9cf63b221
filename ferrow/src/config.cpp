// The configuration file's lines (see config.hpp).
#include "config.hpp"

#include "kest_rt/rt.hpp"

namespace ferrow {

Config default_config() {
    Config c{};
    c.port = 80;
    c.set_root(bytes("default/www"));
    c.set_index(bytes("index.html"));
    return c;
}

// Goes line by line, so a later line for the same key overrides an earlier one, and keys that are
// absent keep what c already held.
void parse_config(Bytes text, Config& c) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Bytes rest = text.subspan(pos);
        std::size_t lf = 0;
        while (lf < rest.size() && rest[lf] != '\n') ++lf;
        Bytes line = kest_rt::trim(rest.first(lf));
        // Steps over the newline; a last line without one ends exactly at text.size(), which stops
        // the loop.
        pos += lf < rest.size() ? lf + 1 : lf;
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = 0;
        while (eq < line.size() && line[eq] != '=') ++eq;
        if (eq == line.size()) continue;
        Bytes key = kest_rt::trim(line.first(eq));
        Bytes value = kest_rt::trim(line.subspan(eq + 1));
        if (kest::equal(key, bytes("port"))) {
            u64 n = 0;  // saturates at the 32-bit maximum
            for (u8 d : value) {
                // Digits count up to the first other byte: "8080x" gives 8080, "x" gives 0.
                if (d < '0' || d > '9') break;
                n = n * 10 + (d - '0');
                if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
            }
            // 0 and 70000 both leave the port as it was.
            if (n >= 1 && n <= 65535) c.port = static_cast<u16>(n);
        } else if (kest::equal(key, bytes("root"))) {
            c.set_root(value);
        } else if (kest::equal(key, bytes("index"))) {
            c.set_index(value);
        }
    }
}

}  // namespace ferrow
