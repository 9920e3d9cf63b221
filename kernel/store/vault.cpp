// Vault: key derivation, sealing and opening, independent of the machine.
#include "store/vault.hpp"

#include "kest_cert/crypto.hpp"

namespace vault {

// The two fields fill all 12 bytes. A nonce repeats only if both values do, so the counter must
// not repeat within one run value.
Nonce make_nonce(u64 counter, u32 run) {
    Nonce n{};
    kest::store_le64(n.data(), counter);
    kest::store_le32(n.data() + RUN_OFFSET, run);
    return n;
}

// A random value is taken as it is, even below the highest on disk. Without one, 7 on disk gives
// 8.
std::optional<u32> choose_run(std::optional<u32> random, u32 highest_on_disk) {
    if (random) return random;
    if (highest_on_disk == UINT32_MAX) return std::nullopt;
    return highest_on_disk + 1;
}

// The label separates the purposes and the last byte the slots, so one secret yields a different
// key for each pair.
Key derive_from(const Key& secret, const Label& label, u8 index) {
    u8 msg[13];
    for (std::size_t i = 0; i < 12; ++i) msg[i] = label[i];
    msg[12] = index;
    return kest_cert::crypto::hmac_sha256(Bytes(secret), Bytes(msg, sizeof msg));
}

SlotKeys keys_for(const Key& secret, const Label& enc_label, const Label& mac_label, u8 slot) {
    return SlotKeys{derive_from(secret, enc_label, slot), derive_from(secret, mac_label, slot)};
}

std::size_t seal_with(const SlotKeys& k, const Nonce& nonce, Bytes plain, MutBytes out) {
    const std::size_t n = plain.size();
    for (std::size_t i = 0; i < NONCE_BYTES; ++i) out[i] = nonce[i];
    for (std::size_t i = 0; i < n; ++i) out[NONCE_BYTES + i] = plain[i];
    // Encryption happens in place, before the tag is computed, because the tag covers the nonce
    // and the ciphertext. For 100 plain bytes the nonce takes 0..11, the ciphertext 12..111 and
    // the tag 112..143, 144 in all.
    kest_cert::crypto::chacha20_xor(k.enc, nonce, KEYSTREAM_FIRST_BLOCK, out.subspan(NONCE_BYTES, n));
    const Key tag = kest_cert::crypto::hmac_sha256(Bytes(k.mac), Bytes(out.data(), NONCE_BYTES + n));
    for (std::size_t i = 0; i < TAG_BYTES; ++i) out[NONCE_BYTES + n + i] = tag[i];
    return OVERHEAD + n;
}

std::optional<std::size_t> open_with(const SlotKeys& k, Bytes sealed, MutBytes out) {
    if (sealed.size() < OVERHEAD) return std::nullopt;
    // The size test above keeps this from wrapping; exactly 44 bytes is a sealed empty block and
    // opens to 0.
    const std::size_t n = sealed.size() - OVERHEAD;
    if (n > out.size()) return std::nullopt;
    const Key tag = kest_cert::crypto::hmac_sha256(Bytes(k.mac), sealed.first(NONCE_BYTES + n));
    if (!ct_eq(Bytes(tag), sealed.subspan(NONCE_BYTES + n))) return std::nullopt;
    Nonce nonce;
    for (std::size_t i = 0; i < NONCE_BYTES; ++i) nonce[i] = sealed[i];
    for (std::size_t i = 0; i < n; ++i) out[i] = sealed[NONCE_BYTES + i];
    // XOR with the same keystream undoes the sealing, so key, nonce and first block must match
    // those in seal_with.
    kest_cert::crypto::chacha20_xor(k.enc, nonce, KEYSTREAM_FIRST_BLOCK, out.first(n));
    return n;
}

bool ct_eq(Bytes a, Bytes b) { return kest::ct_equal(a, b); }

}  // namespace vault
