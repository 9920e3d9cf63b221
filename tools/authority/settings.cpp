// The per-build settings file: `key = value` lines, binary values in lower-case hex.
#include "settings.hpp"

#include <cstdio>
#include <sstream>

#include "codec.hpp"
#include "files.hpp"
#include "kest_cert/p256_public.hpp"

namespace authority {

const std::vector<KeySpec>& key_specs() {
    static const std::vector<KeySpec> specs = {
        {"authority_seed", ValueKind::Hex, 32, nullptr,
         "build authority's Ed25519 seed (signs manifests, built-in records, upgrades)"},
        {"local_ca_seed", ValueKind::Hex, 32, nullptr, "local certificate authority's Ed25519 seed"},
        {"pw_salt_prefix", ValueKind::Ascii, 12, nullptr, "ASCII prefix of every password salt"},
        {"vault_enc_label", ValueKind::Ascii, 12, nullptr, "vault encryption-key label"},
        {"vault_mac_label", ValueKind::Ascii, 12, nullptr, "vault MAC-key label"},
        {"store_fallback_secret", ValueKind::Hex, 32, nullptr,
         "store secret used when the random source fails"},
        {"store_recovery_key", ValueKind::Hex, 32, nullptr, "recovery key used when the random source fails"},
        {"root_password", ValueKind::Password, 16, nullptr, "built-in account root"},
        {"alder_password", ValueKind::Password, 16, nullptr, "built-in account alder"},
        {"birch_password", ValueKind::Password, 16, nullptr, "built-in account birch"},
        {"mnt_ssh_seed", ValueKind::Hex, 32, nullptr,
         "Ed25519 seed of the key in the baked /mnt authorized_keys"},
        {"hint_user", ValueKind::Fixed, 0, "alder", "account named in the login hint"},
        {"hint_password", ValueKind::Fixed, 0, "<password>",
         "text shown as its password in the hint (a placeholder unless a demonstration build sets one)"},
        {"update_host", ValueKind::Fixed, 0, "10.0.2.100",
         "update server the self-upgrade reaches over HTTPS (host name or dotted address)"},
        {"update_server_seed", ValueKind::Hex, 32, nullptr,
         "P-256 private scalar of the update server's key; a release passes update_server_pin instead"},
        {"default_dns", ValueKind::Ipv4, 0, "10.0.2.3", "DNS server at start and the default of `net set`"},
        {"net_address", ValueKind::Ipv4, 0, "10.0.2.15",
         "own IPv4 address at start, until a saved one or a lease"},
        {"net_netmask", ValueKind::Ipv4, 0, "255.255.255.0", "netmask at start"},
        {"net_gateway", ValueKind::Ipv4, 0, "10.0.2.2", "default gateway at start"},
    };
    return specs;
}

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Uniform characters of an alphabet from random bytes (rejection of the biased tail).
std::string random_chars(std::size_t n, std::string_view alphabet) {
    std::string s;
    const unsigned limit = 256 - 256 % alphabet.size();
    while (s.size() < n)
        for (auto b : random_bytes(n))
            if (b < limit && s.size() < n) s += alphabet[b % alphabet.size()];
    return s;
}

constexpr std::string_view LOWER_DIGITS = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A release names the update server's public key and leaves its private scalar
// out of the settings altogether.
constexpr const char* PIN_KEY = "update_server_pin";
constexpr const char* SERVER_SEED_KEY = "update_server_seed";

bool valid_scalar(const std::string& hex) {
    auto b = from_hex(hex);
    if (!b || b->size() != 32) return false;
    std::array<std::uint8_t, 32> d{};
    std::copy(b->begin(), b->end(), d.begin());
    return kest_cert::p256::public_key_of(d).has_value();
}

bool valid_pin(const std::string& hex) {
    auto b = from_hex(hex);
    return b && b->size() == 65 && (*b)[0] == 0x04;
}

}  // namespace

std::string fresh_value(const KeySpec& spec) {
    switch (spec.kind) {
        case ValueKind::Hex:
            return to_hex(random_bytes(spec.length));
        case ValueKind::Ascii:
            return random_chars(spec.length, ALNUM);
        case ValueKind::Password:
            return random_chars(spec.length, LOWER_DIGITS);
        case ValueKind::Fixed:
        case ValueKind::Ipv4:
            return spec.fixed;
    }
    return "";
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted(const std::string& v) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0, digits = 0;
    unsigned value = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == '.') {
            if (digits == 0 || part >= 4) return std::nullopt;
            out[part++] = static_cast<std::uint8_t>(value);
            value = 0;
            digits = 0;
        } else if (v[i] >= '0' && v[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(v[i] - '0');
            if (value > 255) return std::nullopt;
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    if (part != 4) return std::nullopt;
    return out;
}

bool value_ok(const KeySpec& spec, const std::string& v) {
    switch (spec.kind) {
        case ValueKind::Hex: {
            auto b = from_hex(v);
            return b && b->size() == spec.length;
        }
        case ValueKind::Ascii:
            if (v.size() != spec.length) return false;
            for (char c : v)
                if (c < 0x21 || c > 0x7e) return false;
            return true;
        case ValueKind::Password:
        case ValueKind::Fixed:
            for (char c : v)
                if (static_cast<unsigned char>(c) < 0x20) return false;
            return !v.empty();
        case ValueKind::Ipv4:
            return parse_dotted(v).has_value();
    }
    return false;
}

std::optional<Settings> Settings::ensure(const std::string& path) {
    Settings s;
    s.path_ = path;
    std::string content;
    if (auto raw = read_file(path)) content.assign(raw->begin(), raw->end());
    const bool fresh = content.empty();

    std::istringstream lines(content);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "%s:%d: expected `key = value`\n", path.c_str(), number);
            return std::nullopt;
        }
        s.values_[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
    }

    std::string added;
    if (fresh)
        added =
            "# Kestrin build settings: per-checkout seeds, secrets and passwords.\n"
            "# Never commit this file; changing a value makes stored data and passwords unreadable.\n"
            "# Missing keys are added with fresh values by the build; values are never rewritten.\n";
    const bool release_pin = s.values_.count(PIN_KEY) != 0;
    if (release_pin && !valid_pin(s.values_[PIN_KEY])) {
        std::fprintf(stderr, "%s: value of %s does not fit (expected 65 bytes of hex starting 04)\n",
                     path.c_str(), PIN_KEY);
        return std::nullopt;
    }
    for (const auto& spec : key_specs()) {
        const bool server_seed = std::string_view(spec.key) == SERVER_SEED_KEY;
        if (server_seed && release_pin) continue;
        auto it = s.values_.find(spec.key);
        if (it == s.values_.end()) {
            std::string v = fresh_value(spec);
            while (server_seed && !valid_scalar(v)) v = fresh_value(spec);  // 0 or >= n: draw again
            added += std::string("# ") + spec.comment + "\n" + spec.key + " = " + v + "\n";
            s.values_[spec.key] = v;
        } else if (!value_ok(spec, it->second) || (server_seed && !valid_scalar(it->second))) {
            std::fprintf(stderr, "%s: value of %s does not fit (expected %s)\n", path.c_str(), spec.key,
                         spec.kind == ValueKind::Hex    ? "lower-case hex"
                         : spec.kind == ValueKind::Ipv4 ? "a dotted IPv4 address"
                                                        : "printable text");
            return std::nullopt;
        }
    }
    if (!added.empty()) {
        if (!content.empty() && content.back() != '\n') content += '\n';
        if (!write_file(path, content + added, true)) {
            std::fprintf(stderr, "kest-authority: cannot write %s\n", path.c_str());
            return std::nullopt;
        }
    }
    return s;
}

const std::string& Settings::text(const std::string& key) const { return values_.at(key); }

bool Settings::has(const std::string& key) const { return values_.count(key) != 0; }

std::array<std::uint8_t, 65> Settings::update_server_pin() const {
    if (has(PIN_KEY)) return array<65>(PIN_KEY);
    return *kest_cert::p256::public_key_of(array<32>(SERVER_SEED_KEY));  // checked by ensure
}

std::vector<std::uint8_t> Settings::bytes(const std::string& key) const {
    if (key == PIN_KEY) return *from_hex(text(key));
    for (const auto& spec : key_specs()) {
        if (key == spec.key && spec.kind == ValueKind::Hex) return *from_hex(text(key));
        if (key == spec.key && spec.kind == ValueKind::Ipv4) {
            auto a = *parse_dotted(text(key));
            return std::vector<std::uint8_t>(a.begin(), a.end());
        }
    }
    const auto& t = text(key);
    return std::vector<std::uint8_t>(t.begin(), t.end());
}

}  // namespace authority
