// d * G in affine form for the build authority's tools (see the header).
#include "kest_cert/p256_public.hpp"

#include "kest_cert/p256.hpp"
#include "mont256.hpp"
#include "p256_field.hpp"
#include "p256_point.hpp"

namespace kest_cert::p256 {

std::optional<std::array<kest::u8, 65>> public_key_of(const std::array<kest::u8, 32>& scalar) {
    namespace f = field;
    const U256 d = be_to_limbs(scalar.data());
    if (mont256::is_zero(d) || !mont256::less_than(d, detail::N)) return std::nullopt;
    const detail::Point p = detail::pt_mul_base(d);
    const U256 zi = f::inv(p.z), zi2 = f::sqr(zi);
    const U256 x = f::from_mont(f::mul(p.x, zi2)), y = f::from_mont(f::mul(p.y, f::mul(zi2, zi)));
    std::array<kest::u8, 65> out{};
    out[0] = 0x04;
    for (int limb = 0; limb < 4; ++limb) {
        kest::store_be64(out.data() + 1 + 8 * (3 - limb), x[limb]);
        kest::store_be64(out.data() + 33 + 8 * (3 - limb), y[limb]);
    }
    return out;
}

}  // namespace kest_cert::p256
