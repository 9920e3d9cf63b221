// Self-upgrade: URL, download connection, the HTTP exchange, signature checks
// and the boot-volume write. Nothing is written before the whole image has been
// staged and verified.
#include "console/upgrade.hpp"

#include <atomic>

#include "console/console.hpp"
#include "kest/claim.hpp"
#include "kest/fmt.hpp"
#include "kest_cert/authz.hpp"
#include "kest_cert/ed25519.hpp"
#include "kest_cert/sha256.hpp"

namespace upgrade {

namespace {

namespace tls = net::tls;

// admin_upgrade claims this flag before it touches the network, and a second caller that finds it
// taken is turned away at once instead of waiting.
constinit std::atomic<bool> RUNNING{false};  // an admin upgrade is under way (console or SSH)
// Static storage keeps the buffer off the kernel stack. It has no lock of its own, so run() may
// only be called while RUNNING is claimed.
constinit u8 PIECE_BUF[PIECE];  // the download's receive buffer, used only by the running upgrade

Bytes b(std::string_view t) { return kest::as_bytes(t.data(), t.size()); }

// The size is compared first, because taking the first bytes of a shorter text would be out of
// range.
bool starts_with(Bytes t, std::string_view p) {
    return t.size() >= p.size() && kest::equal(t.first(p.size()), b(p));
}

// One download connection, plain TCP or TLS.
class Conn {
public:
    // Nothing means the connection is open but silent, so the caller should check its stall clock
    // and try again. Closed ends the stream, whether by an orderly end or an error.
    enum class Got { Data, Nothing, Closed };

    static Conn plain(tls::Env& env, unsigned socket) { return Conn(env, socket, nullptr); }
    static Conn secure(tls::Env& env, const tls::Tls& t) { return Conn(env, t.socket, &t); }

    // Data (n bytes), nothing yet, or closed. The TLS reader waits by itself and
    // never reports nothing yet; a record that fails to decrypt ends the stream.
    // A body that ends without close_notify (a server that just closes) counts
    // as whole: a cut image fails the trailer and signature checks anyway.
    Got recv(MutBytes buf, std::size_t& n) {
        // Cleared first, so a caller never sees an old length after Closed or Nothing.
        n = 0;
        if (secure_) {
            const auto r = tls_.recv(buf);
            if (!r || *r == 0) return Got::Closed;
            n = *r;
            return Got::Data;
        }
        // An empty result means the connection is gone, while a length of zero means that nothing
        // arrived within the polls. The two must stay apart, or a slow server would look like a
        // finished download.
        const auto r = env_->tcp_recv(socket_, buf, PLAIN_POLLS);
        if (!r) return Got::Closed;
        n = *r;
        return n ? Got::Data : Got::Nothing;
    }
    [[nodiscard]] bool send(Bytes data) { return secure_ ? tls_.send(data) : env_->tcp_send(socket_, data); }
    void close() {
        if (secure_)
            tls_.close();
        else
            env_->tcp_close(socket_);
    }

private:
    Conn(tls::Env& env, unsigned socket, const tls::Tls* t)
        : env_(&env), socket_(socket), secure_(t != nullptr) {
        // The TLS state is copied into the connection. open() passes a value that dies when it
        // returns, so a stored pointer would dangle.
        if (t) tls_ = *t;
    }
    tls::Env* env_;
    unsigned socket_;
    bool secure_;
    tls::Tls tls_{};
};

// Closes the connection on every path out.
class [[nodiscard]] ConnGuard {
public:
    // Keeps a reference, so the guard must be declared after its connection and be destroyed
    // before it.
    explicit ConnGuard(Conn& c) : c_(c) {}
    ~ConnGuard() { c_.close(); }
    ConnGuard(const ConnGuard&) = delete;
    ConnGuard& operator=(const ConnGuard&) = delete;

private:
    Conn& c_;
};

// The address of a host written as a dotted address, else what DNS says.
std::optional<Ipv4> address_of(Env& env, Bytes host) {
    // A literal address skips DNS, so an upgrade by address works without a resolver.
    if (auto a = parse_ipv4(host)) return a;
    return env.resolve(host);
}

template <std::size_t N>
struct Text {
    kest::fmt::Buffer<N> buf;
    void write(const char* p, std::size_t n) { buf.write(p, n); }
    void add(Bytes v) { buf.write(reinterpret_cast<const char*>(v.data()), v.size()); }
    void add(std::string_view v) { buf.write(v.data(), v.size()); }
    // The view points into this object, so the Text has to outlive it and any Url parsed from it.
    [[nodiscard]] Bytes bytes() const { return b(buf.view()); }
};

// "GET path HTTP/1.0\r\nHost: host\r\nConnection: close\r\nUser-Agent: agent\r\n\r\n";
// what does not fit the buffer is dropped.
template <std::size_t N>
void request(Text<N>& t, const Url& u, std::string_view agent) {
    // HTTP/1.0 with `Connection: close` keeps the reader simple: the body is neither chunked nor
    // followed by another response, so the end of the connection marks its end. The receive loops
    // depend on this and look at no length header.
    t.add("GET ");
    t.add(u.path);
    t.add(" HTTP/1.0\r\nHost: ");
    t.add(u.host);
    t.add("\r\nConnection: close\r\nUser-Agent: ");
    t.add(agent);
    t.add("\r\n\r\n");
}

void say(Env& env, std::string_view f, const auto&... args) {
    kest::fmt::Buffer<400> line;
    kest::fmt::format_to(line, f, args...);
    env.print(line.view());
}

std::string_view as_text(Bytes v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Stall clock of a plain download: true once STALL_US passed since the last byte.
bool stalled(Env& env, u64 last) {
    const u64 now = env.net().now_us();
    // The first comparison guards the unsigned subtraction. With last at 100 and now at 90, the
    // difference would wrap to a huge value and report a stall.
    return now > last && now - last > STALL_US;
}

// Connects as the URL says: a pinned TLS connection for https, plain TCP otherwise.
// out receives the connection; the result is nothing, or why not. Prints the
// connecting lines only when loud.
const char* open(Env& env, const Url& u, const Ipv4& addr, bool loud, std::optional<Conn>& out) {
    // The connection is stored in `out` only on success, so after an error there is nothing to
    // close.
    if (u.tls) {
        if (loud) env.print("  \u00b7 TLS 1.3 handshake \u2014 verifying pinned server key ...\n");
        // The server is checked against the pinned key from the environment, and a failed
        // handshake is returned as an error without falling back to plain TCP.
        auto c = tls::connect(env.net(), addr, u.port, u.host, env.update_pin());
        if (!c.ok()) return c.error();
        if (loud) env.print("  \u00b7 secure channel established \u2014 server authenticated\n");
        out.emplace(Conn::secure(env.net(), c.value()));
        return nullptr;
    }
    const auto s = env.net().tcp_connect(addr, u.port);
    if (!s) return "connect failed";
    if (loud) env.print("  \u00b7 connected (plain HTTP)\n");
    out.emplace(Conn::plain(env.net(), *s));
    return nullptr;
}

// The staged image checked and written; the download itself is done.
Outcome verify_and_write(Env& env) {
    const Bytes body = env.staged();
    const u64 total = body.size();
    say(env, "  \u00b7 download complete ({} KiB) \u2014 verifying authority signature ...\n", total / 1024);
    // The staged body is the image followed by a trailer: four marker bytes, a little-endian
    // 64-bit length at offset 4 and a 64-byte signature at offset 12. The checks go from the
    // cheapest to the signature, and only then is the disk touched.
    const Bytes trailer = body.last(TRAILER);
    if (!kest::equal(trailer.first(4), b("KSIG")))
        return kest::Err{"no signature (serve dist/kest-signed.img, not the raw image) \u2014 refusing"};
    const u64 len = kest::load_le64(trailer.data() + 4);
    // The first test keeps the sum in the second from wrapping when the trailer claims a length
    // near the 64-bit limit. The second demands an exact fit, so no unsigned bytes can sit between
    // image and trailer.
    if (len > total - TRAILER || len + TRAILER != total)
        return kest::Err{"signature trailer length mismatch \u2014 refusing"};
    const Bytes image = body.first(len);
    std::array<u8, 64> sig{};
    kest::copy(sig, trailer.subspan(12, 64));
    // The signature covers the SHA-256 digest of the image, not the image bytes themselves, so a
    // signing tool has to hash first as well.
    if (!kest_cert::ed25519_verify(env.authority_key(), kest_cert::sha256::sha256(image), sig))
        return kest::Err{"AUTHORITY SIGNATURE INVALID \u2014 not signed by the authority, refusing to write"};
    // A boot sector ends in the bytes 0x55 0xAA at offsets 510 and 511. This catches an image that
    // is correctly signed but could not start.
    if (image[510] != 0x55 || image[511] != 0xAA)
        return kest::Err{"signed, but not a bootable image (no MBR signature)"};

    // A last partial sector counts as a whole one. With 512-byte sectors, an image of 1300 bytes
    // has 2 whole sectors and 276 bytes left, so count is 3.
    const u64 whole = len / SECTOR, rest = len % SECTOR;
    const u64 count = whole + (rest ? 1 : 0);
    // A disk that states its size must hold the whole image; nothing is written otherwise.
    if (const u32 cap = env.boot_capacity(); cap != 0 && count > cap)
        return kest::Err{"image larger than the boot disk \u2014 refusing"};
    say(env, "  \u00b7 authority signature VALID \u2014 writing OS to boot disk ({} sectors) ...\n", count);
    u8 sector[SECTOR];
    // Sectors go out in order from sector 0, over the system already on the disk. A failure
    // partway leaves a mix of old and new, which is why the message warns against powering off.
    for (u64 i = 0; i < whole; ++i) {
        kest::copy(sector, image.subspan(i * SECTOR, SECTOR));
        if (!env.boot_write(static_cast<u32>(i), sector))
            return kest::Err{"BOOT DISK WRITE FAILED \u2014 do not power off"};
        // Lets the environment do its other work at intervals during the long write, beginning
        // with the first sector.
        if (i % PUMP_EVERY == 0) env.pump();
    }
    if (rest) {
        // The buffer still holds the previous sector, so it is cleared first. Otherwise the end of
        // the last sector would carry leftover bytes from the one before.
        kest::fill(sector, 0);
        kest::copy(sector, image.subspan(whole * SECTOR, rest));
        if (!env.boot_write(static_cast<u32>(whole), sector))
            return kest::Err{"BOOT DISK WRITE FAILED \u2014 do not power off"};
    }
    // Returns the number of sectors written, including the padded one, which admin_upgrade
    // converts to KiB for its message.
    return static_cast<u32>(count);
}

}  // namespace

// The state is how many bytes of CR LF CR LF have matched so far, kept between calls so the mark
// may be split across received pieces. On a mismatch a CR counts as a new start: CR LF CR CR LF CR
// LF goes through 1, 2, 3, 1, 2, 3 and ends at 4.
void HeaderEnd::feed(u8 c) {
    constexpr u8 CR = '\r', LF = '\n';
    // State 4 is final, so body bytes fed by mistake cannot undo a header that has already ended.
    if (state == 4) return;
    if (state == 0 && c == CR)
        state = 1;
    else if (state == 1 && c == LF)
        state = 2;
    else if (state == 2 && c == CR)
        state = 3;
    else if (state == 3 && c == LF)
        state = 4;
    else
        state = c == CR ? 1 : 0;
}

std::optional<Url> parse_url(Bytes t) {
    Url u{};
    if (starts_with(t, "https://")) {
        u.tls = true;
        u.port = 443;
        t = t.subspan(8);
    } else if (starts_with(t, "http://")) {
        u.tls = false;
        u.port = 80;
        t = t.subspan(7);
    } else {
        return std::nullopt;
    }
    std::size_t slash = 0;
    while (slash < t.size() && t[slash] != '/') ++slash;
    const Bytes authority = t.first(slash);
    // The path keeps its leading slash, as the request line needs it. A URL without a path asks
    // for `/`.
    u.path = slash < t.size() ? t.subspan(slash) : b("/");
    std::size_t colon = 0;
    while (colon < authority.size() && authority[colon] != ':') ++colon;
    u.host = authority.first(colon);
    if (colon < authority.size()) {
        // Decimal digits after the colon; anything else is skipped.
        u64 port = 0;
        for (u8 c : authority.subspan(colon + 1)) {
            if (c < '0' || c > '9') continue;
            port = port * 10 + (c - '0');
            // Tested after each digit, so a long run of digits is refused before the 64-bit value
            // could overflow.
            if (port > 0xFFFF'FFFFu) return std::nullopt;
        }
        u.port = static_cast<u16>(port % 65'536);
    }
    if (u.host.empty()) return std::nullopt;
    return u;
}

std::optional<Ipv4> parse_ipv4(Bytes t) {
    Ipv4 a{};
    std::size_t part = 0, digits = 0;
    u32 v = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == '.') {
            // An empty part, as in `1..2.3`, is refused. The bound on `part` must be tested before
            // the store below, because a fifth part would write past the array.
            if (digits == 0 || part > 3) return std::nullopt;
            a[part++] = static_cast<u8>(v);
            v = 0;
            digits = 0;
            continue;
        }
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
        // Tested after each digit, so the value stays small however long the part is.
        if (v > 255) return std::nullopt;
        ++digits;
    }
    // Refuses a text with too few parts: `1.2.3` leaves `part` at 3. address_of then hands such a
    // text to DNS as a host name.
    if (part != 4) return std::nullopt;
    return a;
}

std::optional<u32> first_number(Bytes t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] < '0' || t[i] > '9')) ++i;
    if (i == t.size()) return std::nullopt;
    u64 v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        v = v * 10 + (t[i] - '0');
        // Holds the value at the 32-bit maximum, so more digits cannot overflow the 64-bit product
        // and the cast below loses nothing.
        if (v > 0xFFFF'FFFFu) v = 0xFFFF'FFFFu;
    }
    return static_cast<u32>(v);
}

// The missing disk, a bad URL and an unknown host are all found before a connection is opened. The
// Url points into `location`, so the caller must keep that text alive for the whole run.
Outcome run(Env& env, Bytes location) {
    if (!env.boot_present()) return kest::Err{"no boot disk to write"};
    const auto url = parse_url(location);
    if (!url) return kest::Err{BAD_URL};
    const auto addr = address_of(env, url->host);
    if (!addr) return kest::Err{"cannot resolve host"};
    say(env, "  \u00b7 connecting to {}.{}.{}.{}:{} ...\n", (*addr)[0], (*addr)[1], (*addr)[2], (*addr)[3],
        url->port);
    std::optional<Conn> conn;
    if (const char* why = open(env, *url, *addr, true, conn)) return kest::Err{why};
    // These two live outside the inner block because they are judged after the connection has
    // closed.
    u64 total = 0;
    bool status_ok = false;
    {
        // The guard's block ends before verification starts, so the connection is closed while the
        // slow disk write runs, and also on each error return inside the block.
        ConnGuard guard(*conn);
        say(env, "  \u00b7 requesting {} ...\n",
            kest_cert::authz::valid_utf8(url->path) ? as_text(url->path) : std::string_view("(path)"));
        Text<IMAGE_REQUEST> req;
        request(req, *url, "Kestrin-upgrade");
        if (!conn->send(req.bytes())) return kest::Err{"send failed"};

        // Drops whatever an earlier attempt left in the staging area. Without it the new image
        // would be appended to old bytes and fail the trailer check.
        env.stage_reset();
        HeaderEnd header;
        u8 status[STATUS_BYTES];
        std::size_t status_len = 0;
        u64 reported = 0, last = env.net().now_us();
        u8* const piece = PIECE_BUF;
        for (;;) {
            std::size_t n = 0;
            const auto got = conn->recv(MutBytes(piece, PIECE), n);
            if (got == Conn::Got::Closed) break;
            if (got == Conn::Got::Nothing) {
                // Silence, also before the header is complete, ends the download.
                if (stalled(env, last)) return kest::Err{"download stalled"};
                // Gives other tasks the processor between polls while the server is silent.
                env.net().yield();
                continue;
            }
            // Any received data restarts the stall clock, header bytes included, so a slow but
            // steady download is not cut off.
            last = env.net().now_us();
            std::size_t pos = 0;
            // One piece may hold the end of the header and the start of the body. If a header of
            // 200 bytes ends inside a piece of 1000, pos stops at 200 and the other 800 bytes are
            // staged.
            for (; pos < n && !header.done(); ++pos) {
                const u8 c = piece[pos];
                header.feed(c);
                if (c != '\r' && c != '\n' && status_len < STATUS_BYTES) status[status_len++] = c;
                if (header.done()) {
                    // " 200" anywhere in the kept bytes passes.
                    for (std::size_t i = 0; i + 4 <= status_len; ++i)
                        if (kest::equal(Bytes(status + i, 4), b(" 200"))) status_ok = true;
                }
            }
            // The whole piece was header, so there is nothing to stage.
            if (pos == n) continue;
            if (!env.stage_append(Bytes(piece + pos, n - pos)))
                return kest::Err{"image larger than the staging cache"};
            total += n - pos;
            // Progress is printed once for each further MiB or more since the last report, not
            // once for each piece.
            if (total - reported >= MIB) {
                reported = total;
                say(env, "  \u00b7 downloaded {} MiB ...\n", total / MIB);
            }
        }
    }
    // status_ok can only be set once the header is complete, so a connection that closes halfway
    // through the header is refused here too.
    if (!status_ok) return kest::Err{"http status not 200"};
    // Must stay ahead of verify_and_write, which cuts the trailer off the end of the body without
    // checking the size itself.
    if (total < MIN_BODY) return kest::Err{"image too small / empty"};
    return verify_and_write(env);
}

// Works silently: each failure, from the address lookup to a stalled read, becomes an empty
// result, and upgrade_check prints one message for all of them.
std::optional<u32> latest_build(Env& env) {
    Text<256> where;
    where.add("https://");
    where.add(env.update_host());
    where.add(RELEASE_PATH);
    const auto url = parse_url(where.bytes());
    if (!url) return std::nullopt;
    const auto addr = address_of(env, url->host);
    if (!addr) return std::nullopt;
    std::optional<Conn> conn;
    // A non-null result is an error text. It is dropped here, because a check that fails only has
    // to say that it found no build.
    if (open(env, *url, *addr, false, conn)) return std::nullopt;
    ConnGuard guard(*conn);
    Text<RELEASE_REQUEST> req;
    request(req, *url, "Kestrin");
    if (!conn->send(req.bytes())) return std::nullopt;

    HeaderEnd header;
    u8 body[RELEASE_BYTES];
    std::size_t body_len = 0;
    u64 last = env.net().now_us();
    // A small buffer of its own on the stack, so the check does not use the large download buffer.
    u8 piece[RELEASE_PIECE];
    for (;;) {
        std::size_t n = 0;
        const auto got = conn->recv(piece, n);
        if (got == Conn::Got::Closed) break;
        if (got == Conn::Got::Nothing) {
            if (stalled(env, last)) return std::nullopt;
            env.net().yield();
            continue;
        }
        last = env.net().now_us();
        for (std::size_t i = 0; i < n; ++i) {
            // Header bytes go to the matcher one at a time, and collecting starts with the byte
            // after the blank line.
            if (!header.done()) {
                header.feed(piece[i]);
                continue;
            }
            if (piece[i] == '\n') break;  // the rest of this piece is not collected
            // Bytes past the buffer are dropped while reading goes on, so a long answer cannot
            // overrun it.
            if (body_len < RELEASE_BYTES) body[body_len++] = piece[i];
        }
    }
    // The build is the first run of digits in the collected text, so `build 42` gives 42. A text
    // without digits gives no result.
    return first_number(Bytes(body, body_len));
}

}  // namespace upgrade

namespace console {

void admin_upgrade(upgrade::Env& env, kest::Bytes rest) {
    if (!env.nic_present()) {
        env.print("admin: no network \u2014 cannot check or pull an image\n");
        return;
    }
    // The staging area, the TLS buffers and the boot disk serve one upgrade.
    kest::Claim claim(upgrade::RUNNING);
    // The claim is taken before the arguments are read, so a mere check for updates is also
    // refused while an upgrade is running.
    if (!claim.held()) {
        env.print("admin: another upgrade is running\n");
        return;
    }
    kest::Bytes t = trim(rest);
    const bool confirmed = upgrade::starts_with(t, "-y");
    kest::Bytes location = confirmed ? trim(t.subspan(2)) : t;
    // Nothing after the command means only a check. `-y` alone installs from the update server,
    // and a URL installs from there with or without `-y`.
    if (!confirmed && location.empty()) {
        upgrade_check(env);
        return;
    }
    // Declared outside the `if` because `location` may point into it until run() has returned.
    upgrade::Text<256> fallback;
    if (location.empty()) {
        fallback.add("https://");
        fallback.add(env.update_host());
        fallback.add(upgrade::IMAGE_PATH);
        location = fallback.bytes();
    }
    upgrade::say(env,
                 "admin: pulling image from {} (nothing is written until it is downloaded + verified)...\n",
                 s(location));
    const auto r = upgrade::run(env, location);
    // A failed run returns here without asking for a reboot, so the machine keeps running the
    // system it has in memory.
    if (!r.ok()) {
        upgrade::say(env, "admin: upgrade aborted: {}\n", r.error());
        return;
    }
    // The result is in sectors of 512 bytes and is widened before the multiplication. The division
    // rounds down: 3 sectors are 1536 bytes and print as 1 KiB.
    upgrade::say(env, "admin: verified {} KiB, written to the boot disk. Rebooting into the new OS...\n",
                 static_cast<kest::u64>(r.value()) * 512 / 1024);
    // Reached only after each sector has been written without an error.
    env.request_reboot();
}

// Only reports and never installs. The published number is compared with the running build, and
// the answer can be newer, equal or older, since a machine may run a build that is not published
// yet.
void upgrade_check(upgrade::Env& env) {
    env.print("admin: checking for updates...\n");
    const auto p = upgrade::latest_build(env);
    const kest::u32 build = env.build();
    if (!p)
        env.print(
            "admin: couldn't reach the update server (offline?). Use 'admin upgrade <url>' to install "
            "directly.\n");
    else if (*p > build)
        upgrade::say(env,
                     "admin: UPDATE AVAILABLE \u2014 build {} is published; you are on build {}.\n"
                     "       Install it with:  admin upgrade -y\n",
                     *p, build);
    else if (*p == build)
        upgrade::say(env, "admin: up to date (build {}).  'admin upgrade -y' reinstalls the same build.\n",
                     build);
    else
        upgrade::say(env, "admin: you are on build {}, ahead of the published build {}.\n", build, *p);
}

}  // namespace console
