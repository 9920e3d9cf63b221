// The bounded byte builder every response, log line and context is built in:
// bytes that do not fit are dropped without notice.
#pragma once

#include <cstddef>
#include <string_view>

#include "kest/bytes.hpp"

namespace ferrow {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u64;
using kest::u8;

inline Bytes bytes(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

class BB {
public:
    explicit BB(MutBytes buf) : buf_(buf.data()), cap_(buf.size()) {}

    void push(Bytes b) {
        std::size_t n = b.size() < cap_ - len_ ? b.size() : cap_ - len_;
        for (std::size_t i = 0; i < n; ++i) buf_[len_ + i] = b[i];
        len_ += n;
    }
    void push(std::string_view s) { push(bytes(s)); }
    void byte(u8 c) { push(Bytes(&c, 1)); }
    void num(u64 v) {
        char d[20];
        std::size_t n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) byte(static_cast<u8>(d[--n]));
    }
    [[nodiscard]] Bytes slice() const { return {buf_, len_}; }
    [[nodiscard]] std::size_t len() const { return len_; }

    // The formatter's sink.
    void write(const char* p, std::size_t n) { push(kest::as_bytes(p, n)); }

private:
    u8* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

}  // namespace ferrow
