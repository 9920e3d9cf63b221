// kest-authority: the build authority's tool. One program, one subcommand per job.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive.hpp"
#include "codec.hpp"
#include "files.hpp"
#include "generate.hpp"
#include "mnt.hpp"
#include "records.hpp"
#include "settings.hpp"
#include "upgrade.hpp"

namespace {

using namespace authority;
namespace authz = kest_cert::authz;

// Positional words and `--name value` options of one command line.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    [[nodiscard]] std::string get(const std::string& name, const std::string& fallback = "") const {
        auto it = opt.find(name);
        return it == opt.end() ? fallback : it->second;
    }
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "kest-authority: %s\n", why.c_str());
    std::exit(1);
}

Settings settings_of(const Args& a) {
    std::string path = a.get("settings");
    if (path.empty())
        if (const char* env = std::getenv("KEST_SETTINGS")) path = env;
    if (path.empty()) fail("no settings file (--settings FILE or KEST_SETTINGS)");
    auto s = Settings::ensure(path);
    if (!s) std::exit(1);
    return *s;
}

Seed signer_seed(const Args& a, const Settings& s) {
    const std::string who = a.get("signer", "authority");
    if (who == "authority") return s.array<32>("authority_seed");
    if (who == "local") return s.array<32>("local_ca_seed");
    fail("--signer is authority or local");
}

std::span<const std::uint8_t> as_span(const std::string& t) {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

void put(const std::string& path, std::span<const std::uint8_t> bytes) {
    if (!write_file(path, std::string(bytes.begin(), bytes.end()))) fail("cannot write " + path);
}

void need(const Args& a, std::size_t n, const char* usage) {
    if (a.pos.size() < n) fail(std::string("usage: kest-authority ") + usage);
}

int cmd_settings(const Args& a) {
    (void)settings_of(a);
    return 0;
}

int cmd_generate(const Args& a) {
    auto s = settings_of(a);
    const std::string out = a.get("out");
    if (out.empty()) fail("generate needs --out DIR");
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    const std::string settings_h = out + "/build_settings.hpp", records_h = out + "/builtin_records.hpp";
    if (!write_if_changed(settings_h, build_settings_header(s)) ||
        !write_if_changed(records_h, builtin_records_header(s)))
        fail("cannot write into " + out);
    // Lets the build re-run this when the settings file changes or reappears.
    if (auto dep = a.get("depfile"); !dep.empty()) {
        auto esc = [](std::string p) {
            std::string r;
            for (char c : p) r += c == ' ' ? std::string("\\ ") : std::string(1, c);
            return r;
        };
        if (!write_if_changed(dep, esc(settings_h) + " " + esc(records_h) + ": " + esc(s.path()) + "\n"))
            fail("cannot write " + dep);
    }
    return 0;
}

int cmd_pubkey(const Args& a) {
    need(a, 1, "pubkey authority|local|mnt|update-server [--settings FILE]");
    auto s = settings_of(a);
    const std::string& which = a.pos[0];
    if (which == "mnt") {
        std::fputs(mnt_authorized_key_line(s).c_str(), stdout);
        return 0;
    }
    if (which == "update-server") {
        std::printf("%s\n", to_hex(s.update_server_pin()).c_str());
        return 0;
    }
    const char* key = which == "authority" ? "authority_seed" : which == "local" ? "local_ca_seed" : nullptr;
    if (!key) fail("pubkey authority|local|mnt|update-server");
    std::printf("%s\n", to_hex(kest_cert::ed25519_pubkey_of(s.array<32>(key))).c_str());
    return 0;
}

int cmd_sign_manifest(const Args& a) {
    need(a, 3, "sign-manifest NAME ELF OUT [--word N] [--settings FILE]");
    auto s = settings_of(a);
    auto image = read_file(a.pos[1]);
    if (!image) fail("cannot read " + a.pos[1]);
    auto word = static_cast<std::uint32_t>(std::strtoul(a.get("word", "1").c_str(), nullptr, 0));
    put(a.pos[2], manifest_record(s.array<32>("authority_seed"), a.pos[0], *image, word));
    return 0;
}

int cmd_record(const Args& a) {
    need(a, 1, "record user|service|grant|cluster ... [--signer authority|local] [--settings FILE]");
    auto s = settings_of(a);
    const Seed seed = signer_seed(a, s);
    const std::string& kind = a.pos[0];
    if (kind == "user") {
        need(a, 4, "record user NAME PASSWORD OUT");
        auto u = authz::UserRecord::create(a.pos[1], as_span(a.pos[2]), s.array<12>("pw_salt_prefix"));
        put(a.pos[3], user_record(seed, u));
    } else if (kind == "service") {
        need(a, 3, "record service NAME OUT");
        put(a.pos[2], user_record(seed, authz::UserRecord::service(a.pos[1])));
    } else if (kind == "grant") {
        need(a, 5, "record grant USER tool|cluster CAPABILITY OUT");
        if (a.pos[2] != "tool" && a.pos[2] != "cluster") fail("grant kind is tool or cluster");
        auto k = a.pos[2] == "tool" ? authz::GrantKind::Tool : authz::GrantKind::Cluster;
        put(a.pos[4], grant_record(seed, authz::Grant::create(a.pos[1], k, a.pos[3], 1)));
    } else if (kind == "cluster") {
        need(a, 3, "record cluster NAME OUT MEMBER...");
        std::vector<std::string> members(a.pos.begin() + 3, a.pos.end());
        if (members.size() > authz::MAX_MEMBERS) fail("a cluster lists at most 32 tools");
        put(a.pos[2], cluster_record(seed, a.pos[1], members));
    } else {
        fail("record kinds: user service grant cluster");
    }
    return 0;
}

// Runs the trust library's own check on a record file and prints the verdict.
int cmd_verify(const Args& a) {
    need(a, 3, "verify manifest|user|grant|cluster KEYHEX FILE [IMAGE]");
    auto key = from_hex(a.pos[1]);
    if (!key) fail("key is hex");
    auto rec = read_file(a.pos[2]);
    if (!rec) fail("cannot read " + a.pos[2]);
    const std::string& kind = a.pos[0];
    auto report = [](const auto& r, const std::string& detail) {
        if (!r) {
            std::printf("%s\n", kest_cert::message(r.error()));
            return 1;
        }
        std::printf("ok %s\n", detail.c_str());
        return 0;
    };
    auto text = [](const kest_cert::Name& n) {
        auto s = authz::name_str(n);
        return s ? std::string(*s) : std::string("<nameless>");
    };
    if (kind == "manifest") {
        need(a, 4, "verify manifest KEYHEX FILE IMAGE");
        auto image = read_file(a.pos[3]);
        if (!image) fail("cannot read " + a.pos[3]);
        auto r = kest_cert::verify(*key, *rec, *image);
        return report(r, r ? text(r.value().name) : "");
    }
    if (kind == "user") {
        auto r = authz::verify_user(*key, *rec);
        return report(r, r ? text(r.value().name) + (r.value().is_service() ? " service" : " login") : "");
    }
    if (kind == "grant") {
        auto r = authz::verify_grant(*key, *rec);
        if (!r) return report(r, "");
        const auto& g = r.value();
        return report(r, text(g.user) + (g.kind == authz::GrantKind::Tool ? " tool " : " cluster ") +
                             text(g.capability));
    }
    if (kind == "cluster") {
        auto r = authz::verify_cluster(*key, *rec);
        if (!r) return report(r, "");
        std::string d = text(r.value().name);
        r.value().for_each_member([&](std::string_view m) { d += " " + std::string(m); });
        return report(r, d);
    }
    fail("verify kinds: manifest user grant cluster");
}

// pack-bin OUT NAME=ELF...: one manifest per name, signed by the build
// authority for exactly that name, packed with its image into a KEDK archive.
int cmd_pack_bin(const Args& a) {
    need(a, 2, "pack-bin OUT NAME=ELF... [--settings FILE]");
    auto s = settings_of(a);
    const Seed seed = s.array<32>("authority_seed");
    std::vector<BinEntry> entries;
    for (std::size_t i = 1; i < a.pos.size(); ++i) {
        const std::string& w = a.pos[i];
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) fail("pack-bin entries are NAME=ELF");
        BinEntry e;
        e.name = w.substr(0, eq);
        auto image = read_file(w.substr(eq + 1));
        if (!image) fail("cannot read " + w.substr(eq + 1));
        e.image = *image;
        e.manifest = manifest_record(seed, e.name, e.image);
        entries.push_back(std::move(e));
    }
    put(a.pos[0], kedk_archive(entries));
    return 0;
}

// overlay DISK ARCHIVE [--base LBA]: the archive as the data disk's overlay.
int cmd_overlay(const Args& a) {
    need(a, 2, "overlay DISK ARCHIVE [--base LBA]");
    auto archive = read_file(a.pos[1]);
    if (!archive) fail("cannot read " + a.pos[1]);
    std::string why;
    if (!write_overlay(a.pos[0], std::strtoull(a.get("base", "0").c_str(), nullptr, 0), *archive, why))
        fail(why);
    return 0;
}

// Packs the /mnt folder: the archive file for tests and the header the kernel compiles in.
int cmd_mnt_pack(const Args& a) {
    need(a, 1, "mnt-pack DIR --header OUT.hpp [--archive OUT.kmnt] [--depfile FILE] [--settings FILE]");
    auto s = settings_of(a);
    auto archive = mnt_archive(a.pos[0], s);
    if (!archive) std::exit(1);
    const std::string header = a.get("header");
    if (header.empty()) fail("mnt-pack needs --header OUT.hpp");
    if (!write_if_changed(header, mnt_archive_header(*archive))) fail("cannot write " + header);
    if (auto out = a.get("archive"); !out.empty())
        if (!write_if_changed(out, std::string(archive->begin(), archive->end())))
            fail("cannot write " + out);
    return 0;
}

// For tests only: the private half of the /mnt key, in OpenSSH's format.
int cmd_mnt_private_key(const Args& a) {
    need(a, 1, "mnt-private-key OUT [--settings FILE]");
    auto s = settings_of(a);
    if (!write_file(a.pos[0], mnt_private_key_file(s), true)) fail("cannot write " + a.pos[0]);
    return 0;
}

// sign-upgrade REGION OUT: the boot region with its signature trailer, as the
// update server hands it out; another settings file signs with another seed.
int cmd_sign_upgrade(const Args& a) {
    need(a, 2, "sign-upgrade REGION OUT [--settings FILE]");
    auto s = settings_of(a);
    auto region = read_file(a.pos[0]);
    if (!region) fail("cannot read " + a.pos[0]);
    put(a.pos[1], signed_upgrade(s.array<32>("authority_seed"), *region));
    return 0;
}

// For tests and the local update server: the update server's private key. A
// release's settings hold only the pin, so there is nothing to write.
int cmd_update_server_key(const Args& a) {
    need(a, 1, "update-server-key OUT [--settings FILE]");
    auto s = settings_of(a);
    auto pem = update_server_key_pem(s);
    if (!pem) {
        std::fprintf(stderr, "kest-authority: settings carry update_server_pin only; no key to write\n");
        return 0;
    }
    if (!write_if_changed(a.pos[0], *pem, true)) fail("cannot write " + a.pos[0]);
    return 0;
}

const std::map<std::string, std::function<int(const Args&)>>& commands() {
    static const std::map<std::string, std::function<int(const Args&)>> table = {
        {"settings", cmd_settings},
        {"generate", cmd_generate},
        {"pubkey", cmd_pubkey},
        {"sign-manifest", cmd_sign_manifest},
        {"record", cmd_record},
        {"verify", cmd_verify},
        {"mnt-pack", cmd_mnt_pack},
        {"mnt-private-key", cmd_mnt_private_key},
        {"pack-bin", cmd_pack_bin},
        {"overlay", cmd_overlay},
        {"sign-upgrade", cmd_sign_upgrade},
        {"update-server-key", cmd_update_server_key},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !commands().count(argv[1])) {
        std::fprintf(stderr, "usage: kest-authority COMMAND ...\ncommands:");
        for (const auto& [name, _] : commands()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    Args a;
    for (int i = 2; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("--", 0) == 0 && w.size() > 2 && i + 1 < argc)
            a.opt[w.substr(2)] = argv[++i];
        else
            a.pos.push_back(w);
    }
    return commands().at(argv[1])(a);
}
