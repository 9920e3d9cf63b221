// SSH transport: wire encoding, the binary packet protocol, the host key and
// the server's key exchange.
#include "net/ssh.hpp"

#include "kest_cert/aes.hpp"
#include "kest_cert/crypto.hpp"
#include "kest_cert/ed25519.hpp"
#include "kest_cert/sha256.hpp"
#include "kest_cert/x25519.hpp"

namespace net::ssh {

// Looked at by read_exact after an empty read, and only on transports opened with server set, so
// raising it ends waiting server sessions while a client probe runs on.
constinit std::atomic<bool> STOP{false};

namespace {

constexpr std::string_view KEY_TYPE = "ssh-ed25519";
constexpr std::string_view KSHK = "KSHK";
constexpr std::size_t SECTOR = 512;

Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

}  // namespace

// ---- Wire writer and reader ----

void W::raw(Bytes data) {
    for (u8 v : data) byte(v);
}

// A full buffer drops the byte and sets overflow instead of failing, so a caller can write a whole
// message and test the flag once at the end, as the exchange hash does. len never passes the
// buffer's size.
void W::byte(u8 v) {
    if (len < buf.size())
        buf[len++] = v;
    else
        overflow = true;
}

void W::uint32(u32 v) {
    u8 b[4];
    kest::store_be32(b, v);
    raw(Bytes(b, 4));
}

// A four-byte big-endian length, then the bytes: "ssh-ed25519" goes out as 00 00 00 0b and its 11
// characters.
void W::string(Bytes data) {
    uint32(static_cast<u32>(data.size()));
    raw(data);
}

void W::mpint(Bytes number) {
    // Zero is the empty string (RFC 4251 section 5).
    std::size_t i = 0;
    while (i < number.size() && number[i] == 0) ++i;
    const Bytes digits = number.subspan(i);
    // An mpint is signed, so a leading digit with its top bit set needs a zero byte before it or
    // it would read as negative. The bytes 00 80 give length 2 and 00 80; 00 00 7f gives length 1
    // and 7f.
    const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
    uint32(static_cast<u32>(digits.size() + (pad ? 1 : 0)));
    if (pad) byte(0);
    raw(digits);
}

// Strips the space character and 0x09..0x0d from both ends. The result is a view into the same
// bytes, empty when there is nothing but space.
Bytes trim_space(Bytes b) {
    auto space = [](u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t s = 0, e = b.size();
    while (s < e && space(b[s])) ++s;
    while (e > s && space(b[e - 1])) --e;
    return b.subspan(s, e - s);
}

std::optional<u8> R::byte() {
    if (pos >= data.size()) return std::nullopt;
    return data[pos++];
}

std::optional<u32> R::uint32() {
    // Written as a subtraction because the reads keep pos at or below data.size(), so it cannot
    // wrap; the same holds in string().
    if (4 > data.size() - pos) return std::nullopt;
    const u32 v = kest::load_be32(data.data() + pos);
    pos += 4;
    return v;
}

std::optional<Bytes> R::string() {
    auto n = uint32();
    if (!n) return std::nullopt;
    // The length comes from the peer and is checked against what is left before it is used. The
    // result points into data and lives only as long as that buffer does.
    if (*n > data.size() - pos) return std::nullopt;
    const Bytes s = data.subspan(pos, *n);
    pos += *n;
    return s;
}

// ---- Packets ----

Transport open(Machine& m, Buffers& b, u32 conn, bool server) {
    Transport t{};
    t.machine = &m;
    t.bufs = &b;
    t.conn = conn;
    t.obeys_stop = server;
    return t;
}

// True only when the whole buffer is filled. A nullopt from recv ends the read at once, while zero
// bytes means nothing has arrived yet and the loop tries again.
bool read_exact(Transport& t, MutBytes buf) {
    std::size_t got = 0;
    u32 empty = 0;
    while (got < buf.size()) {
        // A deadline of 0 means none. timed_out lets read_fail tell an expired deadline from a
        // lost connection.
        if (t.deadline_us != 0 && t.machine->now_us() >= t.deadline_us) {
            t.timed_out = true;
            return false;
        }
        auto n = t.machine->recv(t.conn, buf.subspan(got), READ_POLLS);
        if (!n) return false;
        if (*n != 0) {
            got += *n;
            // Only consecutive empty reads count towards the limit, so a slow peer that keeps
            // delivering is cut off by the deadline alone.
            empty = 0;
            continue;
        }
        if (++empty >= EMPTY_READS_MAX) return false;
        if (t.obeys_stop && STOP.load(std::memory_order_acquire)) return false;
        t.machine->yield();
    }
    return true;
}

std::optional<std::size_t> read_version(Transport& t, MutBytes out) {
    // Bounded in time, lines and bytes, so a silent or chattering peer cannot
    // hold a session slot.
    const u64 saved = t.deadline_us;
    const u64 limit = t.machine->now_us() + VERSION_WAIT_US;
    // The version limit can only shorten the wait: a caller's deadline that falls earlier stays in
    // force.
    if (saved == 0 || limit < saved) t.deadline_us = limit;
    std::optional<std::size_t> result;
    std::size_t len = 0;
    u32 lines = 0;
    for (u32 total = 0; total < VERSION_BYTES_MAX; ++total) {
        u8 c = 0;
        if (!read_exact(t, MutBytes(&c, 1))) break;
        if (c != '\n') {
            // Bytes beyond the buffer are dropped but still count in total, so an overlong line is
            // cut and cannot overrun out.
            if (len < out.size()) out[len++] = c;
            continue;
        }
        std::size_t l = len;
        // The exchange hash takes the version line without its CR LF, so the CR must go here.
        if (l > 0 && out[l - 1] == '\r') --l;
        if (l >= 4 && is(Bytes(out.data(), 4), "SSH-")) {
            result = l;
            break;
        }
        // A line without the SSH- prefix is thrown away; the protocol lets a server send such
        // lines before its version.
        len = 0;
        if (++lines >= VERSION_LINES_MAX) break;
    }
    t.deadline_us = saved;
    // Running out of the version limit alone must not look like the caller's deadline passing, or
    // read_fail would later blame the login grace time.
    if (saved == 0 || t.machine->now_us() < saved) t.timed_out = false;
    return result;
}

namespace {

// The MAC covers the sequence number and then the unencrypted packet, length and padding included.
// That is why send_packet calls it before encrypting and read_packet after decrypting.
std::array<u8, 32> packet_mac(const std::array<u8, 32>& key, u32 seq, Bytes packet) {
    kest_cert::crypto::HmacSha256 h{Bytes(key)};
    u8 s[4];
    kest::store_be32(s, seq);
    h.update(Bytes(s, 4));
    h.update(packet);
    return h.finalize();
}

}  // namespace

bool send_packet(Transport& t, Bytes payload) { return send_packet(t, payload, Bytes()); }

bool send_packet(Transport& t, Bytes head, Bytes body) {
    const std::size_t size = head.size() + body.size();
    const std::size_t block = t.enc_out ? 16 : 8;
    // Length field, padding byte, payload and padding together must fill whole blocks, with at
    // least 4 bytes of padding. A 10-byte payload in the clear gives 15 % 8 = 7, so pad is 1,
    // raised to 9, and the packet is 24 bytes.
    std::size_t pad = block - ((size + 5) % block);
    if (pad < 4) pad += block;
    // The count runs on through the switch to encryption. In the server's exchange KEXINIT, the
    // reply and NEWKEYS take the first three numbers, so the first packet with a MAC uses the
    // fourth.
    const u32 seq = t.seq_out++;
    // The bound leaves out the MAC, which is written after the packet, so tx needs MAC_BYTES
    // beyond PACKET_BYTES.
    if (size > PACKET_BYTES - 5 - pad) return false;
    const std::size_t total = 5 + size + pad;
    u8* p = t.bufs->tx;
    // The length field does not count its own four bytes.
    kest::store_be32(p, static_cast<u32>(total - 4));
    p[4] = static_cast<u8>(pad);
    kest::copy(MutBytes(p + 5, head.size()), head);
    kest::copy(MutBytes(p + 5 + head.size(), body.size()), body);
    // Padding is cleared first: a failed source leaves zeros, never old bytes.
    const MutBytes padding(p + 5 + size, pad);
    kest::fill(padding, 0);
    (void)t.machine->random(padding);
    if (!t.enc_out) return t.machine->send(t.conn, Bytes(p, total));
    const auto mac = packet_mac(t.mac_out, seq, Bytes(p, total));
    kest_cert::aes::aes128_ctr(t.key_out, t.iv_out, MutBytes(p, total));
    // The MAC is added after the encryption and travels unencrypted.
    kest::copy(MutBytes(p + total, MAC_BYTES), Bytes(mac));
    return t.machine->send(t.conn, Bytes(p, total + MAC_BYTES));
}

std::optional<std::size_t> read_packet(Transport& t, MutBytes out) {
    u8* p = t.bufs->rx;
    u32 len = 0;
    if (t.enc_in) {
        // The length is itself encrypted, so one 16-byte block is read and decrypted to learn how
        // much follows.
        if (!read_exact(t, MutBytes(p, 16))) return std::nullopt;
        kest_cert::aes::aes128_ctr(t.key_in, t.iv_in, MutBytes(p, 16));
        len = kest::load_be32(p);
        if (len < ENC_LEN_MIN || len > ENC_LEN_MAX) return std::nullopt;
        // The length field's 4 bytes count towards the block already read: a length of 28 leaves
        // 28 + 4 - 16 = 16 bytes.
        const std::size_t rest = len + 4 - 16;
        if (!read_exact(t, MutBytes(p + 16, rest))) return std::nullopt;
        kest_cert::aes::aes128_ctr(t.key_in, t.iv_in, MutBytes(p + 16, rest));
        u8 mac[MAC_BYTES];
        if (!read_exact(t, MutBytes(mac))) return std::nullopt;
        const auto want = packet_mac(t.mac_in, t.seq_in, Bytes(p, len + 4));
        // The comparison takes the same time wherever the bytes differ, so timing does not tell
        // how much of a MAC matched. Nothing is copied to out before it passes.
        if (!kest::ct_equal(Bytes(want), Bytes(mac))) return std::nullopt;
    } else {
        if (!read_exact(t, MutBytes(p, 4))) return std::nullopt;
        len = kest::load_be32(p);
        if (len < PLAIN_LEN_MIN || len > PLAIN_LEN_MAX) return std::nullopt;
        if (!read_exact(t, MutBytes(p + 4, len))) return std::nullopt;
    }
    const u32 padding = p[4];
    // Keeps the subtraction below from wrapping. With len 12 and padding 10, one payload byte
    // remains.
    if (padding + 1 > len) return std::nullopt;
    const std::size_t n = len - padding - 1;
    if (n > out.size()) return std::nullopt;
    kest::copy(out.first(n), Bytes(p + 5, n));
    ++t.seq_in;
    return n;
}

// The view points into the transport's one payload buffer, and the next call overwrites it.
std::optional<Bytes> read_payload(Transport& t) {
    auto n = read_packet(t, MutBytes(t.bufs->payload));
    if (!n) return std::nullopt;
    return Bytes(t.bufs->payload, *n);
}

std::size_t build_kexinit(Machine& m, MutBytes out) {
    W w(out);
    w.byte(KEXINIT);
    u8 cookie[16]{};
    (void)m.random(MutBytes(cookie));
    w.raw(Bytes(cookie));
    // The order is fixed by the protocol: key exchange, host key, then ciphers, MACs, compression
    // and languages, each of these as a client-to-server and server-to-client pair. One name per
    // list leaves no choice to negotiate.
    constexpr std::string_view lists[] = {
        "curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
        "hmac-sha2-256",     "none",        "none",       "",           ""};
    for (auto l : lists) w.string(l);
    // No guessed key exchange packet follows; the uint32 after it is the reserved field.
    w.byte(0);
    w.uint32(0);
    return w.len;
}

void derive(const Key& k, Bytes h, char letter, Bytes session_id, MutBytes out) {
    // The largest input is exactly 102 bytes: 37 for the mpint (length, sign byte, 32 digits), 32
    // for the hash, 1 for the letter and 32 for the session id.
    u8 buf[102];
    W w{MutBytes(buf)};
    w.mpint(Bytes(k));
    w.raw(h);
    w.byte(static_cast<u8>(letter));
    w.raw(session_id);
    const auto d = kest_cert::sha256::sha256(w.bytes());
    // One digest gives at most 32 bytes; a shorter out takes its first bytes.
    kest::copy(out.first(out.size() < 32 ? out.size() : 32), Bytes(d));
}

// ---- Host key ----

std::optional<Seed> load_host_seed(Machine& m) {
    u8 sector[SECTOR]{};
    const bool disk = m.disk_present();
    // The magic marks a sector that already holds a seed, and the seed follows it directly. A
    // missing disk, a failed read or another content all lead to a new seed.
    if (disk && m.read_sector(HOST_KEY_SECTOR, MutBytes(sector)) && is(Bytes(sector, 4), KSHK)) {
        Seed s;
        kest::copy(MutBytes(s), Bytes(sector + 4, 32));
        return s;
    }
    Seed s{};
    if (!m.random(MutBytes(s))) return std::nullopt;
    if (disk) {
        // The sector array may still hold what the read above brought in, so it is cleared before
        // the new key is laid out.
        kest::fill(MutBytes(sector), 0);
        kest::copy(MutBytes(sector, 4), text(KSHK));
        kest::copy(MutBytes(sector + 4, 32), Bytes(s));
        (void)m.write_sector(HOST_KEY_SECTOR, Bytes(sector));
    }
    return s;
}

std::optional<Key> ed25519_pub(Bytes blob) {
    R r(blob);
    auto type = r.string();
    auto key = r.string();
    // Both fields must be present, the type must match and the key must be 32 bytes, so the copy
    // below fills k exactly. ed25519_sig works the same way with 64.
    if (!type || !key || !is(*type, KEY_TYPE) || key->size() != 32) return std::nullopt;
    Key k;
    kest::copy(MutBytes(k), *key);
    return k;
}

std::optional<Signature> ed25519_sig(Bytes blob) {
    R r(blob);
    auto type = r.string();
    auto sig = r.string();
    if (!type || !sig || !is(*type, KEY_TYPE) || sig->size() != 64) return std::nullopt;
    Signature s;
    kest::copy(MutBytes(s), *sig);
    return s;
}

void fingerprint_text(const std::array<u8, 32>& digest, char (&out)[80]) {
    constexpr char HEX[] = "0123456789abcdef";
    std::size_t n = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[n++] = HEX[digest[i] >> 4];
        out[n++] = HEX[digest[i] & 15];
        // A colon after every second byte except the last: 64 digits, 15 colons and the final zero
        // fill the 80 characters exactly.
        if (i % 2 == 1 && i + 1 < digest.size()) out[n++] = ':';
    }
    out[n] = 0;
}

// ---- Server key exchange ----

namespace {

// A failed read reports the login grace time when that is what ended it.
const char* read_fail(Transport& t, const char* text) { return t.timed_out ? "login grace time" : text; }

std::size_t key_blob(const Key& pub, MutBytes out) {
    W w(out);
    w.string(KEY_TYPE);
    w.string(Bytes(pub));
    return w.len;
}

}  // namespace

// Returns nullptr once both directions are encrypted, else a text naming the step that failed. The
// steps must keep this order, because the hash needs both version lines and both KEXINIT payloads
// byte for byte as they were exchanged.
const char* server_transport(Transport& t, const std::optional<Seed>& seed) {
    Machine& m = *t.machine;
    Buffers& b = *t.bufs;
    if (!m.send(t.conn, text("SSH-2.0-KEST_0.1\r\n"))) return "version send failed";
    u8 v_c[VERSION_LINE];
    auto vl = read_version(t, MutBytes(v_c));
    if (!vl) return "no client version";
    u8 i_s[KEXINIT_BYTES];
    const std::size_t i_s_len = build_kexinit(m, MutBytes(i_s));
    if (!send_packet(t, Bytes(i_s, i_s_len))) return "kexinit send failed";
    // The client's KEXINIT stays in the payload buffer until the hash is made.
    auto i_c_len = read_packet(t, MutBytes(b.payload, PEER_KEXINIT_BYTES));
    if (!i_c_len) return read_fail(t, "no client KEXINIT");
    if (*i_c_len == 0 || b.payload[0] != KEXINIT) return "expected KEXINIT";
    const Bytes i_c(b.payload, *i_c_len);
    // A buffer of its own, since i_c still points into b.payload.
    u8 init[128];
    auto init_len = read_packet(t, MutBytes(init));
    if (!init_len) return read_fail(t, "no ECDH_INIT");
    if (*init_len == 0 || init[0] != KEX_ECDH_INIT) return "expected ECDH_INIT";
    R r(Bytes(init + 1, *init_len - 1));
    auto q_c_bytes = r.string();
    if (!q_c_bytes) return "parse Q_C";
    if (q_c_bytes->size() != 32) return "bad Q_C length";
    Key q_c;
    kest::copy(MutBytes(q_c), *q_c_bytes);

    Key secret{};
    // The seed is tested here, before the dereferences further down.
    if (!m.random(MutBytes(secret)) || !seed) return "no hardware RNG (need -cpu max)";
    const Key q_s = kest_cert::x25519::x25519_base(secret);
    const Key k = kest_cert::x25519::x25519(secret, q_c);
    // The secret has no use once k is computed, so it does not stay on the stack.
    kest::fill(MutBytes(secret), 0);
    // A small-order point would give a k that does not depend on our secret.
    if (!kest_cert::x25519::shared_ok(k)) return "bad Q_C (small order)";

    const Key host_pub = kest_cert::ed25519_pubkey_of(*seed);
    u8 k_s[64];
    const std::size_t k_s_len = key_blob(host_pub, MutBytes(k_s));

    // Both ends must hash the same fields in the same order, client before server: versions,
    // KEXINITs, host key blob, public keys, then k. handshake builds the same list from the other
    // side, so a change here needs its twin there.
    W h(MutBytes(b.scratch));
    h.string(Bytes(v_c, *vl));
    h.string(VERSION);
    h.string(i_c);
    h.string(Bytes(i_s, i_s_len));
    h.string(Bytes(k_s, k_s_len));
    h.string(Bytes(q_c));
    h.string(Bytes(q_s));
    h.mpint(Bytes(k));
    if (h.overflow) return "exchange hash input too long";
    const auto hash = kest_cert::sha256::sha256(h.bytes());
    t.session_id = hash;
    const Signature sig = kest_cert::ed25519_sign(*seed, Bytes(hash));

    u8 reply[256];
    W w{MutBytes(reply)};
    w.byte(KEX_ECDH_REPLY);
    w.string(Bytes(k_s, k_s_len));
    w.string(Bytes(q_s));
    u8 sig_blob[96];
    W s{MutBytes(sig_blob)};
    s.string(KEY_TYPE);
    s.string(Bytes(sig));
    // The signature is a string holding two strings, the type and the 64 bytes, so it is built in
    // its own buffer first.
    w.string(s.bytes());
    if (!send_packet(t, w.bytes())) return "ecdh_reply send failed";

    const Bytes hb(hash);
    // Letters A, C and E belong to client-to-server traffic and B, D and F to server-to-client, so
    // the server sends with the second set. handshake assigns them the other way round.
    derive(k, hb, 'B', hb, MutBytes(t.iv_out));
    derive(k, hb, 'A', hb, MutBytes(t.iv_in));
    derive(k, hb, 'D', hb, MutBytes(t.key_out));
    derive(k, hb, 'C', hb, MutBytes(t.key_in));
    derive(k, hb, 'F', hb, MutBytes(t.mac_out));
    derive(k, hb, 'E', hb, MutBytes(t.mac_in));

    const u8 newkeys = NEWKEYS;
    if (!send_packet(t, Bytes(&newkeys, 1))) return "newkeys send failed";
    // NEWKEYS itself goes out in the clear; setting the flag earlier would encrypt it. Each
    // direction switches separately, and enc_in waits for the client's own NEWKEYS.
    t.enc_out = true;
    u8 nk[64];
    auto nk_len = read_packet(t, MutBytes(nk));
    if (!nk_len) return read_fail(t, "no client NEWKEYS");
    if (*nk_len == 0 || nk[0] != NEWKEYS) return "expected NEWKEYS";
    t.enc_in = true;
    return nullptr;
}

// ---- Client probe ----

kest::Result<KexInfo, const char*> handshake(Transport& t) {
    using E = kest::Err<const char*>;
    Machine& m = *t.machine;
    Buffers& b = *t.bufs;
    if (!m.send(t.conn, text("SSH-2.0-KEST_0.1\r\n"))) return E{"version send failed"};
    u8 v_s[VERSION_LINE];
    auto vl = read_version(t, MutBytes(v_s));
    if (!vl) return E{"no server version"};
    u8 i_c[KEXINIT_BYTES];
    const std::size_t i_c_len = build_kexinit(m, MutBytes(i_c));
    if (!send_packet(t, Bytes(i_c, i_c_len))) return E{"kexinit send failed"};
    auto i_s_len = read_packet(t, MutBytes(b.payload, PEER_KEXINIT_BYTES));
    if (!i_s_len) return E{"no server KEXINIT"};
    if (*i_s_len == 0 || b.payload[0] != KEXINIT) return E{"expected KEXINIT"};

    Key secret{};
    if (!m.random(MutBytes(secret))) return E{"no hardware RNG (need QEMU -cpu max)"};
    const Key q_c = kest_cert::x25519::x25519_base(secret);
    {
        u8 init[64];
        W w{MutBytes(init)};
        w.byte(KEX_ECDH_INIT);
        w.string(Bytes(q_c));
        if (!send_packet(t, w.bytes())) return E{"ecdh_init send failed"};
    }
    // The reply goes to the scratch buffer's upper half, the hash input to its lower.
    const MutBytes reply_buf(b.scratch + PACKET_BYTES - 1024, 1024);
    auto rl = read_packet(t, reply_buf);
    if (!rl) return E{"no ECDH_REPLY"};
    if (*rl == 0 || reply_buf[0] != KEX_ECDH_REPLY) return E{"expected ECDH_REPLY"};
    // k_s and sig_blob are views into reply_buf, which must stay untouched until the signature is
    // verified. The hash writer below is therefore limited to the part of scratch before it.
    R r(Bytes(reply_buf.data() + 1, *rl - 1));
    auto k_s = r.string();
    if (!k_s) return E{"parse K_S"};
    auto q_s_bytes = r.string();
    if (!q_s_bytes) return E{"parse Q_S"};
    auto sig_blob = r.string();
    if (!sig_blob) return E{"parse sig"};
    if (q_s_bytes->size() != 32) return E{"bad Q_S length"};
    Key q_s;
    kest::copy(MutBytes(q_s), *q_s_bytes);
    const Key k = kest_cert::x25519::x25519(secret, q_s);
    kest::fill(MutBytes(secret), 0);
    if (!kest_cert::x25519::shared_ok(k)) return E{"bad Q_S (small order)"};

    W h(MutBytes(b.scratch, PACKET_BYTES - 1024));
    h.string(VERSION);
    h.string(Bytes(v_s, *vl));
    h.string(Bytes(i_c, i_c_len));
    h.string(Bytes(b.payload, *i_s_len));
    h.string(*k_s);
    h.string(Bytes(q_c));
    h.string(Bytes(q_s));
    h.mpint(Bytes(k));
    if (h.overflow) return E{"exchange hash input too long"};
    const auto hash = kest_cert::sha256::sha256(h.bytes());
    t.session_id = hash;

    auto host_key = ed25519_pub(*k_s);
    if (!host_key) return E{"parse host key"};
    auto sig = ed25519_sig(*sig_blob);
    if (!sig) return E{"parse signature"};
    // Shows that the server holds the private half of the key it sent, and that both sides hashed
    // the same exchange.
    if (!kest_cert::ed25519_verify(*host_key, Bytes(hash), *sig)) return E{"HOST KEY SIGNATURE INVALID"};
    KexInfo info{};
    info.host_key = *host_key;
    info.fingerprint = kest_cert::sha256::sha256(*k_s);

    const Bytes hb(hash);
    derive(k, hb, 'A', hb, MutBytes(t.iv_out));
    derive(k, hb, 'B', hb, MutBytes(t.iv_in));
    derive(k, hb, 'C', hb, MutBytes(t.key_out));
    derive(k, hb, 'D', hb, MutBytes(t.key_in));
    derive(k, hb, 'E', hb, MutBytes(t.mac_out));
    derive(k, hb, 'F', hb, MutBytes(t.mac_in));

    const u8 newkeys = NEWKEYS;
    if (!send_packet(t, Bytes(&newkeys, 1))) return E{"newkeys send failed"};
    t.enc_out = true;
    u8 nk[64];
    auto nk_len = read_packet(t, MutBytes(nk));
    if (!nk_len) return E{"no server NEWKEYS"};
    if (*nk_len == 0 || nk[0] != NEWKEYS) return E{"expected NEWKEYS"};
    t.enc_in = true;

    {
        u8 req[32];
        W w{MutBytes(req)};
        w.byte(SERVICE_REQUEST);
        w.string("ssh-userauth");
        (void)send_packet(t, w.bytes());
    }
    for (u32 i = 0; i < PROBE_REPLIES; ++i) {
        // The server's KEXINIT is already hashed, so its buffer can be reused. Other messages may
        // come before the acceptance and are skipped, up to PROBE_REPLIES packets.
        auto p = read_packet(t, MutBytes(b.payload, 512));
        if (!p) break;
        if (*p > 0 && b.payload[0] == SERVICE_ACCEPT) {
            info.service_accepted = true;
            break;
        }
    }
    // The key exchange has succeeded by now, so a missing acceptance is not an error;
    // service_accepted simply is not set.
    return info;
}

}  // namespace net::ssh
