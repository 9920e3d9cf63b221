// Grant decisions: who holds which grant, which clusters exist, and which tools
// a user may run typed by themselves.
#pragma once

#include <optional>
#include <string_view>

#include "kest_cert/authz.hpp"

namespace authz {

// The cluster whose members run without a cluster prefix for its holders.
inline constexpr std::string_view CORE = "core";
// The cluster whose members may run as services.
inline constexpr std::string_view SERVICES = "services";

// A valid grant of that kind (cluster when the flag is set) for exactly this user and capability.
[[nodiscard]] bool has_grant(std::string_view user, std::string_view capability, bool cluster);
// The built-in definition of that name; clusters are never added at run time.
[[nodiscard]] std::optional<kest_cert::authz::ClusterDef> find_cluster(std::string_view name);
[[nodiscard]] bool is_cluster(std::string_view name);
// A tool grant for the tool, or a grant for core with the tool among its members.
[[nodiscard]] bool may_run_bare(std::string_view user, std::string_view tool);

}  // namespace authz
