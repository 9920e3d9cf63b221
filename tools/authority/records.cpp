// Signed records as the build authority makes them, and the built-in sets.
#include "records.hpp"

#include "kest_cert/sha256.hpp"

namespace authority {

namespace authz = kest_cert::authz;

Record sign_body(const Seed& seed, std::span<const std::uint8_t> body) {
    auto sig = kest_cert::ed25519_sign(seed, body);
    Record r(body.begin(), body.end());
    r.insert(r.end(), sig.begin(), sig.end());
    return r;
}

Record manifest_record(const Seed& seed, std::string_view name, std::span<const std::uint8_t> image,
                       std::uint32_t word) {
    kest_cert::Manifest m{};
    m.name = kest_cert::pad_name(name);
    m.word = word;
    m.image_hash = kest_cert::sha256::sha256(image);
    return sign_body(seed, m.to_bytes());
}

Record user_record(const Seed& seed, const authz::UserRecord& user) {
    return sign_body(seed, user.to_bytes());
}

Record grant_record(const Seed& seed, const authz::Grant& grant) { return sign_body(seed, grant.to_bytes()); }

std::array<std::uint8_t, authz::ClusterDef::BODY> cluster_body(std::string_view name,
                                                               const std::vector<std::string>& members,
                                                               std::uint32_t word) {
    using C = authz::ClusterDef;
    std::array<std::uint8_t, C::BODY> b{};
    kest_cert::detail::put_header(b, "KCLU");
    auto put = [&](std::size_t at, std::string_view n) {
        auto p = kest_cert::pad_name(n);
        std::copy(p.begin(), p.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(C::NAME_AT, name);
    kest::store_le32(b.data() + C::WORD_AT, word);
    // More than 32 members cannot be stored; the count byte still says how many were
    // asked for, so a definition over the limit comes out malformed, not cut short.
    b[C::COUNT_AT] = static_cast<std::uint8_t>(members.size() > 255 ? 255 : members.size());
    for (std::size_t i = 0; i < members.size() && i < authz::MAX_MEMBERS; ++i)
        put(C::MEMBERS_AT + i * kest_cert::NAME_LEN, members[i]);
    return b;
}

Record cluster_record(const Seed& seed, std::string_view name, const std::vector<std::string>& members) {
    return sign_body(seed, cluster_body(name, members));
}

const std::vector<BuiltinUser>& builtin_users() {
    static const std::vector<BuiltinUser> users = {
        {"root", "root_password"},
        {"alder", "alder_password"},
        {"birch", "birch_password"},
    };
    return users;
}

const std::vector<BuiltinGrant>& builtin_grants() {
    static const std::vector<BuiltinGrant> grants = {
        {"root", "core"},  {"root", "text_tools"},  {"root", "iamgood"},  {"root", "server_tools"},
        {"alder", "core"}, {"alder", "text_tools"}, {"alder", "iamgood"}, {"alder", "server_tools"},
        {"birch", "core"}, {"root", "lists"},       {"root", "services"},
    };
    return grants;
}

const std::vector<BuiltinCluster>& builtin_clusters() {
    static const std::vector<BuiltinCluster> clusters = {
        {"core", {"echo",  "cat",   "ls",       "mkdir",   "mv",      "rmdir",     "du",         "grep",
                  "cp",    "rm",    "quill",    "publish", "wget",    "hauler",    "curl",       "glance",
                  "hello", "gsh",   "nslookup", "unzip",   "gzip",    "gunzip",    "zip",        "tar",
                  "tail",  "count", "xtest",    "scp",     "cmdlist", "rand_test", "fcache_test"}},
        {"text_tools", {"echo", "cat", "ls"}},
        {"iamgood", {"iambad"}},
        {"lists", {"list_build", "list_get", "list_save", "tw-cmd"}},
        {"services", {"orrin", "ferrow", "delver", "tallow", "spin"}},
        {"server_tools", {"tw-cli", "tw-query"}},
    };
    return clusters;
}

}  // namespace authority
