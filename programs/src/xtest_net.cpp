// xtest net: the network calls from inside a program, one subcommand per thing
// a test wants to see (results are the calls' raw results):
//   get TARGET          call 15 into a 5 MiB buffer: "get: N body=LEN sha256=HEX" (the body
//                       after the blank line), or "get: -1"
//   show TARGET         call 15, then the response bytes as they came
//   echo PORT           listen, accept one connection, send back what arrives until it
//                       closes: "echo: listening H", "echo: accepted C", "echo: N bytes"
//   connect IP PORT     call 23 (dotted IP): "connect: R", then close
//   idle IP PORT MS     connect, then one call 18 with that time-out: "idle: R"
//   l30021              call 24 twice: "l30021: A B" (hexadecimal), then calls 17-20 on A
//                       as it came, with the port still in its top bits: "-1" each
//   probe H             calls 17, 18 (1 ms), 19 and 20 on handle H: "probe: a b c d"
//   listen PORT         call 16: "listen: R" (and exit without closing it)
//   hold PORT           listen on PORT, then exec `xtest net probe H` and `xtest net listen PORT`
//                       as a child program task, printing the child's output
//   onconn IP PORT      connect, then call 17 on the connection: "onconn: R"
//   sendbig IP PORT N   connect and send N bytes (a, b, ... z repeated): "sendbig: R"
//   park PORT MS        listen and accept nothing for MS ms (call 18 on the listener keeps the
//                       card polled): "park: listening H", then "park: R"
#include "kest_cert/sha256.hpp"
#include "tools.hpp"

namespace {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;
using kest_rt::print;
using kest_rt::Sys;
using tools::Text;

constexpr std::size_t BIG_BUF = 5u << 20;  // the largest download a test makes
constexpr u64 TAG_30021 = 0x75450000;

// From the heap: the image itself must fit the 2 MiB program window.
u8* BIG = nullptr;
u8 SMALL[4096];

bool eq(Bytes a, std::string_view b) { return kest::equal(a, kest::as_bytes(b.data(), b.size())); }

u64 number(Bytes w) {
    u64 v = 0;
    for (u8 c : w)
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    return v;
}

// A dotted address as call 23 takes it: the first octet in the lowest byte.
u64 ipv4(Bytes w) {
    u64 v = 0, part = 0;
    unsigned shift = 0;
    for (u8 c : w) {
        if (c == '.') {
            v |= part << shift;
            shift += 8;
            part = 0;
        } else {
            part = part * 10 + (c - '0');
        }
    }
    return v | part << shift;
}

std::int64_t raw(const kest_rt::Res& r) { return r ? static_cast<std::int64_t>(r.value()) : -1; }

struct Words {
    Bytes w[4];
    explicit Words(Bytes args) {
        auto s = kest_rt::first_word(args);
        for (Bytes& x : w) {
            x = s.word;
            s = kest_rt::first_word(s.rest);
        }
    }
};

int get(Bytes target, bool show) {
    auto r = Sys::http_get(target, MutBytes(BIG, BIG_BUF));
    if (!r) {
        print("get: -1\n");
        return 1;
    }
    const Bytes got(BIG, r.value());
    if (show) {
        kest_rt::out(got);
        return 0;
    }
    std::size_t body = got.size();
    for (std::size_t i = 0; i + 4 <= got.size(); ++i)
        if (got[i] == '\r' && got[i + 1] == '\n' && got[i + 2] == '\r' && got[i + 3] == '\n') {
            body = i + 4;
            break;
        }
    auto d = kest_cert::sha256::sha256(got.subspan(body));
    print("get: {} body={} sha256=", got.size(), got.size() - body);
    for (u8 b : d) print("{:02x}", b);
    print("\n");
    return 0;
}

int echo(u64 port) {
    auto l = Sys::listen(port);
    print("echo: listening {}\n", raw(l));
    if (!l) return 1;
    auto c = Sys::accept(l.value());
    print("echo: accepted {}\n", raw(c));
    if (!c) return 1;
    u64 total = 0;
    for (;;) {
        auto n = Sys::recv(c.value(), MutBytes(SMALL, sizeof SMALL), 0);
        if (!n || n.value() == 0) break;
        if (!Sys::send(c.value(), Bytes(SMALL, n.value()))) break;
        total += n.value();
    }
    (void)Sys::close(c.value());
    (void)Sys::close(l.value());
    print("echo: {} bytes\n", total);
    return 0;
}

void probe(u64 h, const char* name) {
    std::int64_t a = raw(Sys::accept(h));
    std::int64_t b = raw(Sys::recv(h, MutBytes(SMALL, 8), 1));
    std::int64_t c = raw(Sys::send(h, Bytes(SMALL, 1)));
    std::int64_t d = raw(Sys::close(h));
    print("{}: {} {} {} {}\n", name, a, b, c, d);
}

int hold(Bytes port_word) {
    auto l = Sys::listen(number(port_word));
    print("hold: listening {}\n", raw(l));
    if (!l) return 1;
    u8 args[64];
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
        for (char ch : s)
            if (n < sizeof args) args[n++] = static_cast<u8>(ch);
    };
    // The child is another task: neither the handle nor the port is its own.
    kest::fmt::Buffer<32> h;
    kest::fmt::format_to(h, "{}", l.value());
    put("net probe ");
    put(h.view());
    for (int k = 0; k < 2; ++k) {
        auto r = Sys::exec(kest_rt::bytes("xtest"), Bytes(args, n), MutBytes(SMALL, sizeof SMALL));
        if (!r) {
            print("hold: exec -1\n");
            return 1;
        }
        kest_rt::out(Bytes(SMALL, r.value() & 0xFFFFFFFF));
        n = 0;
        put("net listen ");
        put(std::string_view(reinterpret_cast<const char*>(port_word.data()), port_word.size()));
    }
    return 0;
}

int sendbig(u64 ip, u64 port, u64 n) {
    auto c = Sys::connect(ip, port);
    if (!c) {
        print("sendbig: connect -1\n");
        return 1;
    }
    if (n > BIG_BUF) n = BIG_BUF;
    for (u64 i = 0; i < n; ++i) BIG[i] = static_cast<u8>('a' + i % 26);
    auto r = Sys::send(c.value(), Bytes(BIG, n));
    (void)Sys::close(c.value());
    print("sendbig: {}\n", raw(r));
    return r ? 0 : 1;
}

}  // namespace

int xtest_net(kest::Bytes args) {
    Words a(args);
    Bytes cmd = a.w[0];
    BIG = static_cast<u8*>(kest_rt::alloc(BIG_BUF));
    if (!BIG) {
        print("net: no heap\n");
        return 1;
    }
    if (eq(cmd, "get")) return get(a.w[1], false);
    if (eq(cmd, "show")) return get(a.w[1], true);
    if (eq(cmd, "echo")) return echo(number(a.w[1]));
    if (eq(cmd, "connect")) {
        auto c = Sys::connect(ipv4(a.w[1]), number(a.w[2]));
        print("connect: {}\n", raw(c));
        if (c) (void)Sys::close(c.value());
        return 0;
    }
    if (eq(cmd, "idle")) {
        auto c = Sys::connect(ipv4(a.w[1]), number(a.w[2]));
        if (!c) {
            print("idle: connect -1\n");
            return 1;
        }
        print("idle: connected\n");
        print("idle: {}\n", raw(Sys::recv(c.value(), MutBytes(SMALL, sizeof SMALL), number(a.w[3]))));
        (void)Sys::close(c.value());
        return 0;
    }
    if (eq(cmd, "l30021")) {
        std::int64_t x = raw(Sys::listen_30021()), y = raw(Sys::listen_30021());
        print("l30021: {:#x} {:#x}\n", x, y);
        if (x >= 0) probe(static_cast<u64>(x), "l30021 tagged");
        if (x >= 0) (void)Sys::close(static_cast<u64>(x) - TAG_30021);
        if (y >= 0) (void)Sys::close(static_cast<u64>(y) - TAG_30021);
        return 0;
    }
    if (eq(cmd, "probe")) {
        probe(number(a.w[1]), "probe");
        return 0;
    }
    if (eq(cmd, "listen")) {
        print("listen: {}\n", raw(Sys::listen(number(a.w[1]))));
        return 0;
    }
    if (eq(cmd, "hold")) return hold(a.w[1]);
    if (eq(cmd, "onconn")) {
        auto c = Sys::connect(ipv4(a.w[1]), number(a.w[2]));
        if (!c) {
            print("onconn: connect -1\n");
            return 1;
        }
        print("onconn: {}\n", raw(Sys::accept(c.value())));
        (void)Sys::close(c.value());
        return 0;
    }
    if (eq(cmd, "sendbig")) return sendbig(ipv4(a.w[1]), number(a.w[2]), number(a.w[3]));
    if (eq(cmd, "park")) {
        auto l = Sys::listen(number(a.w[1]));
        print("park: listening {}\n", raw(l));
        if (!l) return 1;
        print("park: {}\n", raw(Sys::recv(l.value(), MutBytes(SMALL, sizeof SMALL), number(a.w[2]))));
        return 0;
    }
    print("usage: xtest net get|show|echo|connect|idle|l30021|probe|listen|hold|onconn|sendbig|park ...\n");
    return 2;
}
