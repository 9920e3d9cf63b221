// The per-build settings file: `key = value` lines, binary values in lower-case hex.
// Missing keys get fresh random values; a value once written is never changed,
// since stored data and passwords depend on it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace authority {

enum class ValueKind {
    Hex,       // `length` random bytes, stored as 2*length hex digits
    Ascii,     // `length` printable characters, stored as they are
    Password,  // `length` characters of [a-z0-9]
    Fixed,     // a default text (`fixed`), stored as it is
    Ipv4,      // a dotted IPv4 address; `fixed` is the default
};

struct KeySpec {
    const char* key;
    ValueKind kind;
    std::size_t length;
    const char* fixed;
    const char* comment;
};

// Every key the build knows, in file order.
const std::vector<KeySpec>& key_specs();

class Settings {
public:
    // Reads the file, adds what is missing (creating it if absent) and checks every
    // known value. Prints the reason and returns nothing on failure.
    [[nodiscard]] static std::optional<Settings> ensure(const std::string& path);

    [[nodiscard]] const std::string& text(const std::string& key) const;
    [[nodiscard]] std::vector<std::uint8_t> bytes(const std::string& key) const;
    template <std::size_t N>
    [[nodiscard]] std::array<std::uint8_t, N> array(const std::string& key) const {
        std::array<std::uint8_t, N> a{};
        auto b = bytes(key);
        for (std::size_t i = 0; i < N && i < b.size(); ++i) a[i] = b[i];
        return a;
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool has(const std::string& key) const;
    // The update server's 65-byte P-256 key: the release's update_server_pin, else
    // derived from update_server_seed.
    [[nodiscard]] std::array<std::uint8_t, 65> update_server_pin() const;

private:
    std::string path_;
    std::map<std::string, std::string> values_;
};

// Fresh value for a key of the given spec.
std::string fresh_value(const KeySpec& spec);
// The four octets of a dotted IPv4 address (four decimal parts below 256).
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> parse_dotted(const std::string& v);
// Whether a stored value fits its spec.
[[nodiscard]] bool value_ok(const KeySpec& spec, const std::string& value);

}  // namespace authority
