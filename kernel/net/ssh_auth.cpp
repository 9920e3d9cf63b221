// SSH user authentication (password, or an Ed25519 key listed in the user's
// own authorized_keys or in the baked volume's), and the key-file reader.
#include "kest_cert/ed25519.hpp"
#include "net/ssh.hpp"

namespace net::ssh {

namespace {

// The one key algorithm accepted here. It must open a key-file line and match the algorithm name
// in a request, and it goes into both the PK_OK reply and the data whose signature is checked.
constexpr std::string_view KEY_TYPE = "ssh-ed25519";

// A negative result makes b64_decode reject the whole text; white space and '=' are sorted out
// there before this is called.
int b64_value(u8 c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict check that names and passwords pass before they reach Accounts. The payload bits are
// gathered into cp and judged afterwards: C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes.
bool utf8(Bytes b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const u8 c = b[i];
        std::size_t n = 0;
        u32 cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Since i is below the size, the subtraction cannot wrap. A sequence cut off by the end of
        // the text is refused before its missing bytes are read.
        if (n > b.size() - i - 1) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        constexpr u32 MIN[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for
        // example, yields 0x2F, below the two-byte minimum of 0x80, so a character has one
        // accepted spelling.
        if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The zero byte says that no partial success was reached, so the peer starts again with either
// listed method. The message takes 1 + 4 + 18 + 1 = 24 of the 32 bytes.
bool send_failure(Transport& t) {
    u8 buf[32];
    W w{MutBytes(buf)};
    w.byte(USERAUTH_FAILURE);
    w.string("publickey,password");
    w.byte(0);
    return send_packet(t, w.bytes());
}

}  // namespace

// Collects six bits a character and emits a byte whenever eight are there. "TWFu" leaves 4, 2 and
// then 0 bits over and gives the three bytes "Man". Bits left at the end are dropped, and output
// stops at the size of out.
std::optional<std::size_t> b64_decode(Bytes text, MutBytes out) {
    std::size_t n = 0;
    u32 acc = 0;
    int bits = 0;
    for (u8 c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<u32>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n < out.size()) out[n++] = static_cast<u8>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return n;
}

// Walks the file line by line and compares decoded keys, not text. A line counts when it begins
// with the key type, so comments, other key types and lines with options in front are passed over.
bool keys_contain(Bytes text, const Key& key) {
    while (!text.empty()) {
        std::size_t i = 0;
        while (i < text.size() && text[i] != '\n') ++i;
        const Bytes line = trim_space(text.first(i));
        text = i < text.size() ? text.subspan(i + 1) : Bytes();
        if (line.size() < KEY_TYPE.size() || !is(line.first(KEY_TYPE.size()), KEY_TYPE)) continue;
        // The fields, separated by blanks or tabs; the key is the second.
        std::size_t p = 0, field = 0;
        Bytes b64;
        while (p < line.size()) {
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            const std::size_t s = p;
            while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
            if (p == s) break;
            if (++field == 2) {
                b64 = line.subspan(s, p - s);
                break;
            }
        }
        if (b64.empty()) continue;
        u8 blob[128];
        auto n = b64_decode(b64, MutBytes(blob));
        // A damaged entry costs just its own line; the search goes on with the next.
        if (!n) continue;
        auto k = ed25519_pub(Bytes(blob, *n < sizeof blob ? *n : sizeof blob));
        if (k && kest::ct_equal(Bytes(*k), Bytes(key))) return true;
    }
    return false;
}

// Both files are read into the same scratch buffer, the second over the first, so nothing kept
// there survives this call. A file that cannot be read counts as one without the key.
bool key_authorized(Transport& t, Accounts& a, u8 index, const Key& key) {
    const MutBytes buf(t.bufs->scratch, KEYS_FILE_BYTES);
    if (auto n = a.user_keys(index, buf);
        n && keys_contain(buf.first(*n < buf.size() ? *n : buf.size()), key))
        return true;
    if (auto n = a.baked_keys(buf); n && keys_contain(buf.first(*n < buf.size() ? *n : buf.size()), key))
        return true;
    return false;
}

// Answers the service request, then handles one authentication request per round until one
// succeeds. The strings parsed from a request are views into the payload buffer and hold until the
// next read_payload; the key files go to scratch and leave them intact.
kest::Result<std::string_view, const char*> server_auth(Transport& t, Accounts& a) {
    using E = kest::Err<const char*>;
    // A read that ended at the deadline is reported as such, whatever step it interrupted.
    auto fail = [&](const char* text) { return E{t.timed_out ? "login grace time" : text}; };
    auto first = read_payload(t);
    if (!first) return fail("no SERVICE_REQUEST");
    if (first->empty() || (*first)[0] != SERVICE_REQUEST) return E{"expected SERVICE_REQUEST"};
    {
        u8 buf[32];
        W w{MutBytes(buf)};
        w.byte(SERVICE_ACCEPT);
        w.string("ssh-userauth");
        if (!send_packet(t, w.bytes())) return E{"auth read failed"};
    }
    for (u32 i = 0; i < AUTH_PACKETS; ++i) {
        // A large payload (a long key of another type offered first) fits the
        // whole buffer and gets a failure, not the end of the session.
        auto p = read_payload(t);
        if (!p) return fail("auth read failed");
        // A packet of another type gets no answer but still uses up a round, so a peer cannot hold
        // the loop open with them.
        if (p->empty() || (*p)[0] != USERAUTH_REQUEST) continue;
        R r(p->subspan(1));
        auto user = r.string();
        if (!user) return E{"parse user"};
        auto service = r.string();
        if (!service) return E{"parse service"};
        auto method = r.string();
        if (!method) return E{"parse method"};
        if (is(*method, "password")) {
            (void)r.byte();
            auto pw = r.string();
            if (pw && utf8(*user) && utf8(*pw)) {
                if (auto name = a.auth_user(*user, *pw)) {
                    const u8 ok = USERAUTH_SUCCESS;
                    if (!send_packet(t, Bytes(&ok, 1))) return E{"auth read failed"};
                    return *name;
                }
            }
        } else if (is(*method, "publickey")) {
            const u8 has_sig = r.byte().value_or(0);
            auto alg = r.string();
            auto blob = r.string();
            std::optional<Key> key;
            // A request with another algorithm leaves key empty, and with it idx, so it runs down
            // to the failure reply.
            if (alg && blob && is(*alg, KEY_TYPE)) key = ed25519_pub(*blob);
            std::optional<u8> idx;
            if (key && utf8(*user)) idx = a.index(*user);
            // Being listed comes before the signature: an unlisted key is refused without any
            // signature work.
            if (idx && key_authorized(t, a, *idx, *key)) {
                // Without a signature the client is asking whether this key would do. PK_OK
                // invites the signed request, and continue skips the failure reply; nobody is
                // logged in yet.
                if (has_sig == 0) {
                    u8 buf[96];
                    W w{MutBytes(buf)};
                    w.byte(USERAUTH_PK_OK);
                    w.string(KEY_TYPE);
                    w.string(*blob);
                    if (!send_packet(t, w.bytes())) return E{"auth read failed"};
                    continue;
                }
                auto sig_blob = r.string();
                u8 data[512];
                // Rebuilds the bytes the client signed, in the order SSH prescribes. The session
                // id comes first and ties the signature to this connection. With a 51-byte key
                // blob and the service "ssh-connection" the fixed parts take 143 bytes, leaving
                // 369 for the user name.
                W d{MutBytes(data)};
                d.string(Bytes(t.session_id));
                d.byte(USERAUTH_REQUEST);
                d.string(*user);
                d.string(*service);
                d.string("publickey");
                d.byte(1);
                d.string(KEY_TYPE);
                d.string(*blob);
                // Signed data that did not fit is never verified in part.
                auto sig = sig_blob && !d.overflow ? ed25519_sig(*sig_blob) : std::nullopt;
                if (sig && kest_cert::ed25519_verify(*key, d.bytes(), *sig)) {
                    if (auto name = a.canonical(*user)) {
                        const u8 ok = USERAUTH_SUCCESS;
                        if (!send_packet(t, Bytes(&ok, 1))) return E{"auth read failed"};
                        return *name;
                    }
                }
            }
        }
        // Reached by each refused request, whatever the cause, so the reply does not tell an
        // unknown user from a wrong password or key.
        if (!send_failure(t)) return E{"auth read failed"};
    }
    return E{"authentication failed"};
}

}  // namespace net::ssh
