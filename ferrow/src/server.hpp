// ferrow's start-up, serving loop, responses, logs and dynamic pages, written
// once over a small Io interface: the system calls on the target, sockets and
// the store's own code on a host. Io provides (all failures as values):
//   print(Bytes)                                   console write
//   read_file(code, path, buf) -> optional<size_t> whole-file read, cut at buf
//   write_file(code, path, data) -> bool           replace
//   append_file(code, path, data) -> bool
//   mkdir(code, path) -> bool
//   listen(port) -> optional<u64>; accept(listener) -> optional<u64>
//   recv(conn, buf, timeout_ms) -> int64 (<= 0: closed, timed out or failed)
//   send(conn, data) -> bool; close(conn)
//   exec(name, args, out) -> optional<u64>         (exit code & 0xFF) << 32 | bytes
//   fopen(code, path) -> optional<u64>; fread(h, offset, buf) -> optional<size_t>
//   fsize(h) -> optional<u64>; fclose(h)
#pragma once

#include <cstdint>

#include "config.hpp"
#include "http.hpp"
#include "kest/shown.hpp"
#include "kest_rt/rt.hpp"

namespace ferrow {

// Directory codes of the identity's own areas.
inline constexpr u64 FILES = 0, LOGS = 1, TMP = 2;

inline constexpr std::size_t WORK_BYTES = 32'768;   // config, file, context then gsh output
inline constexpr std::size_t HEADER_BYTES = 256;    // a response head
inline constexpr std::size_t LOG_BYTES = 256;       // a log line
inline constexpr std::size_t CONTEXT_BYTES = 4096;  // the gsh context
inline constexpr std::size_t ARGS_BYTES = 512;      // gsh's argument bytes
inline constexpr std::size_t PAGE_PATH_MAX = 500;   // longest page path handed to gsh
inline constexpr unsigned RECV_CALLS = 8;           // receive calls one request may take
inline constexpr u64 RECV_TIMEOUT_MS = 2000;        // each of them

// Everything a request needs, in the frame of the main function.
struct Buffers {
    u8 work[WORK_BYTES];
    u8 request[REQUEST_BYTES];
    u8 decoded[PATH_BYTES];
    u8 resolved[PATH_BYTES];
};

inline constexpr std::string_view DEFAULT_PAGE =
    "<!doctype html>\n"
    "<html>\n"
    "<head><meta charset=\"utf-8\"><title>Kestrin — ferrow</title></head>\n"
    "<body>\n"
    "<h1>Kestrin — ferrow is serving</h1>\n"
    "<p>This default page was created by ferrow at startup, in its own web root\n"
    "(<code>default/www/index.html</code>). Replace it to serve your own site.</p>\n"
    "</body>\n"
    "</html>\n";

inline constexpr std::string_view HTML = "text/html; charset=utf-8";

[[nodiscard]] constexpr std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Unknown";
    }
}

[[nodiscard]] constexpr std::string_view error_body(unsigned status) {
    switch (status) {
        case 400:
            return "<h1>400 Bad Request</h1>";
        case 403:
            return "<h1>403 Forbidden</h1>";
        case 404:
            return "<h1>404 Not Found</h1>";
        case 405:
            return "<h1>405 Method Not Allowed</h1>";
        case 502:
            return "<h1>502 Bad Gateway</h1>";
        default:
            return "<h1>500 Internal Server Error</h1>";
    }
}

// One log line: first field, the target with control bytes as %XX (so a
// line never breaks and no terminal sequence reaches a reader), last field.
template <class Io>
void log_line(Io& io, std::string_view file, Bytes first, Bytes target, Bytes last) {
    u8 buf[LOG_BYTES];
    BB line(buf);
    line.push(first);
    line.byte(' ');
    for (u8 c : target) {
        if (kest::is_control(c)) {
            constexpr char HEX[] = "0123456789ABCDEF";
            const u8 esc[3] = {'%', static_cast<u8>(HEX[c >> 4]), static_cast<u8>(HEX[c & 15])};
            line.push(Bytes(esc, 3));
        } else {
            line.byte(c);
        }
    }
    line.byte(' ');
    line.push(last);
    line.byte('\n');
    (void)io.append_file(LOGS, bytes(file), line.slice());
}

template <class Io>
void log_access(Io& io, Method m, Bytes target) {
    log_line(io, "access.log", bytes(method_name(m)), target, bytes("200"));
}

template <class Io>
void log_error(Io& io, unsigned status, Bytes target, std::string_view reason) {
    u8 num[8];
    BB s(num);
    s.num(status);
    log_line(io, "error.log", s.slice(), target, bytes(reason));
}

// The head of a response whose body has `length` bytes.
template <class Io>
void send_head(Io& io, u64 conn, unsigned status, std::string_view type, u64 length) {
    u8 buf[HEADER_BYTES];
    BB h(buf);
    h.push("HTTP/1.1 ");
    h.num(status);
    h.push(" ");
    h.push(reason_phrase(status));
    h.push("\r\nServer: ferrow\r\nContent-Type: ");
    h.push(type);
    h.push("\r\nContent-Length: ");
    h.num(length);
    if (status == 405) h.push("\r\nAllow: GET, HEAD, POST");
    h.push("\r\nConnection: close\r\n\r\n");
    (void)io.send(conn, h.slice());
}

template <class Io>
void send_response(Io& io, u64 conn, unsigned status, std::string_view type, Bytes body, bool with_body) {
    send_head(io, conn, status, type, body.size());
    if (!body.empty() && with_body) (void)io.send(conn, body);
}

template <class Io>
void send_error(Io& io, u64 conn, unsigned status, bool with_body) {
    send_response(io, conn, status, HTML, bytes(error_body(status)), with_body);
}

// One request as the handlers see it.
struct Request {
    u64 conn;
    Method method;
    Bytes target;    // raw, query included
    Bytes received;  // the whole request as it arrived
    bool with_body;  // false for HEAD
};

template <class Io>
void refuse(Io& io, const Request& r, unsigned status, std::string_view reason) {
    send_error(io, r.conn, status, r.with_body);
    log_error(io, status, r.target, reason);
}

// A file that fills the work buffer is sent from a handle, piece by piece,
// under the length the handle reports; it is never cut to a 200 with less.
template <class Io>
void serve_large(Io& io, const Request& r, Bytes path, MutBytes work) {
    auto h = io.fopen(FILES, path);
    if (!h) return refuse(io, r, 500, "file-read-failed");
    auto size = io.fsize(*h);
    std::size_t first = 0;
    if (size && r.with_body && *size > 0) {
        auto n = io.fread(*h, 0, work);
        if (!n || *n == 0)
            size.reset();
        else
            first = *n < work.size() ? *n : work.size();
    }
    if (!size) {
        io.fclose(*h);
        return refuse(io, r, 500, "file-read-failed");
    }
    send_head(io, r.conn, 200, content_type(path), *size);
    bool complete = true;
    if (r.with_body) {
        u64 sent = first < *size ? first : *size;
        bool open = io.send(r.conn, Bytes(work.data(), sent));
        while (open && sent < *size) {
            auto n = io.fread(*h, sent, work);
            if (!n || *n == 0) {
                complete = false;
                break;
            }
            u64 take = *n < work.size() ? *n : work.size();
            if (take > *size - sent) take = *size - sent;
            open = io.send(r.conn, Bytes(work.data(), take));
            sent += take;
        }
    }
    io.fclose(*h);
    if (complete)
        log_access(io, r.method, r.target);
    else
        log_error(io, 200, r.target, "file-read-failed");  // the connection closes short
}

template <class Io>
void serve_static(Io& io, const Request& r, Bytes path, MutBytes work) {
    kest::fill(work, 0);
    auto n = io.read_file(FILES, path, work);
    if (!n) return refuse(io, r, 404, "not-found");
    if (*n >= work.size()) return serve_large(io, r, path, work);
    send_response(io, r.conn, 200, content_type(path), Bytes(work.data(), *n), r.with_body);
    log_access(io, r.method, r.target);
}

// A .gsh page: the context file, then gsh's output as the response.
template <class Io>
void serve_dynamic(Io& io, const Request& r, Bytes path, MutBytes work) {
    BB ctx(work.first(CONTEXT_BYTES));
    ctx.push("METHOD ");
    ctx.push(method_name(r.method));
    ctx.push("\nQUERY ");
    ctx.push(query_of(r.target));
    ctx.push("\n");
    if (r.method == Method::Post) {
        Bytes body;
        if (auto end = head_end(r.received)) {
            body = r.received.subspan(*end);
            auto cl = content_length(r.received.first(*end));
            if (cl && *cl < body.size()) body = body.first(*cl);
        }
        ctx.push("BODY ");
        ctx.push(body);
        ctx.push("\n");
    }
    // Without the new context gsh would read the last one, another client's
    // POST body included.
    if (!io.write_file(TMP, bytes("gsh.ctx"), ctx.slice())) return refuse(io, r, 500, "gsh-context-failed");
    if (path.size() > PAGE_PATH_MAX) return refuse(io, r, 500, "gsh-arg-too-long");
    u8 argbuf[ARGS_BYTES];
    BB args(argbuf);
    args.push(path);
    args.push(" tmp/gsh.ctx");
    kest::fill(work, 0);
    auto res = io.exec(bytes("gsh"), args.slice(), work);
    if (!res) return refuse(io, r, 502, "gsh-exec-failed");
    if (((*res >> 32) & 0xFF) != 0) return refuse(io, r, 500, "gsh-nonzero-exit");
    u64 n = *res & 0xFFFFFFFF;
    if (n >= work.size()) {
        n = work.size();
        log_error(io, 200, r.target, "gsh-output-truncated");
    }
    send_response(io, r.conn, 200, HTML, Bytes(work.data(), n), r.with_body);
    log_access(io, r.method, r.target);
}

// Answers one received request.
template <class Io>
void handle_request(Io& io, u64 conn, const Config& cfg, Buffers& b, Bytes received) {
    RequestLine rl = parse_request_line(received);
    Request r{conn, rl.method, rl.target, received, true};
    if (rl.method == Method::Malformed) {
        send_error(io, conn, 400, true);
        log_error(io, 400, bytes("-"), "malformed-request-line");
        return;
    }
    if (rl.method == Method::Other) return refuse(io, r, 405, "method-not-allowed");
    r.with_body = rl.method != Method::Head;
    auto dn = percent_decode(strip_query(rl.target), b.decoded);
    if (!dn) return refuse(io, r, 400, "bad-percent-encoding");
    Resolved rp = resolve_path(Bytes(b.decoded, *dn), cfg.root(), cfg.index(), b.resolved);
    if (rp.code == PATH_BAD) return refuse(io, r, 400, "bad-path");
    if (rp.code == PATH_TRAVERSAL) return refuse(io, r, 403, "path-traversal");
    Bytes path(b.resolved, rp.len);
    if (ends_with(path)) {
        // gsh takes its two words apart at a space; a page path holding one
        // would hand it the wrong page.
        for (u8 c : path)
            if (c == ' ') return refuse(io, r, 400, "bad-path");
        return serve_dynamic(io, r, path, b.work);
    }
    serve_static(io, r, path, b.work);
}

// Whether the request is complete: its head has arrived, and the body its
// Content-Length announces. Written as a difference, so no length wraps.
[[nodiscard]] inline bool request_complete(Bytes received) {
    auto end = head_end(received);
    if (!end) return false;
    auto cl = content_length(received.first(*end));
    return !cl || received.size() - *end >= *cl;
}

// Receives one request and answers it; the caller closes the connection.
// The request gets a bounded number of receive calls, so a silent or
// trickling client cannot hold the single-threaded server for long.
template <class Io>
void handle_connection(Io& io, u64 conn, const Config& cfg, Buffers& b) {
    kest::fill(b.request, 0);
    std::size_t got = 0;
    for (unsigned call = 0; call < RECV_CALLS && got < REQUEST_BYTES; ++call) {
        std::int64_t n = io.recv(conn, MutBytes(b.request + got, REQUEST_BYTES - got), RECV_TIMEOUT_MS);
        if (n <= 0) break;
        got += static_cast<u64>(n) < REQUEST_BYTES - got ? static_cast<std::size_t>(n) : REQUEST_BYTES - got;
        if (request_complete(Bytes(b.request, got))) break;
    }
    if (got == 0) return;
    handle_request(io, conn, cfg, b, Bytes(b.request, got));
}

template <class Io>
[[noreturn]] void serve(Io& io, u64 listener, const Config& cfg, Buffers& b) {
    for (;;) {
        auto conn = io.accept(listener);
        if (!conn) continue;
        handle_connection(io, *conn, cfg, b);
        io.close(*conn);
    }
}

// The built-in checks of the parsers and path rules.
template <class Io>
std::int32_t selftest(Io& io) {
    u64 passed = 0, failed = 0;
    auto check = [&](bool ok, std::string_view name) {
        if (ok) {
            ++passed;
            return;
        }
        ++failed;
        io.print(bytes("FAIL: "));
        io.print(bytes(name));
        io.print(bytes("\n"));
    };
    auto is = [](Bytes b, std::string_view s) { return kest::equal(b, bytes(s)); };

    RequestLine rl = parse_request_line(bytes("GET /a/b.html?x=1 HTTP/1.1\r\n"));
    if (rl.method != Method::Get)
        check(false, "reqline-parse");
    else
        check(is(rl.target, "/a/b.html?x=1"), "reqline-target");
    check(parse_request_line(bytes("garbage")).method == Method::Malformed, "reqline-reject");
    check(parse_request_line(bytes("HEAD / HTTP/1.1\r\n")).method == Method::Head, "reqline-head");
    check(is(strip_query(bytes("/p?a=b")), "/p"), "strip-query");
    check(is(strip_query(bytes("/p")), "/p"), "strip-noquery");

    u8 dec[64];
    auto d = percent_decode(bytes("/a%20b"), dec);
    check(d && is(Bytes(dec, *d), "/a b"), "pct-space");
    check(!percent_decode(bytes("/a%2"), dec), "pct-truncated");
    check(!percent_decode(bytes("/a%zz"), dec), "pct-badhex");

    u8 out[256];
    auto path_is = [&](Bytes path, u8 code, std::string_view want) {
        Resolved r = resolve_path(path, bytes("default/www"), bytes("index.html"), out);
        return r.code == code && (code != PATH_OK || want.empty() || is(Bytes(out, r.len), want));
    };
    check(path_is(bytes("/"), PATH_OK, "default/www/index.html"), "resolve-root");
    check(path_is(bytes("/css/site.css"), PATH_OK, "default/www/css/site.css"), "resolve-file");
    check(path_is(bytes("/sub/"), PATH_OK, "default/www/sub/index.html"), "resolve-dir-index");
    check(path_is(bytes("/../etc/passwd"), PATH_TRAVERSAL, ""), "resolve-traversal");
    check(path_is(bytes("/a/../b"), PATH_TRAVERSAL, ""), "resolve-traversal-mid");
    check(path_is(bytes("/a//b"), PATH_BAD, ""), "resolve-empty-comp");
    const u8 nul[4] = {'/', 'a', 0, 'b'};
    check(path_is(Bytes(nul, 4), PATH_BAD, ""), "resolve-nul");
    check(path_is(bytes("/v1.2..3/x"), PATH_OK, ""), "resolve-dotty-name");

    check(content_type(bytes("a/b.html")) == HTML, "ct-html");
    check(content_type(bytes("x.css")) == "text/css", "ct-css");
    check(content_type(bytes("x.unknownext")).substr(0, 4) == "appl", "ct-default");
    check(ends_with(bytes("run.gsh")), "ends-gsh");

    Config c = default_config();
    parse_config(bytes("# comment\nport = 8080\nroot = mysite/www\n\nindex=home.html\n"), c);
    check(c.port == 8080, "cfg-port");
    check(is(c.root(), "mysite/www"), "cfg-root");
    check(is(c.index(), "home.html"), "cfg-index");

    check(is(host_header(bytes("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n")), "example.org"), "host-hdr");

    u8 tb[64];
    BB totals(tb);
    // Pieces rather than the formatter: its calls through pointers would hide
    // the deepest stack path from the budget check.
    totals.push("ferrow selftest: ");
    totals.num(passed);
    totals.push(" passed, ");
    totals.num(failed);
    totals.push(" failed\n");
    io.print(totals.slice());
    return failed != 0 ? 1 : 0;
}

// The program: the self-test, or start-up and serving forever.
template <class Io>
std::int32_t run(Io& io, Bytes args) {
    if (kest::equal(kest_rt::trim(args), bytes("selftest"))) return selftest(io);
    Buffers b;
    io.print(bytes("ferrow: starting\n"));
    Config cfg = default_config();
    MutBytes work(b.work);
    auto n = io.read_file(FILES, bytes("server.conf"), work);
    if (!n) n = io.read_file(FILES, bytes("default/config/default.conf"), work);
    if (n) parse_config(Bytes(b.work, *n < WORK_BYTES ? *n : WORK_BYTES), cfg);
    io.print(bytes("ferrow: config loaded\n"));
    (void)io.mkdir(FILES, bytes("default"));
    (void)io.mkdir(FILES, bytes("default/www"));
    u8 one[1];
    if (!io.read_file(FILES, bytes("default/www/index.html"), one))
        (void)io.write_file(FILES, bytes("default/www/index.html"), bytes(DEFAULT_PAGE));
    io.print(bytes("ferrow: web root ready\n"));
    (void)io.append_file(LOGS, bytes("access.log"), bytes("# ferrow start\n"));
    (void)io.append_file(LOGS, bytes("error.log"), bytes("# ferrow start\n"));
    io.print(bytes("ferrow: logs ready, binding port\n"));
    auto listener = io.listen(cfg.port);
    if (!listener) {
        io.print(bytes("ferrow: failed to bind port\n"));
        return 1;
    }
    io.print(bytes("ferrow: listening\n"));
    serve(io, *listener, cfg, b);
}

}  // namespace ferrow
