// The self-upgrade on the machine: the kernel's network, the staging area of
// the file cache, the boot volume, the console and the build's settings.
#include "base/version.hpp"
#include "console/console_machine.hpp"
#include "console/upgrade.hpp"
#include "hal/disk.hpp"
#include "hal/nic.hpp"
#include "hal/serial.hpp"
#include "kest/build_settings.hpp"
#include "net/dns.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "store/cache.hpp"

namespace upgrade {

// The staged image is written from sector 0 of the boot disk; the data volume
// that may share that disk starts far beyond the largest image the staging
// area holds, so an upgrade can never reach it.
static_assert(cache::STAGING_BYTES / SECTOR <= hal::disk::FALLBACK_BASE);

namespace {

struct Machine final : Env {
    net::tls::Env& net() override { return net::tls::machine(); }
    std::optional<Ipv4> resolve(Bytes host) override { return net::resolve(host); }
    void pump() override { net::tcp::pump(); }
    void print(std::string_view text) override { hal::serial::print_bytes(text); }
    bool boot_present() override { return hal::disk::boot_present(); }
    u32 boot_capacity() override { return hal::disk::BOOT.lock()->capacity; }
    bool boot_write(u32 lba, const u8 (&sector)[SECTOR]) override {
        return hal::disk::boot_write_sector(lba, sector);
    }
    void stage_reset() override { cache::reset(); }
    bool stage_append(Bytes data) override { return cache::append(data); }
    Bytes staged() override { return cache::staged(); }
    std::string_view update_host() override { return kest::settings::UPDATE_HOST; }
    const net::tls::Pin& update_pin() override { return kest::settings::UPDATE_SERVER_PIN; }
    const std::array<u8, 32>& authority_key() override { return kest::settings::AUTHORITY_PUBKEY; }
    bool nic_present() override { return hal::nic::present(); }
    u32 build() override { return BUILD; }
    void request_reboot() override { console::request_reboot(); }
};

constinit Machine MACHINE{};

}  // namespace

Env& machine() { return MACHINE; }

}  // namespace upgrade
