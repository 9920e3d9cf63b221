// The TLS client's parsers and handshake on fuzzed server bytes. The harness
// plays the server's key schedule, so fuzzed handshake messages arrive as
// records that decrypt: the Certificate, CertificateVerify and Finished
// handling and the gathering of messages across records are reached, not only
// the plaintext ServerHello.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kest_cert/aes.hpp"
#include "kest_cert/hkdf.hpp"
#include "kest_cert/sha256.hpp"
#include "kest_cert/tls13.hpp"
#include "kest_cert/x25519.hpp"
#include "net/tls.hpp"

namespace {

namespace tls = net::tls;
namespace t13 = kest_cert::tls13;
using kest::u8;

constexpr kest_cert::x25519::Key SERVER_SECRET = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                  7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// The server side: what the client sends is kept; what it reads is the
// ServerHello and then the fuzzed records, sealed under the handshake keys.
class Server : public tls::Env {
public:
    Server(const u8* data, std::size_t size) : in_(data, data + size) {}

    std::optional<unsigned> tcp_connect(const tls::Ipv4&, kest::u16) override { return 0u; }
    bool tcp_send(unsigned, kest::Bytes d) override {
        sent_.insert(sent_.end(), d.begin(), d.end());
        return true;
    }
    std::optional<std::size_t> tcp_recv(unsigned, kest::MutBytes out, kest::u32) override {
        if (wire_.empty() && !built_) build();
        if (pos_ >= wire_.size()) return std::nullopt;
        // Deliver in uneven pieces so records are read across calls.
        std::size_t n = out.size() < wire_.size() - pos_ ? out.size() : wire_.size() - pos_;
        if (n > 1 + (pos_ % 61)) n = 1 + (pos_ % 61);
        for (std::size_t i = 0; i < n; ++i) out[i] = wire_[pos_ + i];
        pos_ += n;
        return n;
    }
    void tcp_close(unsigned) override {}
    bool random(kest::MutBytes out) override {
        for (auto& b : out) b = 0x11;
        return true;
    }
    kest::u64 now_us() override { return clock_ += 1000; }
    void yield() override {}

private:
    // ServerHello (fuzzed unless the first byte is even), then records of
    // [type][len16][content], sealed after a well-formed ServerHello.
    void build() {
        built_ = true;
        std::size_t p = 0;
        const bool raw = !in_.empty() && (in_[0] & 1);
        if (raw) {
            wire_.assign(in_.begin() + 1, in_.end());
            return;
        }
        p = in_.empty() ? 0 : 1;
        // The ClientHello the client sent: header, then the message.
        if (sent_.size() < 5) return;
        const kest::Bytes ch(sent_.data() + 5, sent_.size() - 5);
        std::vector<u8> sh = {2, 0, 0, 0, 3, 3};
        sh.insert(sh.end(), 32, 0x22);
        sh.push_back(0);
        const auto share = kest_cert::x25519::x25519_base(SERVER_SECRET);
        const u8 tail[] = {0x13, 0x01, 0, 0, 46, 0, 0x2b, 0, 2, 3, 4, 0, 0x33, 0, 36, 0, 0x1d, 0, 32};
        sh.insert(sh.end(), tail, tail + sizeof tail);
        sh.insert(sh.end(), share.begin(), share.end());
        sh[3] = static_cast<u8>(sh.size() - 4);
        wire_ = {22, 3, 3, 0, static_cast<u8>(sh.size())};
        wire_.insert(wire_.end(), sh.begin(), sh.end());

        auto transcript = kest_cert::sha256::Sha256::new_();
        transcript.update(ch);
        transcript.update(sh);
        const auto hello_hash = transcript.finalize();
        kest_cert::x25519::Key client_secret{};
        for (auto& b : client_secret) b = 0x11;
        const auto shared =
            kest_cert::x25519::x25519(SERVER_SECRET, kest_cert::x25519::x25519_base(client_secret));
        const t13::Secret zero{};
        const auto early = kest_cert::hkdf::hkdf_extract(zero, zero);
        const auto derived = t13::derive_secret(early, t13::label("derived"), kest_cert::sha256::sha256({}));
        const auto hs = kest_cert::hkdf::hkdf_extract(derived, shared);
        const auto keys = t13::traffic_keys(t13::derive_secret(hs, t13::label("s hs traffic"), hello_hash));
        kest::u64 seq = 0;
        while (in_.size() - p >= 3) {
            const u8 type = in_[p];
            std::size_t len = (std::size_t{in_[p + 1]} << 8) | in_[p + 2];
            p += 3;
            if (len > in_.size() - p) len = in_.size() - p;
            std::vector<u8> plain(in_.begin() + static_cast<long>(p),
                                  in_.begin() + static_cast<long>(p + len));
            p += len;
            plain.push_back(type);
            const std::size_t rec = plain.size() + 16;
            const u8 header[5] = {23, 3, 3, static_cast<u8>(rec >> 8), static_cast<u8>(rec)};
            const auto tag =
                kest_cert::aes::aes128_gcm_seal(keys.key, tls::nonce(keys.iv, seq++), header, plain);
            wire_.insert(wire_.end(), header, header + 5);
            wire_.insert(wire_.end(), plain.begin(), plain.end());
            wire_.insert(wire_.end(), tag.begin(), tag.end());
        }
    }

    std::vector<u8> in_, sent_, wire_;
    std::size_t pos_ = 0;
    bool built_ = false;
    kest::u64 clock_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kest::Bytes in(data, size);
    (void)tls::parse_server_hello(in);
    (void)tls::parse_certificate(in);
    (void)tls::cert_p256_key(in);
    (void)tls::der_ecdsa_rs(in);
    std::vector<u8> buf(in.begin(), in.end());
    (void)tls::decrypt(tls::Direction{}, buf, buf.size());

    Server server(data, size);
    tls::Pin pin{};  // the key of the seeds' certificates, so CertificateVerify is reached
    pin[0] = 4;
    for (std::size_t i = 1; i < pin.size(); ++i) pin[i] = static_cast<u8>(i - 1);
    const char name[] = "update.test";
    auto c = tls::connect(server, {127, 0, 0, 1}, 443, kest::as_bytes(name, sizeof name - 1), pin);
    if (c.ok()) {
        tls::Tls t = c.value();
        u8 out[64];
        (void)t.recv(out);
        t.close();
    }
    if (tls::busy()) __builtin_trap();  // every path gives the buffers back
    return 0;
}
