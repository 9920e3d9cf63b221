// AES-128 with a bit-sliced S-box, counter mode and GCM.
//
// Four blocks are processed at once as eight 64-bit bit planes. Within a plane,
// bit (col * 16 + row * 4 + lane) belongs to byte (row, col) of block `lane`, so
// moving a row by whole columns is a rotation of the plane and MixColumns' steps
// between rows are rotations inside each column's 16 bits. Nothing indexes
// memory by key or data, and no branch depends on them.
#include "kest_cert/aes.hpp"

namespace kest_cert::aes {

namespace {

constexpr u64 rotr(u64 x, int n) { return (x >> n) | (x << ((64 - n) & 63)); }

// Positions p in 0..63 with bit i of p set and bit j clear (j < 0: no condition).
constexpr u64 positions(int i, int j) {
    u64 m = 0;
    for (int p = 0; p < 64; ++p)
        if (((p >> i) & 1) && (j < 0 || !((p >> j) & 1))) m |= u64{1} << p;
    return m;
}

// Exchanges the bits of hi selected by m with the bits of lo selected by m << d.
inline void swapmove(u64& lo, u64& hi, u64 m, int d) {
    const u64 t = ((lo >> d) ^ hi) & m;
    hi ^= t;
    lo ^= t << d;
}

// Exchanges, within x, the bits selected by m with those d places above them.
constexpr u64 delta_swap(u64 x, u64 m, int d) {
    const u64 t = ((x >> d) ^ x) & m;
    return x ^ t ^ (t << d);
}

// Loaded as eight little-endian words, word w holds bytes 8w..8w+7: its index
// bits are (lane1, lane0, col1), a bit's position bits (col0, row1, row0, bit2,
// bit1, bit0). Three word/position exchanges move the bit number into the word
// index; three exchanges inside each word sort the position bits into
// (col1, col0, row1, row0, lane1, lane0). Every step is its own inverse, so
// leaving the planes runs the same steps backwards.
constexpr u64 CLEAR0 = ~positions(0, -1), CLEAR1 = ~positions(1, -1), CLEAR2 = ~positions(2, -1);
constexpr u64 SWAP23 = positions(2, 3), SWAP34 = positions(3, 4), SWAP45 = positions(4, 5);

// Word indices whose bits (b1, b0, b2) end up as plane b.
constexpr int plane_word(int b) { return ((b >> 1 & 1) << 2) | ((b & 1) << 1) | (b >> 2 & 1); }

void word_exchanges(u64 (&x)[8]) {
    // word bit 2 <-> position bit 1, word bit 1 <-> position bit 0, word bit 0 <-> position bit 2
    for (int w = 0; w < 4; ++w) swapmove(x[w], x[w + 4], CLEAR1, 2);
    for (int w : {0, 1, 4, 5}) swapmove(x[w], x[w + 2], CLEAR0, 1);
    for (int w : {0, 2, 4, 6}) swapmove(x[w], x[w + 1], CLEAR2, 4);
}

inline u64 sort_positions(u64 v) {
    return delta_swap(delta_swap(delta_swap(v, SWAP23, 4), SWAP34, 8), SWAP45, 16);
}
inline u64 unsort_positions(u64 v) {
    return delta_swap(delta_swap(delta_swap(v, SWAP45, 16), SWAP34, 8), SWAP23, 4);
}

void to_planes(const u8* in, Planes& q) {
    u64 x[8];
    for (int w = 0; w < 8; ++w) x[w] = kest::load_le64(in + 8 * w);
    word_exchanges(x);
    for (int b = 0; b < 8; ++b) q[b] = sort_positions(x[plane_word(b)]);
}

void from_planes(const Planes& q, u8* out) {
    u64 x[8];
    for (int b = 0; b < 8; ++b) x[plane_word(b)] = unsort_positions(q[b]);
    word_exchanges(x);
    for (int w = 0; w < 8; ++w) kest::store_le64(out + 8 * w, x[w]);
}

// SubBytes on all 64 bytes: the AES S-box as a circuit of 32 AND and 96 XOR/XNOR
// gates (Boyar and Peralta's depth-16 circuit), bit 7 of a byte as input U0.
[[gnu::always_inline]] inline void sub_bytes(Planes& q) {
    const u64 U0 = q[7], U1 = q[6], U2 = q[5], U3 = q[4], U4 = q[3], U5 = q[2], U6 = q[1], U7 = q[0];
    const u64 T1 = U0 ^ U3;
    const u64 T2 = U0 ^ U5;
    const u64 T3 = U0 ^ U6;
    const u64 T4 = U3 ^ U5;
    const u64 T5 = U4 ^ U6;
    const u64 T6 = T1 ^ T5;
    const u64 T7 = U1 ^ U2;
    const u64 T8 = U7 ^ T6;
    const u64 T9 = U7 ^ T7;
    const u64 T10 = T6 ^ T7;
    const u64 T11 = U1 ^ U5;
    const u64 T12 = U2 ^ U5;
    const u64 T13 = T3 ^ T4;
    const u64 T14 = T6 ^ T11;
    const u64 T15 = T5 ^ T11;
    const u64 T16 = T5 ^ T12;
    const u64 T17 = T9 ^ T16;
    const u64 T18 = U3 ^ U7;
    const u64 T19 = T7 ^ T18;
    const u64 T20 = T1 ^ T19;
    const u64 T21 = U6 ^ U7;
    const u64 T22 = T7 ^ T21;
    const u64 T23 = T2 ^ T22;
    const u64 T24 = T2 ^ T10;
    const u64 T25 = T20 ^ T17;
    const u64 T26 = T3 ^ T16;
    const u64 T27 = T1 ^ T12;
    const u64 M1 = T13 & T6;
    const u64 M2 = T23 & T8;
    const u64 M3 = T14 ^ M1;
    const u64 M4 = T19 & U7;
    const u64 M5 = M4 ^ M1;
    const u64 M6 = T3 & T16;
    const u64 M7 = T22 & T9;
    const u64 M8 = T26 ^ M6;
    const u64 M9 = T20 & T17;
    const u64 M10 = M9 ^ M6;
    const u64 M11 = T1 & T15;
    const u64 M12 = T4 & T27;
    const u64 M13 = M12 ^ M11;
    const u64 M14 = T2 & T10;
    const u64 M15 = M14 ^ M11;
    const u64 M16 = M3 ^ M2;
    const u64 M17 = M5 ^ T24;
    const u64 M18 = M8 ^ M7;
    const u64 M19 = M10 ^ M15;
    const u64 M20 = M16 ^ M13;
    const u64 M21 = M17 ^ M15;
    const u64 M22 = M18 ^ M13;
    const u64 M23 = M19 ^ T25;
    const u64 M24 = M22 ^ M23;
    const u64 M25 = M22 & M20;
    const u64 M26 = M21 ^ M25;
    const u64 M27 = M20 ^ M21;
    const u64 M28 = M23 ^ M25;
    const u64 M29 = M28 & M27;
    const u64 M30 = M26 & M24;
    const u64 M31 = M20 & M23;
    const u64 M32 = M27 & M31;
    const u64 M33 = M27 ^ M25;
    const u64 M34 = M21 & M22;
    const u64 M35 = M24 & M34;
    const u64 M36 = M24 ^ M25;
    const u64 M37 = M21 ^ M29;
    const u64 M38 = M32 ^ M33;
    const u64 M39 = M23 ^ M30;
    const u64 M40 = M35 ^ M36;
    const u64 M41 = M38 ^ M40;
    const u64 M42 = M37 ^ M39;
    const u64 M43 = M37 ^ M38;
    const u64 M44 = M39 ^ M40;
    const u64 M45 = M42 ^ M41;
    const u64 M46 = M44 & T6;
    const u64 M47 = M40 & T8;
    const u64 M48 = M39 & U7;
    const u64 M49 = M43 & T16;
    const u64 M50 = M38 & T9;
    const u64 M51 = M37 & T17;
    const u64 M52 = M42 & T15;
    const u64 M53 = M45 & T27;
    const u64 M54 = M41 & T10;
    const u64 M55 = M44 & T13;
    const u64 M56 = M40 & T23;
    const u64 M57 = M39 & T19;
    const u64 M58 = M43 & T3;
    const u64 M59 = M38 & T22;
    const u64 M60 = M37 & T20;
    const u64 M61 = M42 & T1;
    const u64 M62 = M45 & T4;
    const u64 M63 = M41 & T2;
    const u64 L0 = M61 ^ M62;
    const u64 L1 = M50 ^ M56;
    const u64 L2 = M46 ^ M48;
    const u64 L3 = M47 ^ M55;
    const u64 L4 = M54 ^ M58;
    const u64 L5 = M49 ^ M61;
    const u64 L6 = M62 ^ L5;
    const u64 L7 = M46 ^ L3;
    const u64 L8 = M51 ^ M59;
    const u64 L9 = M52 ^ M53;
    const u64 L10 = M53 ^ L4;
    const u64 L11 = M60 ^ L2;
    const u64 L12 = M48 ^ M51;
    const u64 L13 = M50 ^ L0;
    const u64 L14 = M52 ^ M61;
    const u64 L15 = M55 ^ L1;
    const u64 L16 = M56 ^ L0;
    const u64 L17 = M57 ^ L1;
    const u64 L18 = M58 ^ L8;
    const u64 L19 = M63 ^ L4;
    const u64 L20 = L0 ^ L1;
    const u64 L21 = L1 ^ L7;
    const u64 L22 = L3 ^ L12;
    const u64 L23 = L18 ^ L2;
    const u64 L24 = L15 ^ L9;
    const u64 L25 = L6 ^ L10;
    const u64 L26 = L7 ^ L9;
    const u64 L27 = L8 ^ L10;
    const u64 L28 = L11 ^ L14;
    const u64 L29 = L11 ^ L17;
    q[7] = L6 ^ L24;
    q[6] = ~(L16 ^ L26);
    q[5] = ~(L19 ^ L28);
    q[4] = L6 ^ L21;
    q[3] = L20 ^ L22;
    q[2] = L25 ^ L29;
    q[1] = ~(L13 ^ L27);
    q[0] = ~(L6 ^ L23);
}

// Positions of rows 1 and 3 in columns 0 and 1.
constexpr u64 ODD_ROWS_LOW = positions(2, 5);

constexpr u64 ROW[4] = {0x000f000f000f000f, 0x00f000f000f000f0, 0x0f000f000f000f00, 0xf000f000f000f000};

// ShiftRows applied n times: row r of column c takes row r of column c + n r.
constexpr u64 shift_rows_n(u64 x, int n) {
    return (x & ROW[0]) | (rotr(x, 16 * n % 64) & ROW[1]) | (rotr(x, 32 * n % 64) & ROW[2]) |
           (rotr(x, 48 * n % 64) & ROW[3]);
}

// ShiftRows is never applied to the state: after j of them (mod 4) the byte of
// row r and column c sits in physical column c + j r. The MixColumns steps
// between rows take that skew into account, each round key is stored skewed
// the same way, and the output is put straight at the end.
//
// Physical (row r, column C) takes (row r + 1, column C + j).
template <int J>
inline u64 next_row(u64 x) {
    return (rotr(x, (16 * J + 4) % 64) & ~ROW[3]) | (rotr(x, (16 * J + 52) % 64) & ROW[3]);
}
// Physical (row r, column C) takes (row r + 2, column C + 2j).
template <int J>
inline u64 row_after_next(u64 x) {
    return (rotr(x, (32 * J + 8) % 64) & (ROW[0] | ROW[1])) |
           (rotr(x, (32 * J + 56) % 64) & (ROW[2] | ROW[3]));
}

// MixColumns then AddRoundKey: out_r = 2 (a_r ^ a_r+1) ^ a_r+1 ^ a_r+2 ^ a_r+3 ^ k,
// with the doubling (xtime) a renaming of planes plus the reduction by 0x1b:
// plane i of 2t is t[i-1], with t[7] added into planes 0, 1, 3 and 4. Planes
// are done in order, so only t[7] and the previous plane's t stay live.
template <int J>
inline void mix_columns_add(Planes& q, const Planes& k) {
    const u64 n7 = next_row<J>(q[7]);
    const u64 t7 = q[7] ^ n7;
    u64 prev = 0;
    auto plane = [&](int i, bool with_top) {
        const u64 n = next_row<J>(q[i]);
        const u64 t = q[i] ^ n;
        q[i] = prev ^ (with_top ? t7 : 0) ^ n ^ row_after_next<J>(t) ^ k[i];
        prev = t;
    };
    plane(0, true);
    plane(1, true);
    plane(2, false);
    plane(3, true);
    plane(4, true);
    plane(5, false);
    plane(6, false);
    q[7] = prev ^ n7 ^ row_after_next<J>(t7) ^ k[7];
}

inline void add_round_key(Planes& q, const Planes& k) {
    for (int i = 0; i < 8; ++i) q[i] ^= k[i];
}

// One full round after J ShiftRows in total (mod 4).
template <int J>
inline void round(Planes& q, const Planes& k) {
    sub_bytes(q);
    mix_columns_add<J>(q, k);
}

void encrypt_planes(const Aes128& ks, Planes& q) {
    static_assert(ROUNDS == 10);
    add_round_key(q, ks.planes[0]);
    round<1>(q, ks.planes[1]);
    round<2>(q, ks.planes[2]);
    round<3>(q, ks.planes[3]);
    round<0>(q, ks.planes[4]);
    round<1>(q, ks.planes[5]);
    round<2>(q, ks.planes[6]);
    round<3>(q, ks.planes[7]);
    round<0>(q, ks.planes[8]);
    round<1>(q, ks.planes[9]);
    sub_bytes(q);
    add_round_key(q, ks.planes[10]);
    // Ten ShiftRows leave a skew of two; two more undo it: rows 1 and 3
    // move by two columns, an exchange of the planes' halves.
    static_assert(shift_rows_n(0x0123456789ABCDEF, 2) == delta_swap(0x0123456789ABCDEF, ODD_ROWS_LOW, 32));
    for (auto& v : q) v = delta_swap(v, ODD_ROWS_LOW, 32);
}

// SubWord of the key schedule through the same circuit: the four bytes in lane 0.
kest::u32 sub_word(kest::u32 w) {
    u8 blocks[LANES * 16] = {};
    kest::store_be32(blocks, w);
    Planes q;
    to_planes(blocks, q);
    sub_bytes(q);
    from_planes(q, blocks);
    return kest::load_be32(blocks);
}

// ---- GHASH ----

// Carry-less 64 x 64 -> 128-bit product with integer multiplies: each operand is
// split into five interleaved classes of bits 5 apart, so the at most 13 terms
// that meet at one bit of a partial product never carry into the next bit of
// the same class, and the class bits of each product are exact sums mod 2.
struct U128 {
    u64 lo, hi;
};

constexpr u64 every_fifth(int c) {
    u64 m = 0;
    for (int p = c; p < 64; p += 5) m |= u64{1} << p;
    return m;
}
constexpr u64 M5[5] = {every_fifth(0), every_fifth(1), every_fifth(2), every_fifth(3), every_fifth(4)};

// One operand already split into its five classes: GHASH keeps H split this way.
struct Classes {
    u64 c[5];
};

inline Classes split(u64 y) { return {{y & M5[0], y & M5[1], y & M5[2], y & M5[3], y & M5[4]}}; }

// Class c of the product collects the pairs of classes that sum to c mod 5.
// Bit 64 + t is of class (t + 4) mod 5, so the high word keeps class c + 1
// positions.
template <int C>
[[gnu::always_inline]] inline void product_class(const u64 (&x)[5], const Classes& y, u64& lo, u64& hi) {
#if defined(__x86_64__)
    // The same sum, written out: each product goes straight into the class's
    // two accumulator words, where the compiler would keep all five classes'
    // products live at once and spill them.
    u64 t0, t1;
    asm("movq %[x0], %%rax\n\tmulq %[y0]\n\tmovq %%rax, %[t0]\n\tmovq %%rdx, %[t1]\n\t"
        "movq %[x1], %%rax\n\tmulq %[y1]\n\txorq %%rax, %[t0]\n\txorq %%rdx, %[t1]\n\t"
        "movq %[x2], %%rax\n\tmulq %[y2]\n\txorq %%rax, %[t0]\n\txorq %%rdx, %[t1]\n\t"
        "movq %[x3], %%rax\n\tmulq %[y3]\n\txorq %%rax, %[t0]\n\txorq %%rdx, %[t1]\n\t"
        "movq %[x4], %%rax\n\tmulq %[y4]\n\txorq %%rax, %[t0]\n\txorq %%rdx, %[t1]\n\t"
        "andq %[mlo], %[t0]\n\tandq %[mhi], %[t1]\n\torq %[t0], %[lo]\n\torq %[t1], %[hi]"
        : [lo] "+r"(lo), [hi] "+r"(hi), [t0] "=&r"(t0), [t1] "=&r"(t1)
        : [x0] "r"(x[0]), [x1] "r"(x[1]), [x2] "r"(x[2]), [x3] "r"(x[3]), [x4] "r"(x[4]), [y0] "m"(y.c[C]),
          [y1] "m"(y.c[(C + 4) % 5]), [y2] "m"(y.c[(C + 3) % 5]), [y3] "m"(y.c[(C + 2) % 5]),
          [y4] "m"(y.c[(C + 1) % 5]), [mlo] "m"(M5[C]), [mhi] "m"(M5[(C + 1) % 5])
        : "rax", "rdx", "cc");
#else
    using W = unsigned __int128;
    const W z = W{x[0]} * y.c[C] ^ W { x[1] } * y.c[(C + 4) % 5] ^ W { x[2] } * y.c[(C + 3) % 5] ^
                W { x[3] } * y.c[(C + 2) % 5] ^ W { x[4] } * y.c[(C + 1) % 5];
    lo |= static_cast<u64>(z) & M5[C];
    hi |= static_cast<u64>(z >> 64) & M5[(C + 1) % 5];
#endif
}

[[gnu::always_inline]] inline U128 clmul64(u64 x, const Classes& y) {
    const u64 xs[5] = {x & M5[0], x & M5[1], x & M5[2], x & M5[3], x & M5[4]};
    u64 lo = 0, hi = 0;
    product_class<0>(xs, y, lo, hi);
    product_class<1>(xs, y, lo, hi);
    product_class<2>(xs, y, lo, hi);
    product_class<3>(xs, y, lo, hi);
    product_class<4>(xs, y, lo, hi);
    return {lo, hi};
}

// Field element as two words of the block read big-endian: bit 127 of (hi, lo)
// is the coefficient of x^0 (GCM's reflected bit order).
struct Elem {
    u64 hi, lo;
};

inline Elem load_elem(const u8* p) { return {kest::load_be64(p), kest::load_be64(p + 8)}; }
inline void store_elem(u8* p, Elem e) {
    kest::store_be64(p, e.hi);
    kest::store_be64(p + 8, e.lo);
}

// Product in GF(2^128) mod x^128 + x^7 + x^2 + x + 1, reflected. Karatsuba for
// the 256-bit carry-less product, which in reflected order is one bit short, so
// it is shifted up by one; then the upper half (degrees 128..255) is folded down.
struct HashKey {
    Classes lo, hi, mid;  // the halves of H and their XOR, for Karatsuba
};

inline HashKey split_key(Elem h) { return {split(h.lo), split(h.hi), split(h.lo ^ h.hi)}; }

inline Elem mul(Elem a, const HashKey& b) {
    const U128 l = clmul64(a.lo, b.lo);
    const U128 h = clmul64(a.hi, b.hi);
    U128 m = clmul64(a.lo ^ a.hi, b.mid);
    m.lo ^= l.lo ^ h.lo;
    m.hi ^= l.hi ^ h.hi;
    // 256-bit product, most significant word first.
    u64 x3 = h.hi, x2 = h.lo ^ m.hi, x1 = l.hi ^ m.lo, x0 = l.lo;
    x3 = (x3 << 1) | (x2 >> 63);
    x2 = (x2 << 1) | (x1 >> 63);
    x1 = (x1 << 1) | (x0 >> 63);
    x0 <<= 1;
    // (x1, x0) reversed are the degrees 128..255: multiply them by x^7 + x^2 + x + 1,
    // first folding the part that lands at 128 and above again into the top bits.
    x1 ^= (x0 << 63) ^ (x0 << 62) ^ (x0 << 57);
    const u64 rhi = x1 ^ (x1 >> 1) ^ (x1 >> 2) ^ (x1 >> 7);
    const u64 rlo = x0 ^ (x0 >> 1) ^ (x0 >> 2) ^ (x0 >> 7) ^ (x1 << 63) ^ (x1 << 62) ^ (x1 << 57);
    return {x3 ^ rhi, x2 ^ rlo};
}

// Y = (Y ^ chunk) * H over data in 16-byte chunks, the last zero-padded.
Elem ghash_absorb(Elem y, const HashKey& h, Bytes data) {
    std::size_t pos = 0;
    for (; data.size() - pos >= 16; pos += 16) {
        const Elem c = load_elem(data.data() + pos);
        y = mul({y.hi ^ c.hi, y.lo ^ c.lo}, h);
    }
    if (pos < data.size()) {
        u8 last[16] = {};
        for (std::size_t i = 0; pos + i < data.size(); ++i) last[i] = data[pos + i];
        const Elem c = load_elem(last);
        y = mul({y.hi ^ c.hi, y.lo ^ c.lo}, h);
    }
    return y;
}

Elem ghash_elem(Elem hash_key, Bytes aad, Bytes ct) {
    const HashKey h = split_key(hash_key);
    Elem y = ghash_absorb({0, 0}, h, aad);
    y = ghash_absorb(y, h, ct);
    return mul({y.hi ^ (u64{aad.size()} * 8), y.lo ^ (u64{ct.size()} * 8)}, h);
}

// ---- counter modes ----

// Adds k to the counter block as a 128-bit big-endian number (wrapping).
void add128(Block& c, u64 k) {
    const u64 lo = kest::load_be64(c.data() + 8) + k;
    const u64 hi = kest::load_be64(c.data()) + (lo < k ? 1 : 0);
    kest::store_be64(c.data(), hi);
    kest::store_be64(c.data() + 8, lo);
}

// Column 3 (bytes 12..15, rows 0..3) of the four lanes, whose 32-bit
// big-endian values are v[0..3], as plane bits 48..63: plane b, bit
// 48 + 4 row + lane = bit b of that byte. Two 8x8 bit transposes do it: word
// w holds rows 2w and 2w+1, byte 4 (row & 1) + lane.
void column3_planes(const kest::u32 (&v)[LANES], Planes& q) {
    auto row_bytes = [&](int shift) {
        return u64{(v[0] >> shift) & 0xFF} | u64{(v[1] >> shift) & 0xFF} << 8 |
               u64{(v[2] >> shift) & 0xFF} << 16 | u64{(v[3] >> shift) & 0xFF} << 24;
    };
    u64 w0 = row_bytes(24) | row_bytes(16) << 32;
    u64 w1 = row_bytes(8) | row_bytes(0) << 32;
    // Bit 8 k + b moves to 8 b + k.
    auto transpose8 = [](u64 x) {
        x = delta_swap(x, 0x00AA00AA00AA00AA, 7);
        x = delta_swap(x, 0x0000CCCC0000CCCC, 14);
        return delta_swap(x, 0x00000000F0F0F0F0, 28);
    };
    w0 = transpose8(w0);
    w1 = transpose8(w1);
    for (int b = 0; b < 8; ++b) q[b] = (((w0 >> (8 * b)) & 0xFF) | ((w1 >> (8 * b)) & 0xFF) << 8) << 48;
}

// Bytes 0..11 of a counter block in all four lanes, column 3 left zero.
void prefix_planes(const Block& counter, Planes& q) {
    u8 four[LANES * 16] = {};
    for (std::size_t l = 0; l < LANES; ++l)
        for (int i = 0; i < 12; ++i) four[16 * l + i] = counter[i];
    to_planes(four, q);
}

// XORs keystream blocks E(counter), E(counter + 1), ... into buf, four at a
// time; the counter is stepped once per 16-byte chunk. Wide: the whole block
// is the counter (CTR); otherwise only its last 32 bits, wrapping (GCM).
// While the four lanes share bytes 0..11, those go into planes once and
// only the 32-bit column is put into planes per batch.
template <bool Wide>
void keystream_xor(const Aes128& ks, Block& counter, MutBytes buf) {
    u8* p = buf.data();
    std::size_t n = buf.size();
    Planes base{};
    Block based{};  // the counter whose bytes 0..11 base holds
    bool have_base = false;
    while (n != 0) {
        const std::size_t chunks = n >= LANES * 16 ? LANES : (n + 15) / 16;
        const kest::u32 low = kest::load_be32(counter.data() + 12);
        Planes q;
        if (!Wide || low <= 0xFFFFFFFFu - (LANES - 1)) {
            bool same = have_base;
            for (int i = 0; i < 12 && same; ++i) same = based[i] == counter[i];
            if (!same) {
                prefix_planes(counter, base);
                based = counter;
                have_base = true;
            }
            const kest::u32 v[LANES] = {low, low + 1, low + 2, low + 3};
            column3_planes(v, q);
            for (int b = 0; b < 8; ++b) q[b] |= base[b];
        } else {
            // The lanes carry into byte 11: each block built whole.
            u8 blocks[LANES * 16];
            Block c = counter;
            for (std::size_t l = 0; l < LANES; ++l) {
                for (int i = 0; i < 16; ++i) blocks[16 * l + i] = c[i];
                add128(c, 1);
            }
            to_planes(blocks, q);
        }
        if (Wide)
            add128(counter, chunks);
        else
            kest::store_be32(counter.data() + 12, low + static_cast<kest::u32>(chunks));
        encrypt_planes(ks, q);
        u8 stream[LANES * 16];
        from_planes(q, stream);
        if (n >= sizeof stream) {
            for (int w = 0; w < 8; ++w)
                kest::store_le64(p + 8 * w, kest::load_le64(p + 8 * w) ^ kest::load_le64(stream + 8 * w));
            p += sizeof stream;
            n -= sizeof stream;
        } else {
            for (std::size_t i = 0; i < n; ++i) p[i] ^= stream[i];
            n = 0;
        }
    }
}

// What seal and open share: the hash key, the tag mask E(K, J0) and the first
// payload counter.
struct Gcm {
    Aes128 ks;
    Elem h;
    Block tag_mask;
    Block counter;
};

Gcm gcm_setup(const Key& key, const Nonce& nonce) {
    Gcm g{Aes128::new_(key), {}, j0(nonce), {}};
    u8 two[LANES * 16] = {};
    for (int i = 0; i < 16; ++i) two[16 + i] = g.tag_mask[i];
    g.ks.encrypt4(two);
    g.h = load_elem(two);
    for (int i = 0; i < 16; ++i) {
        g.counter[i] = g.tag_mask[i];
        g.tag_mask[i] = two[16 + i];
    }
    inc32(g.counter);
    return g;
}

Tag gcm_tag(const Gcm& g, Bytes aad, Bytes ct) {
    Tag t;
    store_elem(t.data(), ghash_elem(g.h, aad, ct));
    for (int i = 0; i < 16; ++i) t[i] ^= g.tag_mask[i];
    return t;
}

}  // namespace

Aes128 Aes128::new_(const Key& key) {
    Aes128 a;
    kest::u32 w[4 * (ROUNDS + 1)];
    for (int i = 0; i < 4; ++i) w[i] = kest::load_be32(key.data() + 4 * i);
    u8 rcon = 1;
    for (std::size_t i = 4; i < 4 * (ROUNDS + 1); ++i) {
        kest::u32 t = w[i - 1];
        if (i % 4 == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (kest::u32{rcon} << 24);
            rcon = xtime(rcon);
        }
        w[i] = w[i - 4] ^ t;
    }
    for (std::size_t r = 0; r <= ROUNDS; ++r) {
        u8 four[LANES * 16];
        for (int i = 0; i < 4; ++i) kest::store_be32(a.round_keys[r].data() + 4 * i, w[4 * r + i]);
        for (std::size_t l = 0; l < LANES; ++l)
            for (int i = 0; i < 16; ++i) four[16 * l + i] = a.round_keys[r][i];
        to_planes(four, a.planes[r]);
        // Stored where round r finds the state: skewed by r ShiftRows, undone by 4 - r mod 4 more.
        for (auto& v : a.planes[r]) v = shift_rows_n(v, static_cast<int>((4 - r % 4) % 4));
    }
    return a;
}

void Aes128::encrypt4(u8 (&blocks)[LANES * 16]) const {
    Planes q;
    to_planes(blocks, q);
    encrypt_planes(*this, q);
    from_planes(q, blocks);
}

void Aes128::encrypt_block(Block& b) const {
    u8 four[LANES * 16] = {};
    for (int i = 0; i < 16; ++i) four[i] = b[i];
    encrypt4(four);
    for (int i = 0; i < 16; ++i) b[i] = four[i];
}

Block Aes128::encrypt_ret(const Block& b) const {
    Block c = b;
    encrypt_block(c);
    return c;
}

Block j0(const Nonce& nonce) {
    Block b{};
    for (int i = 0; i < 12; ++i) b[i] = nonce[i];
    b[15] = 1;
    return b;
}

void inc32(Block& c) { kest::store_be32(c.data() + 12, kest::load_be32(c.data() + 12) + 1); }

Block gf_mul(const Block& x, const Block& y) {
    Block z;
    store_elem(z.data(), mul(load_elem(x.data()), split_key(load_elem(y.data()))));
    return z;
}

Block ghash(const Block& h, Bytes aad, Bytes ciphertext) {
    Block y;
    store_elem(y.data(), ghash_elem(load_elem(h.data()), aad, ciphertext));
    return y;
}

void aes128_ctr(const Key& key, Block& counter, MutBytes buf) {
    const Aes128 ks = Aes128::new_(key);
    keystream_xor<true>(ks, counter, buf);
}

Tag aes128_gcm_seal(const Key& key, const Nonce& nonce, Bytes aad, MutBytes buf) {
    Gcm g = gcm_setup(key, nonce);
    keystream_xor<false>(g.ks, g.counter, buf);
    return gcm_tag(g, aad, buf);
}

bool aes128_gcm_open(const Key& key, const Nonce& nonce, Bytes aad, MutBytes buf, const Tag& tag) {
    Gcm g = gcm_setup(key, nonce);
    const Tag expect = gcm_tag(g, aad, buf);
    // All sixteen byte pairs, no early exit; the buffer is decrypted only on a match.
    u8 diff = 0;
    for (int i = 0; i < 16; ++i) diff |= static_cast<u8>(expect[i] ^ tag[i]);
    if (diff != 0) return false;
    keystream_xor<false>(g.ks, g.counter, buf);
    return true;
}

}  // namespace kest_cert::aes
