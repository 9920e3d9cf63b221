// kest_rt: the runtime under every user program. It owns the entry point,
// the heap and the system-call facade; programs have nothing else beneath them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kest/bytes.hpp"
#include "kest/fmt.hpp"
#include "kest/result.hpp"

// The program's main function: the argument bytes as the kernel passed them
// (no terminator, no splitting). Its result is the exit code.
std::int32_t kest_program_main(kest::Bytes args);

namespace kest_rt {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

// System-call numbers.
namespace nr {
inline constexpr u64 WRITE = 0, READ_FILE = 1, LIST_DIR = 2, USER = 3, EXIT = 4, GETC = 5, WRITE_FILE = 6,
                     DELETE = 7, PUBLISH = 8, FETCH = 9, STAT = 10, LIST_PUB = 11, MKDIR = 12, MV = 13,
                     RMDIR = 14, HTTP_GET = 15, LISTEN = 16, ACCEPT = 17, RECV = 18, SEND = 19, CLOSE = 20,
                     POLL = 21, APPEND_FILE = 22, CONNECT = 23, LISTEN_30021 = 24, LOCAL_IP = 25, AUTH = 26,
                     DNS = 27, EXEC = 28, INTERACTIVE = 29, FOPEN = 30, FREAD = 31, FWRITE = 32, FFLUSH = 33,
                     FCLOSE = 34, FSIZE = 35;
}

// Directory codes.
namespace dir {
inline constexpr u64 FILES = 0, LOGS = 1, TMP = 2, CWD = 3, MNT = 4, SERVICE = 5, ROOT = 6;
}

// Software interrupt 0x80: number in RAX, arguments in RDI, RSI, RDX, R10, R8.
// Every register but RAX comes back unchanged.
inline std::int64_t syscall(u64 n, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0) {
    register u64 r10 asm("r10") = a3;
    register u64 r8 asm("r8") = a4;
    std::int64_t ret;
    asm volatile("int $0x80" : "=a"(ret) : "a"(n), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8) : "memory");
    return ret;
}

inline u64 addr(Bytes b) { return reinterpret_cast<u64>(b.data()); }
inline u64 addr(MutBytes b) { return reinterpret_cast<u64>(b.data()); }
inline Bytes bytes(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

enum class Error : u8 { Failed = 0 };  // the kernel said -1
using Res = kest::Result<u64, Error>;

// One wrapper per call; a negative kernel result is an Error.
struct Sys {
    static Res wrap(std::int64_t r) {
        return r < 0 ? Res(kest::Err{Error::Failed}) : Res(static_cast<u64>(r));
    }

    static Res write(Bytes text) { return wrap(syscall(nr::WRITE, addr(text), text.size())); }
    // The caller's files/ area (directory code 0).
    static Res read_file(Bytes path, MutBytes buf) { return read_in(dir::FILES, path, buf); }
    static Res read_in(u64 code, Bytes path, MutBytes buf) {
        return wrap(syscall(nr::READ_FILE, code, addr(path), path.size(), addr(buf), buf.size()));
    }
    static Res list_dir(u64 code, Bytes path, MutBytes buf) {
        return wrap(syscall(nr::LIST_DIR, code, addr(path), path.size(), addr(buf), buf.size()));
    }
    static Res user(MutBytes buf) { return wrap(syscall(nr::USER, addr(buf), buf.size())); }
    static Res getc() { return wrap(syscall(nr::GETC)); }
    static Res poll() { return wrap(syscall(nr::POLL)); }
    static Res interactive() { return wrap(syscall(nr::INTERACTIVE)); }
    static Res write_file(u64 code, Bytes path, Bytes data) {
        return wrap(syscall(nr::WRITE_FILE, code, addr(path), path.size(), addr(data), data.size()));
    }
    static Res append_file(u64 code, Bytes path, Bytes data) {
        return wrap(syscall(nr::APPEND_FILE, code, addr(path), path.size(), addr(data), data.size()));
    }
    static Res remove(u64 code, Bytes path) {
        return wrap(syscall(nr::DELETE, code, addr(path), path.size()));
    }
    static Res stat(u64 code, Bytes path) { return wrap(syscall(nr::STAT, code, addr(path), path.size())); }
    static Res mkdir(u64 code, Bytes path) { return wrap(syscall(nr::MKDIR, code, addr(path), path.size())); }
    static Res rmdir(u64 code, Bytes path) { return wrap(syscall(nr::RMDIR, code, addr(path), path.size())); }
    static Res mv(u64 from_code, Bytes from, u64 to_code, Bytes to) {
        return wrap(syscall(nr::MV, (from_code & 0xFF) | (to_code & 0xFF) << 8, addr(from), from.size(),
                            addr(to), to.size()));
    }
    static Res publish(u64 code, Bytes path, Bytes audience) {
        return wrap(syscall(nr::PUBLISH, code, addr(path), path.size(), addr(audience), audience.size()));
    }
    static Res fetch(Bytes query, MutBytes buf) {
        return wrap(syscall(nr::FETCH, addr(query), query.size(), addr(buf), buf.size()));
    }
    static Res list_pub(Bytes query, MutBytes buf) {
        return wrap(syscall(nr::LIST_PUB, addr(query), query.size(), addr(buf), buf.size()));
    }
    static Res http_get(Bytes target, MutBytes buf) {
        return wrap(syscall(nr::HTTP_GET, addr(target), target.size(), addr(buf), buf.size()));
    }
    static Res listen(u64 port) { return wrap(syscall(nr::LISTEN, port)); }
    static Res accept(u64 handle) { return wrap(syscall(nr::ACCEPT, handle)); }
    static Res recv(u64 handle, MutBytes buf, u64 timeout_ms) {
        return wrap(syscall(nr::RECV, handle, addr(buf), buf.size(), timeout_ms));
    }
    static Res send(u64 handle, Bytes data) {
        return wrap(syscall(nr::SEND, handle, addr(data), data.size()));
    }
    static Res close(u64 handle) { return wrap(syscall(nr::CLOSE, handle)); }
    static Res connect(u64 ipv4, u64 port) { return wrap(syscall(nr::CONNECT, ipv4, port)); }
    static Res listen_30021() { return wrap(syscall(nr::LISTEN_30021)); }
    static Res local_ip(MutBytes buf) { return wrap(syscall(nr::LOCAL_IP, addr(buf), buf.size())); }
    static Res auth(Bytes user, Bytes password) {
        return wrap(syscall(nr::AUTH, addr(user), user.size(), addr(password), password.size()));
    }
    static Res resolve(Bytes name, MutBytes buf) {
        return wrap(syscall(nr::DNS, addr(name), name.size(), addr(buf), buf.size()));
    }
    // Runs a /bin program as a child: (exit code & 0xFF) << 32 | output bytes.
    static Res exec(Bytes name, Bytes args, MutBytes out) {
        return wrap(syscall(nr::EXEC, addr(name), (u64{name.size()} << 32) | (args.size() & 0xFFFFFFFF),
                            addr(args), addr(out), out.size()));
    }
    static Res fopen(u64 code, Bytes path) { return wrap(syscall(nr::FOPEN, code, addr(path), path.size())); }
    static Res fread(u64 handle, u64 offset, MutBytes buf) {
        return wrap(syscall(nr::FREAD, handle, offset, addr(buf), buf.size()));
    }
    static Res fwrite(u64 handle, u64 offset, Bytes data) {
        return wrap(syscall(nr::FWRITE, handle, offset, addr(data), data.size()));
    }
    static Res fflush(u64 handle) { return wrap(syscall(nr::FFLUSH, handle)); }
    static Res fclose(u64 handle) { return wrap(syscall(nr::FCLOSE, handle)); }
    static Res fsize(u64 handle) { return wrap(syscall(nr::FSIZE, handle)); }
};

// Start-up and exit.
void __init_heap();
[[noreturn]] void __exit(std::uint32_t code);

// The heap: first fit over one free list in the 8 MiB window; null when full.
void* alloc(std::size_t size);
void release(void* p);

// Bytes without leading and trailing spaces and tabs; an all-blank input
// gives an empty slice at its end. Inline so host builds of program code
// share it.
inline Bytes trim(Bytes b) {
    auto blank = [](u8 c) { return c == ' ' || c == '\t'; };
    std::size_t s = 0, e = b.size();
    while (s < e && blank(b[s])) ++s;
    while (e > s && blank(b[e - 1])) --e;
    return b.subspan(s, e - s);
}

// Console output.
inline void out(std::string_view s) { (void)Sys::write(bytes(s)); }
inline void out(Bytes b) { (void)Sys::write(b); }
// Formatted console output, gathered in a line buffer so one call is one write.
struct Line {
    char data[256];
    std::size_t len = 0;
    void write(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (len == sizeof data) flush();
            data[len++] = p[i];
        }
    }
    void flush() {
        out(std::string_view(data, len));
        len = 0;
    }
};
template <typename... Args>
void print(std::string_view format, const Args&... args) {
    Line l;
    kest::fmt::format_to(l, format, args...);
    l.flush();
}

// Splits off the first word (separated by spaces) of an argument string.
struct Split {
    Bytes word, rest;
};
Split first_word(Bytes b);

}  // namespace kest_rt
