// The HTTP GET client: its request bytes, where it connects, and how its read ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http.hpp"
#include "tcp_fakes.hpp"

namespace {

using namespace net;
using kest::Bytes;
using kest::MutBytes;

// The view borrows the string's storage, so the string must outlive it. A temporary such as
// text("a") lasts until the end of the full expression, long enough for the call it is passed to.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const u8*>(s.data()), s.size()); }

// A server scripted by what each receive returns; the clock moves by `step` per receive.
struct ScriptHttp final : HttpEnv {
    std::vector<std::string> names;  // what went to DNS
    std::optional<Ip4> dns = Ip4{10, 99, 0, 1};
    // The handle given to the client. The fake's send, recv and close ignore its value; an empty
    // optional stands for a refused connection.
    std::optional<std::size_t> conn = 3;
    std::vector<std::pair<Ip4, u16>> connects;
    bool send_ok = true;
    std::string sent;
    std::vector<std::optional<std::string>> replies;  // one per receive; none = end of stream
    // Index of the reply being delivered. Once it passes the last reply, the server is silent but
    // the stream stays open.
    std::size_t next = 0;
    bool closed = false;
    u64 clock = 0, step = 100'000;
    unsigned receives = 0;

    std::optional<Ip4> resolve(Bytes host) override {
        names.emplace_back(host.begin(), host.end());
        return dns;
    }
    std::optional<std::size_t> connect(Ip4 ip, u16 port) override {
        connects.push_back({ip, port});
        return conn;
    }
    bool send(std::size_t, Bytes d) override {
        sent.append(d.begin(), d.end());
        return send_ok;
    }
    // Three outcomes: a count of bytes, 0 when nothing came within the budget, and none at end of
    // stream. End of stream does not advance `next`, so asking again gives the same answer.
    std::optional<std::size_t> recv(std::size_t, MutBytes buf, u32 budget) override {
        EXPECT_EQ(budget, HTTP_READ_POLLS);
        ++receives;
        // Time moves before the outcome is chosen, so silent receives also use up the client's
        // time limits.
        clock += step;
        if (next >= replies.size()) return 0;  // silent
        auto r = replies[next];
        if (!r) return std::nullopt;
        std::size_t n = r->size() < buf.size() ? r->size() : buf.size();
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<u8>((*r)[i]);
        // A reply larger than the buffer keeps its tail for the next receive: 10 bytes taken from
        // "0123456789abcdef" leave "abcdef".
        if (n == r->size())
            ++next;
        else
            replies[next] = r->substr(n);
        return n;
    }
    void close(std::size_t) override { closed = true; }
    u64 now_us() override { return clock; }
};

}  // namespace

TEST(HttpRequest, ExactBytesAndLimit) {
    u8 buf[HTTP_REQUEST_MAX];
    auto n = http_request(text("a"), text("/b"), buf);
    // The fixed text takes 44 bytes; host "a" adds 1 and path "/b" adds 2.
    ASSERT_EQ(n, 47u);
    EXPECT_EQ(std::string(buf, buf + *n), "GET /b HTTP/1.0\r\nHost: a\r\nConnection: close\r\n\r\n");
    // An empty path is requested as "/".
    n = http_request(text("web.test"), {}, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, buf + *n), "GET / HTTP/1.0\r\nHost: web.test\r\nConnection: close\r\n\r\n");
    // 44 + 20 + 480 = 544 bytes, over the limit of 512.
    std::string host20(20, 'h'), path(480, 'p');
    EXPECT_FALSE(http_request(text(host20), text(path), buf));
    // 512 exactly fits.
    std::string p(512 - 44 - 1, 'x');
    EXPECT_EQ(http_request(text("a"), text(p), buf), 512u);
    // The same 467-byte path with one more host byte makes 513, which is refused rather than cut
    // short.
    EXPECT_FALSE(http_request(text("ab"), text(p), buf));
}

TEST(HttpGet, WhereItConnectsAndWhatComesBack) {
    struct Case {
        const char* what;
        std::string host;
        std::string path;
        std::size_t cap;
        std::vector<std::optional<std::string>> replies;
        bool dns_answers;
        // Counts every byte received, status line and headers included: 15 + 4 + 2 = 21 in the
        // first case. Zero means connected but nothing stored; none means the request failed.
        std::optional<std::size_t> result;
        std::vector<std::string> asked;  // names sent to DNS
        bool connected;
    } cases[] = {
        {"name through DNS",
         "web.test",
         "/",
         64,
         {"HTTP/1.0 200 OK\r\n\r\nhi", std::nullopt},
         true,
         21,
         {"web.test"},
         true},
        {"dotted host, no DNS", "10.0.2.100", "/f", 64, {"abc", std::nullopt}, true, 3, {}, true},
        {"leading zeros are still an address", "010.000.002.100", "/", 64, {std::nullopt}, true, 0, {}, true},
        {"three parts is a name", "10.0.2", "/", 64, {std::nullopt}, true, 0, {"10.0.2"}, true},
        {"no answer", "nope.test", "/", 64, {}, false, std::nullopt, {"nope.test"}, false},
        {"10-byte buffer", "web.test", "/", 10, {"0123456789abcdef"}, true, 10, {"web.test"}, true},
        {"empty buffer", "web.test", "/", 0, {"x"}, true, 0, {"web.test"}, true},
        {"request too long: nothing asked",
         std::string(20, 'h'),
         std::string(480, 'p'),
         64,
         {},
         true,
         std::nullopt,
         {},
         false},
    };
    for (const Case& c : cases) {
        ScriptHttp e;
        e.replies = c.replies;
        if (!c.dns_answers) e.dns.reset();
        std::vector<u8> out(c.cap);
        auto r = http_get(e, text(c.host), text(c.path), out);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(e.names, c.asked) << c.what;
        EXPECT_EQ(!e.connects.empty(), c.connected) << c.what;
        // The guard also keeps connects[0] from being read when no connection was made.
        if (c.connected) {
            EXPECT_EQ(e.connects[0].second, 80) << c.what;
            EXPECT_TRUE(e.closed) << c.what;
            EXPECT_EQ(e.sent.substr(0, 4 + c.path.size()), "GET " + c.path) << c.what;
        }
    }
    ScriptHttp e;
    u8 out[8];
    EXPECT_EQ(http_get(e, text("10.0.2.100"), text("/"), out),
              0u);  // a silent server: nothing, after the idle bound
    EXPECT_EQ(e.connects[0].first, (Ip4{10, 0, 2, 100}));
    // A fresh script, so the clock, connections and closed flag of the previous call cannot
    // satisfy the next checks.
    e = ScriptHttp{};
    e.send_ok = false;
    EXPECT_FALSE(http_get(e, text("web.test"), text("/"), out));
    // A failed send must still release the connection.
    EXPECT_TRUE(e.closed);
    e = ScriptHttp{};
    e.conn.reset();
    EXPECT_FALSE(http_get(e, text("web.test"), text("/"), out));
}

TEST(HttpGet, ReadsEndByTime) {
    // Silent after one byte: 10 s without a byte ends it. The clock moves 0.1 s per receive.
    ScriptHttp idle;
    idle.replies = {"x"};
    u8 out[64];
    EXPECT_EQ(http_get(idle, text("web.test"), text("/"), out), 1u);
    // One receive brings the byte, then 100 empty ones of 0.1 s make up the 10 s.
    EXPECT_EQ(idle.receives, 1u + 100u);
    EXPECT_TRUE(idle.closed);
    // A byte every 9 s keeps it going until 60 s in all.
    ScriptHttp drip;
    // 9 s stays under the 10 s idle limit, so only the total limit can end this read.
    drip.step = 9'000'000;
    for (int i = 0; i < 20; ++i) drip.replies.push_back("y");
    // After six receives the clock is at 54 s, so a seventh is made; its byte counts although it
    // arrives at 63 s.
    EXPECT_EQ(http_get(drip, text("web.test"), text("/"), out), 7u);  // 9, 18, ... 63 s
    EXPECT_TRUE(drip.closed);
}

// The whole client over the real socket code, against a scripted server.
TEST(HttpGet, OverTcpToAScriptedServer) {
    using namespace tcptest;
    FakeEnv tcp;
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'z');
    // Sequence number of the server's next byte; it must advance by all that the server sends, SYN
    // included.
    u32 server_seq = 70'000;
    std::string request;
    // The next client byte the server expects. Only a segment starting exactly there is appended,
    // so a resend cannot duplicate request text.
    u32 next_ack = 0;
    bool responded = false;
    tcp.on_idle = [&](FakeEnv& env) {
        for (const Sent& s : env.out) {
            if (s.flags() == ti::SYN) {
                next_ack = s.seq() + 1;
                env.deliver(frame(s.dst, 80, s.src_port(), server_seq, next_ack, ti::SYN | ti::ACK, 65535));
                // A SYN takes up one sequence number, so the response starts at 70,001.
                server_seq += 1;
            } else if (s.data_len() > 0 && s.seq() == next_ack) {
                request.append(s.data().begin(), s.data().end());
                next_ack += static_cast<u32>(s.data_len());
                env.deliver(frame(s.dst, 80, s.src_port(), server_seq, next_ack, ti::ACK, 65535));
            }
        }
        // The size check comes first because size() - 4 would wrap on a shorter string and make
        // substr throw.
        if (!responded && request.size() > 4 && request.substr(request.size() - 4) == "\r\n\r\n") {
            responded = true;
            Bytes r = text(response);
            u16 port = env.sock(0).local_port;
            // The 3,041-byte response goes out as 1,460, 1,460 and 121 bytes, each piece starting
            // where the previous one ended.
            for (std::size_t off = 0; off < r.size(); off += 1460) {
                Bytes piece = r.subspan(off, std::min<std::size_t>(1460, r.size() - off));
                env.deliver(frame(PEER_IP, 80, port, server_seq, next_ack, ti::ACK, 65535, piece));
                server_seq += static_cast<u32>(piece.size());
            }
            // The FIN follows the last data byte, at 73,042, and gives the client its end of
            // stream.
            env.deliver(frame(PEER_IP, 80, port, server_seq, next_ack, ti::FIN | ti::ACK, 65535));
        }
        // Frames already handled are dropped, so the next call sees only new ones.
        env.out.clear();
    };
    struct OverTcp final : HttpEnv {
        FakeEnv& t;
        explicit OverTcp(FakeEnv& f) : t(f) {}
        // DNS has no answer here, so the test passes only if the dotted host is used directly as
        // an address.
        std::optional<Ip4> resolve(Bytes) override { return std::nullopt; }
        std::optional<std::size_t> connect(Ip4 ip, u16 port) override {
            return net::tcp::connect(t, ip, port);
        }
        bool send(std::size_t s, Bytes d) override { return net::tcp::send(t, s, d); }
        std::optional<std::size_t> recv(std::size_t s, MutBytes b, u32 budget) override {
            return net::tcp::recv(t, s, b, budget);
        }
        void close(std::size_t s) override { net::tcp::close(t, s); }
        // The client's time limits and the TCP timers run on the same fake clock.
        u64 now_us() override { return t.clock; }
    } env(tcp);
    // Larger than the response, so the read ends by the FIN and not by a full buffer.
    std::vector<u8> out(8192);
    auto n = http_get(env, text("10.0.2.2"), text("/"), out);
    ASSERT_EQ(n, response.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(*n)), response);
    EXPECT_EQ(request, "GET / HTTP/1.0\r\nHost: 10.0.2.2\r\nConnection: close\r\n\r\n");
    // The client must have closed its socket, and the slot must be free again.
    EXPECT_EQ(net::tcp::sockets_in_use(tcp), 0u);
}
