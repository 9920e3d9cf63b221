// HMAC-SHA256, PBKDF2-HMAC-SHA256 and ChaCha20.
#include "kest_cert/crypto.hpp"

namespace kest_cert::crypto {

namespace {

using sha256::BLOCK_LEN;
using sha256::ChainingValue;
using sha256::Sha256;

constexpr u8 IPAD = 0x36;
constexpr u8 OPAD = 0x5c;
constexpr std::size_t PBKDF2_SALT_MAX = 88;  // salt bytes kept in the first HMAC message

// The key as one zero-padded 64-byte block, hashed first when longer.
std::array<u8, BLOCK_LEN> padded_key(Bytes key) {
    std::array<u8, BLOCK_LEN> k{};
    if (key.size() > BLOCK_LEN) {
        kest::copy(k, sha256::sha256(key));
    } else {
        kest::copy(k, key);
    }
    return k;
}

// A state that has absorbed the key XOR pad block.
Sha256 keyed(const std::array<u8, BLOCK_LEN>& k, u8 pad) {
    std::array<u8, BLOCK_LEN> b;
    for (std::size_t i = 0; i < BLOCK_LEN; ++i) b[i] = static_cast<u8>(k[i] ^ pad);
    Sha256 s = Sha256::new_();
    s.update(b);
    return s;
}

// HMAC of a 32-byte message given as eight words, from the two keyed chaining
// values: one compression for the inner hash, one for the outer.
void hmac_words(const ChainingValue& inner, const ChainingValue& outer, std::array<u32, 8>& u) {
    // 64 key bytes + 32 message bytes, in bits, in the last word of the padding.
    constexpr u32 BITS = (BLOCK_LEN + 32) * 8;
    std::array<u32, 16> w = {0, 0, 0, 0, 0, 0, 0, 0, 0x80000000u, 0, 0, 0, 0, 0, 0, BITS};
    for (int i = 0; i < 8; ++i) w[i] = u[i];
    ChainingValue h = inner;
    sha256::compress_words(h, w);
    for (int i = 0; i < 8; ++i) w[i] = h[i];
    h = outer;
    sha256::compress_words(h, w);
    for (int i = 0; i < 8; ++i) u[i] = h[i];
}

constexpr u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

inline void qr(u32& a, u32& b, u32& c, u32& d) {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}

ChaChaState initial_state(const ChaChaKey& key, const ChaChaNonce& nonce, u32 counter) {
    ChaChaState s;
    s[0] = 0x61707865;  // "expand 32-byte k"
    s[1] = 0x3320646e;
    s[2] = 0x79622d32;
    s[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) s[4 + i] = kest::load_le32(key.data() + 4 * i);
    s[12] = counter;
    for (int i = 0; i < 3; ++i) s[13 + i] = kest::load_le32(nonce.data() + 4 * i);
    return s;
}

// Twenty rounds on a copy, added back: the block's sixteen keystream words.
ChaChaState keystream_words(const ChaChaState& in) {
    u32 x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];
    u32 x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11], x12 = in[12], x13 = in[13], x14 = in[14],
        x15 = in[15];
    for (int i = 0; i < 10; ++i) {
        qr(x0, x4, x8, x12);
        qr(x1, x5, x9, x13);
        qr(x2, x6, x10, x14);
        qr(x3, x7, x11, x15);
        qr(x0, x5, x10, x15);
        qr(x1, x6, x11, x12);
        qr(x2, x7, x8, x13);
        qr(x3, x4, x9, x14);
    }
    return {x0 + in[0],   x1 + in[1],   x2 + in[2],   x3 + in[3],  x4 + in[4],   x5 + in[5],
            x6 + in[6],   x7 + in[7],   x8 + in[8],   x9 + in[9],  x10 + in[10], x11 + in[11],
            x12 + in[12], x13 + in[13], x14 + in[14], x15 + in[15]};
}

}  // namespace

Mac hmac_sha256(Bytes key, Bytes message) {
    const auto k = padded_key(key);
    Sha256 inner = keyed(k, IPAD);
    inner.update(message);
    const Mac inner_digest = inner.finalize();
    u8 outer[BLOCK_LEN + 32];
    for (std::size_t i = 0; i < BLOCK_LEN; ++i) outer[i] = static_cast<u8>(k[i] ^ OPAD);
    for (std::size_t i = 0; i < 32; ++i) outer[BLOCK_LEN + i] = inner_digest[i];
    return sha256::sha256(Bytes(outer, sizeof outer));
}

HmacSha256::HmacSha256(Bytes key) {
    const auto k = padded_key(key);
    inner_ = keyed(k, IPAD);
    outer_ = keyed(k, OPAD);
}

Mac HmacSha256::finalize() const {
    Sha256 o = outer_;
    o.update(inner_.finalize());
    return o.finalize();
}

Mac pbkdf2_hmac_sha256(Bytes password, Bytes salt, u32 iterations) {
    // The padded-key states are made once per password, not once per iteration.
    const auto k = padded_key(password);
    const Sha256 inner = keyed(k, IPAD);
    const Sha256 outer = keyed(k, OPAD);

    u8 first[96] = {};
    const std::size_t salt_len = salt.size() < PBKDF2_SALT_MAX ? salt.size() : PBKDF2_SALT_MAX;
    for (std::size_t i = 0; i < salt_len; ++i) first[i] = salt[i];
    kest::store_be32(first + salt_len, 1);  // block index 1, the only block computed
    Sha256 h = inner;
    h.update(Bytes(first, salt_len + 4));
    Sha256 o = outer;
    o.update(h.finalize());
    const Mac u1 = o.finalize();

    std::array<u32, 8> u, t;
    for (int i = 0; i < 8; ++i) t[i] = u[i] = kest::load_be32(u1.data() + 4 * i);
    for (u32 done = 1; done < iterations; ++done) {
        hmac_words(inner.state, outer.state, u);
        for (int i = 0; i < 8; ++i) t[i] ^= u[i];
    }
    Mac out;
    for (int i = 0; i < 8; ++i) kest::store_be32(out.data() + 4 * i, t[i]);
    return out;
}

void quarter_round(ChaChaState& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    qr(s[a], s[b], s[c], s[d]);
}

void block(const ChaChaKey& key, const ChaChaNonce& nonce, u32 counter, ChaChaBlock& out) {
    const ChaChaState ks = keystream_words(initial_state(key, nonce, counter));
    for (int i = 0; i < 16; ++i) kest::store_le32(out.data() + 4 * i, ks[i]);
}

void chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce, u32 counter, MutBytes buf) {
    ChaChaState s = initial_state(key, nonce, counter);
    u8* p = buf.data();
    std::size_t n = buf.size();
    while (n != 0) {
        const ChaChaState ks = keystream_words(s);
        if (n >= 64) {
            for (int i = 0; i < 16; ++i) kest::store_le32(p + 4 * i, kest::load_le32(p + 4 * i) ^ ks[i]);
            p += 64;
            n -= 64;
        } else {
            u8 bytes[64];
            for (int i = 0; i < 16; ++i) kest::store_le32(bytes + 4 * i, ks[i]);
            for (std::size_t i = 0; i < n; ++i) p[i] ^= bytes[i];
            n = 0;
        }
        ++s[12];  // wraps modulo 2^32 by unsigned arithmetic
    }
}

}  // namespace kest_cert::crypto
