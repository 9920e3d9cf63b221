// SHA-256: the FIPS 180-4 compression, fully unrolled over a 16-word rolling schedule.
#include "kest_cert/sha256.hpp"

namespace kest_cert::sha256 {

namespace {

constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr u32 big_sigma0(u32 x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr u32 big_sigma1(u32 x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr u32 small_sigma0(u32 x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr u32 small_sigma1(u32 x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// One round with the working words renamed instead of shifted: d and h are
// the only ones written. Majority as ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the
// previous round's a ^ b: `prev` brings it in, `next` takes this round's.
#define KEST_SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi, prev, next)    \
    do {                                                                \
        u32 t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + K[i] + (wi); \
        next = a ^ b;                                                   \
        u32 t2 = big_sigma0(a) + ((next & prev) ^ b);                   \
        d += t1;                                                        \
        h = t1 + t2;                                                    \
    } while (0)

#define KEST_SHA256_SCHED(i) \
    (w[(i)&15] += small_sigma1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_sigma0(w[((i)-15) & 15]))

#define KEST_SHA256_EIGHT(i, W)                                         \
    KEST_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0, W(i + 0), x0, x1); \
    KEST_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1, W(i + 1), x1, x0); \
    KEST_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2, W(i + 2), x0, x1); \
    KEST_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3, W(i + 3), x1, x0); \
    KEST_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4, W(i + 4), x0, x1); \
    KEST_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5, W(i + 5), x1, x0); \
    KEST_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6, W(i + 6), x0, x1); \
    KEST_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7, W(i + 7), x1, x0)

#define KEST_SHA256_PLAIN(i) w[(i)&15]

inline void rounds(ChainingValue& s, u32 (&w)[16]) {
    u32 a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    u32 x0 = b ^ c, x1;
    KEST_SHA256_EIGHT(0, KEST_SHA256_PLAIN);
    KEST_SHA256_EIGHT(8, KEST_SHA256_PLAIN);
    KEST_SHA256_EIGHT(16, KEST_SHA256_SCHED);
    KEST_SHA256_EIGHT(24, KEST_SHA256_SCHED);
    KEST_SHA256_EIGHT(32, KEST_SHA256_SCHED);
    KEST_SHA256_EIGHT(40, KEST_SHA256_SCHED);
    KEST_SHA256_EIGHT(48, KEST_SHA256_SCHED);
    KEST_SHA256_EIGHT(56, KEST_SHA256_SCHED);
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

#undef KEST_SHA256_PLAIN
#undef KEST_SHA256_EIGHT
#undef KEST_SHA256_SCHED
#undef KEST_SHA256_ROUND

// Whole blocks straight from the caller's memory.
void compress_blocks(ChainingValue& h, const u8* p, std::size_t blocks) {
    for (; blocks != 0; --blocks, p += BLOCK_LEN) {
        u32 w[16];
        for (int i = 0; i < 16; ++i) w[i] = kest::load_be32(p + 4 * i);
        rounds(h, w);
    }
}

// Padding of the last 0..63 bytes and the bit length, then the digest.
Digest finish(ChainingValue h, const u8* tail, std::size_t n, u64 length) {
    u8 pad[2 * BLOCK_LEN] = {};
    for (std::size_t i = 0; i < n; ++i) pad[i] = tail[i];
    pad[n] = 0x80;
    const std::size_t total = n < 56 ? BLOCK_LEN : 2 * BLOCK_LEN;
    kest::store_be64(pad + total - 8, length * 8);
    compress_blocks(h, pad, total / BLOCK_LEN);
    Digest out;
    for (int i = 0; i < 8; ++i) kest::store_be32(out.data() + 4 * i, h[i]);
    return out;
}

}  // namespace

void compress(ChainingValue& h, std::span<const u8, BLOCK_LEN> block) { compress_blocks(h, block.data(), 1); }

void compress_words(ChainingValue& h, const std::array<u32, 16>& words) {
    u32 w[16];
    for (int i = 0; i < 16; ++i) w[i] = words[i];
    rounds(h, w);
}

void Sha256::update(Bytes data) {
    length += data.size();
    const u8* p = data.data();
    std::size_t n = data.size();
    if (buffered != 0) {
        std::size_t take = BLOCK_LEN - buffered < n ? BLOCK_LEN - buffered : n;
        for (std::size_t i = 0; i < take; ++i) block[buffered + i] = p[i];
        buffered += take;
        p += take;
        n -= take;
        if (buffered < BLOCK_LEN) return;
        compress_blocks(state, block.data(), 1);
        buffered = 0;
    }
    compress_blocks(state, p, n / BLOCK_LEN);
    p += n / BLOCK_LEN * BLOCK_LEN;
    n %= BLOCK_LEN;
    for (std::size_t i = 0; i < n; ++i) block[i] = p[i];
    buffered = n;
}

Digest Sha256::finalize() const { return finish(state, block.data(), buffered, length); }

Digest sha256(Bytes data) {
    ChainingValue h = INITIAL;
    const std::size_t whole = data.size() / BLOCK_LEN;
    compress_blocks(h, data.data(), whole);
    return finish(h, data.data() + whole * BLOCK_LEN, data.size() % BLOCK_LEN, data.size());
}

}  // namespace kest_cert::sha256
