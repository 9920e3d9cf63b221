// Ed25519 against RFC 8032 section 7.1 and the sign.input file, and the strict
// verification rules: S below the group order, canonical point encodings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cavp.hpp"
#include "kest_cert/ed25519.hpp"

using namespace kest_test;
using Buf = std::vector<kest::u8>;
using kest_cert::ed25519_pubkey_of;
using kest_cert::ed25519_sign;
using kest_cert::ed25519_verify;

namespace {

struct Vec {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
};

// RFC 8032 section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
constexpr Vec RFC_7_1[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac17ad9bef1177331a704"},
};

// The group order L, little-endian.
const char* L_HEX = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

std::array<kest::u8, 64> with_s(std::array<kest::u8, 64> sig, const Buf& s) {
    for (int i = 0; i < 32; ++i) sig[32 + i] = s[i];
    return sig;
}

// Little-endian 256-bit a + b.
Buf add_le(const Buf& a, const Buf& b) {
    Buf out(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = a[i] + b[i] + carry;
        out[i] = static_cast<kest::u8>(v);
        carry = v >> 8;
    }
    return out;
}

}  // namespace

TEST(Ed25519, Rfc8032Section7_1) {
    for (const Vec& v : RFC_7_1) {
        auto seed = unhex_array<32>(v.seed);
        Buf msg = unhex(v.msg);
        EXPECT_EQ(ed25519_pubkey_of(seed), unhex_array<32>(v.pub));
        EXPECT_EQ(ed25519_sign(seed, msg), unhex_array<64>(v.sig));
        EXPECT_TRUE(ed25519_verify(unhex_array<32>(v.pub), msg, unhex_array<64>(v.sig)));
    }
}

// Each line: seed||pub : pub : message : signature||message :
TEST(Ed25519, SignInputFile) {
    int n = 0;
    std::ifstream in(vectors_dir() + "/asymmetric/Ed25519/sign.input");
    ASSERT_TRUE(in.good());
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
        ASSERT_GE(f.size(), 4u) << line;
        auto seed = unhex_array<32>(f[0].substr(0, 64));
        auto pub = unhex_array<32>(f[1]);
        Buf msg = unhex(f[2]);
        auto sig = unhex_array<64>(f[3].substr(0, 128));
        ASSERT_EQ(ed25519_pubkey_of(seed), pub) << "line " << n;
        ASSERT_EQ(ed25519_sign(seed, msg), sig) << "line " << n;
        ASSERT_TRUE(ed25519_verify(pub, msg, sig)) << "line " << n;
        ++n;
    }
    EXPECT_EQ(n, 1024);
}

TEST(Ed25519, AnyFlippedBitFails) {
    const Vec& v = RFC_7_1[2];
    auto pub = unhex_array<32>(v.pub);
    Buf msg = unhex(v.msg);
    auto sig = unhex_array<64>(v.sig);
    for (int bit = 0; bit < 512; ++bit) {
        auto bad = sig;
        bad[bit / 8] ^= static_cast<kest::u8>(1 << (bit % 8));
        EXPECT_FALSE(ed25519_verify(pub, msg, bad)) << "signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
        Buf bad = msg;
        bad[bit / 8] ^= static_cast<kest::u8>(1 << (bit % 8));
        EXPECT_FALSE(ed25519_verify(pub, bad, sig)) << "message bit " << bit;
    }
    for (int bit = 0; bit < 256; ++bit) {
        auto bad = pub;
        bad[bit / 8] ^= static_cast<kest::u8>(1 << (bit % 8));
        EXPECT_FALSE(ed25519_verify(bad, msg, sig)) << "key bit " << bit;
    }
}

TEST(Ed25519, SigningIsDeterministic) {
    auto seed = unhex_array<32>(RFC_7_1[1].seed);
    Buf msg = unhex("0102030405");
    EXPECT_EQ(ed25519_sign(seed, msg), ed25519_sign(seed, msg));
}

// S + L satisfies the same equation; RFC 8032 refuses it (malleability), as it
// refuses S = L and S with the top bits set.
TEST(Ed25519, SNotBelowGroupOrderFails) {
    for (const Vec& v : RFC_7_1) {
        auto pub = unhex_array<32>(v.pub);
        Buf msg = unhex(v.msg);
        auto sig = unhex_array<64>(v.sig);
        Buf s(sig.begin() + 32, sig.end());
        EXPECT_FALSE(ed25519_verify(pub, msg, with_s(sig, add_le(s, unhex(L_HEX))))) << v.pub;
        EXPECT_FALSE(ed25519_verify(pub, msg, with_s(sig, unhex(L_HEX)))) << v.pub;
        Buf top = s;
        top[31] |= 0xe0;
        EXPECT_FALSE(ed25519_verify(pub, msg, with_s(sig, top))) << v.pub;
    }
}

// Encodings a strict decoder refuses: y at or above p, and x = 0 with the sign bit.
TEST(Ed25519, NonCanonicalKeysFail) {
    const Vec& v = RFC_7_1[0];
    Buf msg = unhex(v.msg);
    auto sig = unhex_array<64>(v.sig);
    const char* keys[] = {
        // y = p (the encoding of 0 plus p), y = p + 1 (1 plus p), y = 2^255 - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // y = 1 and y = -1 have x = 0: the sign bit must be clear
        "0100000000000000000000000000000000000000000000000000000000000080",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        // y = 2: x^2 = 3 / (4d + 1) is not a square
        "0200000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* k : keys) EXPECT_FALSE(ed25519_verify(unhex_array<32>(k), msg, sig)) << k;
}

// A signature whose R is the non-canonical twin of a valid R never verifies.
TEST(Ed25519, NonCanonicalRFails) {
    // The identity (y = 1) as R with S = 0 verifies for the identity key... which is
    // of small order; with y = 1 + p written non-canonically it must not.
    auto pub = unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    Buf msg = unhex("00");
    std::array<kest::u8, 64> sig{};
    sig[0] = 1;  // R = identity, S = 0: [0]B = R + [k]identity holds
    EXPECT_TRUE(ed25519_verify(pub, msg, sig));
    sig.fill(0);
    auto r = unhex_array<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    for (int i = 0; i < 32; ++i) sig[i] = r[i];
    EXPECT_FALSE(ed25519_verify(pub, msg, sig));
}
