// The user table and authentication.
#include "trust/users.hpp"

#include "kest/build_settings.hpp"
#include "kest/builtin_records.hpp"
#include "trust/localca.hpp"

namespace users {

namespace authz = kest_cert::authz;

constinit std::atomic<u32> AUTH_FAILS[MAX_INDEX + 1]{};

namespace {

constinit Waiter* WAITER = nullptr;

// Calls f(raw record, parsed record) -> bool (false stops) for each record that
// verifies, in table order: built-in ones with the build authority's key, then
// the start-up copy's with the local authority's. Nothing is remembered between walks.
template <typename F>
void walk(F&& f) {
    const Bytes builtin(kest::builtin::USERS);
    for (std::size_t at = 0; builtin.size() - at >= UserRecord::SIZE; at += UserRecord::SIZE) {
        const Bytes raw = builtin.subspan(at, UserRecord::SIZE);
        auto r = authz::verify_user(kest::settings::AUTHORITY_PUBKEY, raw);
        if (r && !f(raw, r.value())) return;
    }
    bool go = true;
    localca::for_each_user_cert([&](Bytes raw) {
        auto r = authz::verify_user(localca::MACHINE_PUBKEY, raw);
        if (r) go = f(raw, r.value());
        return go;
    });
}

}  // namespace

void use_waiter(Waiter* waiter) { WAITER = waiter; }

std::optional<std::string_view> name_of(Bytes record) {
    if (record.size() < UserRecord::NAME_AT + kest_cert::NAME_LEN) return std::nullopt;
    const Bytes field = record.subspan(UserRecord::NAME_AT, kest_cert::NAME_LEN);
    std::size_t n = 0;
    while (n < field.size() && field[n] != 0) ++n;
    if (!authz::valid_utf8(field.first(n))) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(field.data()), n);
}

std::optional<UserRecord> nth(std::size_t position) {
    std::optional<UserRecord> found;
    std::size_t seen = 0;
    walk([&](Bytes, const UserRecord& r) {
        if (seen++ == position) found = r;
        return !found;
    });
    return found;
}

std::optional<u8> index(std::string_view name) {
    if (name.size() > kest_cert::NAME_LEN) return std::nullopt;
    for (std::size_t i = 0; i < MAX_INDEX; ++i) {
        auto r = nth(i);
        if (!r) return std::nullopt;  // the table ends here
        if (r->name_str() == name) return static_cast<u8>(i);
    }
    return std::nullopt;
}

std::optional<std::string_view> canonical(std::string_view name) {
    std::optional<std::string_view> found;
    walk([&](Bytes raw, const UserRecord&) {
        if (name_of(raw) == name) found = name_of(raw);
        return !found;
    });
    return found;
}

void each_name(void (*f)(std::string_view name, void* ctx), void* ctx) {
    std::size_t seen = 0;
    walk([&](Bytes raw, const UserRecord&) {
        // The name as the raw record holds it: what canonical gives for it,
        // and it lives as long as the record.
        if (auto n = name_of(raw)) f(*n, ctx);
        return ++seen < MAX_INDEX;
    });
}

std::optional<std::string_view> name_at(std::size_t position) {
    auto r = nth(position);
    if (!r) return std::nullopt;
    auto n = r->name_str();
    if (!n) return std::nullopt;
    return canonical(*n);
}

bool is_service(std::string_view name) {
    auto i = index(name);
    if (!i) return false;
    auto r = nth(*i);
    return r && r->is_service();
}

bool authenticate(std::string_view name, Bytes password) {
    bool ok = false;
    if (auto over = localca::password_override(name)) {
        ok = over->password_ok(password, kest::settings::PW_SALT_PREFIX);
    } else if (auto i = index(name)) {
        if (auto r = nth(*i)) ok = r->password_ok(password, kest::settings::PW_SALT_PREFIX);
    }
    return throttle(name, ok);
}

std::size_t throttle_account(std::string_view name) {
    auto i = index(name);
    return i && *i < MAX_INDEX ? *i : NO_IDENTITY;
}

bool throttle(std::string_view name, bool ok) {
    std::atomic<u32>& fails = AUTH_FAILS[throttle_account(name)];
    if (ok) {
        fails.store(0, std::memory_order_relaxed);
        return true;
    }
    const u32 previous = fails.fetch_add(1, std::memory_order_relaxed);
    const u32 steps = (previous < MAX_STEPS - 1 ? previous : MAX_STEPS - 1) + 1;
    if (WAITER == nullptr) return false;
    // Each step's pauses are spread over many yields: the caller still waits
    // the whole step, but every other task runs while it does.
    for (u32 s = 0; s < steps; ++s) {
        for (u32 done = 0; done < PAUSES_PER_STEP; done += PAUSES_PER_YIELD) {
            WAITER->pause(PAUSES_PER_YIELD);
            WAITER->yield();
        }
    }
    return false;
}

}  // namespace users
