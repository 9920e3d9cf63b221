// ferrow's parsers, configuration, start-up and request handling, over the
// store's own code in memory and a scripted connection and gsh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrow_fakes.hpp"

namespace {

using namespace ferrow_test;
using ferrow::Method;

// Gives the resolved path, or "#" and the result code, so one string in a table row can state
// either outcome. "#2" is expected for "." and ".." components, "#1" for empty ones, control bytes
// and results that do not fit.
std::string resolve(const std::string& path, const std::string& root = "default/www",
                    const std::string& index = "index.html", int* code = nullptr) {
    kest::u8 out[ferrow::PATH_BYTES];
    auto r = ferrow::resolve_path(B(path), B(root), B(index), out);
    if (code) *code = r.code;
    if (r.code != ferrow::PATH_OK) return "#" + std::to_string(r.code);
    return S(Bytes(out, r.len));
}

TEST(FerrowConfig, EdgeCases) {
    struct Case {
        std::string text;
        unsigned port;
        std::string root, index;
    };
    // 200 bytes, well over the 128 that are kept of a root, so its row shows that a long name is
    // cut and not refused.
    const std::string r200(200, 'r');
    // A key that a row leaves out, misspells or gives a bad value must show its default. Key names
    // are matched with case, so "Port" sets nothing, and "443abc" counts as 443 because the digits
    // before the first other byte are used.
    const Case cases[] = {
        {"# comment\nport = 8080\nroot = mysite/www\n\nindex=home.html\n", 8080, "mysite/www", "home.html"},
        {"port = 0\n", 80, "default/www", "index.html"},
        {"port = 70000\n", 80, "default/www", "index.html"},
        {"port = http\n", 80, "default/www", "index.html"},
        {"port = 999999999999\n", 80, "default/www", "index.html"},
        {"Port = 8080\n", 80, "default/www", "index.html"},
        {"port = 81\nport = 0\n", 81, "default/www", "index.html"},  // a bad value keeps the previous one
        {"port = 8080\r\nroot = a\r\n", 8080, "a\r", "index.html"},  // CRLF: the CR stays in names
        {"root = " + r200 + "\n", 80, r200.substr(0, 128), "index.html"},
        {"\t root\t=\t  x y \t\nnothing here\n=\nindex", 80, "x y", "index.html"},
        {"root = a\nroot = b", 80, "b", "index.html"},  // the last line needs no line feed
        {"port = 443abc\n", 443, "default/www", "index.html"},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh configuration: parse_config changes it in place and leaves a
        // field alone when the value is bad, so a shared one would carry values from row to row.
        ferrow::Config cfg = ferrow::default_config();
        ferrow::parse_config(B(c.text), cfg);
        EXPECT_EQ(cfg.port, c.port) << c.text;
        EXPECT_EQ(S(cfg.root()), c.root) << c.text;
        EXPECT_EQ(S(cfg.index()), c.index) << c.text;
    }
}

TEST(FerrowPaths, Resolve) {
    struct Case {
        std::string path, want;
    };
    // Wanted is the joined path or "#" with the code. A blank component is trimmed to nothing
    // before it is judged, which is why "/a/ /../x" fails as empty (#1) before its ".." is
    // reached.
    const Case cases[] = {
        {"/", "default/www/index.html"},
        {"", "default/www/index.html"},
        {"/css/site.css", "default/www/css/site.css"},
        {"/sub/", "default/www/sub/index.html"},
        {"/a b", "default/www/a b"},
        {"/v1.2..3/x", "default/www/v1.2..3/x"},
        {"/../etc/passwd", "#2"},
        {"/a/../b", "#2"},
        {"/./a", "#2"},
        {"/a//b", "#1"},
        {"//", "default/www/index.html"},  // one leading and one trailing slash dropped
        {std::string("/a\0b", 4), "#1"},
        {"/a\tb", "#1"},
        // Components are trimmed as the store trims them.
        {"/ ../server.conf", "#2"},
        {"/ ../ ../server.conf", "#2"},
        {"/.. /.. /server.conf", "#2"},
        {"/a/ /../x", "#1"},
        {"/x.gsh/ ", "#1"},
        {"/x.gsh ", "default/www/x.gsh"},
        {"/ a / b ", "default/www/a/b"},
        {"/a//../b", "#1"},  // the first bad component decides
        {"/a/..//b", "#2"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.path), c.want) << c.path;
    // A 128-byte root with a 500-byte path does not fit: refused, not cut.
    EXPECT_EQ(resolve("/" + std::string(499, 'p'), std::string(128, 'r')), "#1");
    // 128 root bytes, the slash and 383 path bytes make exactly 512, which still fits. The refused
    // path above would need 128 + 1 + 499 = 628.
    EXPECT_EQ(resolve("/" + std::string(383, 'p'), std::string(128, 'r')).size(), 512u);
}

TEST(FerrowParsers, RequestLineDecodeHeaders) {
    auto rl = ferrow::parse_request_line(B("POST /x?y HTTP/1.1\r\n"));
    EXPECT_EQ(rl.method, Method::Post);
    // The query stays in the target here; it must still be there later for the access log and the
    // page context.
    EXPECT_EQ(S(rl.target), "/x?y");
    // An unknown or lower-case method is Other, not Malformed. The difference reaches the client:
    // PUT is answered 405, a line that does not parse 400.
    EXPECT_EQ(ferrow::parse_request_line(B("PUT / HTTP/1.1\r\n")).method, Method::Other);
    EXPECT_EQ(ferrow::parse_request_line(B("get / HTTP/1.1\r\n")).method, Method::Other);
    EXPECT_EQ(ferrow::parse_request_line(B("GET\r\n")).method, Method::Malformed);
    // Two spaces in a row leave an empty target between them, which makes the line malformed.
    EXPECT_EQ(ferrow::parse_request_line(B("GET  HTTP/1.1\r\n")).method, Method::Malformed);
    // Without a line feed the request line is unfinished and must not be used, even if it looks
    // whole. The one-byte trickle in ReceiveBound gets its 400 from this rule.
    EXPECT_EQ(ferrow::parse_request_line(B("GET / HTTP/1.1")).method, Method::Malformed);
    // The version may be missing and a bare line feed is enough to end the line.
    EXPECT_EQ(S(ferrow::parse_request_line(B("GET /only\n")).target), "/only");

    // Eight bytes on purpose: the last two decodes of this group test the output bound with nine
    // bytes, then with exactly eight.
    kest::u8 out[8];
    // "+" stays a plus sign and does not become a space; %41 is 'A' and %6a is 'j', so hex digits
    // work in both cases.
    auto d = ferrow::percent_decode(B("a+%41%6a"), out);
    ASSERT_TRUE(d);
    EXPECT_EQ(S(Bytes(out, *d)), "a+Aj");
    EXPECT_FALSE(ferrow::percent_decode(B("%zz"), out));
    EXPECT_FALSE(ferrow::percent_decode(B("/a%2"), out));
    EXPECT_FALSE(ferrow::percent_decode(B("123456789"), out));  // output full
    EXPECT_TRUE(ferrow::percent_decode(B("12345678"), out));

    // The header name matches in any case and the blanks around the value are dropped. A header
    // with no value counts as 0, which differs from no header at all, where the result is empty.
    EXPECT_EQ(ferrow::content_length(B("POST / HTTP/1.1\r\ncontent-LENGTH:  42 \r\n\r\n")), 42u);
    EXPECT_EQ(ferrow::content_length(B("POST / HTTP/1.1\r\nContent-Length:\r\n\r\n")), 0u);
    // The blank line ends the head, so a header-like line in the body must not be taken for a
    // length.
    EXPECT_FALSE(ferrow::content_length(B("POST / HTTP/1.1\r\n\r\nContent-Length: 5\r\n")));
    // 2^64 + 7 wraps to 7; the receive test subtracts, so nothing overflows there.
    EXPECT_EQ(ferrow::content_length(B("P / H\r\nContent-Length: 18446744073709551623\r\n\r\n")), 7u);
    EXPECT_TRUE(ferrow::request_complete(B("P / H\r\nContent-Length: 2\r\n\r\nab")));
    // Adding a length of 2^64 - 1 to the head size would wrap to one less than the head, and the
    // request would look complete with any body. It has to stay incomplete.
    EXPECT_FALSE(ferrow::request_complete(B("P / H\r\nContent-Length: 18446744073709551615\r\n\r\nab")));
    EXPECT_EQ(S(ferrow::host_header(B("GET / HTTP/1.1\r\nX: y\r\nHOST:\t h.example \r\n\r\n"))), "h.example");
    EXPECT_EQ(S(ferrow::host_header(B("GET / HTTP/1.1\r\n\r\nHost: late\r\n"))), "");
    // Extensions are matched with case, so ".CSS" gets the default type. In the next check the dot
    // belongs to a directory name, so the file "c" has no extension.
    EXPECT_EQ(ferrow::content_type(B("x.CSS")), "application/octet-stream");
    EXPECT_EQ(ferrow::content_type(B("a.b/c")), "application/octet-stream");
    EXPECT_EQ(ferrow::content_type(B("x.conf")), "text/plain; charset=utf-8");
}

TEST(FerrowSelftest, AllPass) {
    FakeIo io;
    // The argument is trimmed before it is compared. The self-test must return without listening,
    // and the counts in its console line have to be updated here whenever a self-test is added or
    // removed.
    EXPECT_EQ(ferrow::run(io, B("  selftest\t")), 0);
    EXPECT_EQ(io.console, "ferrow selftest: 24 passed, 0 failed\n");
    EXPECT_FALSE(io.listened);
}

// ---- start-up and requests ----

struct Served {
    FakeIo io;
    std::string response() const { return io.sent; }
};

// Runs the whole program over one scripted connection.
void serve(FakeIo& io, std::vector<std::string> pieces, const std::string& args = "") {
    // The fake hands out one piece for each receive call, so the way the pieces are split decides
    // how many calls a request takes.
    io.pieces = std::move(pieces);
    io.connections = 1;
    // While serving, run does not return by itself; the fake ends it by throwing StopServing. An
    // ordinary return, such as the 1 after a failed listen, therefore fails the test.
    EXPECT_THROW((void)ferrow::run(io, B(args)), StopServing);
}

// Gives "" both for an empty body and when no blank line was sent, so the tests that want no body
// also check a header. The 4 skips the CR LF CR LF itself.
std::string body_of(const std::string& resp) {
    auto p = resp.find("\r\n\r\n");
    return p == std::string::npos ? "" : resp.substr(p + 4);
}

TEST(FerrowStart, StartUpSteps) {
    FakeIo io;
    ASSERT_TRUE(io.put("server.conf", "port = 8081\nroot = site\n"));
    // With no connection scripted, the run stops right after start-up and the console holds the
    // start-up lines alone.
    io.connections = 0;
    EXPECT_THROW((void)ferrow::run(io, B("selftest now")), StopServing);  // another argument serves
    // The order matters: configuration, web root and logs are ready before the port is bound, so
    // no request can arrive ahead of them.
    EXPECT_EQ(io.console,
              "ferrow: starting\nferrow: config loaded\nferrow: web root ready\n"
              "ferrow: logs ready, binding port\nferrow: listening\n");
    EXPECT_EQ(io.listened, 8081u);
    // The store held no index page, so start-up had to write the default one, and did so under
    // default/www although the configured root is "site".
    EXPECT_EQ(io.file(vfs::Dir::Files, "default/www/index.html"), std::string(ferrow::DEFAULT_PAGE));
    // Start-up puts this marker line in both logs; the exact log comparisons in the later tests
    // all begin with it.
    EXPECT_EQ(io.log("access.log"), "# ferrow start\n");
    EXPECT_EQ(io.log("error.log"), "# ferrow start\n");

    FakeIo empty;  // an existing empty index stays empty; the fallback config is read
    ASSERT_TRUE(empty.put("default/www/index.html", ""));
    ASSERT_TRUE(empty.put("default/config/default.conf", "port=9000"));
    empty.listen_fails = true;
    // When the port cannot be bound, run comes back with 1 and does not serve, so no StopServing
    // is thrown here.
    EXPECT_EQ(ferrow::run(empty, B("")), 1);
    EXPECT_EQ(empty.listened, std::nullopt);
    EXPECT_NE(empty.console.find("ferrow: failed to bind port\n"), std::string::npos);
    // Start-up has to tell an empty file from a missing one, or it would overwrite a page that was
    // left empty on purpose.
    EXPECT_EQ(empty.file(vfs::Dir::Files, "default/www/index.html"), "");
}

TEST(FerrowRequests, StaticAndErrors) {
    struct Case {
        std::string request;
        std::string status_line;
        std::string log;  // the line expected at the end of its log
    };
    // Access lines read method, target, status; error lines read status, target, reason. The
    // target is logged as received, with control bytes written as %01 or %7F, and "-" replaces it
    // when the request line did not parse.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET / 200\n"},
        {"GET /a%20b?q HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET /a%20b?q 200\n"},
        {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "405 / method-not-allowed\n"},
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 - malformed-request-line\n"},
        {"GET /a%2 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 /a%2 bad-percent-encoding\n"},
        {"GET /a//b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 /a//b bad-path\n"},
        {"GET /%20../server.conf HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "403 /%20../server.conf path-traversal\n"},
        {"GET /\x01\x7f HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 /%01%7F bad-path\n"},
        {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 /nope not-found\n"},
        {"GET /my%20page.gsh HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 /my%20page.gsh bad-path\n"},
    };
    for (const Case& c : cases) {
        // Each row gets its own store, logs and output, since the log tail and the close count
        // below must come from this request alone.
        FakeIo io;
        ASSERT_TRUE(io.put("default/www/a b", "spaced"));
        // The page exists, yet its row wants 400. The gsh argument string puts a space between the
        // page path and the context path, so a space inside the page path would be read as the
        // separator.
        ASSERT_TRUE(io.put("default/www/my page.gsh", "<? print(1) ?>"));
        serve(io, {c.request});
        EXPECT_EQ(io.sent.substr(0, io.sent.find("\r\n")), c.status_line) << c.request;
        // The first character picks the log: error lines start with the status digit, access lines
        // with the method.
        const std::string log =
            c.log[0] >= '0' && c.log[0] <= '9' ? io.log("error.log") : io.log("access.log");
        // The size is compared first because the subtraction is unsigned and would wrap if the log
        // were shorter than the expected tail.
        EXPECT_TRUE(log.size() >= c.log.size() && log.substr(log.size() - c.log.size()) == c.log)
            << c.request << " logged " << log;
        // The connection is closed exactly once, after an error response as well as after a page.
        EXPECT_EQ(io.closes, 1u);
        EXPECT_TRUE(io.exec_args.empty());
        // A 405 has to name the methods that are allowed.
        if (c.status_line.find("405") != std::string::npos) {
            EXPECT_NE(io.sent.find("\r\nAllow: GET, HEAD, POST\r\n"), std::string::npos);
        }
        if (c.request.find("a%20b") != std::string::npos) {
            EXPECT_EQ(body_of(io.sent), "spaced");
        }
    }
}

TEST(FerrowRequests, HeadAndLongTarget) {
    FakeIo io;
    serve(io, {"HEAD / HTTP/1.1\r\n\r\n"});
    // HEAD announces the length that GET would send, and sends no body.
    EXPECT_NE(io.sent.find("Content-Length: " + std::to_string(ferrow::DEFAULT_PAGE.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(body_of(io.sent), "");
    EXPECT_EQ(io.log("access.log"), "# ferrow start\nHEAD / 200\n");

    // A 300-byte target: the access line is cut at 256 bytes and has no LF.
    FakeIo lng;
    // 2 + 298 = 300 bytes of target. With "GET " in front, the 256-byte line keeps 252 of them and
    // loses the status too.
    const std::string target = "/?" + std::string(298, 'q');
    serve(lng, {"GET " + target + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(lng.log("access.log"), "# ferrow start\n" + ("GET " + target).substr(0, 256));
}

TEST(FerrowRequests, ReceiveBound) {
    // Nothing arrives: no response, the connection is closed.
    FakeIo silent;
    serve(silent, {});
    EXPECT_EQ(silent.sent, "");
    EXPECT_EQ(silent.closes, 1u);
    // One receive call and no retry: a connection that stays silent costs a single time-out.
    EXPECT_EQ(silent.timeouts, std::vector<kest::u64>{2000});

    // A trickle of one byte per receive: after the eighth call the request
    // is handled as it stands.
    FakeIo trickle;
    std::vector<std::string> bytes;
    // The request has 18 bytes but only eight calls are made, so "GET / HT" is all that arrives.
    // It has no line feed, hence the malformed-request-line below.
    for (char c : std::string("GET / HTTP/1.1\r\n\r\n")) bytes.emplace_back(1, c);
    serve(trickle, bytes);
    EXPECT_EQ(trickle.timeouts, std::vector<kest::u64>(8, 2000));
    EXPECT_EQ(trickle.sent.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(trickle.log("error.log"), "# ferrow start\n400 - malformed-request-line\n");

    // A head in three pieces is complete on the third.
    FakeIo pieces;
    serve(pieces, {"GET / HT", "TP/1.1\r\n", "\r\n", "ignored"});
    // Three calls for four pieces: once the blank line is in, receiving stops and the last piece
    // is not asked for.
    EXPECT_EQ(pieces.timeouts.size(), 3u);
    EXPECT_EQ(pieces.sent.substr(0, 15), "HTTP/1.1 200 OK");

    // A POST announcing 100 bytes with 20 sent is answered after the time-out.
    FakeIo post;
    // The empty second piece acts as a receive that timed out. It ends the wait for the missing 80
    // body bytes, and the request is answered with what came.
    serve(post, {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(20, 'x'), ""});
    EXPECT_EQ(post.timeouts.size(), 2u);
    EXPECT_EQ(post.sent.substr(0, 15), "HTTP/1.1 200 OK");

    // More than 4,096 bytes: the first 4,096 are the request.
    FakeIo big;
    serve(big, {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n"});
    // One call fills the buffer, which ends receiving although the blank line lies beyond it. The
    // request line is inside the first 4,096 bytes, so the page can still be served.
    EXPECT_EQ(big.timeouts.size(), 1u);
    EXPECT_EQ(big.sent.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(FerrowRequests, LargeFiles) {
    std::string data(40'000, '\0');
    // The i / 251 term keeps the chunks different. With i * 7 alone the bytes repeat every 256,
    // and byte 32,768 would equal byte 0; with it they are 130 and 0, so a chunk sent twice or out
    // of place shows up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    // Exactly 32,768 bytes, the size at which a file still ends on the chunk boundary; nothing may
    // be lost or added there.
    const std::string exact(32'768, 'e');
    // An ASSERT that fails inside this lambda leaves the lambda only, and the test goes on.
    auto setup = [&](FakeIo& io) {
        ASSERT_TRUE(io.put("default/www/big.bin", data));
        ASSERT_TRUE(io.put("default/www/exact.bin", exact));
    };
    {
        FakeIo io;
        setup(io);
        serve(io, {"GET /big.bin HTTP/1.1\r\n\r\n"});
        EXPECT_NE(io.sent.find("Content-Length: 40000\r\n"), std::string::npos);
        EXPECT_EQ(body_of(io.sent), data);
        EXPECT_TRUE(io.handles.empty());  // closed again
        EXPECT_EQ(io.log("access.log"), "# ferrow start\nGET /big.bin 200\n");
    }
    {
        FakeIo io;
        setup(io);
        serve(io, {"GET /exact.bin HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(body_of(io.sent), exact);
    }
    {
        FakeIo io;
        setup(io);
        serve(io, {"HEAD /big.bin HTTP/1.1\r\n\r\n"});
        EXPECT_NE(io.sent.find("Content-Length: 40000\r\n"), std::string::npos);
        EXPECT_EQ(body_of(io.sent), "");
    }
    {
        FakeIo io;  // no handle to be had: 500, never a cut 200
        setup(io);
        // The handle is opened before the head is sent, so the status can still become 500.
        io.fopen_fails = true;
        serve(io, {"GET /big.bin HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(io.sent.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(io.log("error.log"), "# ferrow start\n500 /big.bin file-read-failed\n");
    }
    {
        FakeIo io;  // a read failing after the head: the body ends short of the length
        setup(io);
        // The first 32,768 bytes have gone out when the read fails, and the 200 cannot be taken
        // back. The failure shows in the error log, with status 200, and the access log gets no
        // line.
        io.fread_fails_at = 32'768;
        serve(io, {"GET /big.bin HTTP/1.1\r\n\r\n"});
        EXPECT_NE(io.sent.find("Content-Length: 40000\r\n"), std::string::npos);
        EXPECT_EQ(body_of(io.sent), data.substr(0, 32'768));
        EXPECT_EQ(io.log("error.log"), "# ferrow start\n200 /big.bin file-read-failed\n");
        EXPECT_EQ(io.log("access.log"), "# ferrow start\n");
        // The handle must be released on the failing path as well.
        EXPECT_TRUE(io.handles.empty());
    }
}

TEST(FerrowDynamic, ContextArgumentsAndResults) {
    struct Case {
        std::string request;
        std::optional<std::pair<unsigned, std::string>> gsh;  // none: exec fails
        std::string status_line;
        std::string error_tail;  // last error.log line, or empty
    };
    const std::string full(40'000, 'g');
    // The number is the exit value. 256 is wanted as a success, its low byte being 0, while 3 and
    // 139 are failures and their output is not used.
    const Case cases[] = {
        {"GET /run.gsh?a=1&b=2 HTTP/1.1\r\n\r\n", std::pair{0u, std::string("page")}, "HTTP/1.1 200 OK", ""},
        {"GET /run.gsh HTTP/1.1\r\n\r\n", std::pair{256u, std::string("page")}, "HTTP/1.1 200 OK", ""},
        {"GET /run.gsh HTTP/1.1\r\n\r\n", std::pair{3u, std::string("x")},
         "HTTP/1.1 500 Internal Server Error", "500 /run.gsh gsh-nonzero-exit\n"},
        {"GET /run.gsh HTTP/1.1\r\n\r\n", std::pair{139u, std::string()},
         "HTTP/1.1 500 Internal Server Error", "500 /run.gsh gsh-nonzero-exit\n"},
        {"GET /run.gsh HTTP/1.1\r\n\r\n", std::nullopt, "HTTP/1.1 502 Bad Gateway",
         "502 /run.gsh gsh-exec-failed\n"},
        {"GET /run.gsh HTTP/1.1\r\n\r\n", std::pair{0u, full}, "HTTP/1.1 200 OK",
         "200 /run.gsh gsh-output-truncated\n"},
    };
    for (const Case& c : cases) {
        FakeIo io;
        io.gsh = [&](const std::string&) { return c.gsh; };
        serve(io, {c.request});
        EXPECT_EQ(io.sent.substr(0, io.sent.find("\r\n")), c.status_line) << c.request;
        // Exactly one run per request, with the page path and the context path as arguments. The
        // query is not part of the path; it travels in the context.
        ASSERT_EQ(io.exec_args, std::vector<std::string>{"default/www/run.gsh tmp/gsh.ctx"});
        const std::string err = io.log("error.log");
        if (!c.error_tail.empty()) {
            EXPECT_EQ(err.substr(err.size() - c.error_tail.size()), c.error_tail);
        }
        if (c.gsh && c.gsh->second == full) {
            // Output over 32,768 bytes is cut, and the length must be that of the cut body, or the
            // client would wait for bytes that never come.
            EXPECT_NE(io.sent.find("Content-Length: 32768\r\n"), std::string::npos);
            EXPECT_EQ(body_of(io.sent), full.substr(0, 32'768));
        }
    }
    FakeIo get;
    get.gsh = [](const std::string&) { return std::pair{0u, std::string("ok")}; };
    serve(get, {"GET /run.gsh?a=1&b=2 HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(get.exec_contexts[0], "METHOD GET\nQUERY a=1&b=2\n");
    EXPECT_EQ(get.log("access.log"), "# ferrow start\nGET /run.gsh?a=1&b=2 200\n");

    FakeIo post;  // the body stops at Content-Length
    post.gsh = get.gsh;
    serve(post, {"POST /run.gsh HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello, and more"});
    // The QUERY line is written even when there is no query. The body is the first 5 of the 15
    // bytes that arrived, as Content-Length says.
    EXPECT_EQ(post.exec_contexts[0], "METHOD POST\nQUERY \nBODY hello\n");

    FakeIo head;  // HEAD runs the page, sends the head only
    head.gsh = get.gsh;
    // The decoded trailing space is trimmed from the path, so this must run as x.gsh. Judged by
    // the raw target, the page would not end in .gsh.
    serve(head, {"HEAD /x.gsh%20 HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(head.exec_args, std::vector<std::string>{"default/www/x.gsh tmp/gsh.ctx"});
    EXPECT_EQ(head.exec_contexts[0], "METHOD HEAD\nQUERY \n");
    EXPECT_NE(head.sent.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_EQ(body_of(head.sent), "");

    FakeIo stale;  // a context that cannot be written stops the run
    stale.gsh = get.gsh;
    // The context file has one fixed path. If the page ran after a failed write, it could read the
    // context an earlier request left there.
    stale.ctx_write_fails = true;
    serve(stale, {"POST /run.gsh HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"});
    EXPECT_TRUE(stale.exec_args.empty());
    EXPECT_EQ(stale.sent.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(stale.log("error.log"), "# ferrow start\n500 /run.gsh gsh-context-failed\n");

    FakeIo longpath;  // a page path over 500 bytes
    ASSERT_TRUE(longpath.put("server.conf", "root = " + std::string(128, 'r')));
    longpath.gsh = get.gsh;
    // 128 + 1 + 370 + 4 = 503 bytes: short enough for a resolved path, which may have 512, but
    // over the 500 allowed for a page to run.
    const std::string target = "/" + std::string(370, 'p') + ".gsh";
    serve(longpath, {"GET " + target + " HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(longpath.exec_args.empty());
    EXPECT_EQ(longpath.sent.substr(0, 34), "HTTP/1.1 500 Internal Server Error");
    // The line is cut at 256 bytes: the long target leaves no room for the reason.
    EXPECT_EQ(longpath.log("error.log"), "# ferrow start\n" + ("500 " + target).substr(0, 256));
}

}  // namespace
