// Request parsing and path rules (see http.hpp).
#include "http.hpp"

#include "kest_rt/rt.hpp"

namespace ferrow {

namespace {

bool is(Bytes b, std::string_view s) { return kest::equal(b, bytes(s)); }

std::optional<std::size_t> find(Bytes b, u8 c) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] == c) return i;
    return std::nullopt;
}

// A header's value: the first line of the head whose name matches (ignoring
// case), with its carriage return dropped and its blanks trimmed.
std::optional<Bytes> header(Bytes head, std::string_view name) {
    const Bytes want = bytes(name);
    std::size_t pos = 0;
    while (pos < head.size()) {
        Bytes rest = head.subspan(pos);
        auto lf = find(rest, '\n');
        Bytes line = lf ? rest.first(*lf) : rest;
        pos += lf ? *lf + 1 : rest.size();
        // A blank line ends the head, so bytes of the body are never taken for a header.
        if (line.empty() || (line.size() == 1 && line[0] == '\r')) return std::nullopt;
        // The name includes its colon and must be followed by at least one byte. "Host:\r" is 6
        // bytes against 5, so it matches and gives an empty value.
        if (line.size() > want.size() && eq_ci(line.first(want.size()), want)) {
            Bytes v = line.subspan(want.size());
            // The carriage return goes first, so that blanks before it become the end of the value
            // and can be trimmed.
            if (!v.empty() && v.back() == '\r') v = v.first(v.size() - 1);
            return kest_rt::trim(v);
        }
    }
    return std::nullopt;
}

}  // namespace

// Needs a line end somewhere in the request, else the result is Malformed. The target is a view
// into the request, not a copy, so the request buffer must stay unchanged while it is in use.
RequestLine parse_request_line(Bytes request) {
    const RequestLine bad{Method::Malformed, {}};
    std::optional<std::size_t> end;
    for (std::size_t i = 0; i < request.size() && !end; ++i)
        if (request[i] == '\r' || request[i] == '\n') end = i;
    if (!end) return bad;
    Bytes line = request.first(*end);
    auto sp = find(line, ' ');
    if (!sp) return bad;
    Bytes m = line.first(*sp);
    Bytes rest = line.subspan(*sp + 1);
    auto sp2 = find(rest, ' ');
    // The version is optional and unchecked: without a second space the rest of the line is the
    // target.
    Bytes target = sp2 ? rest.first(*sp2) : rest;
    if (target.empty()) return bad;
    // Methods match by exact case, so "get" becomes Other, which the server answers with 405.
    Method method = is(m, "GET")    ? Method::Get
                    : is(m, "HEAD") ? Method::Head
                    : is(m, "POST") ? Method::Post
                                    : Method::Other;
    return {method, target};
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        default:
            return "";
    }
}

Bytes strip_query(Bytes target) {
    auto q = find(target, '?');
    return q ? target.first(*q) : target;
}

// Splits at the first mark only: "/p?a?b" gives "a?b".
Bytes query_of(Bytes target) {
    auto q = find(target, '?');
    return q ? target.subspan(*q + 1) : Bytes{};
}

std::optional<u8> hexval(u8 c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
    return std::nullopt;
}

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again.
std::optional<std::size_t> percent_decode(Bytes src, MutBytes out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < src.size();) {
        // Tested before each byte is stored: a result that exactly fills out is accepted, one byte
        // more is not.
        if (n == out.size()) return std::nullopt;
        u8 c = src[i];
        if (c == '%') {
            if (src.size() - i < 3) return std::nullopt;
            auto hi = hexval(src[i + 1]), lo = hexval(src[i + 2]);
            if (!hi || !lo) return std::nullopt;
            // The first digit is the high half: "%20" gives 2 * 16 + 0 = 32, a space.
            c = static_cast<u8>(*hi << 4 | *lo);
            i += 3;
        } else {
            ++i;
        }
        out[n++] = c;
    }
    return n;
}

// Expects a path that is already decoded, so that an escaped "%2e%2e" arrives here as ".." and is
// caught.
Resolved resolve_path(Bytes path, Bytes root, Bytes index, MutBytes out) {
    const Resolved bad{PATH_BAD, 0};
    for (u8 c : path)
        if (c < 0x20) return bad;
    std::size_t n = 0;
    bool fits = true;
    // Appends a piece whole or not at all. After a miss the scan goes on, so a later ".." still
    // decides the result; n never passes out.size(), so the subtraction cannot wrap.
    auto put = [&](Bytes b) {
        if (b.size() > out.size() - n) {
            fits = false;
            return;
        }
        for (std::size_t i = 0; i < b.size(); ++i) out[n + i] = b[i];
        n += b.size();
    };
    put(root);
    // One leading and one trailing slash are taken off before the components are checked. "//"
    // therefore names the index of the root, while "/a//" keeps an empty component and is bad.
    if (!path.empty() && path[0] == '/') path = path.subspan(1);
    bool dir = path.empty();
    if (!path.empty() && path.back() == '/') {
        dir = true;
        path = path.first(path.size() - 1);
    }
    if (!path.empty()) {
        // Left to right, the first empty, "." or ".." component decides.
        std::size_t pos = 0;
        for (;;) {
            Bytes rest = path.subspan(pos);
            auto slash = find(rest, '/');
            // Trimmed before the tests, so ".. " with a blank is treated as "..".
            Bytes comp = kest_rt::trim(slash ? rest.first(*slash) : rest);
            if (comp.empty()) return bad;
            if (is(comp, ".") || is(comp, "..")) return {PATH_TRAVERSAL, 0};
            put(bytes("/"));
            put(comp);
            if (!slash) break;
            pos += *slash + 1;
        }
    }
    if (dir) {
        put(bytes("/"));
        put(index);
    }
    // Checked last: out may hold an incomplete path by now, and its length must not be returned as
    // good.
    if (!fits) return bad;
    return {PATH_OK, n};
}

// The length test comes first because last(4) needs four bytes. Case matters: ".GSH" is served as
// a static file.
bool ends_with(Bytes path) { return path.size() >= 4 && is(path.last(4), ".gsh"); }

std::string_view content_type(Bytes path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type TYPES[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"wasm", "application/wasm"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"log", "text/plain; charset=utf-8"},
        {"conf", "text/plain; charset=utf-8"},
    };
    std::optional<std::size_t> dot;
    // Keeps the last dot, so "x.min.js" gives "js". With "v1.2/readme" the text after it is
    // "2/readme", which matches no entry and falls to the default type.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '.') dot = i;
    if (dot) {
        Bytes ext = path.subspan(*dot + 1);
        for (const Type& t : TYPES)
            if (is(ext, t.ext)) return t.type;
    }
    return "application/octet-stream";
}

bool eq_ci(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    // Upper and lower case lie 32 apart in ASCII: 'H' is 72 and 'h' is 104. Other bytes compare as
    // they are.
    auto low = [](u8 c) { return c >= 'A' && c <= 'Z' ? static_cast<u8>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (low(a[i]) != low(b[i])) return false;
    return true;
}

// The result equals request.size() when nothing follows the head, which leaves callers an empty
// body.
std::optional<std::size_t> head_end(Bytes request) {
    for (std::size_t i = 0; i < request.size() && request.size() - i >= 4; ++i)
        if (request[i] == '\r' && request[i + 1] == '\n' && request[i + 2] == '\r' && request[i + 3] == '\n')
            return i + 4;
    return std::nullopt;
}

// A missing header gives none, but one without leading digits gives 0; request_complete takes the
// request as complete in both cases. "12abc" gives 12.
std::optional<u64> content_length(Bytes head) {
    auto v = header(head, "content-length:");
    if (!v) return std::nullopt;
    u64 n = 0;  // wraps at 2^64, as the receive test never adds to it
    for (u8 c : *v) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A missing header and an empty one look the same to the caller.
Bytes host_header(Bytes head) {
    auto v = header(head, "host:");
    return v ? *v : Bytes{};
}

}  // namespace ferrow
