// The kernel's program check: a manifest and an image against the build authority's key.
#include "trust/manifest.hpp"

#include "kest/build_settings.hpp"

namespace manifest {

kest::Result<kest_cert::Manifest, kest_cert::VerifyError> verify_program(kest::Bytes certificate,
                                                                         kest::Bytes image) {
    return kest_cert::verify(kest::settings::AUTHORITY_PUBKEY, certificate, image);
}

}  // namespace manifest
