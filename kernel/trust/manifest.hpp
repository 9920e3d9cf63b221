// The kernel's program check: a manifest and an image against the build authority's key.
#pragma once

#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "kest_cert/lib.hpp"

namespace manifest {

// kest_cert::verify with AUTHORITY_PUBKEY; run again on every program start.
[[nodiscard]] kest::Result<kest_cert::Manifest, kest_cert::VerifyError> verify_program(
    kest::Bytes certificate, kest::Bytes image);

}  // namespace manifest
