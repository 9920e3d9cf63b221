// Upgrade images and the update server's key: what the self-upgrade downloads
// and whom it trusts to serve it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings.hpp"

namespace authority {

// The image followed by its trailer: "KSIG", the image length (u64, little-endian)
// and the Ed25519 signature by seed over the image's SHA-256.
[[nodiscard]] std::vector<std::uint8_t> signed_upgrade(const std::array<std::uint8_t, 32>& seed,
                                                       std::span<const std::uint8_t> image);

// The update server's private key as an "EC PRIVATE KEY" PEM file (RFC 5915) that
// openssl reads; none when the settings carry only the pin (a release).
[[nodiscard]] std::optional<std::string> update_server_key_pem(const Settings& s);

}  // namespace authority
