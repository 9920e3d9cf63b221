// The request parsers and path rules of ferrow: request line, query, percent
// decoding, the path under the web root, content types and the two headers it
// reads. Pure functions over byte spans, shared by the target and host builds.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "bb.hpp"

namespace ferrow {

inline constexpr std::size_t REQUEST_BYTES = 4096;  // one request, cut beyond
inline constexpr std::size_t PATH_BYTES = 512;      // a decoded or resolved path

enum class Method : u8 { Get = 0, Head = 1, Post = 2, Other = 3, Malformed = 0xFF };

struct RequestLine {
    Method method;
    Bytes target;
};

[[nodiscard]] RequestLine parse_request_line(Bytes request);
[[nodiscard]] std::string_view method_name(Method m);  // GET, HEAD, POST; empty otherwise
// The bytes before the first '?'.
[[nodiscard]] Bytes strip_query(Bytes target);
// The bytes after the first '?'; empty without one.
[[nodiscard]] Bytes query_of(Bytes target);
[[nodiscard]] std::optional<u8> hexval(u8 c);
// The decoded length; none for a broken escape or a full output.
[[nodiscard]] std::optional<std::size_t> percent_decode(Bytes src, MutBytes out);

// resolve_path results.
inline constexpr u8 PATH_OK = 0, PATH_BAD = 1, PATH_TRAVERSAL = 2;
struct Resolved {
    u8 code;
    std::size_t len;  // for PATH_OK
};
// The decoded path under root, with index for a directory. Components are
// trimmed of spaces and tabs as the store trims them, so the path checked here
// is the path the store opens.
[[nodiscard]] Resolved resolve_path(Bytes path, Bytes root, Bytes index, MutBytes out);

// The last four bytes are ".gsh".
[[nodiscard]] bool ends_with(Bytes path);
[[nodiscard]] std::string_view content_type(Bytes path);
// Equal length and equal bytes once A-Z are folded to lower case.
[[nodiscard]] bool eq_ci(Bytes a, Bytes b);
// Where the head ends: the index after the first "\r\n\r\n".
[[nodiscard]] std::optional<std::size_t> head_end(Bytes request);
[[nodiscard]] std::optional<u64> content_length(Bytes head);
[[nodiscard]] Bytes host_header(Bytes head);

}  // namespace ferrow
