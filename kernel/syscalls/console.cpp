// Console, identity and authentication calls: 3 (identity name), 21
// (character poll), 26 (password check), 29 (is a person attached).
#include "hal/ps2.hpp"
#include "hal/serial.hpp"
#include "kest_cert/authz.hpp"
#include "net/ssh_machine.hpp"
#include "syscalls/syscalls.hpp"
#include "task/sched.hpp"
#include "trust/users.hpp"

namespace syscalls {

// Copies the name without a terminator, cut to the caller's buffer, and returns the number of
// bytes copied.
std::int64_t sys_user(u64 addr, u64 cap, u64, u64, u64) {
    auto out = user_span(addr, cap);
    if (!out) return FAIL;
    Current cur = snapshot_current();
    std::size_t n = cur.name.size() < out->size() ? cur.name.size() : out->size();
    for (std::size_t i = 0; i < n; ++i) (*out)[i] = static_cast<u8>(cur.name[i]);
    return static_cast<std::int64_t>(n);
}

// Only task 0 may poll. The call never waits: it returns a byte, serial input before the keyboard,
// or FAIL when neither has one.
std::int64_t sys_poll(u64, u64, u64, u64, u64) {
    if (sched::current_id() != 0) return FAIL;
    if (auto b = hal::serial::try_receive_for_tool()) return *b;
    if (auto b = hal::ps2::try_receive()) return *b;
    return FAIL;
}

std::int64_t sys_interactive(u64, u64, u64, u64, u64) {
    // The comparison and the or bind tighter than the conditional, so either one being true gives
    // 1.
    return sched::current_id() == 0 || net::ssh::interactive_active() ? 1 : 0;
}

// Refusals go through the user table's failure throttle, which may yield.
std::int64_t sys_auth(u64 user_addr, u64 user_len, u64 pw_addr, u64 pw_len, u64) {
    auto user = user_span(user_addr, user_len);
    auto pw = user_span(pw_addr, pw_len);
    // An unusable address range is FAIL, while text that is not valid UTF-8 gets 0, the same
    // answer as a refused password.
    if (!user || !pw) return FAIL;
    if (!kest_cert::authz::valid_utf8(*user) || !kest_cert::authz::valid_utf8(*pw)) return 0;
    std::string_view name(reinterpret_cast<const char*>(user->data()), user->size());
    return users::authenticate(name, *pw) ? 1 : 0;
}

}  // namespace syscalls
