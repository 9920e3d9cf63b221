// SHA-512 against the CAVP short and long message files, one-shot and streamed.
#include <gtest/gtest.h>

#include "cavp.hpp"
#include "kest_cert/sha512.hpp"

using namespace kest_test;
using Buf = std::vector<kest::u8>;
using kest_cert::sha512::Sha512;
using kest_cert::sha512::sha512;

namespace {

// One decoded vector, built by cavp() for both tests: msg is already cut to its true length, while
// md stays hex text until a comparison decodes it.
struct Case {
    Buf msg;
    std::string md;
};

std::vector<Case> cavp(const char* file) {
    std::vector<Case> out;
    for (const Record& r : read_records(std::string("hashes/SHA2/") + file)) {
        if (!r.count("Len")) continue;
        Buf msg = unhex(r.at("Msg"));
        // Len counts bits, so 1024 becomes 128 bytes, and 0 shrinks the one-byte Msg to an empty
        // buffer.
        msg.resize(std::stoul(r.at("Len")) / 8);  // Len = 0 is written as Msg = 00
        out.push_back({msg, r.at("MD")});
    }
    return out;
}

}  // namespace

TEST(Sha512, CavpShortAndLongMessages) {
    for (const char* file : {"SHA512ShortMsg.rsp", "SHA512LongMsg.rsp"}) {
        auto cases = cavp(file);
        // Without this floor, an empty list would let the loop below pass with nothing compared.
        ASSERT_GE(cases.size(), 128u) << file;
        for (const Case& c : cases)
            EXPECT_EQ(sha512(c.msg), unhex_array<64>(c.md)) << file << " len " << c.msg.size();
    }
}

// Pieces of every awkward size, including empty updates and block straddles.
TEST(Sha512, StreamingInPiecesMatchesOneShot) {
    auto cases = cavp("SHA512LongMsg.rsp");
    ASSERT_FALSE(cases.empty());
    const std::size_t pieces[] = {0, 1, 7, 111, 112, 127, 128, 129, 255, 1000};
    for (const Case& c : cases) {
        for (std::size_t piece : pieces) {
            Sha512 s;
            std::size_t pos = 0, step = 0;
            while (pos < c.msg.size()) {
                // For piece 0, step must advance on every pass: the first update is empty and
                // leaves pos at 0, and only the later sizes 1 and 2 move it on.
                std::size_t n = piece ? piece : (step++ % 3);  // 0 means: sizes 0, 1, 2 in turn
                // The last piece is clamped so that the view never runs past msg.
                n = std::min(n, c.msg.size() - pos);
                s.update(kest::Bytes(c.msg.data() + pos, n));
                pos += n;
            }
            EXPECT_EQ(s.finalize(), unhex_array<64>(c.md)) << "piece " << piece << " len " << c.msg.size();
        }
    }
}
