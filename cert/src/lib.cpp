// Program manifests: parsing, encoding and the check that gates every program start.
#include "kest_cert/lib.hpp"

#include "kest_cert/sha256.hpp"

namespace kest_cert {

namespace ml = manifest_layout;

const char* message(VerifyError e) {
    switch (e) {
        case VerifyError::Malformed:
            return "malformed certificate";
        case VerifyError::UnsupportedSchema:
            return "unsupported manifest schema";
        case VerifyError::InvalidAuthorityKey:
            return "invalid authority public key";
        case VerifyError::BadSignature:
            return "signature does not match manifest";
        case VerifyError::HashMismatch:
            return "image does not match signed hash";
    }
    return "malformed certificate";
}

Name pad_name(std::string_view name) {
    Name out{};
    for (std::size_t i = 0; i < name.size() && i < NAME_LEN; ++i) out[i] = static_cast<u8>(name[i]);
    return out;
}

namespace detail {

kest::Result<bool, VerifyError> check_header(Bytes body, std::size_t body_len, std::string_view magic) {
    if (body.size() < body_len || body_len < 8) return kest::Err{VerifyError::Malformed};
    for (std::size_t i = 0; i < 4; ++i)
        if (body[i] != static_cast<u8>(magic[i])) return kest::Err{VerifyError::Malformed};
    if (kest::load_le32(body.data() + 4) != SCHEMA) return kest::Err{VerifyError::UnsupportedSchema};
    return true;
}

void put_header(kest::MutBytes body, std::string_view magic) {
    for (std::size_t i = 0; i < 4; ++i) body[i] = static_cast<u8>(magic[i]);
    kest::store_le32(body.data() + 4, SCHEMA);
}

kest::Result<bool, VerifyError> check_signature(Bytes key, Bytes record, std::size_t body_len) {
    if (key.size() != KEY_LEN) return kest::Err{VerifyError::InvalidAuthorityKey};
    // Any 64 bytes parse as (R, S); whether they are usable is the verifier's call.
    if (record.size() - body_len < SIGNATURE_LEN) return kest::Err{VerifyError::Malformed};
    std::array<u8, KEY_LEN> pk{};
    std::array<u8, SIGNATURE_LEN> sig{};
    kest::copy(pk, key);
    kest::copy(sig, record.subspan(body_len, SIGNATURE_LEN));
    if (!ed25519_verify(pk, record.first(body_len), sig)) return kest::Err{VerifyError::BadSignature};
    return true;
}

}  // namespace detail

kest::Result<Manifest, VerifyError> Manifest::from_bytes(Bytes body) {
    auto head = detail::check_header(body, MANIFEST_BODY, "KMAN");
    if (!head) return kest::Err{head.error()};
    Manifest m{};
    kest::copy(m.name, body.subspan(ml::NAME, NAME_LEN));
    m.word = kest::load_le32(body.data() + ml::WORD);
    kest::copy(m.image_hash, body.subspan(ml::IMAGE_HASH, 32));
    return m;
}

std::array<u8, MANIFEST_BODY> Manifest::to_bytes() const {
    std::array<u8, MANIFEST_BODY> b{};
    detail::put_header(b, "KMAN");
    kest::copy(kest::MutBytes(b).subspan(ml::NAME, NAME_LEN), name);
    kest::store_le32(b.data() + ml::WORD, word);
    kest::copy(kest::MutBytes(b).subspan(ml::IMAGE_HASH, 32), image_hash);
    return b;
}

kest::Result<Manifest, VerifyError> verify(Bytes authority_key, Bytes certificate, Bytes image) {
    auto m = detail::verify_record<Manifest>(authority_key, certificate);
    if (!m) return m;
    auto digest = sha256::sha256(image);
    if (!kest::ct_equal(digest, m.value().image_hash)) return kest::Err{VerifyError::HashMismatch};
    return m;
}

}  // namespace kest_cert
