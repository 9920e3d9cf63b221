// Self-upgrade: download a signed boot image over HTTP or HTTPS into the staging
// area, check the build authority's signature, write it to the boot volume; and
// ask the update server which build it publishes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "net/tls.hpp"

namespace upgrade {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;
using net::tls::Ipv4;

inline constexpr std::size_t SECTOR = 512;
inline constexpr std::size_t TRAILER = 76;                 // "KSIG", u64 length, Ed25519 signature
inline constexpr std::size_t MIN_BODY = SECTOR + TRAILER;  // one boot sector and its trailer
inline constexpr std::size_t PIECE = 4'096;                // image bytes asked for per receive
inline constexpr std::size_t RELEASE_PIECE = 512;          // release-file bytes per receive
inline constexpr std::size_t STATUS_BYTES = 64;            // header bytes kept for the status test
inline constexpr std::size_t RELEASE_BYTES = 64;           // release-file bytes looked at
inline constexpr std::size_t IMAGE_REQUEST = 512;          // request buffers
inline constexpr std::size_t RELEASE_REQUEST = 256;
inline constexpr u32 PLAIN_POLLS = 200'000;  // NIC polls per plain receive call
inline constexpr u64 STALL_US = 20'000'000;  // a download gives up after this long silent
inline constexpr u64 MIB = 1'048'576;
inline constexpr u32 PUMP_EVERY = 64;  // sectors written between network pumps
inline constexpr std::string_view RELEASE_PATH = "/kest/dist/release.txt";
inline constexpr std::string_view IMAGE_PATH = "/kest/dist/kest-current.img";

// What the upgrade needs from the machine.
class Env {
public:
    // TCP, random bytes, the clock and yield: the TLS client's machine, which
    // the plain download uses as well.
    [[nodiscard]] virtual net::tls::Env& net() = 0;
    [[nodiscard]] virtual std::optional<Ipv4> resolve(Bytes host) = 0;
    // Takes in frames that arrived while the caller was busy.
    virtual void pump() = 0;
    virtual void print(std::string_view text) = 0;
    [[nodiscard]] virtual bool boot_present() = 0;
    // The boot disk's size in sectors, 0 when the disk does not say.
    [[nodiscard]] virtual u32 boot_capacity() = 0;
    [[nodiscard]] virtual bool boot_write(u32 lba, const u8 (&sector)[SECTOR]) = 0;
    // The staging area: emptied, appended to (false, nothing appended, when it
    // would overflow), and read as one run.
    virtual void stage_reset() = 0;
    [[nodiscard]] virtual bool stage_append(Bytes data) = 0;
    [[nodiscard]] virtual Bytes staged() = 0;
    // The update server: its host, and the key its certificate must carry.
    [[nodiscard]] virtual std::string_view update_host() = 0;
    [[nodiscard]] virtual const net::tls::Pin& update_pin() = 0;
    // The build authority's Ed25519 key, which signs upgrade images.
    [[nodiscard]] virtual const std::array<u8, 32>& authority_key() = 0;
    // For the admin command: whether a network card exists, this image's build
    // number, and the reboot that follows a successful write.
    [[nodiscard]] virtual bool nic_present() = 0;
    [[nodiscard]] virtual u32 build() = 0;
    virtual void request_reboot() = 0;

protected:
    ~Env() = default;
};

struct Url {
    Bytes host;
    Bytes path;
    u16 port;
    bool tls;
};

// http[s]://host[:port][/path]; none for anything else or an empty host.
[[nodiscard]] std::optional<Url> parse_url(Bytes text);
// Four non-empty decimal parts, each at most 255.
[[nodiscard]] std::optional<Ipv4> parse_ipv4(Bytes text);

// Sectors written to the boot volume, or why nothing (or not all) was written.
using Outcome = kest::Result<u32, const char*>;
[[nodiscard]] Outcome run(Env& env, Bytes location);
// The build number the update server publishes; none when it cannot be asked.
[[nodiscard]] std::optional<u32> latest_build(Env& env);

// ---- Kernel only (upgrade_machine.cpp) ----

// The machine: the kernel's network, the file cache's staging area, the boot
// volume, the console and the build's settings.
[[nodiscard]] Env& machine();

// The first run of ASCII digits, saturating at 2^32 - 1; none without a digit.
[[nodiscard]] std::optional<u32> first_number(Bytes text);

// The first CR LF CR LF of a response: feed bytes until it says the header ended.
struct HeaderEnd {
    u8 state = 0;
    [[nodiscard]] bool done() const { return state == 4; }
    void feed(u8 b);
};

inline constexpr const char* BAD_URL = "bad url (want http[s]://host[:port]/path)";

}  // namespace upgrade

namespace console {

// `admin upgrade [-y] [location]`: without a location, ask the update server;
// with one (or -y for the update server's current image), pull, verify, write
// and ask for the reboot. One at a time in the whole system.
void admin_upgrade(upgrade::Env& env, kest::Bytes rest);
// Compares the published build with this one and says what to do.
void upgrade_check(upgrade::Env& env);

}  // namespace console
