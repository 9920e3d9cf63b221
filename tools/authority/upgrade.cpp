// Upgrade images and the update server's key.
#include "upgrade.hpp"

#include "codec.hpp"
#include "kest/bytes.hpp"
#include "kest_cert/ed25519.hpp"
#include "kest_cert/sha256.hpp"

namespace authority {

std::vector<std::uint8_t> signed_upgrade(const std::array<std::uint8_t, 32>& seed,
                                         std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> out(image.begin(), image.end());
    const auto digest = kest_cert::sha256::sha256(image);
    const auto sig = kest_cert::ed25519_sign(seed, digest);
    std::uint8_t head[12] = {'K', 'S', 'I', 'G'};
    kest::store_le64(head + 4, image.size());
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

std::optional<std::string> update_server_key_pem(const Settings& s) {
    if (!s.has("update_server_seed")) return std::nullopt;
    // ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING (32),
    //   [0] namedCurve prime256v1, [1] publicKey BIT STRING (uncompressed point) }
    static constexpr std::uint8_t HEAD[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr std::uint8_t CURVE[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                             0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00};
    const auto d = s.array<32>("update_server_seed");
    const auto q = s.update_server_pin();
    std::vector<std::uint8_t> der(HEAD, HEAD + sizeof HEAD);
    der.insert(der.end(), d.begin(), d.end());
    der.insert(der.end(), CURVE, CURVE + sizeof CURVE);
    der.insert(der.end(), q.begin(), q.end());
    const std::string b64 = to_base64(der);
    std::string pem = "-----BEGIN EC PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END EC PRIVATE KEY-----\n";
}

}  // namespace authority
