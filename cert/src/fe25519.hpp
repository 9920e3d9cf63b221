// Arithmetic in GF(2^255 - 19), shared by X25519 and Ed25519: five 51-bit limbs,
// loosely reduced between operations; only fe_tobytes yields the canonical value.
// Everything is constexpr so Ed25519's base-point tables are built by the compiler,
// and nothing branches on or indexes by an element's value.
#pragma once

#include <array>

#include "kest/bytes.hpp"

namespace kest_cert::fe25519 {

using kest::u64;
using kest::u8;
__extension__ typedef unsigned __int128 u128;

inline constexpr u64 MASK51 = (u64{1} << 51) - 1;

struct Fe {
    u64 v[5];
};

// Five 128-bit position sums of a product, before `carry` folds them into limbs.
struct Acc {
    u128 w[5];
};

constexpr Fe fe_zero() { return Fe{{0, 0, 0, 0, 0}}; }
constexpr Fe fe_one() { return Fe{{1, 0, 0, 0, 0}}; }

constexpr u64 load8(const std::array<u8, 32>& s, int off) {
    u64 r = 0;
    for (int i = 0; i < 8; ++i) r |= static_cast<u64>(s[off + i]) << (8 * i);
    return r;
}

// Bit 255 of the input is ignored.
constexpr Fe fe_frombytes(const std::array<u8, 32>& s) {
    return Fe{{load8(s, 0) & MASK51, (load8(s, 6) >> 3) & MASK51, (load8(s, 12) >> 6) & MASK51,
               (load8(s, 19) >> 1) & MASK51, (load8(s, 24) >> 12) & MASK51}};
}

constexpr Fe carry(const Acc& a) {
    u128 t0 = a.w[0], t1 = a.w[1], t2 = a.w[2], t3 = a.w[3], t4 = a.w[4];
    t1 += t0 >> 51;
    t2 += t1 >> 51;
    t3 += t2 >> 51;
    t4 += t3 >> 51;
    u128 r0 = (t0 & MASK51) + (t4 >> 51) * 19;
    u64 r1 = (static_cast<u64>(t1) & MASK51) + static_cast<u64>(r0 >> 51);
    return Fe{{static_cast<u64>(r0) & MASK51, r1, static_cast<u64>(t2) & MASK51,
               static_cast<u64>(t3) & MASK51, static_cast<u64>(t4) & MASK51}};
}

constexpr Fe fe_add(const Fe& a, const Fe& b) {
    return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a + 2p - b; b must be a product (limbs just above 2^51 at most) for no limb to go negative.
constexpr Fe fe_sub(const Fe& a, const Fe& b) {
    constexpr u64 two_p0 = (u64{1} << 52) - 38, two_pi = (u64{1} << 52) - 2;
    return Fe{{a.v[0] + two_p0 - b.v[0], a.v[1] + two_pi - b.v[1], a.v[2] + two_pi - b.v[2],
               a.v[3] + two_pi - b.v[3], a.v[4] + two_pi - b.v[4]}};
}

constexpr u128 m(u64 a, u64 b) { return static_cast<u128>(a) * b; }

// Products with i + j >= 5 wrap to position i + j - 5 with the factor 19
// (2^255 = 19 mod p), applied to the 64-bit limbs of b before multiplying (they
// stay below 2^59); the position sums equal those of summing first and
// multiplying by 19 after.
[[gnu::always_inline]] constexpr inline Fe fe_mul(const Fe& a, const Fe& b) {
    const u64 *x = a.v, *y = b.v;
    u64 y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
    Acc acc{{m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1),
             m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2),
             m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3),
             m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4),
             m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0])}};
    return carry(acc);
}

// Same position sums as fe_mul(a, a), with the symmetric products formed once.
[[gnu::always_inline]] constexpr inline Fe fe_sq(const Fe& a) {
    const u64* x = a.v;
    u64 d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2];
    u64 x3_19 = 19 * x[3], x4_19 = 19 * x[4];
    Acc acc{{m(x[0], x[0]) + m(d1, x4_19) + m(d2, x3_19), m(d0, x[1]) + m(d2, x4_19) + m(x[3], x3_19),
             m(d0, x[2]) + m(x[1], x[1]) + m(2 * x[3], x4_19), m(d0, x[3]) + m(d1, x[2]) + m(x[4], x4_19),
             m(d0, x[4]) + m(d1, x[3]) + m(x[2], x[2])}};
    return carry(acc);
}

constexpr Fe fe_sqn(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

constexpr Fe fe_mul121666(const Fe& a) {
    Acc acc{{m(a.v[0], 121666), m(a.v[1], 121666), m(a.v[2], 121666), m(a.v[3], 121666), m(a.v[4], 121666)}};
    return carry(acc);
}

// One 51-bit carry pass from limb 0 to limb 4, the carry out of limb 4 folded back times 19.
constexpr void carry_pass(u64 t[5]) {
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= MASK51;
    }
    t[0] += 19 * (t[4] >> 51);
    t[4] &= MASK51;
}

constexpr std::array<u8, 32> fe_tobytes(const Fe& a) {
    u64 t[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
    carry_pass(t);
    carry_pass(t);
    // q = 1 exactly when the value is at least p.
    u64 q = (t[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (t[i] + q) >> 51;
    t[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= MASK51;
    }
    t[4] &= MASK51;
    std::array<u8, 32> out{};
    u64 w[4] = {t[0] | (t[1] << 51), (t[1] >> 13) | (t[2] << 38), (t[2] >> 26) | (t[3] << 25),
                (t[3] >> 39) | (t[4] << 12)};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<u8>(w[i] >> (8 * j));
    return out;
}

// z^(2^250 - 1) and z^11, the common start of inversion and of the square-root power.
struct Chain {
    Fe z250;
    Fe z11;
};
[[gnu::noinline]] constexpr Chain chain_250(const Fe& z) {
    Fe z2 = fe_sq(z);
    Fe z8 = fe_sqn(z2, 2);
    Fe z9 = fe_mul(z8, z);
    Fe z11 = fe_mul(z9, z2);
    Fe z5_0 = fe_mul(fe_sq(z11), z9);             // 2^5 - 1
    Fe z10_0 = fe_mul(fe_sqn(z5_0, 5), z5_0);     // 2^10 - 1
    Fe z20_0 = fe_mul(fe_sqn(z10_0, 10), z10_0);  // 2^20 - 1
    Fe z40_0 = fe_mul(fe_sqn(z20_0, 20), z20_0);
    Fe z50_0 = fe_mul(fe_sqn(z40_0, 10), z10_0);
    Fe z100_0 = fe_mul(fe_sqn(z50_0, 50), z50_0);
    Fe z200_0 = fe_mul(fe_sqn(z100_0, 100), z100_0);
    Fe z250_0 = fe_mul(fe_sqn(z200_0, 50), z50_0);
    return Chain{z250_0, z11};
}

// z^(p - 2) = z^(2^255 - 21); zero stays zero.
constexpr Fe fe_invert(const Fe& z) {
    Chain c = chain_250(z);
    return fe_mul(fe_sqn(c.z250, 5), c.z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the power behind square roots.
constexpr Fe fe_pow22523(const Fe& z) { return fe_mul(fe_sqn(chain_250(z).z250, 2), z); }

// Swaps a and b when bit is 1, without a branch.
constexpr void cswap(u64 bit, Fe& a, Fe& b) {
    u64 mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        u64 t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

// a = b when bit is 1, without a branch.
constexpr void fe_cmov(Fe& a, const Fe& b, u64 bit) {
    u64 mask = 0 - bit;
    for (int i = 0; i < 5; ++i) a.v[i] ^= mask & (a.v[i] ^ b.v[i]);
}

// -a; a must be a product or a canonical value.
constexpr Fe fe_neg(const Fe& a) { return fe_sub(fe_zero(), a); }

// Folds a sum back to product-sized limbs so it may be subtracted.
constexpr Fe fe_reduce(const Fe& a) {
    u64 t[5] = {a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]};
    carry_pass(t);
    return Fe{{t[0], t[1], t[2], t[3], t[4]}};
}

// Low bit of the canonical value (the "sign" of x in Ed25519).
constexpr u64 fe_isnegative(const Fe& a) { return fe_tobytes(a)[0] & 1; }

// 1 when the element is zero mod p, else 0, without a branch.
constexpr u64 fe_iszero(const Fe& a) {
    auto s = fe_tobytes(a);
    u64 acc = 0;
    for (u8 b : s) acc |= b;
    return ((acc | (0 - acc)) >> 63) ^ 1;
}

constexpr Fe fe_small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

}  // namespace kest_cert::fe25519
