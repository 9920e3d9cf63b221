// ECDSA P-256 verification: Jacobian points over the P-256 field module, u1 * G
// from fixed tables computed at build time, u2 * Q by a width-5 NAF, and the
// verification steps of FIPS 186-4; the generic Montgomery context serves n.
#include "kest_cert/p256.hpp"

#include "mont256.hpp"
#include "p256_field.hpp"
#include "p256_point.hpp"

namespace kest_cert::p256 {

using namespace kest_cert::mont256;

namespace detail {

namespace {

// The curve coefficient b, needed to check that a public key lies on the curve.
constexpr U256 B = {0x3bce3c3e27d2604b, 0x651d06b0cc53b0f6, 0xb3ebbd55769886bc, 0x5ac635d8aa3a93e7};
constexpr U256 B_MONT = f::to_mont(B);
// Computed on the host at build time by p256_table.cpp, from G_MONT with the
// formulas of p256_point.hpp; its first entry must be G itself.
constexpr BaseTable BASE_TABLE = {
#include "kest/p256_base_table.inc"
};
static_assert(same(BASE_TABLE[0][0].x, G_MONT.x) && same(BASE_TABLE[0][0].y, G_MONT.y));

// Bits pos .. pos + 4 of k (bits past 255 read as 0).
constexpr unsigned window5(const U256& k, int pos) {
    int limb = pos / 64, off = pos % 64;
    u64 v = k[limb] >> off;
    if (off > 59 && limb < 3) v |= k[limb + 1] << (64 - off);
    return static_cast<unsigned>(v & 31);
}

}  // namespace

Point base_point() { return G_MONT; }

Point pt_mul(const U256& k, const Point& p) {
    Point r = infinity();
    for (int i = 255; i >= 0; --i) {
        r = pt_double(r);
        if ((k[i / 64] >> (i % 64)) & 1) r = pt_add(r, p);
    }
    return r;
}

Point pt_mul_base(const U256& k) {
    Point acc = infinity();
    int carry = 0;
    for (int w = 0; w < BASE_WINDOWS; ++w) {
        // Digits in -15..16: a window above 16 becomes itself - 32 and carries one.
        int d = static_cast<int>(window5(k, 5 * w)) + carry;
        carry = d > 16;
        if (carry) d -= 32;
        if (d == 0) continue;
        Affine t = BASE_TABLE[w][(d < 0 ? -d : d) - 1];
        if (d < 0) t.y = f::neg(t.y);
        acc = pt_add_affine(acc, t);
    }
    return acc;
}

Point pt_mul_wnaf(const U256& k, const Point& p) {
    // Digits, least significant first: 0, or odd in -15..15 with at least four
    // zeros after each nonzero one. A 256-bit k gives at most 257 digits; the
    // fifth word holds the carry when a negative digit is taken off near 2^256.
    signed char digit[257] = {};
    int len = 0;
    U256 x = k;
    u64 top = 0;
    while (!is_zero(x) || top != 0) {
        int d = 0;
        if (x[0] & 1) {
            d = static_cast<int>(x[0] & 31);
            if (d > 16) d -= 32;
            u64 c = 0;
            if (d > 0) {
                sub4(x, x, U256{static_cast<u64>(d), 0, 0, 0});
            } else {
                c = add4(x, x, U256{static_cast<u64>(-d), 0, 0, 0});
            }
            top += c;
        }
        digit[len++] = static_cast<signed char>(d);
        for (int i = 0; i < 3; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
        x[3] = (x[3] >> 1) | (top << 63);
        top >>= 1;
    }
    Point odd[8];  // odd[i] = (2i + 1) * p
    odd[0] = p;
    Point twice = pt_double(p);
    for (int i = 1; i < 8; ++i) odd[i] = pt_add(odd[i - 1], twice);
    Point acc = infinity();
    for (int i = len - 1; i >= 0; --i) {
        acc = pt_double(acc);
        int d = digit[i];
        if (d > 0) {
            acc = pt_add(acc, odd[d / 2]);
        } else if (d < 0) {
            Point t = odd[-d / 2];
            t.y = f::neg(t.y);
            acc = pt_add(acc, t);
        }
    }
    return acc;
}

bool same_point(const Point& a, const Point& b) {
    if (is_zero(a.z) || is_zero(b.z)) return is_zero(a.z) && is_zero(b.z);
    // X1 Z2^2 = X2 Z1^2 and Y1 Z2^3 = Y2 Z1^3.
    U256 za2 = f::sqr(a.z), zb2 = f::sqr(b.z);
    return same(f::mul(a.x, zb2), f::mul(b.x, za2)) &&
           same(f::mul(a.y, f::mul(zb2, b.z)), f::mul(b.y, f::mul(za2, a.z)));
}

}  // namespace detail

namespace {

using detail::N;

bool in_range(const U256& a) { return !is_zero(a) && less_than(a, N); }

constexpr Mont context(const U256& m) {
    Mont c{};
    c.modulus = m;
    c.minv = mont_n0(m[0]);
    c.r2 = mont_r2(m);
    c.one = mmul(U256{1, 0, 0, 0}, c.r2, m, c.minv);
    return c;
}

// The context for n depends only on the curve, so the compiler builds it once.
// (Point arithmetic uses the field module, whose products give the residues a
// context for p would.)
constexpr Mont FN = context(N);

}  // namespace

U256 be_to_limbs(const u8* bytes) {
    return U256{kest::load_be64(bytes + 24), kest::load_be64(bytes + 16), kest::load_be64(bytes + 8),
                kest::load_be64(bytes)};
}

Mont Mont::make(const U256& m) { return context(m); }

U256 Mont::mul(const U256& a, const U256& b) const { return mmul(a, b, modulus, minv); }
U256 Mont::to(const U256& a) const { return mul(a, r2); }
U256 Mont::from(const U256& a) const { return mul(a, U256{1, 0, 0, 0}); }
U256 Mont::add(const U256& a, const U256& b) const { return add_mod(a, b, modulus); }
U256 Mont::sub(const U256& a, const U256& b) const { return sub_mod(a, b, modulus); }

U256 Mont::pow(const U256& a, const U256& e) const {
    U256 r = one;
    for (int i = 255; i >= 0; --i) {
        r = mul(r, r);
        if ((e[i / 64] >> (i % 64)) & 1) r = mul(r, a);
    }
    return r;
}

namespace {

// x * 2^-k mod m for 0 < k < 64 (x < m odd, minv = -m^-1 mod 2^64): add the
// multiple q * m that clears the low k bits, then shift them out. The result
// (x + q m) / 2^k stays below m because q < 2^k.
U256 div_pow2_mod(const U256& x, int k, const U256& m, u64 minv) {
    u64 q = (x[0] * minv) & ((u64{1} << k) - 1);
    u64 w[5];
    u64 c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 s = static_cast<u128>(q) * m[i] + x[i] + c;
        w[i] = static_cast<u64>(s);
        c = static_cast<u64>(s >> 64);
    }
    w[4] = c;
    return U256{(w[0] >> k) | (w[1] << (64 - k)), (w[1] >> k) | (w[2] << (64 - k)),
                (w[2] >> k) | (w[3] << (64 - k)), (w[3] >> k) | (w[4] << (64 - k))};
}

// Takes every factor 2 out of the nonzero u, dividing x by the same power of 2
// modulo m, so that x * a = u (mod m) still holds.
void make_odd(U256& u, U256& x, const U256& m, u64 minv) {
    while ((u[0] & 1) == 0) {
        int k = u[0] == 0 ? 63 : __builtin_ctzll(u[0]);
        for (int i = 0; i < 3; ++i) u[i] = (u[i] >> k) | (u[i + 1] << (64 - k));
        u[3] >>= k;
        x = div_pow2_mod(x, k, m, minv);
    }
}

}  // namespace

// The Fermat inverse a^(m-2) in Montgomery form, computed by the binary extended
// Euclidean algorithm (the inverse is unique, so the result is the same): with
// a = xR, the plain inverse is x^-1 R^-1, and one product by R^3 gives x^-1 R.
// Runs of factors 2 are taken out together. Variable time; only public values
// are inverted here.
U256 Mont::inv(const U256& a) const {
    if (is_zero(a)) return a;  // 0^(m-2) = 0
    const U256 one_plain{1, 0, 0, 0};
    // x1 * a = u and x2 * a = v (mod m), u and v odd; gcd(a, m) = 1 ends at 1.
    U256 u = a, v = modulus, x1 = one_plain, x2{0, 0, 0, 0};
    make_odd(u, x1, modulus, minv);
    while (!same(u, one_plain) && !same(v, one_plain)) {
        if (!less_than(u, v)) {
            sub_assign(u, v);
            x1 = sub_mod(x1, x2, modulus);
            make_odd(u, x1, modulus, minv);
        } else {
            sub_assign(v, u);
            x2 = sub_mod(x2, x1, modulus);
            make_odd(v, x2, modulus, minv);
        }
    }
    U256 plain = same(u, one_plain) ? x1 : x2;
    U256 r3 = mul(r2, r2);  // R^4 / R = R^3
    return mul(plain, r3);
}

bool ecdsa_p256_verify(Bytes public_key, Bytes hash, Bytes signature) {
    if (public_key.size() != 65 || public_key[0] != 0x04 || hash.size() != 32 || signature.size() != 64)
        return false;
    U256 qx = be_to_limbs(public_key.data() + 1), qy = be_to_limbs(public_key.data() + 33);
    U256 r = be_to_limbs(signature.data()), s = be_to_limbs(signature.data() + 32);
    if (!in_range(r) || !in_range(s)) return false;

    // The key must be a point of the curve: y^2 = x^3 - 3x + b.
    namespace f = field;
    if (!less_than(qx, f::P) || !less_than(qy, f::P)) return false;
    U256 mx = f::to_mont(qx), my = f::to_mont(qy);
    U256 x3 = f::mul(f::sqr(mx), mx);
    U256 three_x = f::add(f::add(mx, mx), mx);
    U256 rhs = f::add(f::sub(x3, three_x), detail::B_MONT);
    if (!same(f::sqr(my), rhs)) return false;

    U256 e = be_to_limbs(hash.data());
    if (!less_than(e, N)) sub_assign(e, N);

    const Mont& fn = FN;
    U256 w = fn.inv(fn.to(s));
    U256 u1 = fn.from(fn.mul(fn.to(e), w));
    U256 u2 = fn.from(fn.mul(fn.to(r), w));

    // Two separate multiplications, then one addition.
    detail::Point sum =
        detail::pt_add(detail::pt_mul_base(u1), detail::pt_mul_wnaf(u2, detail::Point{mx, my, f::ONE}));
    if (is_zero(sum.z)) return false;

    // x = X / Z^2 reduced mod n equals r exactly when X = r Z^2, or X = (r + n) Z^2
    // with r + n < p (x < p < 2n), which needs no inversion.
    U256 z2 = f::sqr(sum.z);
    if (same(sum.x, f::mul(f::to_mont(r), z2))) return true;
    U256 rn{};
    if (add4(rn, r, N) != 0 || !less_than(rn, f::P)) return false;
    return same(sum.x, f::mul(f::to_mont(rn), z2));
}

}  // namespace kest_cert::p256
