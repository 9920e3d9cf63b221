// What the small file tools share: their words, the working-directory code
// and the failure line.
#pragma once

#include "kest_rt/rt.hpp"

namespace tools {

using kest::Bytes;
using kest_rt::print;
using kest_rt::Sys;

// Paths of the file tools are relative to the working directory.
inline constexpr kest::u64 HERE = kest_rt::dir::CWD;

// A path as the tools take it: the console's area words name their area, with or
// without a leading '/' (files/a.txt, /tmp/x, mnt/README.md), so a tool reads the
// same file that `>` wrote; anything else is relative to the working directory.
struct Where {
    kest::u64 code;
    Bytes path;
};
inline Where where(Bytes p) {
    Bytes q = (!p.empty() && p[0] == '/') ? p.subspan(1) : p;
    struct Area {
        std::string_view word;
        kest::u64 code;
    };
    static constexpr Area AREAS[] = {{"files", kest_rt::dir::FILES},
                                     {"logs", kest_rt::dir::LOGS},
                                     {"tmp", kest_rt::dir::TMP},
                                     {"mnt", kest_rt::dir::MNT}};
    for (const Area& a : AREAS) {
        std::size_t n = a.word.size();
        bool head = q.size() >= n && kest::equal(q.first(n), kest::as_bytes(a.word.data(), n));
        if (head && (q.size() == n || q[n] == '/'))
            return {a.code, q.size() == n ? Bytes{} : q.subspan(n + 1)};
    }
    return {HERE, p};
}

struct Text {
    Bytes b;
    template <typename Out>
    void display(Out& out) const {
        out.write(reinterpret_cast<const char*>(b.data()), b.size());
    }
};

// Calls f(word) for each space-separated word; returns how many there were.
template <typename F>
int each_word(Bytes args, F&& f) {
    int n = 0;
    for (auto s = kest_rt::first_word(args); !s.word.empty(); s = kest_rt::first_word(s.rest)) {
        f(s.word);
        ++n;
    }
    return n;
}

// "NAME: what WORD" and exit code 1.
inline int fail(std::string_view tool, std::string_view what, Bytes word) {
    print("{}: {} {}\n", tool, what, Text{word});
    return 1;
}

// A tool applying one call to every path it is given.
template <typename Call>
int per_path(std::string_view tool, std::string_view usage, std::string_view what, Bytes args, Call call) {
    int code = 0;
    int n = each_word(args, [&](Bytes p) {
        if (!call(p)) code = fail(tool, what, p);
    });
    if (n == 0) {
        print("usage: {} {}\n", tool, usage);
        return 2;
    }
    return code;
}

// Two paths, source then destination.
struct Pair {
    Bytes from, to;
    bool ok;
};
inline Pair two_paths(Bytes args) {
    auto a = kest_rt::first_word(args);
    auto b = kest_rt::first_word(a.rest);
    return {a.word, b.word, !a.word.empty() && !b.word.empty() && kest_rt::first_word(b.rest).word.empty()};
}

}  // namespace tools
