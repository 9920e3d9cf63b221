// The self-upgrade over real loopback servers (openssl s_server -WWW under the
// build's update-server key, and a scripted plain HTTP server) onto a fake boot
// disk and staging area; images signed by kest-authority and by Python's
// cryptography.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "console/upgrade.hpp"
#include "kest/build_settings.hpp"
#include "net_host.hpp"

namespace {

using namespace nethost;
using kest::u8;
namespace up = upgrade;

// The guest-side address the tests put in their URLs. A test makes it reachable by mapping
// {SERVER, port} to a loopback port in sock.redirect, so the port in the map must match the one
// the URL ends up with: 80 or 443 when it names none.
const Ipv4 SERVER = {10, 0, 2, 100};

kest::Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// The upgrade's machine: loopback sockets (10.0.2.100 forwarded as the guest's
// network would), a boot disk of a set size, a 30 MiB staging area.
class UpEnv : public up::Env {
public:
    SocketEnv sock;
    std::string out;
    // One entry per sector, growing up to the highest LBA written. An empty vector therefore
    // proves that no sector was written, which the refusal tests rely on.
    std::vector<std::array<u8, 512>> disk;
    bool boot = true;
    // Counted in sectors: a 4096-byte image is refused at 7 and accepted at 8. The default of 0
    // does not cause a refusal, so most tests leave it alone.
    std::uint32_t capacity = 0;
    std::vector<u8> stage;
    std::map<std::string, Ipv4> names = {{"update.test", SERVER}};
    // Runs after each print, once the text is already in out. It may call back into the upgrade,
    // which is how a second upgrade is started while the first one is still running.
    std::function<void()> on_print;
    int pumps = 0;

    net::tls::Env& net() override { return sock; }
    std::optional<Ipv4> resolve(kest::Bytes host) override {
        auto it = names.find(std::string(host.begin(), host.end()));
        if (it == names.end()) return std::nullopt;
        return it->second;
    }
    void pump() override { ++pumps; }
    void print(std::string_view t) override {
        out += t;
        if (on_print) on_print();
    }
    bool boot_present() override { return boot; }
    std::uint32_t boot_capacity() override { return capacity; }
    // Sectors may arrive in any order, since the vector grows to fit the LBA and a skipped sector
    // reads as zeros. Writes do not fail here, so a disk error is not something these tests can
    // provoke.
    bool boot_write(std::uint32_t lba, const u8 (&s)[512]) override {
        if (lba >= disk.size()) disk.resize(lba + 1);
        std::copy(s, s + 512, disk[lba].begin());
        return true;
    }
    void stage_reset() override { stage.clear(); }
    // A chunk that does not fit is refused whole, with nothing of it stored. The size never passes
    // the limit, so the subtraction cannot wrap; 31'457'280 is 30 * 1024 * 1024.
    bool stage_append(kest::Bytes d) override {
        if (d.size() > 31'457'280 - stage.size()) return false;
        stage.insert(stage.end(), d.begin(), d.end());
        return true;
    }
    kest::Bytes staged() override { return stage; }
    // Host, pin and authority key come from the build's own settings, so the servers and images of
    // these tests must be made from the same build's key files to be accepted.
    std::string_view update_host() override { return kest::settings::UPDATE_HOST; }
    const net::tls::Pin& update_pin() override { return kest::settings::UPDATE_SERVER_PIN; }
    const std::array<u8, 32>& authority_key() override { return kest::settings::AUTHORITY_PUBKEY; }
    bool nic = true;
    bool reboot_requested = false;
    bool nic_present() override { return nic; }
    // The release numbers in the admin test are chosen around this value: 184 is newer, 183 the
    // same and 100 older. Changing it means changing those expected messages too.
    std::uint32_t build() override { return 183; }
    void request_reboot() override { reboot_requested = true; }

    // Whole sectors joined in LBA order, so the length is a multiple of 512 and expected values
    // must include the zero padding of the last sector.
    [[nodiscard]] std::string written() const {
        std::string s;
        for (const auto& sec : disk) s.append(reinterpret_cast<const char*>(sec.data()), 512);
        return s;
    }
};

// Folds both outcomes into one string so that a test can compare it directly: "wrote N" with N in
// sectors, or the error text unchanged.
std::string run(UpEnv& env, const std::string& location) {
    auto r = up::run(env, text(location));
    return r.ok() ? "wrote " + std::to_string(r.value()) : std::string(r.error());
}

// A scratch folder with the tools' inputs: images, signed bodies, a web root.
class Work : public ::testing::Environment {
public:
    // Empty until SetUp has run, so it must be read from inside tests or from default arguments
    // evaluated there, not while globals are initialised.
    static std::string dir;
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/kest-upgrade-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The folders below www repeat the path of the update URLs, because the server maps a
        // request path straight onto its root folder.
        sh("mkdir -p " + dir + "/www/kest/dist");
        // A certificate for the build's update-server key, as the tests' servers use it.
        ASSERT_EQ(
            sh("openssl req -x509 -key " + build() +
               "/update_server_key.pem -subj /CN=update.test -days 30 -out " + dir + "/c.pem 2>/dev/null"),
            0);
        // A second, unrelated key with its own matching certificate. A server using it starts and
        // handshakes normally, so what refuses it is the pin and not a broken certificate.
        ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=x "
                     "-days 30 "
                     "-keyout " +
                     dir + "/k2.pem -out " + dir + "/c2.pem 2>/dev/null"),
                  0);
    }
    void TearDown() override { sh("rm -rf " + dir); }
};
std::string Work::dir;
// Registered during static initialisation, so it is in place before the tests are run. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const auto* const WORK = ::testing::AddGlobalTestEnvironment(new Work);

// An image of len bytes (a boot sector's 55 AA unless mbr is false).
std::string image(std::size_t len, bool mbr = true, char fill = 'k') {
    std::string s(len, fill);
    // A fixed pattern makes a shifted or swapped byte within a sector visible. Without the marker,
    // bytes 510 and 511 come out as 0x01 and 0x84 (510 * 131 + 7 = 66817, low byte 1), so an image
    // made with mbr false really lacks 55 AA.
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    if (mbr && len >= 512) s[510] = '\x55', s[511] = '\xAA';
    return s;
}

void put(const std::string& path, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a following shell command or server reads it. An existing file is replaced.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string authority() { return build() + "/tools/authority/kest-authority"; }

// The image signed by kest-authority under the build's settings (or another file).
std::string signed_image(const std::string& img, const std::string& settings = KEST_SETTINGS_FILE) {
    // The file names are fixed, so each call overwrites the last one's files. The result is
    // returned as a string and stays valid across later calls.
    put(Work::dir + "/region", img);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(sh(authority() + " sign-upgrade " + Work::dir + "/region " + Work::dir + "/signed --settings " +
                 settings),
              0);
    return slurp(Work::dir + "/signed");
}

// The same trailer made by Python's cryptography from the settings' authority_seed.
std::string python_signed(const std::string& img) {
    // The trailer is 76 bytes: the 4 bytes KSIG, the image length as 8 little-endian bytes, and a
    // 64-byte Ed25519 signature. What is signed is the 32-byte SHA-256 digest of the image, not
    // the image itself.
    put(Work::dir + "/pyregion", img);
    const std::string py =
        "import hashlib,struct,sys\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "seed=[l.split('=')[1].strip() for l in open(sys.argv[1]) if l.startswith('authority_seed')][0]\n"
        "img=open(sys.argv[2],'rb').read()\n"
        "sig=Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed)).sign(hashlib.sha256(img).digest())\n"
        "open(sys.argv[3],'wb').write(img+b'KSIG'+struct.pack('<Q',len(img))+sig)\n";
    put(Work::dir + "/sign.py", py);
    EXPECT_EQ(sh("/usr/bin/python3 " + Work::dir + "/sign.py " + KEST_SETTINGS_FILE + " " + Work::dir +
                 "/pyregion " + Work::dir + "/pysigned"),
              0);
    return slurp(Work::dir + "/pysigned");
}

// A plain HTTP server for one connection: reads the request, answers with
// response, then stays silent for linger seconds before closing.
class PlainServer {
public:
    // With send_first left at npos the whole response goes out at once. A smaller value sends that
    // many bytes, waits for linger seconds and then sends the rest, which imitates a stalled
    // server.
    explicit PlainServer(std::string response, double linger = 0, std::size_t send_first = std::string::npos)
        : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed port asks the kernel for a free one, so parallel runs do not collide.
        // getsockname below reads back which one it chose.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        ::listen(fd_, 1);
        // Started last, when the socket is already listening. A client may therefore connect as
        // soon as the constructor returns, even if the thread has not reached accept yet.
        thread_ = std::thread([this, linger, send_first] {
            int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the listening socket down before a client has
            // come, as happens if the upgrade stops before connecting.
            if (c < 0) return;
            char buf[2048];
            // The request can arrive in several pieces, so reading goes on until the blank line
            // that ends the header. The answer is held back until then.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t first = send_first < response_.size() ? send_first : response_.size();
            ::send(c, response_.data(), first, MSG_NOSIGNAL);
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(linger);
            // Sleeping in 20 ms steps lets the destructor cut a long linger short through stop_,
            // so a test with a 40 second linger does not have to sit it out.
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (first < response_.size())
                ::send(c, response_.data() + first, response_.size() - first, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~PlainServer() {
        // The order matters: the flag ends the linger loop, shutdown wakes a blocked accept, and
        // the descriptor is closed only after the join, when the thread can no longer use it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] kest::u16 port() const { return port_; }
    // Written by the server thread without a lock, but completely before any of the response is
    // sent. Read it after the client has received its answer.
    std::string request;

private:
    std::string response_;
    int fd_;
    kest::u16 port_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

std::string ok200(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\n" + body; }

TEST(UpgradeUrl, Forms) {
    struct Case {
        const char* text;
        // When false, parse_url must return nothing and the remaining fields are not compared.
        bool ok;
        const char* host;
        const char* path;
        kest::u16 port;
        bool tls;
    } cases[] = {
        {"ftp://host/x", false, "", "", 0, false},
        {"https:///x", false, "", "", 0, false},
        {"https://host:8080", true, "host", "/", 8080, true},
        {"http://host:80x/a", true, "host", "/a", 80, false},
        {"http://host/a/b?c=1", true, "host", "/a/b?c=1", 80, false},
        {"https://host:", true, "host", "/", 0, true},
        {"http://host:65537/", true, "host", "/", 1, false},
        {"http://host:4294967296/", false, "", "", 0, false},
        {"HTTP://host/", false, "", "", 0, false},
    };
    // The odd ports pin down how digits are read: 80x gives 80, an empty port gives 0, and 65537
    // is reduced to 16 bits and gives 1, while 4294967296, which is 2^32, makes the whole URL
    // invalid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = up::parse_url(text(c.text));
        // Must be an ASSERT, because the lines below dereference u.
        ASSERT_EQ(u.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(std::string(u->host.begin(), u->host.end()), c.host);
        EXPECT_EQ(std::string(u->path.begin(), u->path.end()), c.path);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->tls, c.tls);
    }
    EXPECT_EQ(up::parse_ipv4(text("10.0.2.100")), (std::optional<Ipv4>{{10, 0, 2, 100}}));
    for (const char* bad : {"10.0.2", "10.0.2.256", "10..2.1", "10.0.2.1.", "a.b.c.d", ""})
        EXPECT_FALSE(up::parse_ipv4(text(bad))) << bad;
    EXPECT_EQ(up::first_number(text("184\n")), 184u);
    EXPECT_EQ(up::first_number(text("build-184")), 184u);
    // Too large a number is clamped to the 32-bit maximum, 4294967295, and does not wrap.
    EXPECT_EQ(up::first_number(text("99999999999")), 4294967295u);
    EXPECT_FALSE(up::first_number(text("no digits")));
}

// One plain download of body (after header) from the scripted server.
struct Plain {
    UpEnv env;
    std::string result;
    std::string request;
    Plain(const std::string& response, std::uint32_t capacity = 0) {
        // The server is local to the constructor, so its thread is joined before the test looks at
        // anything. That is why the request is copied out below, while env is a member and keeps
        // the disk and output.
        PlainServer srv(response);
        env.sock.redirect[{SERVER, 8080}] = srv.port();
        env.capacity = capacity;
        result = run(env, "http://10.0.2.100:8080/x.img");
        request = srv.request;
    }
};

TEST(UpgradePlain, WritesWholeSectorsAndPadsTheLast) {
    // 512 bytes fill one sector exactly, and 513 spill a single byte into a second one, so b must
    // show 511 zero bytes of padding.
    const std::string one = image(512), two = image(513);
    Plain a(ok200(signed_image(one)));
    EXPECT_EQ(a.result, "wrote 1");
    EXPECT_EQ(a.env.written(), one);
    EXPECT_EQ(a.request,
              "GET /x.img HTTP/1.0\r\nHost: 10.0.2.100\r\nConnection: close\r\nUser-Agent: "
              "Kestrin-upgrade\r\n\r\n");
    // Signed without kest-authority, so the trailer format is checked by an independent
    // implementation and not just against the tool that produces it.
    Plain b(ok200(python_signed(two)));
    EXPECT_EQ(b.result, "wrote 2");
    EXPECT_EQ(b.env.written(), two + std::string(511, '\0'));
    EXPECT_NE(b.env.out.find(
                  "  \u00b7 connecting to 10.0.2.100:8080 ...\n  \u00b7 connected (plain HTTP)\n"
                  "  \u00b7 requesting /x.img ...\n  \u00b7 download complete (0 KiB) \u2014 verifying "
                  "authority signature ...\n  \u00b7 authority signature VALID \u2014 writing OS to boot "
                  "disk (2 sectors) ...\n"),
              std::string::npos)
        << b.env.out;
    EXPECT_TRUE(b.env.sock.all_closed());
}

TEST(UpgradePlain, RefusalsWriteNothing) {
    const std::string good = image(4096);
    std::string bad_len = signed_image(good);
    // Four bytes past the image lies the lowest byte of the length, just after KSIG. Flipping its
    // bit 0 turns 4096 into 4097 while magic and signature stay intact.
    bad_len[good.size() + 4] ^= 1;
    char other_settings[] = "/tmp/kest-other-XXXXXX";
    // The folder is fresh and nothing here writes s.conf, so this path cannot hold the build's
    // authority key. The table expects signing with it to succeed and the signature to be
    // rejected.
    const std::string other = std::string(::mkdtemp(other_settings)) + "/s.conf";
    struct Case {
        std::string response;
        std::uint32_t capacity;
        // The exact error text. Sizes are picked at the limits: 587 bytes is one short of a
        // 512-byte sector plus the 76-byte trailer, and substr(1) leaves 4095 image bytes under a
        // trailer that says 4096.
        const char* why;
    } cases[] = {
        {ok200(good), 0, "no signature (serve dist/kest-signed.img, not the raw image) \u2014 refusing"},
        {ok200(bad_len), 0, "signature trailer length mismatch \u2014 refusing"},
        {ok200(signed_image(good, other)), 0,
         "AUTHORITY SIGNATURE INVALID \u2014 not signed by the authority, refusing to write"},
        {ok200(signed_image(image(4096, false))), 0, "signed, but not a bootable image (no MBR signature)"},
        {ok200(signed_image(good).substr(1)), 0, "signature trailer length mismatch \u2014 refusing"},
        {ok200(std::string(587, 'x')), 0, "image too small / empty"},
        {"HTTP/1.0 404 Not Found\r\n\r\n" + signed_image(good), 0, "http status not 200"},
        {"no header end" + signed_image(good), 0, "http status not 200"},
        {ok200(signed_image(good)), 7, "image larger than the boot disk \u2014 refusing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Plain p(c.response, c.capacity);
        EXPECT_EQ(p.result, c.why);
        // Every refusal has to come before the first sector is written, so a rejected download
        // leaves the old system on the disk untouched.
        EXPECT_TRUE(p.env.disk.empty());
        EXPECT_TRUE(p.env.sock.all_closed());
    }
    // Cuts the 7 characters of "/s.conf" to get back to the folder made by mkdtemp.
    sh("rm -rf " + other.substr(0, other.size() - 7));
    // The status text is looked for in the first 64 header bytes, not only the status line.
    Plain p("HTTP/1.0 404 Not Found\r\nX-Was: 200\r\n\r\n" + signed_image(good), 8);
    // 4096 bytes are 8 sectors and the capacity is 8, so this also shows that an image exactly as
    // large as the disk is accepted.
    EXPECT_EQ(p.result, "wrote 8");
}

TEST(UpgradePlain, BeforeAnyTraffic) {
    UpEnv env;
    EXPECT_EQ(run(env, "ftp://host/x"), up::BAD_URL);
    EXPECT_EQ(run(env, "http://nowhere.test/x"), "cannot resolve host");
    // update.test resolves to SERVER and the URL names no port, so the connection goes to 80,
    // which is mapped to a port where no server was started.
    env.sock.redirect[{SERVER, 80}] = free_port();
    EXPECT_EQ(run(env, "http://update.test/x"), "connect failed");
    // The dead redirect is still in place, yet the expected error is about the disk, so the disk
    // must be checked before a connection is tried.
    env.boot = false;
    EXPECT_EQ(run(env, "http://update.test/x"), "no boot disk to write");
}

std::string admin(UpEnv& env, const std::string& rest) {
    // Cleared first, so the returned text belongs to this call alone. A nested call wipes the
    // outer call's output as well, which the re-entry test has to undo.
    env.out.clear();
    console::admin_upgrade(env, text(rest));
    return env.out;
}

TEST(UpgradeAdmin, WithoutNetworkOrWhileAnotherRuns) {
    UpEnv env;
    env.nic = false;
    EXPECT_EQ(admin(env, ""), "admin: no network \u2014 cannot check or pull an image\n");
    EXPECT_EQ(admin(env, "-y"), "admin: no network \u2014 cannot check or pull an image\n");
    // A second upgrade while one runs (here: typed from inside the first one's output).
    env.nic = true;
    std::string inner;
    env.on_print = [&] {
        if (inner.empty()) {
            // Set before the nested call, because that call prints too and comes back into this
            // callback. With inner still empty it would start upgrade after upgrade without end.
            inner = "-";
            // The nested admin clears env.out, so the outer upgrade's text is kept here and put
            // back afterwards for the check on the abort message.
            std::string saved = env.out;
            inner = admin(env, "-y");
            env.out = saved;
        }
    };
    admin(env, "http://10.0.2.100:1/x");
    EXPECT_EQ(inner, "admin: another upgrade is running\n");
    EXPECT_NE(env.out.find("admin: upgrade aborted: connect failed\n"), std::string::npos) << env.out;
    // The outer upgrade failed to connect, and a failed upgrade must not ask for a reboot.
    EXPECT_FALSE(env.reboot_requested);
}

TEST(UpgradeAdmin, PlainLocationPullsAtOnceAndAsksForTheReboot) {
    // 5000 bytes take 10 sectors, which is 5120 bytes on the disk and matches the 5 KiB in the
    // final message.
    PlainServer srv(ok200(signed_image(image(5000))));
    UpEnv env;
    env.sock.redirect[{SERVER, 8080}] = srv.port();
    // The blanks around the URL are deliberate: the printed location must appear without them.
    const std::string out = admin(env, "  http://10.0.2.100:8080/x.img  ");
    EXPECT_EQ(
        out.rfind("admin: pulling image from http://10.0.2.100:8080/x.img (nothing is written until it is "
                  "downloaded + verified)...\n",
                  0),
        0u)
        << out;
    EXPECT_NE(out.find("\nadmin: verified 5 KiB, written to the boot disk. Rebooting into the new OS...\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(env.reboot_requested);
}

TEST(UpgradePlain, SilenceStopsTheDownloadAfterTwentySeconds) {
    using clock = std::chrono::steady_clock;
    const std::string body = ok200(signed_image(image(4096)));
    // The header from ok200 is 36 bytes long, so 10 stops inside it and 100 stops 64 bytes into
    // the body. Both phases must notice the silence.
    for (std::size_t first : {std::size_t{10}, std::size_t{100}}) {  // inside the header, then in the body
        SCOPED_TRACE(first);
        // The rest would follow only after 40 seconds, well past the 23 second bound, so a client
        // without a time limit fails here.
        PlainServer srv(body, 40, first);
        UpEnv env;
        env.sock.redirect[{SERVER, 80}] = srv.port();
        const auto t0 = clock::now();
        EXPECT_EQ(run(env, "http://10.0.2.100/x.img"), "download stalled");
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        // The bounds leave some room around 20 seconds for scheduling and coarse timers. Each pass
        // really waits, so this test takes about 40 seconds in all.
        EXPECT_GE(s, 19.0);
        EXPECT_LE(s, 23.0);
        EXPECT_TRUE(env.disk.empty());
    }
}

// openssl s_server -WWW under the build's update-server key, serving dir.
struct Https {
    SServer srv;
    UpEnv env;
    // Default arguments are evaluated at each call, so Work::dir is already set when a test
    // constructs this.
    explicit Https(const std::string& key = build() + "/update_server_key.pem",
                   const std::string& cert = Work::dir + "/c.pem")
        : srv(Work::dir + "/www", key, cert) {
        env.sock.redirect[{SERVER, 443}] = srv.port();
    }
};

TEST(UpgradeHttps, PullsTheSignedImageAndReadsTheRelease) {
    // 2,600,000 / 512 is 5078.125, hence 5079 sectors with 448 zero bytes at the end. The size
    // lies between 2 and 3 MiB, so progress lines for 1 and 2 MiB are expected.
    const std::string img = image(2'600'000);
    put(Work::dir + "/www/kest/dist/kest-current.img", signed_image(img));
    put(Work::dir + "/www/kest/dist/release.txt", "184\n");
    Https h;
    ASSERT_TRUE(h.srv.ok());
    EXPECT_EQ(h.env.out, "");
    EXPECT_EQ(run(h.env, "https://10.0.2.100/kest/dist/kest-current.img"), "wrote 5079");
    EXPECT_EQ(h.env.written(), img + std::string(5079 * 512 - img.size(), '\0'));
    for (const char* line : {"  \u00b7 TLS 1.3 handshake \u2014 verifying pinned server key ...\n",
                             "  \u00b7 secure channel established \u2014 server authenticated\n",
                             "  \u00b7 downloaded 1 MiB ...\n", "  \u00b7 downloaded 2 MiB ...\n",
                             "  \u00b7 download complete (2539 KiB)"})
        EXPECT_NE(h.env.out.find(line), std::string::npos) << line << h.env.out;
    // At least 79 calls, about one for every 64 sectors, show that the machine keeps being
    // serviced during a long upgrade.
    EXPECT_GE(h.env.pumps, 5079 / 64);
    EXPECT_TRUE(h.env.sock.all_closed());

    for (auto [release, want] : {std::pair{"184\n", std::optional<std::uint32_t>(184)},
                                 std::pair{"build-184", std::optional<std::uint32_t>(184)},
                                 std::pair{"183\r\n185\n", std::optional<std::uint32_t>(183)},
                                 std::pair{"no digits\n", std::optional<std::uint32_t>()}}) {
        SCOPED_TRACE(release);
        // The server stays up while the file changes under it, and each query must see the new
        // content. For "183\r\n185\n" the first number counts, and text without digits gives no
        // build.
        put(Work::dir + "/www/kest/dist/release.txt", release);
        EXPECT_EQ(up::latest_build(h.env), want);
    }
    EXPECT_TRUE(h.env.sock.all_closed());
}

TEST(UpgradeHttps, AdminChecksAndPullsTheDefaultImage) {
    const std::string img = image(70'000);
    put(Work::dir + "/www/kest/dist/kest-current.img", signed_image(img));
    Https h;
    ASSERT_TRUE(h.srv.ok());
    struct Case {
        const char* release;
        const char* says;
    } cases[] = {
        {"184\n",
         "admin: checking for updates...\nadmin: UPDATE AVAILABLE \u2014 build 184 is published; you are on "
         "build 183.\n       Install it with:  admin upgrade -y\n"},
        {"183\n",
         "admin: checking for updates...\nadmin: up to date (build 183).  'admin upgrade -y' reinstalls the "
         "same build.\n"},
        {"100\n",
         "admin: checking for updates...\nadmin: you are on build 183, ahead of the published build 100.\n"},
    };
    for (const auto& c : cases) {
        put(Work::dir + "/www/kest/dist/release.txt", c.release);
        // Compared in full, so a check without -y must print nothing more, such as the line that
        // announces a pull.
        EXPECT_EQ(admin(h.env, ""), c.says);
    }
    const std::string out = admin(h.env, "-y");
    // rfind with position 0 can match only at the very start, so a result of 0 means that out
    // begins with this text.
    EXPECT_EQ(out.rfind("admin: pulling image from https://10.0.2.100/kest/dist/kest-current.img (nothing is "
                        "written until it is downloaded + verified)...\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("admin: verified 68 KiB, written to the boot disk."), std::string::npos) << out;
    // The disk holds 137 whole sectors, 70,144 bytes, so the 144 bytes of padding are cut off
    // before comparing.
    EXPECT_EQ(h.env.written().substr(0, img.size()), img);
    EXPECT_TRUE(h.env.reboot_requested);
    UpEnv nobody;
    nobody.sock.redirect[{SERVER, 443}] = free_port();
    EXPECT_EQ(admin(nobody, ""),
              "admin: checking for updates...\nadmin: couldn't reach the update server (offline?). "
              "Use 'admin upgrade <url>' to install directly.\n");
    // Running the command twice inside one expression works because admin clears the output each
    // time and both runs fail alike. The newline in the search text ties the match to the start of
    // a line.
    EXPECT_EQ(admin(nobody, "-y").substr(admin(nobody, "-y").find("\nadmin: upgrade aborted")),
              "\nadmin: upgrade aborted: tcp connect failed\n");
}

TEST(UpgradeHttps, AnotherServerKeyIsRefused) {
    put(Work::dir + "/www/kest/dist/release.txt", "184\n");
    Https h(Work::dir + "/k2.pem", Work::dir + "/c2.pem");
    ASSERT_TRUE(h.srv.ok());
    EXPECT_EQ(run(h.env, "https://10.0.2.100/kest/dist/kest-current.img"),
              "server cert key does not match pin");
    // A refused key and an unreachable server, tried below, both yield an empty result, so a
    // caller of latest_build cannot tell them apart.
    EXPECT_EQ(up::latest_build(h.env), std::nullopt);
    EXPECT_TRUE(h.env.disk.empty());
    UpEnv nobody;
    nobody.sock.redirect[{SERVER, 443}] = free_port();
    EXPECT_EQ(up::latest_build(nobody), std::nullopt);
}

}  // namespace
