// TLS 1.3 client: handshake, record layer and the parsers of what the server sends.
#include "net/tls.hpp"

#include <atomic>

#include "kest/claim.hpp"
#include "kest_cert/aes.hpp"
#include "kest_cert/crypto.hpp"
#include "kest_cert/hkdf.hpp"
#include "kest_cert/p256.hpp"
#include "kest_cert/sha256.hpp"
#include "kest_cert/tls13.hpp"
#include "kest_cert/x25519.hpp"

namespace net::tls {

namespace {

namespace sha = kest_cert::sha256;
namespace t13 = kest_cert::tls13;
using Secret = t13::Secret;

// The one set of buffers; at most one connection exists at a time.
constinit u8 HS[HS_BYTES];          // server handshake messages gathered in connect
constinit u8 REC[RECORD_BYTES];     // one received record's payload
constinit u8 SND[RECORD_BYTES];     // one outgoing record's inner plaintext, sealed in place
constinit u8 APPBUF[RECORD_BYTES];  // decrypted application data of the last record
constinit std::atomic<bool> CLAIMED{false};

// Closes the socket on every path out of the handshake unless it is handed over.
class [[nodiscard]] SocketGuard {
public:
    SocketGuard(Env& env, unsigned socket) : env_(env), socket_(socket) {}
    ~SocketGuard() {
        if (held_) env_.tcp_close(socket_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    void hand_over() { held_ = false; }

private:
    Env& env_;
    unsigned socket_;
    bool held_ = true;
};

constexpr u8 HS_CLIENT_HELLO = 1;
constexpr u8 HS_SERVER_HELLO = 2;
constexpr u8 HS_CERTIFICATE = 11;
constexpr u8 HS_CERTIFICATE_VERIFY = 15;
constexpr u8 HS_FINISHED = 20;

constexpr u16 LEGACY_VERSION = 0x0303;
constexpr u16 TLS13 = 0x0304;
constexpr u16 AES128_GCM_SHA256 = 0x1301;
constexpr u16 X25519 = 0x001D;
constexpr u16 ECDSA_P256_SHA256 = 0x0403;
constexpr u16 EXT_SERVER_NAME = 0x0000;
constexpr u16 EXT_GROUPS = 0x000A;
constexpr u16 EXT_SIGNATURE_ALGORITHMS = 0x000D;
constexpr u16 EXT_SUPPORTED_VERSIONS = 0x002B;
constexpr u16 EXT_KEY_SHARE = 0x0033;

constexpr std::size_t CV_PAD = 64;  // 0x20 bytes before the CertificateVerify context
constexpr char CV_CONTEXT[] = "TLS 1.3, server CertificateVerify";
constexpr std::size_t CV_CONTENT = CV_PAD + sizeof CV_CONTEXT + 32;  // the context keeps its 0x00
static_assert(CV_CONTENT == 130);

constexpr u32 load_be24(const u8* p) { return (u32{p[0]} << 16) | (u32{p[1]} << 8) | u32{p[2]}; }

Bytes text(const char* s, std::size_t n) { return kest::as_bytes(s, n); }

// Fills out from the socket; fails at end of stream, after EMPTY_RECEIVES_MAX
// empty calls in a row, or after STALL_US without a byte (so a stalled server
// cannot hold the caller for the hours the count alone would allow).
[[nodiscard]] bool read_exact(Env& env, unsigned socket, MutBytes out) {
    std::size_t got = 0;
    u32 empty = 0;
    u64 last = env.now_us();
    while (got < out.size()) {
        const auto n = env.tcp_recv(socket, out.subspan(got), RECV_POLLS);
        if (!n) return false;
        if (*n > 0) {
            got += *n;
            empty = 0;
            last = env.now_us();
            continue;
        }
        if (++empty > EMPTY_RECEIVES_MAX) return false;
        const u64 now = env.now_us();
        if (now > last && now - last > STALL_US) return false;
        env.yield();
    }
    return true;
}

struct Record {
    u8 type;
    std::size_t len;
};

// One record's header, then exactly its payload into buf.
[[nodiscard]] std::optional<Record> read_record(Env& env, unsigned socket, MutBytes buf) {
    u8 header[HEADER];
    if (!read_exact(env, socket, header)) return std::nullopt;
    const std::size_t len = kest::load_be16(header + 3);
    if (len > buf.size()) return std::nullopt;
    if (!read_exact(env, socket, buf.first(len))) return std::nullopt;
    return Record{header[0], len};
}

void put_header(u8 (&h)[HEADER], u8 type, u16 version, std::size_t len) {
    h[0] = type;
    kest::store_be16(h + 1, version);
    kest::store_be16(h + 3, static_cast<u16>(len));
}

// The content, its inner type, sealed under keys at seq; header, ciphertext and
// tag go to TCP as three sends.
[[nodiscard]] bool send_encrypted(Env& env, unsigned socket, const Direction& keys, u8 type, Bytes data) {
    const std::size_t n = data.size() + 1;
    kest::copy(MutBytes(SND, data.size()), data);
    SND[data.size()] = type;
    u8 header[HEADER];
    put_header(header, APPLICATION_DATA, LEGACY_VERSION, n + TAG);
    const auto tag =
        kest_cert::aes::aes128_gcm_seal(keys.key, nonce(keys.iv, keys.seq), header, MutBytes(SND, n));
    return env.tcp_send(socket, header) && env.tcp_send(socket, Bytes(SND, n)) && env.tcp_send(socket, tag);
}

Secret hash_of(const sha::Sha256& transcript) { return transcript.clone().finalize(); }

// The handshake after the ServerHello: what the messages have established so far.
struct Handshake {
    sha::Sha256 transcript;
    Secret server_secret;  // server handshake traffic secret
    Pin leaf{};            // zero until a Certificate gave the pinned key
    Secret cert_hash{};    // transcript hash through the Certificate
    bool verified = false;
    bool finished = false;
};

// One complete handshake message from the server; a failure text, or nothing.
[[nodiscard]] const char* handle(Handshake& h, const Pin& pin, Bytes msg) {
    const Bytes body = msg.subspan(4);
    switch (msg[0]) {
        case HS_CERTIFICATE: {
            const auto key = parse_certificate(body);
            if (!key) return "no leaf key in cert";
            if (!kest::equal(*key, pin)) return "server cert key does not match pin";
            h.leaf = *key;
            h.transcript.update(msg);
            h.cert_hash = hash_of(h.transcript);
            return nullptr;
        }
        case HS_CERTIFICATE_VERIFY: {
            if (body.size() <= 3 || kest::load_be16(body.data()) != ECDSA_P256_SHA256)
                return "unexpected CertVerify scheme (want ecdsa_p256)";
            const std::size_t len = kest::load_be16(body.data() + 2);
            if (len > body.size() - 4) return "short CertVerify";
            const auto rs = der_ecdsa_rs(body.subspan(4, len));
            if (!rs) return "bad CertVerify DER";
            u8 content[CV_CONTENT];
            kest::fill(MutBytes(content, CV_PAD), 0x20);
            kest::copy(MutBytes(content + CV_PAD, sizeof CV_CONTEXT), text(CV_CONTEXT, sizeof CV_CONTEXT));
            kest::copy(MutBytes(content + CV_PAD + sizeof CV_CONTEXT, 32), h.cert_hash);
            if (!kest_cert::p256::ecdsa_p256_verify(h.leaf, sha::sha256(content), *rs))
                return "CertificateVerify signature INVALID";
            h.verified = true;
            h.transcript.update(msg);
            return nullptr;
        }
        case HS_FINISHED: {
            if (!h.verified) return "Finished before CertVerify";
            const auto fk = t13::finished_key(h.server_secret);
            const auto expected = kest_cert::crypto::hmac_sha256(fk, hash_of(h.transcript));
            if (body.size() != expected.size() || !kest::ct_equal(body, expected))
                return "server Finished mismatch";
            h.transcript.update(msg);
            h.finished = true;
            return nullptr;
        }
        default:  // EncryptedExtensions and whatever else the server adds
            h.transcript.update(msg);
            return nullptr;
    }
}

// Takes the complete messages from the front of HS[0, held) and keeps the rest
// for the next record; returns the new held length through held.
[[nodiscard]] const char* take_messages(Handshake& h, const Pin& pin, std::size_t& held) {
    std::size_t pos = 0;
    while (held - pos >= 4) {
        const std::size_t len = load_be24(HS + pos + 1);
        if (len > held - pos - 4) break;  // the rest comes in the next record
        if (const char* why = handle(h, pin, Bytes(HS + pos, 4 + len))) return why;
        pos += 4 + len;
    }
    for (std::size_t i = pos; i < held; ++i) HS[i - pos] = HS[i];
    held -= pos;
    return nullptr;
}

// The zero secret and the hash of nothing, the fixed inputs of the key schedule.
constexpr Secret ZERO{};

Secret derived(const Secret& secret) {
    return t13::derive_secret(secret, t13::label("derived"), sha::sha256({}));
}

}  // namespace

bool busy() { return CLAIMED.load(std::memory_order_acquire); }

void W::byte(u8 v) {
    if (pos >= area.size()) {
        overflow = true;
        return;
    }
    area[pos++] = v;
}

void W::u16be(u16 v) {
    byte(static_cast<u8>(v >> 8));
    byte(static_cast<u8>(v));
}

void W::run(Bytes b) {
    for (u8 v : b) byte(v);
}

std::size_t client_hello(MutBytes area, const std::array<u8, 32>& random,
                         const std::array<u8, 32>& session_id, const Share& public_key, Bytes server_name) {
    const std::size_t n = server_name.size();
    if (n > MAX_SERVER_NAME || area.size() < HELLO_FIXED + n) return 0;
    const std::size_t len = HELLO_FIXED + n;
    W w{area};
    w.byte(HS_CLIENT_HELLO);
    w.byte(static_cast<u8>((len - 4) >> 16));
    w.u16be(static_cast<u16>(len - 4));
    w.u16be(LEGACY_VERSION);
    w.run(random);
    w.byte(32);
    w.run(session_id);
    w.u16be(2);
    w.u16be(AES128_GCM_SHA256);
    w.byte(1);
    w.byte(0);
    w.u16be(static_cast<u16>(len - 79));
    w.u16be(EXT_SUPPORTED_VERSIONS);
    w.u16be(3);
    w.byte(2);
    w.u16be(TLS13);
    w.u16be(EXT_GROUPS);
    w.u16be(4);
    w.u16be(2);
    w.u16be(X25519);
    w.u16be(EXT_SIGNATURE_ALGORITHMS);
    w.u16be(4);
    w.u16be(2);
    w.u16be(ECDSA_P256_SHA256);
    w.u16be(EXT_KEY_SHARE);
    w.u16be(38);
    w.u16be(36);
    w.u16be(X25519);
    w.u16be(32);
    w.run(public_key);
    w.u16be(EXT_SERVER_NAME);
    w.u16be(static_cast<u16>(n + 5));
    w.u16be(static_cast<u16>(n + 3));
    w.byte(0);  // host_name
    w.u16be(static_cast<u16>(n));
    w.run(server_name);
    return w.overflow || w.pos != len ? 0 : len;
}

std::optional<Share> parse_server_hello(Bytes m) {
    if (m.size() < 39) return std::nullopt;
    std::size_t pos = 39;
    const std::size_t sid = m[38];
    if (sid > m.size() - pos) return std::nullopt;
    pos += sid;
    if (5 > m.size() - pos) return std::nullopt;
    if (kest::load_be16(m.data() + pos) != AES128_GCM_SHA256) return std::nullopt;
    const std::size_t ext_len = kest::load_be16(m.data() + pos + 3);
    pos += 5;
    if (ext_len > m.size() - pos) return std::nullopt;
    const std::size_t end = pos + ext_len;
    while (end - pos >= 4) {
        const u16 type = kest::load_be16(m.data() + pos);
        const std::size_t len = kest::load_be16(m.data() + pos + 2);
        pos += 4;
        if (len > end - pos) return std::nullopt;
        // group (not examined), key length, key; a shorter key_share is passed over
        if (type == EXT_KEY_SHARE && len >= 4 && kest::load_be16(m.data() + pos + 2) == 32 && len - 4 >= 32) {
            Share s{};
            kest::copy(s, m.subspan(pos + 4, 32));
            return s;
        }
        pos += len;
    }
    return std::nullopt;
}

std::optional<Pin> parse_certificate(Bytes body) {
    if (body.empty()) return std::nullopt;
    std::size_t pos = 1;
    const std::size_t context = body[0];
    if (context > body.size() - pos) return std::nullopt;
    pos += context;
    if (6 > body.size() - pos) return std::nullopt;  // list length (skipped), first entry's length
    const std::size_t len = load_be24(body.data() + pos + 3);
    pos += 6;
    if (len > body.size() - pos) return std::nullopt;
    return cert_p256_key(body.subspan(pos, len));
}

std::optional<Pin> cert_p256_key(Bytes der) {
    // A 66-byte BIT STRING without unused bits holding an uncompressed point.
    for (std::size_t i = 0; der.size() >= 68 && der.size() - i >= 68; ++i) {
        if (der[i] == 0x03 && der[i + 1] == 0x42 && der[i + 2] == 0x00 && der[i + 3] == 0x04) {
            Pin key{};
            key[0] = 0x04;
            kest::copy(MutBytes(key).subspan(1), der.subspan(i + 4, 64));
            return key;
        }
    }
    return std::nullopt;
}

std::optional<std::array<u8, 64>> der_ecdsa_rs(Bytes der) {
    if (der.size() < 8 || der[0] != 0x30) return std::nullopt;
    std::array<u8, 64> rs{};
    std::size_t pos = 2;  // the SEQUENCE length is not examined
    for (std::size_t half = 0; half < 2; ++half) {
        if (2 > der.size() - pos || der[pos] != 0x02) return std::nullopt;
        std::size_t len = der[pos + 1];
        pos += 2;
        if (len > der.size() - pos) return std::nullopt;
        Bytes v = der.subspan(pos, len);
        pos += len;
        if (!v.empty() && v[0] == 0x00) v = v.subspan(1);
        if (v.size() > 32) return std::nullopt;
        kest::copy(MutBytes(rs).subspan(half * 32 + 32 - v.size()), v);
    }
    return rs;
}

std::array<u8, 12> nonce(const std::array<u8, 12>& iv, u64 seq) {
    std::array<u8, 12> n = iv;
    for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<u8>(seq >> (56 - 8 * i));
    return n;
}

std::optional<Inner> decrypt(const Direction& keys, MutBytes buf, std::size_t len) {
    if (len < TAG + 1 || len > buf.size()) return std::nullopt;
    u8 aad[HEADER];
    put_header(aad, APPLICATION_DATA, LEGACY_VERSION, len);
    kest_cert::aes::Tag tag{};
    kest::copy(tag, buf.subspan(len - TAG, TAG));
    if (!kest_cert::aes::aes128_gcm_open(keys.key, nonce(keys.iv, keys.seq), aad, buf.first(len - TAG), tag))
        return std::nullopt;
    std::size_t i = len - TAG;
    while (i > 0 && buf[i - 1] == 0) --i;  // padding
    if (i == 0) return std::nullopt;
    return Inner{buf[i - 1], i - 1};
}

Connected connect(Env& env, const Ipv4& addr, u16 port, Bytes server_name, const Pin& pin) {
    if (server_name.size() > MAX_SERVER_NAME) return kest::Err{NAME_TOO_LONG};
    // The buffers, for this connect and, if it succeeds, until close.
    kest::Claim claim(CLAIMED);
    if (!claim.held()) return kest::Err{BUSY};

    // 1. TCP.
    const auto socket = env.tcp_connect(addr, port);
    if (!socket) return kest::Err{"tcp connect failed"};
    SocketGuard guard(env, *socket);

    // 2. Our key share; the random and session id use whatever the source gave,
    // over zeros rather than old stack bytes.
    kest_cert::x25519::Key secret{};
    if (!env.random(secret)) return kest::Err{"no rng"};
    const Share public_key = kest_cert::x25519::x25519_base(secret);
    std::array<u8, 32> client_random{}, session_id{};
    (void)env.random(client_random);
    (void)env.random(session_id);

    // 3. ClientHello.
    sha::Sha256 transcript = sha::Sha256::new_();
    {
        u8 area[HELLO_AREA];
        const std::size_t len = client_hello(area, client_random, session_id, public_key, server_name);
        transcript.update(Bytes(area, len));
        u8 header[HEADER];
        put_header(header, HANDSHAKE, 0x0301, len);
        if (!env.tcp_send(*socket, header) || !env.tcp_send(*socket, Bytes(area, len)))
            return kest::Err{"send ClientHello failed"};
    }

    // 4. ServerHello.
    const auto hello = read_record(env, *socket, REC);
    if (!hello) return kest::Err{"no ServerHello"};
    if (hello->type != HANDSHAKE || hello->len < 1 || REC[0] != HS_SERVER_HELLO)
        return kest::Err{"expected ServerHello"};
    if (hello->len < 4 || load_be24(REC + 1) > hello->len - 4) return kest::Err{"bad ServerHello"};
    transcript.update(Bytes(REC, hello->len));
    const auto server_share = parse_server_hello(Bytes(REC, hello->len));
    if (!server_share) return kest::Err{"bad ServerHello"};

    // 5. Handshake keys. A small-order share forces the all-zero secret, which
    // the peer could then read as well as we do.
    const auto shared = kest_cert::x25519::x25519(secret, *server_share);
    if (!kest_cert::x25519::shared_ok(shared)) return kest::Err{"bad ServerHello"};
    const Secret hello_hash = hash_of(transcript);
    const Secret early = kest_cert::hkdf::hkdf_extract(ZERO, ZERO);
    const Secret hs_secret = kest_cert::hkdf::hkdf_extract(derived(early), shared);
    const Secret client_hs = t13::derive_secret(hs_secret, t13::label("c hs traffic"), hello_hash);
    Handshake h{transcript, t13::derive_secret(hs_secret, t13::label("s hs traffic"), hello_hash)};
    const auto server_keys = t13::traffic_keys(h.server_secret);
    Direction server_hs{server_keys.key, server_keys.iv, 0};

    // 6-7. The encrypted handshake, gathered in HS until the server's Finished.
    std::size_t held = 0;
    while (!h.finished) {
        const auto rec = read_record(env, *socket, REC);
        if (!rec) return kest::Err{"handshake read failed"};
        if (rec->type == CHANGE_CIPHER_SPEC) continue;
        if (rec->type != APPLICATION_DATA) return kest::Err{"expected encrypted handshake"};
        const auto inner = decrypt(server_hs, REC, rec->len);
        if (!inner) return kest::Err{"handshake decrypt failed"};
        ++server_hs.seq;
        // A server that gives up says so in an alert: nothing more will come.
        if (inner->type == ALERT) return kest::Err{"handshake read failed"};
        if (inner->type != HANDSHAKE) continue;
        if (inner->len > HS_BYTES - held) return kest::Err{"handshake too large"};
        kest::copy(MutBytes(HS + held, inner->len), Bytes(REC, inner->len));
        held += inner->len;
        if (const char* why = take_messages(h, pin, held)) return kest::Err{why};
    }

    // 8. Application keys and our Finished.
    const Secret hs_hash = hash_of(h.transcript);
    const Secret master = kest_cert::hkdf::hkdf_extract(derived(hs_secret), ZERO);
    const auto client_app =
        t13::traffic_keys(t13::derive_secret(master, t13::label("c ap traffic"), hs_hash));
    const auto server_app =
        t13::traffic_keys(t13::derive_secret(master, t13::label("s ap traffic"), hs_hash));
    const auto verify_data = kest_cert::crypto::hmac_sha256(t13::finished_key(client_hs), hs_hash);

    // 9. The compatibility change_cipher_spec (its outcome is not needed), then Finished.
    static constexpr u8 CCS_HEADER[HEADER] = {CHANGE_CIPHER_SPEC, 0x03, 0x03, 0x00, 0x01};
    static constexpr u8 CCS_BODY[1] = {0x01};
    if (env.tcp_send(*socket, CCS_HEADER)) (void)env.tcp_send(*socket, CCS_BODY);
    u8 finished[4 + 32] = {HS_FINISHED, 0, 0, 32};
    kest::copy(MutBytes(finished + 4, 32), verify_data);
    const auto client_keys = t13::traffic_keys(client_hs);
    if (!send_encrypted(env, *socket, Direction{client_keys.key, client_keys.iv, 0}, HANDSHAKE, finished))
        return kest::Err{"send client Finished failed"};

    // 10. Open.
    guard.hand_over();
    claim.hand_over();
    return Tls{&env, *socket, {client_app.key, client_app.iv, 0}, {server_app.key, server_app.iv, 0}, 0,
               0,    true};
}

bool Tls::send(Bytes data) {
    if (!open || data.size() > MAX_SEND) return false;
    const bool ok = send_encrypted(*env, socket, out, APPLICATION_DATA, data);
    ++out.seq;
    return ok;
}

std::optional<std::size_t> Tls::recv(MutBytes dst) {
    if (!open) return 0;
    for (;;) {
        if (read_pos < pending) {
            const std::size_t n = dst.size() < pending - read_pos ? dst.size() : pending - read_pos;
            kest::copy(dst.first(n), Bytes(APPBUF + read_pos, n));
            read_pos += n;
            return n;
        }
        const auto rec = read_record(*env, socket, REC);
        if (!rec) return 0;
        if (rec->type == CHANGE_CIPHER_SPEC) continue;
        const auto inner = decrypt(in, REC, rec->len);
        if (!inner) return std::nullopt;
        ++in.seq;
        if (inner->type == ALERT) return 0;
        if (inner->type != APPLICATION_DATA) continue;  // session tickets and the like
        kest::copy(MutBytes(APPBUF, inner->len), Bytes(REC, inner->len));
        pending = inner->len;
        read_pos = 0;
    }
}

void Tls::close() {
    if (!open) return;
    open = false;
    env->tcp_close(socket);
    CLAIMED.store(false, std::memory_order_release);
}

}  // namespace net::tls
