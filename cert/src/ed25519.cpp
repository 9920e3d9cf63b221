// Ed25519 (RFC 8032): key derivation and signing in constant time through a
// precomputed comb of base-point multiples, verification by a variable-time
// double-scalar multiplication (public data only).
#include "kest_cert/ed25519.hpp"

#include "fe25519.hpp"
#include "kest_cert/sha512.hpp"
#include "mont256.hpp"

namespace kest_cert {
namespace {

using namespace kest_cert::fe25519;
using kest::u64;
using mont256::U256;
using Bytes32 = std::array<u8, 32>;

// ---- the curve -x^2 + y^2 = 1 + d x^2 y^2 ------------------------------------

constexpr Fe fe_pow(const Fe& z, const Bytes32& e) {
    Fe r = fe_one();
    for (int i = 255; i >= 0; --i) {
        r = fe_sq(r);
        if ((e[i / 8] >> (i % 8)) & 1) r = fe_mul(r, z);
    }
    return r;
}

constexpr Fe canonical(const Fe& a) { return fe_frombytes(fe_tobytes(a)); }

constexpr Fe D = canonical(fe_neg(fe_mul(fe_small(121665), fe_invert(fe_small(121666)))));  // -121665/121666
constexpr Fe D2 = canonical(fe_add(D, D));
constexpr Fe SQRTM1 = canonical(fe_pow(fe_small(2), [] {
    Bytes32 e{};  // (p - 1) / 4 = 2^253 - 5
    for (auto& b : e) b = 0xFF;
    e[0] = 0xFB;
    e[31] = 0x1F;
    return e;
}()));

struct P2 {
    Fe x, y, z;
};
struct P3 {  // extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z
    Fe x, y, z, t;
};
struct Completed {  // the four products of an addition before the final multiplications
    Fe e, f, g, h;
};
struct Niels {  // affine point as y + x, y - x, 2*d*x*y
    Fe ypx, ymx, xy2d;
};
struct Cached {  // projective point as Y + X, Y - X, 2*Z, 2*d*T
    Fe ypx, ymx, z2, t2d;
};

[[gnu::noinline]] constexpr P2 to_p2(const Completed& c) {
    return P2{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g)};
}
[[gnu::noinline]] constexpr P3 to_p3(const Completed& c) {
    return P3{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g), fe_mul(c.e, c.h)};
}
constexpr P2 p3_to_p2(const P3& p) { return P2{p.x, p.y, p.z}; }

constexpr P3 identity() { return P3{fe_zero(), fe_one(), fe_one(), fe_zero()}; }

[[gnu::noinline]] constexpr Completed dbl(const P2& p) {
    Fe a = fe_sq(p.x), b = fe_sq(p.y), zz = fe_sq(p.z);
    Fe c = fe_add(zz, zz);
    Fe h = fe_add(a, b);
    Fe e = fe_sub(h, fe_sq(fe_add(p.x, p.y)));
    Fe g = fe_sub(a, b);
    return Completed{e, fe_add(c, g), g, h};
}

// The unified addition law (complete on this curve) of p and q, given q as
// Y + X, Y - X and the products c = T1 * 2d * T2 and d = 2 * Z1 * Z2; `neg`
// subtracts q instead.
[[gnu::noinline]] constexpr Completed add_parts(const P3& p, const Fe& q_ypx, const Fe& q_ymx, const Fe& c,
                                                const Fe& d, bool neg) {
    Fe a = fe_mul(fe_sub(p.y, p.x), neg ? q_ypx : q_ymx);
    Fe b = fe_mul(fe_add(p.y, p.x), neg ? q_ymx : q_ypx);
    Fe e = fe_sub(b, a), h = fe_add(b, a);
    Fe f = neg ? fe_add(d, c) : fe_sub(d, c);
    Fe g = neg ? fe_sub(d, c) : fe_add(d, c);
    return Completed{e, f, g, h};
}

constexpr Completed add(const P3& p, const Niels& q, bool neg = false) {
    return add_parts(p, q.ypx, q.ymx, fe_mul(p.t, q.xy2d), fe_add(p.z, p.z), neg);
}

constexpr Completed add(const P3& p, const Cached& q, bool neg = false) {
    return add_parts(p, q.ypx, q.ymx, fe_mul(p.t, q.t2d), fe_mul(p.z, q.z2), neg);
}

[[gnu::noinline]] constexpr Cached to_cached(const P3& p) {
    return Cached{fe_add(p.y, p.x), fe_sub(p.y, p.x), fe_add(p.z, p.z), fe_mul(p.t, D2)};
}

[[gnu::noinline]] constexpr Bytes32 encode(const P2& p) {
    Fe zi = fe_invert(p.z);
    Bytes32 s = fe_tobytes(fe_mul(p.y, zi));
    s[31] = static_cast<u8>(s[31] | (fe_isnegative(fe_mul(p.x, zi)) << 7));
    return s;
}

// Strict decoding: y must be canonical (below p), x must exist, and x = 0 with the
// sign bit set is refused.
[[gnu::noinline]] constexpr bool decode(const Bytes32& s, P3& out) {
    Fe y = fe_frombytes(s);
    Bytes32 back = fe_tobytes(y);
    for (int i = 0; i < 31; ++i)
        if (back[i] != s[i]) return false;
    if (back[31] != (s[31] & 0x7F)) return false;
    u64 sign = s[31] >> 7;

    Fe yy = fe_sq(y);
    Fe u = fe_reduce(fe_sub(yy, fe_one()));
    Fe v = fe_add(fe_mul(D, yy), fe_one());
    Fe v3 = fe_mul(fe_sq(v), v);
    Fe v7 = fe_mul(fe_sq(v3), v);
    Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
    Fe vxx = fe_mul(v, fe_sq(x));
    if (!fe_iszero(fe_sub(vxx, u))) {
        if (!fe_iszero(fe_add(vxx, u))) return false;
        x = fe_mul(x, SQRTM1);
    }
    if (fe_iszero(x) && sign) return false;
    if (fe_isnegative(x) != sign) x = fe_neg(x);
    out = P3{x, y, fe_one(), fe_mul(x, y)};
    return true;
}

constexpr P3 base_point() {
    Bytes32 s{};  // y = 4/5, x even
    s[0] = 0x58;
    for (int i = 1; i < 32; ++i) s[i] = 0x66;
    P3 b{};
    (void)decode(s, b);
    return b;
}

// Affine Niels forms of N points with one shared inversion.
template <std::size_t N>
constexpr std::array<Niels, N> to_niels(const std::array<P3, N>& pts) {
    std::array<Fe, N> prefix{};
    Fe acc = fe_one();
    for (std::size_t i = 0; i < N; ++i) {
        prefix[i] = acc;
        acc = fe_mul(acc, pts[i].z);
    }
    Fe inv = fe_invert(acc);
    std::array<Niels, N> out{};
    for (std::size_t i = N; i-- > 0;) {
        Fe zi = fe_mul(inv, prefix[i]);
        inv = fe_mul(inv, pts[i].z);
        Fe x = fe_mul(pts[i].x, zi), y = fe_mul(pts[i].y, zi);
        out[i] = Niels{canonical(fe_add(y, x)), canonical(fe_sub(y, x)), canonical(fe_mul(fe_mul(x, y), D2))};
    }
    return out;
}

constexpr P3 add_p3(const P3& a, const P3& b) { return to_p3(add(a, to_cached(b))); }
constexpr P3 dbl_p3(const P3& a) { return to_p3(dbl(p3_to_p2(a))); }

// Comb for fixed-base multiplication: COMB[j][k] = (k + 1) * 256^j * B.
constexpr int COMB_ROWS = 32;
constexpr int COMB_COLS = 8;
constexpr auto COMB = [] {
    std::array<P3, COMB_ROWS * COMB_COLS> pts{};
    P3 row = base_point();
    for (int j = 0; j < COMB_ROWS; ++j) {
        P3 acc = row;
        for (int k = 0; k < COMB_COLS; ++k) {
            pts[j * COMB_COLS + k] = acc;
            acc = add_p3(acc, row);
        }
        for (int i = 0; i < 8; ++i) row = dbl_p3(row);
    }
    return to_niels(pts);
}();

// Odd multiples B, 3B, ..., 127B for the width-8 NAF of the verifier.
constexpr int BASE_WNAF = 8;
constexpr auto BASE_ODD = [] {
    std::array<P3, 1 << (BASE_WNAF - 2)> pts{};
    P3 b = base_point(), b2 = dbl_p3(b);
    pts[0] = b;
    for (std::size_t i = 1; i < pts.size(); ++i) pts[i] = add_p3(pts[i - 1], b2);
    return to_niels(pts);
}();

// ---- constant-time fixed-base multiplication --------------------------------

void niels_cmov(Niels& a, const Niels& b, u64 bit) {
    fe_cmov(a.ypx, b.ypx, bit);
    fe_cmov(a.ymx, b.ymx, bit);
    fe_cmov(a.xy2d, b.xy2d, bit);
}

// 1 when a == b (small values), without a branch.
u64 ct_eq(u64 a, u64 b) { return ((a ^ b) - 1) >> 63; }

// digit * 256^row * B for a digit in -8..8, scanning the whole row.
[[gnu::noinline]] Niels comb_select(int row, signed char digit) {
    u64 neg = static_cast<u8>(digit) >> 7;
    u64 abs = static_cast<u64>(static_cast<u8>(digit ^ -static_cast<signed char>(neg))) + neg;
    abs &= 0xFF;
    Niels t{fe_one(), fe_one(), fe_zero()};
    for (int k = 0; k < COMB_COLS; ++k)
        niels_cmov(t, COMB[row * COMB_COLS + k], ct_eq(abs, static_cast<u64>(k + 1)));
    Niels minus{t.ymx, t.ypx, fe_neg(t.xy2d)};
    niels_cmov(t, minus, neg);
    return t;
}

// scalar * B for a little-endian scalar below 2^255, in constant time.
[[gnu::noinline]] P3 base_mul(const Bytes32& scalar) {
    signed char e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<signed char>(scalar[i] & 15);
        e[2 * i + 1] = static_cast<signed char>(scalar[i] >> 4);
    }
    // Signed radix 16: every digit in -8..7, the last in 0..8.
    signed char c = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<signed char>(e[i] + c);
        c = static_cast<signed char>((e[i] + 8) >> 4);
        e[i] = static_cast<signed char>(e[i] - c * 16);
    }
    e[63] = static_cast<signed char>(e[63] + c);

    // sum of odd digits, times 16, plus the even digits: 256^j rows serve both.
    P3 h = identity();
    for (int i = 1; i < 64; i += 2) h = to_p3(add(h, comb_select(i / 2, e[i])));
    P2 p = p3_to_p2(h);
    p = to_p2(dbl(p));
    p = to_p2(dbl(p));
    p = to_p2(dbl(p));
    h = to_p3(dbl(p));
    for (int i = 0; i < 64; i += 2) h = to_p3(add(h, comb_select(i / 2, e[i])));
    return h;
}

// ---- scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493

constexpr U256 L = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0x0000000000000000, 0x1000000000000000};
constexpr u64 L_MINV = mont256::mont_n0(L[0]);
constexpr U256 L_R2 = mont256::mont_r2(L);                                // 2^512 mod L
constexpr U256 L_ONE = mont256::mmul(U256{1, 0, 0, 0}, L_R2, L, L_MINV);  // 2^256 mod L

U256 sc_mul(const U256& a, const U256& b) { return mont256::mmul(a, b, L, L_MINV); }

// A 64-byte little-endian number mod L.
U256 sc_reduce(const sha512::Digest& h) {
    U256 lo = mont256::load_le256(h.data()), hi = mont256::load_le256(h.data() + 32);
    // hi * 2^256 + lo: the Montgomery factor 2^-256 cancels against R^2 and R.
    return mont256::add_mod(sc_mul(hi, L_R2), sc_mul(lo, L_ONE), L);
}

Bytes32 sc_bytes(const U256& a) {
    Bytes32 out{};
    mont256::store_le256(out.data(), a);
    return out;
}

struct Expanded {
    Bytes32 scalar;  // clamped
    Bytes32 prefix;
};

Expanded expand(const Bytes32& seed) {
    sha512::Digest h = sha512::sha512(seed);
    Expanded x{};
    for (int i = 0; i < 32; ++i) {
        x.scalar[i] = h[i];
        x.prefix[i] = h[32 + i];
    }
    x.scalar[0] &= 0xF8;
    x.scalar[31] &= 0x7F;
    x.scalar[31] |= 0x40;
    return x;
}

[[gnu::noinline]] U256 challenge(const Bytes32& r, const Bytes32& a, kest::Bytes message) {
    sha512::Sha512 s;
    s.update(r);
    s.update(a);
    s.update(message);
    return sc_reduce(s.finalize());
}

// ---- variable-time double multiplication for verification -------------------

// Width-w NAF of a scalar below 2^253: odd digits with |d| < 2^(w-1).
void wnaf(signed char out[256], const U256& scalar, int w) {
    u64 k[5] = {scalar[0], scalar[1], scalar[2], scalar[3], 0};
    const u64 window = u64{1} << w, half = window >> 1;
    for (int i = 0; i < 256; ++i) {
        signed char digit = 0;
        if (k[0] & 1) {
            u64 low = k[0] & (window - 1);
            if (low >= half) {
                digit =
                    static_cast<signed char>(static_cast<long long>(low) - static_cast<long long>(window));
                u64 add = window - low, carry = 0;  // k += |digit|
                k[0] = mont256::adc(k[0], add, 0, carry);
                for (int j = 1; j < 5; ++j) k[j] = mont256::adc(k[j], 0, carry, carry);
            } else {
                digit = static_cast<signed char>(low);
                k[0] -= low;  // clears the low bits, no borrow
            }
        }
        out[i] = digit;
        for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
        k[4] >>= 1;
    }
}

constexpr int A_WNAF = 5;
constexpr int A_ODD = 1 << (A_WNAF - 2);

// Odd multiples A, 3A, ..., 15A.
[[gnu::noinline]] void odd_multiples(const P3& a, Cached out[A_ODD]) {
    out[0] = to_cached(a);
    P3 a2 = dbl_p3(a), acc = a;
    for (int i = 1; i < A_ODD; ++i) {
        acc = add_p3(acc, a2);
        out[i] = to_cached(acc);
    }
}

// One position of the joint NAF walk: double, then subtract kd * A and add sd * B.
[[gnu::noinline]] P2 naf_step(const P2& r, const Cached ai[A_ODD], signed char kd, signed char sd) {
    Completed t = dbl(r);
    if (kd != 0) t = add(to_p3(t), ai[(kd < 0 ? -kd : kd) / 2], kd > 0);
    if (sd != 0) t = add(to_p3(t), BASE_ODD[(sd < 0 ? -sd : sd) / 2], sd < 0);
    return to_p2(t);
}

// [s]B - [k]A, public inputs only.
[[gnu::noinline]] P2 double_mul(const U256& s, const U256& k, const P3& a) {
    signed char sn[256], kn[256];
    wnaf(sn, s, BASE_WNAF);
    wnaf(kn, k, A_WNAF);
    Cached ai[A_ODD];
    odd_multiples(a, ai);

    int top = 255;
    while (top >= 0 && sn[top] == 0 && kn[top] == 0) --top;
    P2 r = p3_to_p2(identity());
    for (int i = top; i >= 0; --i) r = naf_step(r, ai, kn[i], sn[i]);
    return r;
}

}  // namespace

std::array<u8, 32> ed25519_pubkey_of(const std::array<u8, 32>& seed) {
    Expanded x = expand(seed);
    return encode(p3_to_p2(base_mul(x.scalar)));
}

std::array<u8, 64> ed25519_sign(const std::array<u8, 32>& seed, kest::Bytes message) {
    Expanded x = expand(seed);
    Bytes32 pub = encode(p3_to_p2(base_mul(x.scalar)));

    sha512::Sha512 hn;
    hn.update(x.prefix);
    hn.update(message);
    U256 r = sc_reduce(hn.finalize());
    Bytes32 rb = encode(p3_to_p2(base_mul(sc_bytes(r))));

    U256 k = challenge(rb, pub, message);
    // S = r + k * a mod L; a (the clamped scalar) may exceed L, so it is the
    // unrestricted operand of the Montgomery product.
    U256 a = mont256::load_le256(x.scalar.data());
    U256 s = mont256::add_mod(sc_mul(sc_mul(a, k), L_R2), r, L);

    std::array<u8, 64> sig{};
    Bytes32 sb = sc_bytes(s);
    for (int i = 0; i < 32; ++i) {
        sig[i] = rb[i];
        sig[32 + i] = sb[i];
    }
    return sig;
}

bool ed25519_verify(const std::array<u8, 32>& public_key, kest::Bytes message,
                    const std::array<u8, 64>& signature) {
    Bytes32 rb{}, sb{};
    for (int i = 0; i < 32; ++i) {
        rb[i] = signature[i];
        sb[i] = signature[32 + i];
    }
    U256 s = mont256::load_le256(sb.data());
    if (!mont256::less_than(s, L)) return false;
    P3 a{};
    if (!decode(public_key, a)) return false;
    U256 k = challenge(rb, public_key, message);
    Bytes32 check = encode(double_mul(s, k, a));
    return kest::equal(check, rb);
}

}  // namespace kest_cert
