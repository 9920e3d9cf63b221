// AES-128 (FIPS 197) in counter mode (SP 800-38A) and GCM (SP 800-38D, 96-bit
// nonce, 128-bit tag). Constant time: the S-box is a Boolean circuit on bit
// planes of four blocks at once and GHASH multiplies without tables.
#pragma once

#include <array>

#include "kest/bytes.hpp"

namespace kest_cert::aes {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

using Key = std::array<u8, 16>;
using Block = std::array<u8, 16>;
using Nonce = std::array<u8, 12>;
using Tag = std::array<u8, 16>;

inline constexpr std::size_t ROUNDS = 10;
inline constexpr std::size_t LANES = 4;  // blocks encrypted together on one set of bit planes

// Eight 64-bit bit planes: plane i holds bit i of every byte of four blocks.
using Planes = std::array<u64, 8>;

// The expanded key: the eleven round keys (round key 0 is the cipher key), and
// the same as bit planes, each key repeated in all four lanes. Lives within one call.
struct Aes128 {
    std::array<Block, ROUNDS + 1> round_keys;
    std::array<Planes, ROUNDS + 1> planes;

    [[nodiscard]] static Aes128 new_(const Key& key);  // `new` is a keyword
    void encrypt_block(Block& b) const;
    [[nodiscard]] Block encrypt_ret(const Block& b) const;
    // Encrypts four blocks (64 bytes) in place.
    void encrypt4(u8 (&blocks)[LANES * 16]) const;
};

// Keystream XOR in place; the counter block is a 128-bit big-endian number,
// advanced once per 16-byte chunk (also for a short last chunk).
void aes128_ctr(const Key& key, Block& counter, MutBytes buf);
[[nodiscard]] Tag aes128_gcm_seal(const Key& key, const Nonce& nonce, Bytes aad, MutBytes buf);
// False, with buf untouched, when the tag does not match (compared in constant time).
[[nodiscard]] bool aes128_gcm_open(const Key& key, const Nonce& nonce, Bytes aad, MutBytes buf,
                                   const Tag& tag);

// GCM pieces, exposed for tests.
[[nodiscard]] Block j0(const Nonce& nonce);
void inc32(Block& counter);
[[nodiscard]] Block gf_mul(const Block& x, const Block& y);
[[nodiscard]] Block ghash(const Block& h, Bytes aad, Bytes ciphertext);
[[nodiscard]] constexpr u8 xtime(u8 b) { return static_cast<u8>((b << 1) ^ ((b >> 7) * 0x1b)); }

}  // namespace kest_cert::aes
