// Names as a terminal may show them. A name is kept as it was given, but a byte
// below 0x20, or 0x7F, would end a listing's line early or reach the terminal as
// a control sequence; shown, each such byte becomes \xNN (two lower-case hex
// digits) and every other byte stays as it is.
#pragma once

#include <cstddef>
#include <string_view>

#include "kest/bytes.hpp"

namespace kest {

constexpr bool is_control(u8 c) { return c < 0x20 || c == 0x7F; }

constexpr bool has_control(Bytes name) {
    for (u8 c : name)
        if (is_control(c)) return true;
    return false;
}

// Calls put(Bytes) with the name as shown: runs of plain bytes as they are,
// and four bytes for each control byte.
template <typename Put>
constexpr void put_shown(Bytes name, Put&& put) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_control(name[i])) continue;
        if (i > run) put(name.subspan(run, i - run));
        const u8 esc[4] = {'\\', 'x', static_cast<u8>("0123456789abcdef"[name[i] >> 4]),
                           static_cast<u8>("0123456789abcdef"[name[i] & 0xF])};
        put(Bytes(esc, 4));
        run = i + 1;
    }
    if (name.size() > run) put(name.subspan(run));
}

// A name for kest::fmt's "{}", shown as above.
struct Shown {
    Bytes name;
    constexpr explicit Shown(Bytes n) : name(n) {}
    explicit Shown(std::string_view n) : name(as_bytes(n.data(), n.size())) {}
    template <typename Out>
    void display(Out& out) const {
        put_shown(name,
                  [&](Bytes piece) { out.write(reinterpret_cast<const char*>(piece.data()), piece.size()); });
    }
};

}  // namespace kest
