// ferrow on Kestrin: the server over the system calls.
#include "server.hpp"

namespace ferrow {
namespace {

using kest_rt::Sys;

// Turns a system call's result into the optional the server expects; which error it was is lost
// here.
std::optional<u64> value(kest_rt::Res r) {
    if (!r) return std::nullopt;
    return r.value();
}

// The Io that server.hpp's templates are instantiated with. It holds no state: each method passes
// straight to one system call, and failures become an empty optional, false or -1.
struct SysIo {
    void print(Bytes text) { (void)Sys::write(text); }
    std::optional<std::size_t> read_file(u64 code, Bytes path, MutBytes buf) {
        return value(Sys::read_in(code, path, buf));
    }
    bool write_file(u64 code, Bytes path, Bytes data) { return Sys::write_file(code, path, data).ok(); }
    bool append_file(u64 code, Bytes path, Bytes data) { return Sys::append_file(code, path, data).ok(); }
    bool mkdir(u64 code, Bytes path) { return Sys::mkdir(code, path).ok(); }
    std::optional<u64> listen(u16 port) { return value(Sys::listen(port)); }
    std::optional<u64> accept(u64 listener) { return value(Sys::accept(listener)); }
    std::int64_t recv(u64 conn, MutBytes buf, u64 timeout_ms) {
        auto r = Sys::recv(conn, buf, timeout_ms);
        // Errors become -1, so the receive loop's single test for n <= 0 covers them along with a
        // closed connection.
        return r ? static_cast<std::int64_t>(r.value()) : -1;
    }
    bool send(u64 conn, Bytes data) { return Sys::send(conn, data).ok(); }
    void close(u64 conn) { (void)Sys::close(conn); }
    std::optional<u64> exec(Bytes name, Bytes args, MutBytes out) {
        return value(Sys::exec(name, args, out));
    }
    std::optional<u64> fopen(u64 code, Bytes path) { return value(Sys::fopen(code, path)); }
    std::optional<std::size_t> fread(u64 h, u64 offset, MutBytes buf) {
        return value(Sys::fread(h, offset, buf));
    }
    std::optional<u64> fsize(u64 h) { return value(Sys::fsize(h)); }
    void fclose(u64 h) { (void)Sys::fclose(h); }
};

}  // namespace

// Returns only after the self-test or when the port cannot be bound; otherwise run stays in the
// serving loop.
std::int32_t main(const u8* args, u64 len) {
    SysIo io;
    return run(io, Bytes(args, len));
}

}  // namespace ferrow

// Sits outside the namespace and forwards the argument bytes to ferrow::main.
std::int32_t kest_program_main(kest::Bytes args) { return ferrow::main(args.data(), args.size()); }
