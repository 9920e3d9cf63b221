// X25519 against RFC 7748: the section 5.2 vectors and iterations, the section
// 6.1 exchange, and the input conventions (bit 255, non-canonical u, small order).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cavp.hpp"
#include "kest_cert/x25519.hpp"

using namespace kest_test;
using Buf = std::vector<kest::u8>;
using kest_cert::x25519::Key;
using kest_cert::x25519::shared_ok;
using kest_cert::x25519::x25519;
using kest_cert::x25519::x25519_base;

namespace {

// Each string is the hex of 32 bytes in the little-endian order X25519 uses, so the last two
// digits hold the most significant byte. The tests decode them with unhex_array<32> where they are
// used.
struct Vec {
    const char* scalar;
    const char* u;
    const char* out;
};

// RFC 7748 section 5.2, the two single-step vectors.
constexpr Vec RFC_5_2[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

// Runs the chained test: each round's output becomes the next scalar and the old scalar becomes
// the next u. Both start as 9, so iterate(1) is x25519(9, 9), and iterate(0) would return 9
// unchanged.
Key iterate(int n) {
    Key k{}, u{};
    k[0] = 9;
    u[0] = 9;
    for (int i = 0; i < n; ++i) {
        // The result waits in next because u must receive the old k before k is overwritten.
        Key next = x25519(k, u);
        u = k;
        k = next;
    }
    return k;
}

}  // namespace

TEST(X25519, Rfc7748SingleSteps) {
    for (const Vec& v : RFC_5_2)
        EXPECT_EQ(x25519(unhex_array<32>(v.scalar), unhex_array<32>(v.u)), unhex_array<32>(v.out));
}

// The same vectors as the vectors package carries them.
TEST(X25519, VectorsPackageFile) {
    auto recs = read_records("asymmetric/X25519/rfc7748.txt");
    ASSERT_GE(recs.size(), 2u);
    for (const Record& r : recs) {
        EXPECT_EQ(x25519(unhex_array<32>(r.at("INPUT_SCALAR")), unhex_array<32>(r.at("INPUT_U"))),
                  unhex_array<32>(r.at("OUTPUT_U")))
            << "COUNT " << r.at("COUNT");
    }
}

TEST(X25519, Rfc7748Iterations) {
    EXPECT_EQ(iterate(1),
              unhex_array<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    EXPECT_EQ(iterate(1000),
              unhex_array<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
    // The million-round case runs only if KEST_SLOW is set. Just its presence is tested, so even a
    // value of 0 turns it on.
    if (std::getenv("KEST_SLOW")) {
        EXPECT_EQ(iterate(1000000),
                  unhex_array<32>("7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424"));
    }
}

TEST(X25519, Rfc7748DiffieHellman) {
    Key alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Key bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Key alice_pub = x25519_base(alice), bob_pub = x25519_base(bob);
    EXPECT_EQ(alice_pub, unhex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob_pub, unhex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both must reach the
    // same published value.
    EXPECT_EQ(x25519(alice, bob_pub), unhex_array<32>(shared));
    EXPECT_EQ(x25519(bob, alice_pub), unhex_array<32>(shared));
    EXPECT_TRUE(shared_ok(x25519(alice, bob_pub)));
}

TEST(X25519, Bit255OfUIsIgnored) {
    for (const Vec& v : RFC_5_2) {
        Key u = unhex_array<32>(v.u);
        // Bit 255 is the top bit of the last byte. The first vector's u ends in 4c and becomes cc,
        // the second's ends in 93 and becomes 13, so both setting and clearing the bit are tested.
        u[31] ^= 0x80;
        EXPECT_EQ(x25519(unhex_array<32>(v.scalar), u), unhex_array<32>(v.out));
    }
}

// p + 1 and p + 9 encode 1 and 9 non-canonically; they must act as 1 and 9.
TEST(X25519, NonCanonicalUActsAsItsValueModP) {
    Key scalar = unhex_array<32>(RFC_5_2[0].scalar);
    for (unsigned small : {1u, 9u}) {
        Key canonical{}, over{};
        canonical[0] = static_cast<kest::u8>(small);
        over.fill(0xff);
        // The sum cannot carry: 0xed + 9 is 0xf6, so the other bytes stay those of p.
        over[0] = static_cast<kest::u8>(0xed + small);  // p = 2^255 - 19: low byte 0xed
        // 0x7f keeps bit 255 clear, so the match comes from reduction modulo p and not from the
        // ignored bit.
        over[31] = 0x7f;
        EXPECT_EQ(x25519(scalar, over), x25519(scalar, canonical)) << small;
    }
}

// Points of small order give the all-zero value, which shared_ok refuses.
TEST(X25519, SmallOrderPointsGiveZeroThatCallersCanRefuse) {
    // The scalar's choice does not matter: clamping makes it a multiple of 8, and the order of
    // each listed point divides 8, so the product is the neutral element, which is encoded as
    // zero.
    Key scalar = unhex_array<32>(RFC_5_2[1].scalar);
    const char* small_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    };
    for (const char* u : small_order) {
        Key out = x25519(scalar, unhex_array<32>(u));
        // Key{} is 32 zero bytes. x25519 itself reports nothing here, so a caller has to pass the
        // result to shared_ok to notice.
        EXPECT_EQ(out, Key{}) << u;
        EXPECT_FALSE(shared_ok(out)) << u;
    }
}
