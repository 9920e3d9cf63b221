// The user table (built-in records, then the local authority's) and password
// checks behind a system-wide throttle on failures.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kest/bytes.hpp"
#include "kest_cert/authz.hpp"

namespace users {

using kest::Bytes;
using kest::u32;
using kest::u8;
using kest_cert::authz::UserRecord;

// Positions 0..15 are the only indices: one store slot each.
inline constexpr std::size_t MAX_INDEX = 16;
// The one privileged identity; every "is this root" decision is is_root.
inline constexpr std::string_view ROOT = "root";
[[nodiscard]] constexpr bool is_root(std::string_view name) { return name == ROOT; }
// Delay steps of a failed check: one for the first failure, up to this many.
inline constexpr u32 MAX_STEPS = 17;
// Each delay step lasts as long as this many spin-wait hints take.
inline constexpr u32 PAUSES_PER_STEP = 20'000'000;
// The processor is given away after every this many pauses, so a caller that
// keeps guessing cannot hold the console and the other tasks for a whole step.
inline constexpr u32 PAUSES_PER_YIELD = 100'000;
static_assert(PAUSES_PER_STEP % PAUSES_PER_YIELD == 0);

// Failures since the account's last success: one count per identity position,
// and one more shared by every name that is no identity. Kept per account so a
// success on one account (an attacker's own, say) cannot reset the count of
// another. Relaxed: nothing else depends on them.
inline constexpr std::size_t NO_IDENTITY = MAX_INDEX;
extern constinit std::atomic<u32> AUTH_FAILS[MAX_INDEX + 1];
// The count a check of this name goes to.
[[nodiscard]] std::size_t throttle_account(std::string_view name);

// How the throttle waits: the pause instruction and sched::yield_now in the
// kernel, counters in tests.
class Waiter {
public:
    virtual void pause(u32 count) = 0;
    virtual void yield() = 0;

protected:
    ~Waiter() = default;
};
void use_waiter(Waiter* waiter);

[[nodiscard]] std::optional<UserRecord> nth(std::size_t position);
[[nodiscard]] std::optional<u8> index(std::string_view name);
// Names that live for the whole run: they lie in the built-in image or the start-up copy.
[[nodiscard]] std::optional<std::string_view> name_at(std::size_t position);
[[nodiscard]] std::optional<std::string_view> canonical(std::string_view name);
// Bytes 8..39 of a raw record read back as text, borrowed from the record.
[[nodiscard]] std::optional<std::string_view> name_of(Bytes record);
[[nodiscard]] bool is_service(std::string_view name);
[[nodiscard]] bool authenticate(std::string_view name, Bytes password);
// Returns ok, after the delay a failure of this account costs; a success resets
// only this account's count. Call only where the task may yield.
[[nodiscard]] bool throttle(std::string_view name, bool ok);

// Calls f(name, ctx) for each identity at positions 0..15 whose name reads
// back as text, in one walk of the table (each record verified once).
void each_name(void (*f)(std::string_view name, void* ctx), void* ctx);
template <typename F>
void for_each_name(F&& f) {
    using Fn = std::remove_reference_t<F>;
    each_name([](std::string_view n, void* c) { (*static_cast<Fn*>(c))(n); }, &f);
}

}  // namespace users
