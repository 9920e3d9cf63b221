// The self-upgrade's parsers, and a whole plain download whose response (header,
// body, trailer) is the fuzzer's input, onto a small fake boot disk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/upgrade.hpp"
#include "kest/build_settings.hpp"

namespace {

using kest::u8;

// The network side: the response is the fuzzer's input.
class Wire : public net::tls::Env {
public:
    Wire(const u8* data, std::size_t size) : in_(data, data + size) {}

    std::optional<unsigned> tcp_connect(const upgrade::Ipv4&, kest::u16) override { return 0u; }
    bool tcp_send(unsigned, kest::Bytes) override { return true; }
    std::optional<std::size_t> tcp_recv(unsigned, kest::MutBytes out, kest::u32) override {
        if (pos_ >= in_.size()) return std::nullopt;
        // Every third call brings nothing, so the waits are walked as well.
        if (++calls_ % 3 == 0) return 0;
        std::size_t n = out.size() < in_.size() - pos_ ? out.size() : in_.size() - pos_;
        if (n > 700) n = 700;
        for (std::size_t i = 0; i < n; ++i) out[i] = in_[pos_ + i];
        pos_ += n;
        return n;
    }
    void tcp_close(unsigned) override {}
    bool random(kest::MutBytes out) override {
        for (auto& b : out) b = 1;
        return true;
    }
    kest::u64 now_us() override { return clock_ += 1000; }
    void yield() override {}

private:
    std::vector<u8> in_;
    std::size_t pos_ = 0, calls_ = 0;
    kest::u64 clock_ = 0;
};

class Machine : public upgrade::Env {
public:
    Machine(const u8* data, std::size_t size) : wire_(data, size) {}
    net::tls::Env& net() override { return wire_; }
    std::optional<upgrade::Ipv4> resolve(kest::Bytes) override { return upgrade::Ipv4{10, 0, 2, 100}; }
    void pump() override {}
    void print(std::string_view) override {}
    bool boot_present() override { return true; }
    std::uint32_t boot_capacity() override { return 64; }
    bool boot_write(std::uint32_t lba, const u8 (&)[512]) override {
        if (lba >= 64) __builtin_trap();  // the size check keeps writes on the disk
        return true;
    }
    void stage_reset() override { stage_.clear(); }
    bool stage_append(kest::Bytes d) override {
        if (d.size() > 1'000'000 - stage_.size()) return false;
        stage_.insert(stage_.end(), d.begin(), d.end());
        return true;
    }
    kest::Bytes staged() override { return stage_; }
    std::string_view update_host() override { return "10.0.2.100"; }
    const net::tls::Pin& update_pin() override { return kest::settings::UPDATE_SERVER_PIN; }
    const std::array<u8, 32>& authority_key() override { return kest::settings::AUTHORITY_PUBKEY; }
    bool nic_present() override { return true; }
    std::uint32_t build() override { return 183; }
    void request_reboot() override {}

private:
    Wire wire_;
    std::vector<u8> stage_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kest::Bytes in(data, size);
    (void)upgrade::parse_url(in);
    (void)upgrade::parse_ipv4(in);
    (void)upgrade::first_number(in);
    {
        Machine m(data, size);
        (void)upgrade::run(m, kest::as_bytes("http://update.test/x.img", 24));
    }
    {
        Machine m(data, size);
        (void)upgrade::latest_build(m);  // https: fuzzed bytes meet the TLS client first
    }
    {
        Machine m(data, size);
        console::admin_upgrade(m,
                               in.first(size < 40 ? size : 40));  // the input's start as the command's words
    }
    return 0;
}
