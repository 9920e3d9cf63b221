// TLS 1.3 client (RFC 8446) for the self-upgrade: one cipher suite
// (TLS_AES_128_GCM_SHA256), one group (x25519), one signature scheme
// (ecdsa_secp256r1_sha256), and a server trusted only when its certificate
// carries the pinned P-256 key and proves it holds it. No chain, names or dates
// are examined; no resumption, early data, HelloRetryRequest, client
// certificate or key update; the client never sends an alert.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "kest/bytes.hpp"
#include "kest/result.hpp"

namespace net::tls {

using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;

inline constexpr std::size_t HS_BYTES = 16'384;      // decrypted handshake held during connect
inline constexpr std::size_t RECORD_BYTES = 16'640;  // largest record payload: 2^14 + 256
inline constexpr std::size_t MAX_SEND = 16'384;      // application bytes per sent record
inline constexpr std::size_t HELLO_AREA = 512;       // the ClientHello is built here
inline constexpr std::size_t HELLO_FIXED = 153;      // ClientHello bytes besides the server name
inline constexpr std::size_t MAX_SERVER_NAME = HELLO_AREA - HELLO_FIXED;  // 359
inline constexpr u32 RECV_POLLS = 100'000;                                // NIC polls per TCP receive call
inline constexpr u32 EMPTY_RECEIVES_MAX = 2'000'000;  // empty receive calls tolerated in a row
inline constexpr u64 STALL_US = 20'000'000;           // and never longer than this without a byte
inline constexpr std::size_t HEADER = 5;              // record header
inline constexpr std::size_t TAG = 16;                // AES-GCM tag

inline constexpr u8 CHANGE_CIPHER_SPEC = 20;
inline constexpr u8 ALERT = 21;
inline constexpr u8 HANDSHAKE = 22;
inline constexpr u8 APPLICATION_DATA = 23;

using Ipv4 = std::array<u8, 4>;  // network order
using Pin = std::array<u8, 65>;  // 0x04 || X || Y
using Share = std::array<u8, 32>;

// Failure texts of connect besides the handshake's own.
inline constexpr const char* BUSY = "TLS busy (another connection is open)";
inline constexpr const char* NAME_TOO_LONG = "server name too long";

// What the client needs from the machine: one TCP connection, random bytes, a
// clock and a way to let other tasks run while it waits.
class Env {
public:
    // A connected socket, or none.
    [[nodiscard]] virtual std::optional<unsigned> tcp_connect(const Ipv4& addr, u16 port) = 0;
    // True once the peer has acknowledged every byte.
    [[nodiscard]] virtual bool tcp_send(unsigned socket, Bytes data) = 0;
    // Bytes delivered (0: nothing within the poll budget); none at end of stream.
    [[nodiscard]] virtual std::optional<std::size_t> tcp_recv(unsigned socket, MutBytes out, u32 polls) = 0;
    virtual void tcp_close(unsigned socket) = 0;
    // False when no random source answered (part of out may be written).
    [[nodiscard]] virtual bool random(MutBytes out) = 0;
    [[nodiscard]] virtual u64 now_us() = 0;
    virtual void yield() = 0;

protected:
    ~Env() = default;
};

// One direction's traffic keys and record counter.
struct Direction {
    std::array<u8, 16> key;
    std::array<u8, 12> iv;
    u64 seq;
};

// An open connection. It owns the one set of TLS buffers from connect until
// close, which is called exactly once.
struct Tls {
    Env* env;
    unsigned socket;
    Direction out;         // client application traffic
    Direction in;          // server application traffic
    std::size_t pending;   // decrypted bytes of the last record in the application buffer
    std::size_t read_pos;  // bytes of them already handed out
    bool open;

    // Refuses more than MAX_SEND bytes (nothing sent); true when the whole record went to TCP.
    [[nodiscard]] bool send(Bytes data);
    // A count > 0 of bytes delivered; 0 at an alert, end of stream or a failed
    // read; none when a record fails to decrypt.
    [[nodiscard]] std::optional<std::size_t> recv(MutBytes out);
    // Closes the socket (no close_notify is sent) and gives the buffers back.
    void close();
};

using Connected = kest::Result<Tls, const char*>;

// The handshake with the server at addr:port, server_name sent as SNI (at most
// MAX_SERVER_NAME bytes); the server must prove the key pin. On failure nothing
// stays open and the text says why.
[[nodiscard]] Connected connect(Env& env, const Ipv4& addr, u16 port, Bytes server_name, const Pin& pin);

// ---- Kernel only (tls_machine.cpp) ----

// The machine's network: net::tcp, rand::fill, hal::tsc::now_us, sched::yield_now.
[[nodiscard]] Env& machine();
[[nodiscard]] Connected connect(const Ipv4& addr, u16 port, Bytes server_name, const Pin& pin);

// ---- Pieces, exposed for tests and fuzzers ----

// A bounded writer over a byte area; what does not fit is dropped and noted.
struct W {
    MutBytes area;
    std::size_t pos = 0;
    bool overflow = false;
    void byte(u8 v);
    void u16be(u16 v);
    void run(Bytes b);
};

// The ClientHello handshake message into a HELLO_AREA-byte area -> its length
// (HELLO_FIXED + name length; 0 when the name is too long).
[[nodiscard]] std::size_t client_hello(MutBytes area, const std::array<u8, 32>& random,
                                       const std::array<u8, 32>& session_id, const Share& public_key,
                                       Bytes server_name);
// The server's X25519 share from a ServerHello (whole handshake message).
[[nodiscard]] std::optional<Share> parse_server_hello(Bytes message);
// The leaf key of a Certificate message body.
[[nodiscard]] std::optional<Pin> parse_certificate(Bytes body);
[[nodiscard]] std::optional<Pin> cert_p256_key(Bytes der);
// r || s from a DER ECDSA signature.
[[nodiscard]] std::optional<std::array<u8, 64>> der_ecdsa_rs(Bytes der);
[[nodiscard]] std::array<u8, 12> nonce(const std::array<u8, 12>& iv, u64 seq);

struct Inner {
    u8 type;
    std::size_t len;
};
// Opens the record payload in buf[0, len) in place: the content is left at its start.
[[nodiscard]] std::optional<Inner> decrypt(const Direction& keys, MutBytes buf, std::size_t len);

// Whether the buffers are claimed by a connection (for tests).
[[nodiscard]] bool busy();

}  // namespace net::tls
