// The vault: seals and opens the data blocks of the store with ChaCha20 under
// a key of the block's slot and an HMAC-SHA256 tag checked before decryption.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/sync.hpp"
#include "kest/bytes.hpp"

namespace vault {

using kest::Bytes;
using kest::MutBytes;
using kest::u32;
using kest::u64;
using kest::u8;
using Key = std::array<u8, 32>;
using Label = std::array<u8, 12>;
using Nonce = std::array<u8, 12>;

inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 32;
inline constexpr std::size_t OVERHEAD = NONCE_BYTES + TAG_BYTES;  // 44
inline constexpr std::size_t MAX_PLAIN = 4096;                    // one data block
inline constexpr u32 KEYSTREAM_FIRST_BLOCK = 1;
inline constexpr std::size_t RUN_OFFSET = 8;  // nonce bytes 8..11: the run value

// The nonce of the counter value and run value: counter in bytes 0..7 and
// run in bytes 8..11, little-endian.
[[nodiscard]] Nonce make_nonce(u64 counter, u32 run);
// The run value recorded in a stored nonce.
[[nodiscard]] constexpr u32 run_of(const u8* nonce) { return kest::load_le32(nonce + RUN_OFFSET); }

// The run value of this start: the random one when the random source gave
// one; otherwise one past the highest recorded on disk, and none when that
// would wrap (no value is left that no stored nonce carries).
[[nodiscard]] std::optional<u32> choose_run(std::optional<u32> random, u32 highest_on_disk);

// HMAC-SHA256 (secret, label || index).
[[nodiscard]] Key derive_from(const Key& secret, const Label& label, u8 index);

// The keys of one slot under one secret.
struct SlotKeys {
    Key enc;
    Key mac;
};
[[nodiscard]] SlotKeys keys_for(const Key& secret, const Label& enc_label, const Label& mac_label, u8 slot);

// Seals plain (at most MAX_PLAIN bytes) into the start of out (at least
// OVERHEAD + plain.size() bytes) under nonce; returns OVERHEAD + n. The
// caller guarantees both sizes.
std::size_t seal_with(const SlotKeys& k, const Nonce& nonce, Bytes plain, MutBytes out);
// Checks the tag, then decrypts into the start of out; none (out untouched)
// for an input under OVERHEAD bytes, a ciphertext longer than out, or a tag
// that does not match.
[[nodiscard]] std::optional<std::size_t> open_with(const SlotKeys& k, Bytes sealed, MutBytes out);

[[nodiscard]] bool ct_eq(Bytes a, Bytes b);

// ---- Kernel only: the run's secret, counter and run value ----

extern constinit kernel::SpinLock<Key> SECRET;  // after a slot lock; nothing taken inside
extern constinit std::atomic<u64> NONCE_CTR;    // next counter value, 1 at start
extern constinit std::atomic<u64> RUN;          // run value + 1; 0 while none is chosen

void set_secret(const Key& secret);
// Fixes the run value of this start (mount, once the disk has been read).
void set_run(std::optional<u32> run);
[[nodiscard]] Key derive(const Label& label, u8 index);
[[nodiscard]] Key enc_key(u8 slot);
[[nodiscard]] Key mac_key(u8 slot);
// None only when no nonce is left that is known to be unused.
[[nodiscard]] std::optional<std::size_t> seal(u8 slot, Bytes plain, MutBytes out);
[[nodiscard]] std::optional<std::size_t> open(u8 slot, Bytes sealed, MutBytes out);

}  // namespace vault
