// Formatted text without a heap: "{}" placeholders with the few specs the system prints
// ({}, {:>N}, {:<N}, {:0N}, {:x}, {:0Nx}, {:#x}), written piece by piece to a sink.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "kest/bytes.hpp"

namespace kest::fmt {

// Anything with write(const char*, size_t) receives the pieces, one call per
// literal run and one per formatted argument.
template <typename S>
concept Sink = requires(S& s, const char* p, std::size_t n) {
    s.write(p, n);
};

// A value may supply its own text: a member `void display(auto& out) const`
// that calls out.write(...).
template <typename T>
concept Displayable = requires(const T& v, struct NullOut& o) {
    v.display(o);
};

struct NullOut {
    void write(const char*, std::size_t) {}
};

struct Spec {
    char align = 0;  // '<', '>' or 0
    char fill = ' ';
    std::size_t width = 0;
    bool hex = false;
    bool alt = false;  // '#': 0x prefix
};

// Fixed buffer sink, also used to render into a line before printing it.
template <std::size_t N>
struct Buffer {
    char data[N]{};
    std::size_t len = 0;
    void write(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n && len < N; ++i) data[len++] = p[i];
    }
    std::string_view view() const { return {data, len}; }
};

namespace detail {

inline std::size_t utf8_encode(char32_t c, char out[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

template <Sink S>
void padded(S& out, const Spec& spec, const char* p, std::size_t n, bool numeric) {
    std::size_t pad = spec.width > n ? spec.width - n : 0;
    char align = spec.align ? spec.align : (numeric ? '>' : '<');
    auto fill = [&](std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) out.write(&spec.fill, 1);
    };
    if (align == '>') fill(pad);
    out.write(p, n);
    if (align == '<') fill(pad);
}

template <Sink S>
void unsigned_num(S& out, const Spec& spec, std::uint64_t v, bool negative) {
    char buf[24];
    std::size_t i = sizeof buf;
    const unsigned base = spec.hex ? 16 : 10;
    do {
        buf[--i] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    if (spec.alt && spec.hex) {
        buf[--i] = 'x';
        buf[--i] = '0';
    }
    if (negative) buf[--i] = '-';
    padded(out, spec, buf + i, sizeof buf - i, true);
}

// One formatting routine per kind of argument; an argument is type-erased into this.
struct Arg {
    const void* ptr;
    void (*emit)(const void*, const Spec&, void* sink);
};

template <Sink S, typename T>
void emit_value(const T& v, const Spec& spec, S& out) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        padded(out, spec, v ? "true" : "false", v ? 4 : 5, false);
    } else if constexpr (std::is_same_v<D, char32_t>) {
        char b[4];
        padded(out, spec, b, utf8_encode(v, b), false);
    } else if constexpr (std::is_same_v<D, char>) {
        padded(out, spec, &v, 1, false);
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (std::is_signed_v<D>) {
            bool neg = v < 0;
            std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            unsigned_num(out, spec, mag, neg);
        } else {
            unsigned_num(out, spec, static_cast<std::uint64_t>(v), false);
        }
    } else if constexpr (std::is_enum_v<D>) {
        unsigned_num(out, spec, static_cast<std::uint64_t>(v), false);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        std::string_view s = v;
        padded(out, spec, s.data(), s.size(), false);
    } else if constexpr (std::is_pointer_v<D>) {
        Spec hexspec = spec;
        hexspec.hex = hexspec.alt = true;
        unsigned_num(out, hexspec, reinterpret_cast<std::uintptr_t>(v), false);
    } else if (spec.width == 0) {
        v.display(out);
    } else {
        // Self-displaying values with a width: rendered into a buffer first.
        Buffer<128> b;
        v.display(b);
        padded(out, spec, b.data, b.len, false);
    }
}

template <Sink S, typename T>
Arg make_arg(const T& v) {
    return Arg{&v, [](const void* p, const Spec& spec, void* sink) {
                   emit_value(*static_cast<const T*>(p), spec, *static_cast<S*>(sink));
               }};
}

inline const char* parse_spec(const char* p, Spec& spec) {
    // p points just after ':'; stops at '}'.
    if ((p[0] == '<' || p[0] == '>')) spec.align = *p++;
    if (*p == '#') {
        spec.alt = true;
        ++p;
    }
    if (*p == '0') {
        spec.fill = '0';
        if (!spec.align) spec.align = '>';
        ++p;
    }
    while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + static_cast<std::size_t>(*p++ - '0');
    if (*p == 'x') {
        spec.hex = true;
        ++p;
    }
    while (*p && *p != '}') ++p;
    return p;
}

template <Sink S>
void vformat(S& out, std::string_view f, const Arg* args, std::size_t nargs) {
    std::size_t next = 0, lit = 0, i = 0;
    auto flush = [&](std::size_t end) {
        if (end > lit) out.write(f.data() + lit, end - lit);
    };
    while (i < f.size()) {
        char c = f[i];
        if ((c == '{' || c == '}') && i + 1 < f.size() && f[i + 1] == c) {  // "{{" / "}}"
            flush(i + 1);
            i += 2;
            lit = i;
            continue;
        }
        if (c != '{') {
            ++i;
            continue;
        }
        flush(i);
        Spec spec;
        std::size_t j = i + 1;
        if (j < f.size() && f[j] == ':') {
            const char* end = parse_spec(f.data() + j + 1, spec);
            j = static_cast<std::size_t>(end - f.data());
        }
        while (j < f.size() && f[j] != '}') ++j;
        if (next < nargs) {
            args[next].emit(args[next].ptr, spec, &out);
            ++next;
        }
        i = j + 1;
        lit = i;
    }
    flush(f.size());
}

}  // namespace detail

template <Sink S, typename... Args>
void format_to(S& out, std::string_view f, const Args&... args) {
    const detail::Arg list[sizeof...(Args) + 1] = {detail::make_arg<S>(args)..., {nullptr, nullptr}};
    detail::vformat(out, f, list, sizeof...(Args));
}

}  // namespace kest::fmt
