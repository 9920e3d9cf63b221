// HTTP GET client: one HTTP/1.0 request on port 80, the raw response (status
// line, headers and body, unparsed) into the caller's buffer.
#pragma once

#include <cstddef>
#include <optional>

#include "kest/bytes.hpp"
#include "net/net.hpp"
#include "net/tcp.hpp"

namespace net {

inline constexpr std::size_t HTTP_REQUEST_MAX = 512;
inline constexpr u16 HTTP_PORT = 80;
inline constexpr u32 HTTP_READ_POLLS = 300'000;   // budget of one receive
inline constexpr u64 HTTP_IDLE_US = 10'000'000;   // a server silent this long ends the read
inline constexpr u64 HTTP_TOTAL_US = 60'000'000;  // and no read lasts longer than this

// "GET " path " HTTP/1.0\r\nHost: " host "\r\nConnection: close\r\n\r\n" ("/" for an
// empty path); none when it exceeds 512 bytes or out.
[[nodiscard]] std::optional<std::size_t> http_request(Bytes host, Bytes path, MutBytes out);

// What the client needs: name lookup, the TCP operations and the clock.
class HttpEnv {
public:
    [[nodiscard]] virtual std::optional<Ip4> resolve(Bytes host) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> connect(Ip4 ip, u16 port) = 0;
    [[nodiscard]] virtual bool send(std::size_t socket, Bytes data) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> recv(std::size_t socket, MutBytes buf, u32 budget) = 0;
    virtual void close(std::size_t socket) = 0;
    virtual u64 now_us() = 0;

protected:
    ~HttpEnv() = default;
};

// A host written as a dotted address is that address; other names go to DNS.
// The bytes received (cut at the buffer's end), or none when nothing could be
// asked: an unknown host, a request over 512 bytes, no connection, a failed send.
[[nodiscard]] std::optional<std::size_t> http_get(HttpEnv& e, Bytes host, Bytes path, MutBytes out);

// ---- Kernel only (http_machine.cpp) ----
// Wait::Yield for a program's call: the waits give the processor away.
[[nodiscard]] std::optional<std::size_t> http_get(Bytes host, Bytes path, MutBytes out,
                                                  tcp::Wait w = tcp::Wait::Spin);

}  // namespace net
