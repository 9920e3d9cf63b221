// The public key of a P-256 private scalar, for the build authority's tools only:
// the base-point tables are read at places that depend on the scalar, which is
// no concern on the build host but rules this out for the kernel.
#pragma once

#include <array>
#include <optional>

#include "kest/bytes.hpp"

namespace kest_cert::p256 {

// 0x04 || X || Y of d * G for a 32-byte big-endian scalar d; none unless 1 <= d < n.
[[nodiscard]] std::optional<std::array<kest::u8, 65>> public_key_of(const std::array<kest::u8, 32>& scalar);

}  // namespace kest_cert::p256
