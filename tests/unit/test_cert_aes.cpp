// AES-128, CTR and GCM against FIPS 197, SP 800-38A F.5, RFC 3686 and the CAVP GCM
// files (python3-cryptography-vectors), and the bit-serial GHASH of SP 800-38D.
#include <gtest/gtest.h>

#include <random>

#include "cavp.hpp"
#include "kest_cert/aes.hpp"

namespace {

using namespace kest_test;
using kest::Bytes;
using kest::u8;
namespace aes = kest_cert::aes;

template <std::size_t N>
std::vector<u8> vec(const std::array<u8, N>& a) {
    return {a.begin(), a.end()};
}

TEST(Aes128, Fips197AppendixC1AndKeyExpansion) {
    auto key = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
    auto ks = aes::Aes128::new_(key);
    const aes::Block pt = unhex_array<16>("00112233445566778899aabbccddeeff");
    EXPECT_EQ(vec(ks.encrypt_ret(pt)), unhex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // Appendix A.1 key expansion: first and last round keys.
    auto ks2 = aes::Aes128::new_(unhex_array<16>("2b7e151628aed2a6abf7158809cf4f3c"));
    EXPECT_EQ(vec(ks2.round_keys[0]), unhex("2b7e151628aed2a6abf7158809cf4f3c"));
    EXPECT_EQ(vec(ks2.round_keys[1]), unhex("a0fafe1788542cb123a339392a6c7605"));
    EXPECT_EQ(vec(ks2.round_keys[10]), unhex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
    // Appendix B: the same key on another block; encrypt_block works in place.
    aes::Block b = unhex_array<16>("3243f6a8885a308d313198a2e0370734");
    ks2.encrypt_block(b);
    EXPECT_EQ(vec(b), unhex("3925841d02dc09fbdc118597196a0b32"));
}

TEST(Aes128, FourLanesAreIndependentBlocks) {
    auto ks = aes::Aes128::new_(unhex_array<16>("000102030405060708090a0b0c0d0e0f"));
    std::mt19937 rng(7);
    u8 four[64];
    for (auto& x : four) x = static_cast<u8>(rng());
    aes::Block each[4];
    for (int l = 0; l < 4; ++l)
        for (int i = 0; i < 16; ++i) each[l][i] = four[16 * l + i];
    ks.encrypt4(four);
    for (int l = 0; l < 4; ++l) {
        ks.encrypt_block(each[l]);
        EXPECT_EQ(std::vector<u8>(four + 16 * l, four + 16 * l + 16), vec(each[l])) << l;
    }
}

const char* F51_KEY = "2b7e151628aed2a6abf7158809cf4f3c";
const char* F51_CTR = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* F51_PT =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* F51_CT =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

TEST(Aes128Ctr, Sp80038aF51OneCallAndFourCalls) {
    auto key = unhex_array<16>(F51_KEY);
    auto buf = unhex(F51_PT);
    aes::Block ctr = unhex_array<16>(F51_CTR);
    aes::aes128_ctr(key, ctr, buf);
    EXPECT_EQ(buf, unhex(F51_CT));
    EXPECT_EQ(vec(ctr), unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));
    buf = unhex(F51_PT);
    ctr = unhex_array<16>(F51_CTR);
    for (int i = 0; i < 4; ++i) aes::aes128_ctr(key, ctr, kest::MutBytes(buf).subspan(16 * i, 16));
    EXPECT_EQ(buf, unhex(F51_CT));
    // F.5.2: decryption is the same call.
    ctr = unhex_array<16>(F51_CTR);
    aes::aes128_ctr(key, ctr, buf);
    EXPECT_EQ(buf, unhex(F51_PT));
}

TEST(Aes128Ctr, Rfc3686Vectors) {
    auto recs = read_records("ciphers/AES/CTR/aes-128-ctr.txt");
    ASSERT_GE(recs.size(), 3u);
    for (auto& r : recs) {
        auto buf = unhex(r.at("PLAINTEXT"));
        aes::Block ctr = unhex_array<16>(r.at("IV"));
        aes::aes128_ctr(unhex_array<16>(r.at("KEY")), ctr, buf);
        EXPECT_EQ(buf, unhex(r.at("CIPHERTEXT"))) << r.at("COUNT");
    }
}

TEST(Aes128Ctr, ShortChunksDropTheirKeystreamAndTheCounterWraps) {
    auto key = unhex_array<16>(F51_KEY);
    std::vector<u8> whole(48, 0);
    aes::Block ctr = unhex_array<16>(F51_CTR);
    aes::aes128_ctr(key, ctr, whole);  // three keystream blocks
    std::vector<u8> split(32, 0);
    ctr = unhex_array<16>(F51_CTR);
    aes::aes128_ctr(key, ctr, kest::MutBytes(split).first(20));
    aes::aes128_ctr(key, ctr, kest::MutBytes(split).subspan(20));
    EXPECT_EQ(std::vector<u8>(split.begin(), split.begin() + 20),
              std::vector<u8>(whole.begin(), whole.begin() + 20));
    EXPECT_EQ(std::vector<u8>(split.begin() + 20, split.end()),
              std::vector<u8>(whole.begin() + 32, whole.begin() + 44));
    aes::Block ones;
    ones.fill(0xff);
    std::vector<u8> one(5, 0);
    aes::aes128_ctr(key, ones, one);
    EXPECT_EQ(vec(ones), std::vector<u8>(16, 0));
    // Over 64 bytes and ragged: every 16-byte chunk uses the block its counter names.
    auto ks = aes::Aes128::new_(key);
    std::vector<u8> big(16 * 9 + 7, 0);
    ctr = unhex_array<16>("000000000000000000000000fffffffe");
    aes::aes128_ctr(key, ctr, big);
    aes::Block c = unhex_array<16>("000000000000000000000000fffffffe");
    for (std::size_t i = 0; i < big.size(); i += 16) {
        auto k = ks.encrypt_ret(c);
        for (std::size_t j = 0; j < 16 && i + j < big.size(); ++j) ASSERT_EQ(big[i + j], k[j]) << i;
        for (int j = 15; j >= 0 && ++c[j] == 0; --j) {
        }
    }
    EXPECT_EQ(ctr, c);
}

// SP 800-38D Algorithm 1, one bit at a time: the reference for the fast multiply.
aes::Block gf_mul_bitwise(const aes::Block& x, const aes::Block& y) {
    aes::Block z{}, v = y;
    for (int i = 0; i < 128; ++i) {
        if ((x[i / 8] >> (7 - i % 8)) & 1)
            for (int j = 0; j < 16; ++j) z[j] ^= v[j];
        const bool lsb = v[15] & 1;
        for (int j = 15; j > 0; --j) v[j] = static_cast<u8>((v[j] >> 1) | (v[j - 1] << 7));
        v[0] >>= 1;
        if (lsb) v[0] ^= 0xe1;
    }
    return z;
}

TEST(Gcm, FieldMultiplyMatchesTheBitSerialAlgorithm) {
    std::mt19937_64 rng(11);
    std::vector<std::pair<aes::Block, aes::Block>> cases;
    aes::Block zero{}, ones, one{};
    ones.fill(0xff);
    one[0] = 0x80;  // the field's 1
    cases.push_back({ones, ones});
    cases.push_back({one, ones});
    cases.push_back({zero, ones});
    for (int n = 0; n < 2000; ++n) {
        aes::Block a, b;
        for (auto& x : a) x = static_cast<u8>(rng());
        for (auto& x : b) x = static_cast<u8>(rng());
        if (n % 4 == 0) a.fill(0xff);  // dense operands stress the multiply's bit classes
        cases.push_back({a, b});
    }
    for (auto& [a, b] : cases) ASSERT_EQ(aes::gf_mul(a, b), gf_mul_bitwise(a, b));
    EXPECT_EQ(aes::gf_mul(one, ones), ones);
}

TEST(Gcm, J0AndInc32) {
    auto n = unhex_array<12>("cafebabefacedbaddecaf888");
    auto j = aes::j0(n);
    EXPECT_EQ(vec(j), unhex("cafebabefacedbaddecaf88800000001"));
    aes::Block c = unhex_array<16>("ffffffffffffffffffffffffffffffff");
    aes::inc32(c);
    EXPECT_EQ(vec(c), unhex("ffffffffffffffffffffffff00000000"));
}

struct GcmCase {
    const char *key, *iv, *pt, *aad, *ct, *tag;
};

// The AES-128 test cases 1 to 4 published with GCM by McGrew and Viega.
const GcmCase GCM_PAPER[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(Gcm, McGrewViegaTestCases1To4) {
    for (auto& c : GCM_PAPER) {
        auto key = unhex_array<16>(c.key);
        auto nonce = unhex_array<12>(c.iv);
        auto buf = unhex(c.pt);
        auto tag = aes::aes128_gcm_seal(key, nonce, unhex(c.aad), buf);
        EXPECT_EQ(buf, unhex(c.ct)) << c.tag;
        EXPECT_EQ(vec(tag), unhex(c.tag));
        EXPECT_TRUE(aes::aes128_gcm_open(key, nonce, unhex(c.aad), buf, tag));
        EXPECT_EQ(buf, unhex(c.pt));
    }
}

// Only the sizes the interface takes: 96-bit nonces and full 128-bit tags.
bool usable(const Record& r) { return r.at("IVlen") == "96" && r.at("Taglen") == "128"; }

TEST(Gcm, CavpEncryptExtIv128) {
    auto recs = read_records("ciphers/AES/GCM/gcmEncryptExtIV128.rsp");
    std::size_t used = 0;
    for (auto& r : recs) {
        if (!usable(r)) continue;
        ++used;
        auto buf = unhex(r.at("PT"));
        auto tag = aes::aes128_gcm_seal(unhex_array<16>(r.at("Key")), unhex_array<12>(r.at("IV")),
                                        unhex(r.at("AAD")), buf);
        EXPECT_EQ(buf, unhex(r.at("CT"))) << r.at("Count") << " PTlen " << r.at("PTlen");
        EXPECT_EQ(vec(tag), unhex(r.at("Tag"))) << r.at("Count") << " PTlen " << r.at("PTlen");
    }
    EXPECT_GE(used, 100u);
}

TEST(Gcm, CavpDecrypt128WithFailCases) {
    auto recs = read_records("ciphers/AES/GCM/gcmDecrypt128.rsp");
    std::size_t used = 0, fails = 0;
    for (auto& r : recs) {
        if (!usable(r)) continue;
        ++used;
        auto buf = unhex(r.at("CT"));
        const auto ct = buf;
        const bool ok = aes::aes128_gcm_open(unhex_array<16>(r.at("Key")), unhex_array<12>(r.at("IV")),
                                             unhex(r.at("AAD")), buf, unhex_array<16>(r.at("Tag")));
        if (r.count("FAIL")) {
            ++fails;
            EXPECT_FALSE(ok) << r.at("Count");
            EXPECT_EQ(buf, ct) << "buffer changed on a bad tag, " << r.at("Count");
        } else {
            EXPECT_TRUE(ok) << r.at("Count");
            EXPECT_EQ(buf, unhex(r.at("PT"))) << r.at("Count");
        }
    }
    EXPECT_GE(used, 100u);
    EXPECT_GE(fails, 20u);
}

TEST(Gcm, AnyFlippedBitIsRefusedAndTheBufferKept) {
    auto& c = GCM_PAPER[3];
    auto key = unhex_array<16>(c.key);
    auto nonce = unhex_array<12>(c.iv);
    const auto ct = unhex(c.ct), aad = unhex(c.aad);
    const auto tag = unhex_array<16>(c.tag);
    for (std::size_t bit = 0; bit < 8 * (ct.size() + aad.size() + tag.size()); bit += 3) {
        auto buf = ct;
        auto a = aad;
        auto t = tag;
        std::size_t byte = bit / 8;
        u8 mask = static_cast<u8>(1 << (bit % 8));
        if (byte < ct.size())
            buf[byte] ^= mask;
        else if (byte < ct.size() + aad.size())
            a[byte - ct.size()] ^= mask;
        else
            t[byte - ct.size() - aad.size()] ^= mask;
        const auto before = buf;
        EXPECT_FALSE(aes::aes128_gcm_open(key, nonce, a, buf, t)) << bit;
        EXPECT_EQ(buf, before) << bit;
    }
}

TEST(Gcm, EmptyBufferTagCoversTheAdditionalDataAlone) {
    auto key = unhex_array<16>("feffe9928665731c6d6a8f9467308308");
    auto nonce = unhex_array<12>("cafebabefacedbaddecaf888");
    auto aad = unhex("feedfacedeadbeef");
    std::vector<u8> none;
    auto tag = aes::aes128_gcm_seal(key, nonce, aad, none);
    EXPECT_TRUE(aes::aes128_gcm_open(key, nonce, aad, none, tag));
    // Tag = E(K, J0) ^ GHASH(H, A, {}), by the pieces.
    auto ks = aes::Aes128::new_(key);
    auto h = ks.encrypt_ret(aes::Block{});
    auto g = aes::ghash(h, aad, {});
    auto e = ks.encrypt_ret(aes::j0(nonce));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tag[i], static_cast<u8>(g[i] ^ e[i]));
    aad[0] ^= 1;
    EXPECT_FALSE(aes::aes128_gcm_open(key, nonce, aad, none, tag));
}

}  // namespace
