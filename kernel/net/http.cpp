// HTTP GET over one TCP connection, with a bounded read.
#include "net/http.hpp"

namespace net {

namespace {

struct Writer {
    MutBytes out;
    std::size_t len = 0;
    bool fits = true;
    void put(Bytes b) {
        if (b.size() > out.size() - len) {
            fits = false;
            return;
        }
        kest::copy(out.subspan(len), b);
        len += b.size();
    }
    void put(const char* s) {
        std::size_t n = 0;
        while (s[n]) ++n;
        put(kest::as_bytes(s, n));
    }
};

}  // namespace

std::optional<std::size_t> http_request(Bytes host, Bytes path, MutBytes out) {
    Writer w{out.size() < HTTP_REQUEST_MAX ? out : out.first(HTTP_REQUEST_MAX)};
    w.put("GET ");
    if (path.empty())
        w.put("/");
    else
        w.put(path);
    w.put(" HTTP/1.0\r\nHost: ");
    w.put(host);
    w.put("\r\nConnection: close\r\n\r\n");
    if (!w.fits) return std::nullopt;
    return w.len;
}

std::optional<std::size_t> http_get(HttpEnv& e, Bytes host, Bytes path, MutBytes out) {
    u8 req[HTTP_REQUEST_MAX];
    auto len = http_request(host, path, req);
    if (!len) return std::nullopt;  // refused before any lookup or connection
    auto ip = parse_ipv4(host);
    if (!ip) ip = e.resolve(host);
    if (!ip) return std::nullopt;
    auto s = e.connect(*ip, HTTP_PORT);
    if (!s) return std::nullopt;
    if (!e.send(*s, Bytes(req, *len))) {
        e.close(*s);
        return std::nullopt;
    }
    // Read until the server ends the stream or the buffer is full; a server that
    // keeps the connection open and silent ends it after the idle bound, and no
    // read outlasts the overall one. What arrived is returned either way.
    std::size_t total = 0;
    const u64 start = e.now_us();
    u64 last_byte = start;
    while (total < out.size()) {
        auto n = e.recv(*s, out.subspan(total), HTTP_READ_POLLS);
        if (!n) break;
        u64 now = e.now_us();
        if (*n > 0) {
            total += *n;
            last_byte = now;
        } else if (now - last_byte >= HTTP_IDLE_US) {
            break;
        }
        if (now - start >= HTTP_TOTAL_US) break;
    }
    e.close(*s);
    return total;
}

}  // namespace net
