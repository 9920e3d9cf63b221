// Signed records as the build authority makes them: manifests, users, grants,
// clusters, and the built-in sets compiled into the kernel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kest_cert/authz.hpp"
#include "kest_cert/lib.hpp"

namespace authority {

using Seed = std::array<std::uint8_t, 32>;
using Record = std::vector<std::uint8_t>;

// body followed by the Ed25519 signature of the seed's key over it.
[[nodiscard]] Record sign_body(const Seed& seed, std::span<const std::uint8_t> body);

[[nodiscard]] Record manifest_record(const Seed& seed, std::string_view name,
                                     std::span<const std::uint8_t> image, std::uint32_t word = 1);
[[nodiscard]] Record user_record(const Seed& seed, const kest_cert::authz::UserRecord& user);
[[nodiscard]] Record grant_record(const Seed& seed, const kest_cert::authz::Grant& grant);
// The trust library parses clusters but never makes them; only the authority does.
[[nodiscard]] std::array<std::uint8_t, kest_cert::authz::ClusterDef::BODY> cluster_body(
    std::string_view name, const std::vector<std::string>& members, std::uint32_t word = 1);
[[nodiscard]] Record cluster_record(const Seed& seed, std::string_view name,
                                    const std::vector<std::string>& members);

struct BuiltinUser {
    const char* name;
    const char* password_key;  // settings key of its password
};
struct BuiltinGrant {
    const char* user;
    const char* cluster;
};
struct BuiltinCluster {
    const char* name;
    std::vector<std::string> members;
};

// The built-in sets, in kernel order.
const std::vector<BuiltinUser>& builtin_users();
const std::vector<BuiltinGrant>& builtin_grants();
const std::vector<BuiltinCluster>& builtin_clusters();

}  // namespace authority
