// Grant decisions over the built-in grants and clusters and the start-up copy of
// the local grants. Every decision verifies each record it walks; nothing is cached.
#include "trust/authz.hpp"

#include "kest/build_settings.hpp"
#include "kest/builtin_records.hpp"
#include "trust/localca.hpp"

namespace authz {

namespace rec = kest_cert::authz;
using kest::Bytes;

bool has_grant(std::string_view user, std::string_view capability, bool cluster) {
    const rec::GrantKind kind = cluster ? rec::GrantKind::Cluster : rec::GrantKind::Tool;
    const Bytes builtin(kest::builtin::GRANTS);
    for (std::size_t at = 0; builtin.size() - at >= rec::Grant::SIZE; at += rec::Grant::SIZE) {
        auto g = rec::verify_grant(kest::settings::AUTHORITY_PUBKEY, builtin.subspan(at, rec::Grant::SIZE));
        if (g && g.value().matches(user, capability, kind)) return true;
    }
    bool found = false;
    localca::for_each_grant_cert([&](Bytes raw) {
        auto g = rec::verify_grant(localca::MACHINE_PUBKEY, raw);
        found = g && g.value().matches(user, capability, kind);
        return !found;
    });
    return found;
}

std::optional<rec::ClusterDef> find_cluster(std::string_view name) {
    const Bytes builtin(kest::builtin::CLUSTERS);
    for (std::size_t at = 0; builtin.size() - at >= rec::ClusterDef::SIZE; at += rec::ClusterDef::SIZE) {
        auto c =
            rec::verify_cluster(kest::settings::AUTHORITY_PUBKEY, builtin.subspan(at, rec::ClusterDef::SIZE));
        if (c && c.value().name_str() == name) return c.value();
    }
    return std::nullopt;
}

bool is_cluster(std::string_view name) { return find_cluster(name).has_value(); }

bool may_run_bare(std::string_view user, std::string_view tool) {
    if (has_grant(user, tool, false)) return true;
    if (!has_grant(user, CORE, true)) return false;
    const auto core = find_cluster(CORE);
    return core && core->has_member(tool);
}

}  // namespace authz
