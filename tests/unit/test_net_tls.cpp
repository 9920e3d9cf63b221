// The TLS 1.3 client against openssl s_server and a scripted server made of
// Python's cryptography primitives, plus its ClientHello and record layer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/tls.hpp"
#include "net_host.hpp"

namespace {

using namespace nethost;
namespace tls = net::tls;
using kest::u8;

const Ipv4 LOOPBACK = {127, 0, 0, 1};

// The length comes from the string_view, so a name or request with zero bytes in it would keep its
// full size.
kest::Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// Key pairs and certificates made once with the openssl command line, and a web
// root for s_server -WWW.
class Keys : public ::testing::Environment {
public:
    // Filled by SetUp before the first test runs. Tests may use it in their bodies but not in
    // static initialisers, where it is still empty.
    static std::string dir;
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal. The result points into this local array, and the assignment to dir keeps the
        // path after SetUp returns.
        char tmpl[] = "/tmp/kest-tls-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string ec =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
            "/CN=update.test -days 30 ";
        // The tests pin the key in k.pem. The second pair has the same curve and the same subject,
        // so a server using it differs from the pinned one in nothing but its key.
        ASSERT_EQ(sh(ec + "-keyout " + dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null"), 0);
        ASSERT_EQ(sh(ec + "-keyout " + dir + "/k2.pem -out " + dir + "/c2.pem 2>/dev/null"), 0);
        // The ClientHello offers a single signature algorithm, bytes 4, 3, which is ECDSA on P-256
        // with SHA-256. A server that holds just this RSA pair cannot sign with it and has to give
        // up on the handshake.
        ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=update.test -days 30 -keyout " +
                     dir + "/rk.pem -out " + dir + "/rc.pem 2>/dev/null"),
                  0);
        // The doubled backslash leaves the newline escape to the shell's printf, so the file holds
        // the four bytes "184\n" that the tests compare with.
        sh("mkdir -p " + dir + "/www/kest/dist && printf '184\\n' > " + dir + "/www/kest/dist/release.txt");
        // A TLS record carries at most 16,384 bytes of content, so 300,000 bytes need at least 19
        // records.
        sh("head -c 300000 /dev/urandom > " + dir + "/www/big.bin");
    }
    void TearDown() override { sh("rm -rf " + dir); }
};
std::string Keys::dir;
// There is no main here, so the registration has to happen during static initialisation, and the
// variable exists to make that call run. GoogleTest owns the environment and deletes it, so
// nothing here may.
const auto* const KEYS = ::testing::AddGlobalTestEnvironment(new Keys);

// Everything the server sends until the end of the stream.
std::string read_all(tls::Tls& t) {
    std::string resp;
    u8 buf[4096];
    for (;;) {
        auto n = t.recv(buf);
        // An empty result (failure) and 0 (end of stream) both stop the loop. A broken connection
        // therefore shows up as a short response, which the callers notice when they compare the
        // text.
        if (!n || *n == 0) break;
        resp.append(reinterpret_cast<char*>(buf), *n);
    }
    return resp;
}

// Sends an HTTP/1.0 GET and reads the response.
std::string get(tls::Tls& t, const std::string& path) {
    // HTTP/1.0 without keep-alive makes the end of the stream the end of the response. That is
    // what read_all waits for, so no Content-Length has to be parsed.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: update.test\r\n\r\n";
    EXPECT_TRUE(t.send(text(req)));
    return read_all(t);
}

std::string body_of(const std::string& resp) {
    auto p = resp.find("\r\n\r\n");
    // The 4 skips the blank line itself. The search finds the first match, which ends the headers,
    // so the same four bytes inside a random body do no harm. A response without a header end
    // gives an empty body.
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

TEST(TlsOpenssl, PinnedServerCarriesRequestsBothWays) {
    SServer srv(Keys::dir + "/www", Keys::dir + "/k.pem", Keys::dir + "/c.pem");
    ASSERT_TRUE(srv.ok());
    const auto pin = pin_of_pem(Keys::dir + "/k.pem");
    SocketEnv env;
    const std::string name = "update.test";
    {
        auto c = tls::connect(env, LOOPBACK, srv.port(), text(name), pin);
        ASSERT_TRUE(c.ok()) << c.error();
        tls::Tls t = c.value();
        const std::string resp = get(t, "/kest/dist/release.txt");
        EXPECT_NE(resp.find(" 200"), std::string::npos) << resp;
        EXPECT_EQ(body_of(resp), "184\n");
        // The client serves one connection at a time, so the connect below would be refused as
        // busy without this close.
        t.close();
    }
    // A body of many records arrives byte for byte.
    auto c = tls::connect(env, LOOPBACK, srv.port(), text(name), pin);
    ASSERT_TRUE(c.ok()) << c.error();
    tls::Tls t = c.value();
    EXPECT_EQ(body_of(get(t, "/big.bin")), slurp(Keys::dir + "/www/big.bin"));
    t.close();
    EXPECT_FALSE(tls::busy());
    EXPECT_TRUE(env.all_closed());
}

// Every refusal leaves no socket open and the buffers free.
void expect_refused(SocketEnv& env, kest::u16 port, const tls::Pin& pin, const char* why,
                    const std::string& name = "update.test") {
    // An ASSERT here leaves this helper but not the calling test, so a loop over cases goes on to
    // the next one after a failure.
    auto c = tls::connect(env, LOOPBACK, port, text(name), pin);
    ASSERT_FALSE(c.ok());
    EXPECT_STREQ(c.error(), why);
    EXPECT_TRUE(env.all_closed());
    EXPECT_FALSE(tls::busy());
}

TEST(TlsOpenssl, RefusesWhatItDoesNotSpeakOrTrust) {
    // One pin serves all cases. The k2 server gets as far as showing its certificate and fails on
    // the pin. The other three share no signature scheme, cipher suite or protocol version with
    // the ClientHello, so they answer with something other than a ServerHello and the pin is never
    // reached.
    const auto pin = pin_of_pem(Keys::dir + "/k.pem");
    struct Case {
        const char* key;
        const char* cert;
        std::vector<std::string> extra;
        const char* why;
    } cases[] = {
        {"k2.pem", "c2.pem", {}, "server cert key does not match pin"},
        {"rk.pem", "rc.pem", {}, "expected ServerHello"},
        {"k.pem", "c.pem", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "expected ServerHello"},
        {"k.pem", "c.pem", {"-tls1_2"}, "expected ServerHello"},
    };
    for (const auto& cs : cases) {
        // The first case has no extra arguments, so extra[0] may be read only after the check for
        // empty.
        SCOPED_TRACE(cs.key + std::string(" ") + (cs.extra.empty() ? "" : cs.extra[0]));
        SServer srv(Keys::dir + "/www", Keys::dir + "/" + cs.key, Keys::dir + "/" + cs.cert, cs.extra);
        ASSERT_TRUE(srv.ok());
        SocketEnv env;
        expect_refused(env, srv.port(), pin, cs.why);
    }
    SocketEnv env;
    expect_refused(env, free_port(), pin, "tcp connect failed");
}

TEST(TlsOpenssl, SecondConnectIsBusyAndTheFirstGoesOn) {
    SServer srv(Keys::dir + "/www", Keys::dir + "/k.pem", Keys::dir + "/c.pem");
    ASSERT_TRUE(srv.ok());
    const auto pin = pin_of_pem(Keys::dir + "/k.pem");
    SocketEnv env;
    auto first = tls::connect(env, LOOPBACK, srv.port(), text("update.test"), pin);
    ASSERT_TRUE(first.ok()) << first.error();
    tls::Tls t = first.value();
    // Counted after the first connect, so that any further TCP connection made by the second
    // attempt would show as a difference.
    const int connects = env.connects;
    auto second = tls::connect(env, LOOPBACK, srv.port(), text("update.test"), pin);
    ASSERT_FALSE(second.ok());
    EXPECT_STREQ(second.error(), tls::BUSY);
    EXPECT_EQ(env.connects, connects);  // refused before any traffic
    // The refused attempt must not have touched the keys or buffers of the open connection. A full
    // request and response over it proves that.
    EXPECT_EQ(body_of(get(t, "/kest/dist/release.txt")), "184\n");
    t.close();
    EXPECT_FALSE(tls::busy());
}

// The scripted server's reply names what it saw: request size and extension order.
std::string fixture_exchange(const char* mode, const std::string& name = "update.test",
                             std::size_t request = 0) {
    Fixture fx(mode);
    EXPECT_NE(fx.port(), 0);
    SocketEnv env;
    auto c = tls::connect(env, LOOPBACK, fx.port(), text(name), fx.pin());
    // A refusal is returned as text, so the caller's comparison fails with the reason printed
    // instead of an empty string.
    if (!c.ok()) return std::string("refused: ") + c.error();
    tls::Tls t = c.value();
    // A request size of 0 selects the plain GET, which is 14 characters and two line ends: the 18
    // bytes that the expected replies name.
    std::string req = request ? std::string(request, 'x') : "GET / HTTP/1.0\r\n\r\n";
    EXPECT_TRUE(t.send(text(req)));
    std::string resp = read_all(t);
    t.close();
    return resp;
}

TEST(TlsFixture, RecordBoundariesDoNotMatter) {
    for (const char* mode : {"normal", "split", "packed", "ccs", "der33zero", "ticket"}) {
        SCOPED_TRACE(mode);
        // The order is in decimal: 43, 10, 13, 51 and 0 are the extensions 0x2b, 0x0a, 0x0d, 0x33
        // and 0 that ClientHelloLayout checks byte by byte, with server_name last.
        EXPECT_EQ(fixture_exchange(mode), "got 18 bytes, order 43,10,13,51,0\nhello over tls");
    }
}

TEST(TlsFixture, HostileHandshakesFailWithTheirReason) {
    struct Case {
        const char* mode;
        const char* why;
    } cases[] = {
        {"scheme0804", "unexpected CertVerify scheme (want ecdsa_p256)"},
        {"der33", "bad CertVerify DER"},
        {"finished_first", "Finished before CertVerify"},
        {"bad_finished", "server Finished mismatch"},
        {"small_order", "bad ServerHello"},
        {"hrr", "bad ServerHello"},
        {"plain_alert", "expected encrypted handshake"},
        {"big_hello", "no ServerHello"},
        {"big_record", "handshake read failed"},
        {"bad_sig", "CertificateVerify signature INVALID"},
        {"other_key", "server cert key does not match pin"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.mode);
        Fixture fx(cs.mode);
        ASSERT_NE(fx.port(), 0);
        // A new environment for each case keeps its socket bookkeeping apart, so the all_closed
        // check in expect_refused speaks for this handshake alone.
        SocketEnv env;
        expect_refused(env, fx.port(), fx.pin(), cs.why);
    }
}

TEST(TlsFixture, AlertsEndTheHandshakeAtOnceAndSilenceAfterTwentySeconds) {
    using clock = std::chrono::steady_clock;
    // Both modes end with the same error text, so only the time tells an alert acted on at once
    // from a wait that ran out. The bounds leave two seconds on either side of twenty.
    for (auto [mode, lo, hi] : {std::tuple{"enc_alert", 0.0, 2.0}, std::tuple{"stall", 18.0, 22.0}}) {
        SCOPED_TRACE(mode);
        Fixture fx(mode);
        ASSERT_NE(fx.port(), 0);
        SocketEnv env;
        // Taken after the fixture is up, so its start-up time does not count towards the limits.
        const auto t0 = clock::now();
        expect_refused(env, fx.port(), fx.pin(), "handshake read failed");
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        EXPECT_GE(s, lo);
        EXPECT_LE(s, hi);
    }
}

TEST(TlsFixture, ServerNamesUpTo359BytesAreSent) {
    // The ClientHello is 153 bytes plus the name, so 359 is the length that brings it to exactly
    // 512.
    EXPECT_EQ(fixture_exchange("normal", std::string(359, 'a')),
              "got 18 bytes, order 43,10,13,51,0\nhello over tls");
    SocketEnv env;
    tls::Pin pin{};
    // The name is checked before anything is sent, so the port and the pin play no part here.
    expect_refused(env, 443, pin, tls::NAME_TOO_LONG, std::string(360, 'a'));
    EXPECT_EQ(env.connects, 0);  // nothing on the wire
}

TEST(TlsFixture, RecordsOfTheLargestSizeGoOutWhole) {
    // The server reads one record and reports its content length.
    EXPECT_EQ(fixture_exchange("normal", "update.test", 16384).substr(0, 15), "got 16384 bytes");
}

TEST(TlsFixture, RecvHandsOutARecordInPiecesThenSeesTheAlert) {
    Fixture fx("recv_split");
    SocketEnv env;
    auto c = tls::connect(env, LOOPBACK, fx.port(), text("update.test"), fx.pin());
    ASSERT_TRUE(c.ok()) << c.error();
    tls::Tls t = c.value();
    u8 buf[4];
    std::string got;
    // Ten bytes through a 4-byte buffer come out as 4, 4 and 2. The last call returns the short
    // rest instead of waiting for more data to fill the buffer.
    for (std::size_t want : {4u, 4u, 2u}) {
        auto n = t.recv(buf);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, want);
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(t.recv(buf), std::optional<std::size_t>(0));  // close_notify
    t.close();
}

TEST(TlsFixture, ChangedTagGivesNoneAndOversizedSendIsRefused) {
    Fixture fx("tamper");
    SocketEnv env;
    auto c = tls::connect(env, LOOPBACK, fx.port(), text("update.test"), fx.pin());
    ASSERT_TRUE(c.ok()) << c.error();
    tls::Tls t = c.value();
    // One byte over the limit. It is static to keep an array of this size off the stack.
    static u8 big[tls::MAX_SEND + 1];
    const std::size_t sent = env.bytes_sent;
    // TLS 1.3 builds each record's nonce from the sequence number. If a refused send moved it on,
    // the server could not decrypt the next record, so both the count of bytes and the number must
    // stay as they were.
    const auto seq = t.out.seq;
    EXPECT_FALSE(t.send(big));
    EXPECT_EQ(env.bytes_sent, sent);
    EXPECT_EQ(t.out.seq, seq);
    EXPECT_TRUE(t.send(text("GET / HTTP/1.0\r\n\r\n")));
    u8 buf[64];
    // A record that fails authentication gives nullopt and not 0, because 0 means that the server
    // closed the stream in order.
    EXPECT_EQ(t.recv(buf), std::nullopt);
    t.close();
    EXPECT_TRUE(env.all_closed());
}

TEST(TlsPieces, ClientHelloLayout) {
    std::array<u8, 32> random{}, sid{};
    tls::Share pub{};
    // The three fields count up from 0x00, 0x40 and 0x80, so their bytes never overlap and a
    // swapped or shifted field shows in the comparison.
    for (int i = 0; i < 32; ++i)
        random[i] = static_cast<u8>(i), sid[i] = static_cast<u8>(0x40 + i),
        pub[i] = static_cast<u8>(0x80 + i);
    u8 area[tls::HELLO_AREA];
    const std::string name = "update.lan";  // 10 bytes
    const std::size_t n = tls::client_hello(area, random, sid, pub, text(name));
    ASSERT_EQ(n, 163u);
    // Handshake type 1, a three-byte length and the version bytes 3, 3. The length 159 is 2 for
    // the version, 32 random, 33 session id, 4 suites, 2 compression, 2 extensions length and 84
    // extensions; with the 4-byte header that makes 163.
    std::vector<u8> want = {1, 0, 0, 159, 3, 3};
    want.insert(want.end(), random.begin(), random.end());
    want.push_back(32);
    want.insert(want.end(), sid.begin(), sid.end());
    for (u8 b : {0, 2,    0x13, 0x01, 1, 0,  0, 84,            // suites, compression, extensions length
                 0, 0x2b, 0,    3,    2, 3,  4,                // supported_versions
                 0, 0x0a, 0,    4,    0, 2,  0, 0x1d,          // supported_groups
                 0, 0x0d, 0,    4,    0, 2,  4, 3,             // signature_algorithms
                 0, 0x33, 0,    38,   0, 36, 0, 0x1d, 0, 32})  // key_share
        want.push_back(b);
    want.insert(want.end(), pub.begin(), pub.end());
    // The lengths nest around the 10-byte name: 13 is the name with its type byte and two length
    // bytes, and 15 adds the two bytes of the list length.
    for (u8 b : {0, 0, 0, 15, 0, 13, 0, 0, 10}) want.push_back(b);  // server_name last
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(std::vector<u8>(area, area + n), want);
    EXPECT_EQ(tls::client_hello(area, random, sid, pub, text(std::string(359, 'a'))), 512u);
    // A result of 0 means that the name does not fit, and no hello is to be sent.
    EXPECT_EQ(tls::client_hello(area, random, sid, pub, text(std::string(360, 'a'))), 0u);
}

TEST(TlsPieces, DerSignatures) {
    auto der = [](std::vector<u8> r, std::vector<u8> s) {
        // The 4 counts the tag and length bytes of the two integers. Single-byte DER lengths hold
        // up to 127, which is enough for the 38 bytes of the longest case here.
        std::vector<u8> d = {0x30, static_cast<u8>(4 + r.size() + s.size()), 0x02, static_cast<u8>(r.size())};
        d.insert(d.end(), r.begin(), r.end());
        d.push_back(0x02);
        d.push_back(static_cast<u8>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
        return d;
    };
    // 0x81 has its top bit set, so as a DER integer it needs a leading zero to stay positive. r33z
    // has that form, while r33 starts with 1 and is a true 33-byte number that cannot fit in 32.
    std::vector<u8> r32(32, 0x81), s1 = {5};
    std::vector<u8> r33z = r32;
    r33z.insert(r33z.begin(), 0);
    std::vector<u8> r33 = r32;
    r33.insert(r33.begin(), 1);
    auto a = tls::der_ecdsa_rs(der(r33z, s1));
    ASSERT_TRUE(a);
    // The output is r in bytes 0 to 31 and s in 32 to 63. The leading zero of r is dropped, and
    // the one-byte s is padded on the left, so its 5 lands in the last byte.
    EXPECT_EQ((*a)[0], 0x81);
    EXPECT_EQ((*a)[63], 5);
    EXPECT_EQ((*a)[32], 0);
    EXPECT_FALSE(tls::der_ecdsa_rs(der(r33, s1)));
    auto cut = der(r32, s1);
    cut.pop_back();
    EXPECT_FALSE(tls::der_ecdsa_rs(cut));                                      // s runs past the end
    EXPECT_FALSE(tls::der_ecdsa_rs(std::vector<u8>{0x30, 6, 2, 1, 1, 2, 1}));  // under 8 bytes
}

}  // namespace
