// The vault against OpenSSL: key derivation, the sealed-block layout, tag
// checks and the run value of the nonce.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <vector>

#include "store/vault.hpp"

namespace {

using kest::u8;
using vault::Key;
using vault::Label;

// HMAC-SHA256 in one call. The digest is 32 bytes, so it fills a Key exactly.
Key ossl_hmac(const u8* key, std::size_t klen, const u8* msg, std::size_t mlen) {
    Key out;
    unsigned int len = 32;
    HMAC(EVP_sha256(), key, static_cast<int>(klen), msg, mlen, out.data(), &len);
    return out;
}

// ChaCha20 of RFC 8439 through OpenSSL: its 16-byte IV is the 32-bit block
// counter, little-endian, followed by the 12-byte nonce.
std::vector<u8> ossl_chacha(const Key& key, const u8 nonce[12], uint32_t counter, const std::vector<u8>& in) {
    u8 iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<u8>(counter >> (8 * i));
    std::memcpy(iv + 4, nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
    // The 16 spare bytes keep out.data() a real buffer even when the input is empty. The resize
    // below trims them. A stream cipher holds nothing back, so no final call is needed to flush
    // it.
    std::vector<u8> out(in.size() + 16);
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(in.size());
    return out;
}

// Labels are exactly 12 bytes with no terminating zero, hence the character lists instead of
// string literals.
constexpr Label ENC = {'t', 'e', 's', 't', '-', 'e', 'n', 'c', 'r', 'y', 'p', 't'};
constexpr Label MAC = {'t', 'e', 's', 't', '-', 'm', 'a', 'c', '-', 'k', 'e', 'y'};

// Bytes count up from seed * 31 modulo 256, so seed 1 gives 31, 32, 33 and different seeds used
// here give different secrets.
Key secret_of(u8 seed) {
    Key k;
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<u8>(seed * 31 + i);
    return k;
}

// Bytes run 7, 20, 33 and so on modulo 256. As 13 is odd, the pattern repeats only after 256
// bytes, so swapped or repeated 64-byte cipher blocks would show.
std::vector<u8> plain_of(std::size_t n) {
    std::vector<u8> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(i * 13 + 7);
    return p;
}

TEST(Vault, KeysAreHmacOfLabelAndSlot) {
    const Key secret = secret_of(1);
    for (u8 slot : {0, 3, 16}) {
        u8 msg[13];
        std::memcpy(msg, ENC.data(), 12);
        msg[12] = slot;
        EXPECT_EQ(vault::derive_from(secret, ENC, slot), ossl_hmac(secret.data(), 32, msg, 13));
        auto k = vault::keys_for(secret, ENC, MAC, slot);
        // Only the label is replaced; msg[12] still holds the slot from above.
        std::memcpy(msg, MAC.data(), 12);
        EXPECT_EQ(k.mac, ossl_hmac(secret.data(), 32, msg, 13));
    }
}

TEST(Vault, SealedBlockMatchesAnIndependentSeal) {
    const Key secret = secret_of(2);
    // ChaCha20 makes its keystream in 64-byte blocks, so 63, 64 and 65 sit on either side of the
    // step to a second block.
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1000u, 4096u}) {
        const auto k = vault::keys_for(secret, ENC, MAC, 5);
        const auto nonce = vault::make_nonce(0x0102030405060708ull, 0xA1B2C3D4u);
        // The 64-bit counter comes first and the 32-bit run value second, both little-endian.
        const u8 want_nonce[12] = {8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
        ASSERT_EQ(0, std::memcmp(nonce.data(), want_nonce, 12));
        auto plain = plain_of(n);
        // The 7 extra bytes are a guard area that shows any write past the tag.
        std::vector<u8> out(vault::OVERHEAD + n + 7, 0x77);
        ASSERT_EQ(vault::seal_with(k, nonce, plain, out), 44 + n);
        EXPECT_EQ(0, std::memcmp(out.data(), want_nonce, 12));
        // The keystream starts at block counter 1, not 0.
        auto ct = ossl_chacha(k.enc, want_nonce, 1, plain);
        EXPECT_EQ(0, std::memcmp(out.data() + 12, ct.data(), n)) << n;
        // The tag covers the nonce and the ciphertext, not the plaintext. For n = 0 it is taken
        // over the 12 nonce bytes alone.
        Key tag = ossl_hmac(k.mac.data(), 32, out.data(), 12 + n);
        EXPECT_EQ(0, std::memcmp(out.data() + 12 + n, tag.data(), 32)) << n;
        for (std::size_t i = 44 + n; i < out.size(); ++i) EXPECT_EQ(out[i], 0x77);  // past the tag: untouched

        std::vector<u8> back(n);
        auto got = vault::open_with(k, kest::Bytes(out.data(), 44 + n), back);
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(*got, n);
        EXPECT_EQ(back, plain);
    }
}

TEST(Vault, AnyFlippedBitFailsAndLeavesTheOutputUntouched) {
    const auto k = vault::keys_for(secret_of(3), ENC, MAC, 3);
    const std::size_t n = 40;
    auto plain = plain_of(n);
    std::vector<u8> sealed(44 + n);
    (void)vault::seal_with(k, vault::make_nonce(9, 1), plain, sealed);
    // 84 bytes give 672 single-bit flips across nonce, ciphertext and tag. Bit 100, for example,
    // is mask 0x10 in byte 12, the first ciphertext byte.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto bad = sealed;
        bad[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        std::vector<u8> out(n, 0x5C);
        EXPECT_FALSE(vault::open_with(k, bad, out)) << bit;
        for (u8 b : out) ASSERT_EQ(b, 0x5C) << bit;
    }
}

TEST(Vault, WrongSlotWrongSecretAndSizes) {
    const Key secret = secret_of(4);
    const auto k3 = vault::keys_for(secret, ENC, MAC, 3);
    const auto k4 = vault::keys_for(secret, ENC, MAC, 4);
    // k4 differs from k3 only in the slot, this one only in the secret; either difference alone
    // must make the open fail.
    const auto other = vault::keys_for(secret_of(5), ENC, MAC, 3);
    auto plain = plain_of(100);
    std::vector<u8> sealed(144);
    (void)vault::seal_with(k3, vault::make_nonce(1, 7), plain, sealed);
    std::vector<u8> out(100, 0);
    EXPECT_FALSE(vault::open_with(k4, sealed, out));
    EXPECT_FALSE(vault::open_with(other, sealed, out));
    EXPECT_TRUE(vault::open_with(k3, sealed, out));
    // The block itself is valid here, but the buffer is one byte too small: the open must fail
    // without a partial write.
    std::vector<u8> short_out(99, 0x42);
    EXPECT_FALSE(vault::open_with(k3, sealed, short_out));
    for (u8 b : short_out) EXPECT_EQ(b, 0x42);
    // One byte less than nonce plus tag (12 + 32). Unsigned 43 - 44 would wrap to a huge length,
    // so such a block has to be refused.
    std::vector<u8> block(43, 0);
    EXPECT_FALSE(vault::open_with(k3, block, out));
    // n = 0: a 44-byte block that opens to length 0, even into an empty buffer.
    std::vector<u8> empty_sealed(44);
    EXPECT_EQ(vault::seal_with(k3, vault::make_nonce(2, 7), {}, empty_sealed), 44u);
    std::vector<u8> none;
    auto got = vault::open_with(k3, empty_sealed, none);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    // Two seals of one plaintext with the next counter value differ.
    std::vector<u8> again(144);
    (void)vault::seal_with(k3, vault::make_nonce(2, 7), plain, again);
    EXPECT_NE(0, std::memcmp(sealed.data(), again.data(), 12));
    // Under one key, a repeated nonce would repeat the keystream and give equal ciphertexts for
    // equal plaintexts.
    EXPECT_NE(0, std::memcmp(sealed.data() + 12, again.data() + 12, 100));
}

TEST(Vault, RunValueComesFromRandomOrOnePastTheDiskAndNeverWraps) {
    struct Case {
        std::optional<uint32_t> random;
        uint32_t highest;
        std::optional<uint32_t> want;
    } cases[] = {
        {0x12345678u, 0xFFFFFFFFu, 0x12345678u},  // a working source wins
        {std::nullopt, 0, 1u},
        {std::nullopt, 41, 42u},
        {std::nullopt, 0xFFFFFFFEu, 0xFFFFFFFFu},
        {std::nullopt, 0xFFFFFFFFu, std::nullopt},
    };
    // An empty optional equals only another empty one, so the last case demands no value at all:
    // 0xFFFFFFFF + 1 would wrap to 0 and could bring old nonces back.
    for (const Case& c : cases) EXPECT_EQ(vault::choose_run(c.random, c.highest), c.want);
    // The run value is read from bytes 8 to 11; the 1 in the counter part must not affect it.
    const u8 nonce[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(vault::run_of(nonce), 0x12345678u);
}

}  // namespace
