// Points of P-256 as the verification computes them, and its three scalar
// multiplications: bit by bit (the plain definition), from the fixed tables of
// the base point, and by a width-5 NAF for any point. Declared here so tests
// can hold the fast ones against the plain one.
#pragma once

#include "p256_field.hpp"

namespace kest_cert::p256::detail {

using field::U256;

// Jacobian (X/Z^2, Y/Z^3), each in Montgomery form; Z = 0 is the point at infinity.
struct Point {
    U256 x, y, z;
};

namespace f = field;
using mont256::is_zero;

inline constexpr U256 ZERO = {0, 0, 0, 0};
inline constexpr U256 GX = {0xf4a13945d898c296, 0x77037d812deb33a0, 0xf8bce6e563a440f2, 0x6b17d1f2e12c4247};
inline constexpr U256 GY = {0xcbb6406837bf51f5, 0x2bce33576b315ece, 0x8ee7eb4a7c0f9e16, 0x4fe342e2fe1a7f9b};
// The group order n.
inline constexpr U256 N = {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000};

constexpr Point infinity() { return Point{f::ONE, f::ONE, ZERO}; }

inline constexpr Point G_MONT = {f::to_mont(GX), f::to_mont(GY), f::ONE};

// dbl-2001-b (a = -3), its terms gathered to need fewer sums: with
// delta = Z^2, gamma = Y^2, beta = X gamma and alpha = 3 (X - delta)(X + delta),
// S = 4 beta = X (2Y)^2, X3 = alpha^2 - 2S, Y3 = alpha (S - X3) - 8 gamma^2
// where 8 gamma^2 = ((2Y)^2)^2 / 2, and Z3 = (Y + Z)^2 - gamma - delta = 2Y Z.
constexpr Point pt_double(const Point& p) {
    if (is_zero(p.z)) return infinity();
    U256 delta = f::sqr(p.z);
    U256 t = f::mul(f::sub(p.x, delta), f::add(p.x, delta));
    U256 alpha = f::add(f::add(t, t), t);
    U256 y2 = f::add(p.y, p.y);
    U256 four_gamma = f::sqr(y2);
    U256 s4 = f::mul(p.x, four_gamma);
    Point r{};
    r.x = f::sub(f::sqr(alpha), f::add(s4, s4));
    r.z = f::mul(y2, p.z);
    r.y = f::sub(f::mul(alpha, f::sub(s4, r.x)), f::half(f::sqr(four_gamma)));
    return r;
}

// The tail of add-2007-bl shared by both additions, from H, R = S2 - S1, U1, S1
// and Z3 / H. Equal points (H = 0, R = 0) go to the doubling of p.
constexpr Point add_finish(const Point& p, const U256& h, const U256& rr, const U256& u1, const U256& s1,
                           const U256& z3_over_h) {
    if (is_zero(h)) return is_zero(rr) ? pt_double(p) : infinity();
    U256 h2 = f::add(h, h);
    U256 i = f::sqr(h2);
    U256 j = f::mul(h, i);
    U256 r = f::add(rr, rr);
    U256 v = f::mul(u1, i);
    Point out{};
    out.x = f::sub(f::sub(f::sqr(r), j), f::add(v, v));
    U256 s1j = f::mul(s1, j);
    out.y = f::sub(f::mul(r, f::sub(v, out.x)), f::add(s1j, s1j));
    out.z = f::mul(z3_over_h, h);
    return out;
}

// add-2007-bl for any two points.
constexpr Point pt_add(const Point& p, const Point& q) {
    if (is_zero(p.z)) return q;
    if (is_zero(q.z)) return p;
    U256 z1z1 = f::sqr(p.z), z2z2 = f::sqr(q.z);
    U256 u1 = f::mul(p.x, z2z2), u2 = f::mul(q.x, z1z1);
    U256 s1 = f::mul(f::mul(p.y, q.z), z2z2), s2 = f::mul(f::mul(q.y, p.z), z1z1);
    U256 zz = f::add(p.z, q.z);
    return add_finish(p, f::sub(u2, u1), f::sub(s2, s1), u1, s1, f::sub(f::sub(f::sqr(zz), z1z1), z2z2));
}

// An affine point (x, y), Z = 1; never infinity.
struct Affine {
    U256 x, y;
};

// add-2007-bl with Z2 = 1: U1 = X1, S1 = Y1, and (Z1 + 1)^2 - Z1^2 - 1 = 2 * Z1.
constexpr Point pt_add_affine(const Point& p, const Affine& q) {
    if (is_zero(p.z)) return Point{q.x, q.y, f::ONE};
    U256 z1z1 = f::sqr(p.z);
    U256 u2 = f::mul(q.x, z1z1), s2 = f::mul(f::mul(q.y, p.z), z1z1);
    return add_finish(p, f::sub(u2, p.x), f::sub(s2, p.y), p.x, p.y, f::add(p.z, p.z));
}

// The fixed tables of G: for window w (0..51) and j (1..16), the affine point
// j * 2^(5w) * G at [w][j - 1]. A scalar's signed 5-bit digits d_w (|d_w| <= 16)
// then give k * G as the sum of +-[w][|d_w| - 1], with no doubling at all.
inline constexpr int BASE_WINDOWS = 52;  // 52 * 5 bits cover 256 bits and the last carry
inline constexpr int BASE_MULTIPLES = 16;
using BaseTable = std::array<std::array<Affine, BASE_MULTIPLES>, BASE_WINDOWS>;

// The base point G (Z = R mod p).
[[nodiscard]] Point base_point();

// k * p by double and add, bit 255 down to 0.
[[nodiscard]] Point pt_mul(const U256& k, const Point& p);

// k * G from the fixed tables: no doublings, one mixed addition per
// nonzero signed 5-bit digit of k.
[[nodiscard]] Point pt_mul_base(const U256& k);

// k * p by a width-5 NAF: 256 doublings and about 43 additions of the odd
// multiples p, 3p, ..., 15p.
[[nodiscard]] Point pt_mul_wnaf(const U256& k, const Point& p);

// Whether a and b stand for the same affine point (or are both infinity).
[[nodiscard]] bool same_point(const Point& a, const Point& b);

}  // namespace kest_cert::p256::detail
