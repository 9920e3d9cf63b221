// xtest: the test program. One subcommand per behaviour a test wants to see
// from inside a program:
//   exit N            exit with code N (signed decimal)
//   fault KIND        fault: ud, div, kread, kwrite, null, hlt, io, noncanon
//   print N [CODE]    print N bytes of the letters a..z over and over, exit CODE
//   regs              every call number 0..36 and 2^63: registers but RAX kept, -1 where due
//   ptrs              bad pointer ranges against every pointer-taking call: -1 each time
//   start             the start record and the stack pointer at entry
//   user              the identity's name
//   read CODE PATH    a file through call 1, printed
//   list CODE PATH    a listing through call 2, printed
//   exec NAME ARGS    run a /bin program, print its exit code, output length and a digest
//   args              the argument length this program was given
//   bigargs NAME N    exec NAME with "args" followed by N-5 more bytes, print its output
//   publish CODE PATH AUDIENCE   share PATH through call 8, print the result
//   fetch OWNER:PATH  a shared file through call 9: "fetch: N" and the bytes, or -1
//   pubs QUERY        an owner's shares (OWNER or OWNER:PATH) through call 11: "pubs: N" and the bytes
//   ip CAP            our address through call 25 into CAP bytes: "ip: N a.b.c.d" or "ip: -1"
//   resolve CAP NAME  NAME's address through call 27 into CAP bytes: "resolve: N a.b.c.d" or "resolve: -1"
//   net SUB ...       HTTP GET and TCP through calls 15-24 (xtest_net.cpp)
//   loop              "loop: running", then loop in user mode for ever, making no call
//   key N             "key: ready", N turns of a loop without calls, then one byte by call 5: "key: NN" (hex)
//   make file|dir CODE HEX   a file holding "x", or a directory, whose path is given in hex (names
//                     with any byte in them): "make: 0" or "make: -1"
#include "kest_abi/start.hpp"
#include "tools.hpp"

extern "C" void xt_regcall(const std::uint64_t in[7], std::uint64_t out[18]);
int xtest_net(kest::Bytes args);

namespace {

using kest::Bytes;
using kest::u64;
using kest::u8;
using kest_rt::print;
using kest_rt::Sys;
using tools::Text;

bool eq(Bytes a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<u8>(b[i])) return false;
    return true;
}

std::int64_t number(Bytes w) {
    bool neg = !w.empty() && w[0] == '-';
    std::size_t i = neg ? 1 : 0;
    u64 v = 0;
    if (w.size() > i + 2 && w[i] == '0' && (w[i + 1] == 'x' || w[i + 1] == 'X')) {
        for (i += 2; i < w.size(); ++i) {
            u8 c = w[i];
            u64 d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
            v = v * 16 + d;
        }
    } else {
        for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i) v = v * 10 + (w[i] - '0');
    }
    return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// ---- faults ----

int fault(Bytes kind) {
    if (eq(kind, "ud")) asm volatile("ud2");
    if (eq(kind, "div")) {
        volatile unsigned zero = 0;
        volatile unsigned r = 1u / zero;
        (void)r;
    }
    if (eq(kind, "kread")) {
        volatile u8 v = *reinterpret_cast<volatile u8*>(0xFFFFFFFF80000000ull);
        (void)v;
    }
    if (eq(kind, "kwrite")) *reinterpret_cast<volatile u64*>(0xFFFFFFFF80000000ull) = 0;
    if (eq(kind, "null")) {
        volatile u8 v = *reinterpret_cast<volatile u8*>(std::uintptr_t{0});
        (void)v;
    }
    if (eq(kind, "hlt")) asm volatile("hlt");
    if (eq(kind, "io")) asm volatile("outb %%al, $0xf4" : : "a"(0x21));
    if (eq(kind, "noncanon")) {
        volatile u8 v = *reinterpret_cast<volatile u8*>(0x0000800000000000ull);
        (void)v;
    }
    print("fault {}: still running\n", Text{kind});
    return 1;
}

// ---- output ----

u8 CHUNK[4096];

int print_n(u64 n, int code) {
    for (std::size_t i = 0; i < sizeof CHUNK; ++i) CHUNK[i] = static_cast<u8>('a' + i % 26);
    // Each write starts where the alphabet left off, so the stream is one run of a..z.
    u64 done = 0;
    while (done < n) {
        u64 off = done % 26;
        u64 take = n - done < sizeof CHUNK - 26 ? n - done : sizeof CHUNK - 26;
        (void)Sys::write(Bytes(CHUNK + off, take));
        done += take;
    }
    return code;
}

// ---- registers ----

constexpr u64 PATTERNS[] = {0,
                            0x1111111111111111,
                            0x2222222222222222,
                            0,
                            0,
                            0,
                            0x3333333333333333,
                            0,
                            0x4444444444444444,
                            0,
                            0x5555555555555555,
                            0x6666666666666666,
                            0x7777777777777777,
                            0x8888888888888888,
                            0x9999999999999999};
constexpr const char* REG_NAMES[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                     "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr u64 DF = 1u << 10;
constexpr u64 BAD = 0xFFFFFFFF80000000ull;  // a kernel address: every range on it fails

u8 SCRATCH[64];

struct RegCase {
    u64 number, a[5];
    bool must_fail;  // -1 is the only right answer
};

// Returns the number of cases that went wrong.
int reg_case(const RegCase& c, bool df) {
    u64 in[7] = {c.number, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], df ? 1u : 0u};
    u64 out[18] = {};
    xt_regcall(in, out);
    int bad = 0;
    for (int r = 1; r < 15; ++r) {
        u64 want = PATTERNS[r];
        if (r == 3) want = c.a[2];  // rdx
        if (r == 4) want = c.a[1];  // rsi
        if (r == 5) want = c.a[0];  // rdi
        if (r == 7) want = c.a[4];  // r8
        if (r == 9) want = c.a[3];  // r10
        if (out[r] != want) {
            print("regs: call {} changed {}: {:#x}\n", c.number, REG_NAMES[r], out[r]);
            ++bad;
        }
    }
    if (out[15] != out[16]) {
        print("regs: call {} changed rsp\n", c.number);
        ++bad;
    }
    if (((out[17] & DF) != 0) != df) {
        print("regs: call {} changed the direction flag\n", c.number);
        ++bad;
    }
    if (c.must_fail && out[0] != ~u64{0}) {
        print("regs: call {} gave {:#x}, not -1\n", c.number, out[0]);
        ++bad;
    }
    return bad;
}

int regs() {
    const u64 s = reinterpret_cast<u64>(SCRATCH);
    const u64 t = reinterpret_cast<u64>("r.\n");
    // Arguments that make no call wait: bad ranges where a call would act,
    // handles 32 and more for the socket calls, an unknown tool for exec.
    const RegCase cases[] = {
        {0, {t, 3, 0, 0, 0}, false},         {1, {0, BAD, 4, s, 8}, true},
        {2, {0, BAD, 4, s, 8}, true},        {3, {s, sizeof SCRATCH, 0, 0, 0}, false},
        {5, {0, 0, 0, 0, 0}, false},         {6, {0, BAD, 4, s, 1}, true},
        {7, {0, BAD, 4, 0, 0}, true},        {8, {0, BAD, 4, s, 1}, true},
        {9, {BAD, 4, s, 8, 0}, true},        {10, {0, BAD, 4, 0, 0}, true},
        {11, {BAD, 4, s, 8, 0}, true},       {12, {0, BAD, 4, 0, 0}, true},
        {13, {0, BAD, 4, s, 1}, true},       {14, {0, BAD, 4, 0, 0}, true},
        {15, {BAD, 4, s, 8, 0}, true},       {16, {0x1'0000'0000ull, 0, 0, 0, 0}, false},
        {17, {32, 0, 0, 0, 0}, true},        {18, {32, s, 8, 1, 0}, true},
        {19, {32, s, 1, 0, 0}, true},        {20, {40, 0, 0, 0, 0}, true},
        {21, {0, 0, 0, 0, 0}, false},        {22, {0, BAD, 4, s, 1}, true},
        {23, {0, 0, 0, 0, 0}, false},        {24, {0, 0, 0, 0, 0}, false},
        {25, {BAD, 4, 0, 0, 0}, true},       {26, {BAD, 4, s, 4, 0}, true},
        {27, {BAD, 4, s, 4, 0}, true},       {28, {BAD, 4ull << 32, 0, s, 8}, true},
        {29, {0, 0, 0, 0, 0}, false},        {30, {0, BAD, 4, 0, 0}, true},
        {31, {32, 0, s, 8, 0}, true},        {32, {32, 0, s, 8, 0}, true},
        {33, {32, 0, 0, 0, 0}, true},        {34, {32, 0, 0, 0, 0}, true},
        {35, {32, 0, 0, 0, 0}, true},        {36, {s, 3, 0, 0, 0}, true},
        {1ull << 63, {s, 3, 0, 0, 0}, true}, {~u64{0}, {s, 3, 0, 0, 0}, true},
    };
    int bad = 0, n = 0;
    for (const RegCase& c : cases) {
        // Direction flag set on every other call, and on call 0 both ways.
        bad += reg_case(c, n % 2 == 1);
        if (c.number == 0) bad += reg_case(c, true);
        ++n;
    }
    print("regs: {} calls, {} wrong\n", n, bad);
    // The last call: exit, whose registers nobody sees again.
    kest_rt::__exit(bad == 0 ? 0 : 1);
}

// ---- pointer table ----

struct Range {
    u64 addr, len;
};
constexpr Range BAD_RANGES[] = {
    {0, 1},                                  // null
    {0xFFFFFFFF80000000ull, 16},             // kernel image
    {0xFFFF800000000000ull, 8},              // kernel half
    {0x0000000000001000ull, 4096},           // low memory
    {0x3FFFFFFFull, 2},                      // straddles the window's start
    {0x40A0FFFFull, 2},                      // straddles its end
    {0x40A10000ull, 1},                      // just past it
    {0xFFFFFFFFFFFFFFF0ull, 0x20},           // wraps
    {0x40000000ull, 0xFFFFFFFFFFFFFFFFull},  // wraps from inside
    {0x40000000ull, 0xA10001ull},            // one byte too long
};

// A pointer-taking call: its number and which argument pairs are ranges.
struct PtrCall {
    u64 number;
    int addr_arg[3], len_arg[3];  // -1 ends the list
    u64 base[5];                  // the other arguments
};
constexpr PtrCall PTR_CALLS[] = {
    {0, {0, -1}, {1}, {}},        {1, {1, 3, -1}, {2, 4}, {0}},  {2, {1, 3, -1}, {2, 4}, {0}},
    {3, {0, -1}, {1}, {}},        {6, {1, 3, -1}, {2, 4}, {0}},  {7, {1, -1}, {2}, {0}},
    {8, {1, 3, -1}, {2, 4}, {0}}, {9, {0, 2, -1}, {1, 3}, {}},   {10, {1, -1}, {2}, {0}},
    {11, {0, 2, -1}, {1, 3}, {}}, {12, {1, -1}, {2}, {0}},       {13, {1, 3, -1}, {2, 4}, {0}},
    {14, {1, -1}, {2}, {0}},      {15, {0, 2, -1}, {1, 3}, {}},  {18, {1, -1}, {2}, {0, 0, 0, 1}},
    {19, {1, -1}, {2}, {0}},      {22, {1, 3, -1}, {2, 4}, {0}}, {25, {0, -1}, {1}, {}},
    {26, {0, 2, -1}, {1, 3}, {}}, {27, {0, 2, -1}, {1, 3}, {}},  {30, {1, -1}, {2}, {0}},
    {31, {2, -1}, {3}, {0}},      {32, {2, -1}, {3}, {0}},
};

int ptrs() {
    int bad = 0, n = 0;
    for (const PtrCall& c : PTR_CALLS) {
        for (int k = 0; k < 3 && c.addr_arg[k] >= 0; ++k) {
            for (const Range& r : BAD_RANGES) {
                u64 a[5] = {c.base[0], c.base[1], c.base[2], c.base[3], c.base[4]};
                a[c.addr_arg[k]] = r.addr;
                a[c.len_arg[k]] = r.len;
                std::int64_t got = kest_rt::syscall(c.number, a[0], a[1], a[2], a[3], a[4]);
                ++n;
                if (got != -1) {
                    print("ptrs: call {} range {:#x}+{:#x} in argument {} gave {}\n", c.number, r.addr, r.len,
                          c.addr_arg[k], got);
                    ++bad;
                }
            }
        }
    }
    // Exec packs its three ranges: name (a0, high half of a1), arguments (a2,
    // low half of a1), output (a3, a4).
    const u64 name = reinterpret_cast<u64>("hello");
    for (const Range& r : BAD_RANGES) {
        const std::int64_t got[3] = {
            kest_rt::syscall(28, r.addr, (r.len & 0xFFFFFFFF) << 32, 0, 0, 0),
            kest_rt::syscall(28, name, (5ull << 32) | (r.len & 0xFFFFFFFF), r.addr, 0, 0),
            kest_rt::syscall(28, name, 5ull << 32, 0, r.addr, r.len),
        };
        for (int k = 0; k < 3; ++k) {
            ++n;
            // A length cut to 32 bits may leave a range that fits: only the ones that stay bad count.
            u64 len = k == 2 ? r.len : (r.len & 0xFFFFFFFF);
            bool still_bad =
                len != 0 && (r.addr < 0x40000000 || r.addr > ~u64{0} - len || r.addr + len > 0x40A10000);
            if (still_bad && got[k] != -1) {
                print("ptrs: exec range {:#x}+{:#x} in slot {} gave {}\n", r.addr, len, k, got[k]);
                ++bad;
            }
        }
    }
    print("ptrs: {} calls, {} wrong\n", n, bad);
    return bad == 0 ? 0 : 1;
}

// ---- start record ----

int start(Bytes args) {
    const auto* info = reinterpret_cast<const kest_abi::StartInfo*>(kest_abi::START_INFO_ADDR);
    print("start: version={} args_ptr={:#x} args_len={} seen_len={} seen_ptr={:#x}\n", info->version,
          info->args_ptr, info->args_len, args.size(), reinterpret_cast<u64>(args.data()));
    return 0;
}

// ---- files, identity, exec ----

u8 BIG[65536];

int read_or_list(u64 nr, Bytes args) {
    auto w = kest_rt::first_word(args);
    std::int64_t got =
        kest_rt::syscall(nr, static_cast<u64>(number(w.word)), reinterpret_cast<u64>(w.rest.data()),
                         w.rest.size(), reinterpret_cast<u64>(BIG), sizeof BIG);
    if (got < 0) {
        print("{}: -1\n", nr == 1 ? "read" : "list");
        return 1;
    }
    kest_rt::out(Bytes(BIG, static_cast<std::size_t>(got)));
    return 0;
}

int make(Bytes args) {
    auto kind = kest_rt::first_word(args);
    auto code = kest_rt::first_word(kind.rest);
    const Bytes hex = kest_rt::trim(code.rest);
    if ((!eq(kind.word, "file") && !eq(kind.word, "dir")) || hex.size() % 2 != 0) return 2;
    u8 path[128];
    std::size_t n = 0;
    auto nibble = [](u8 c) -> int {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < hex.size() && n < sizeof path; i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return 2;
        path[n++] = static_cast<u8>(hi << 4 | lo);
    }
    const u64 c = static_cast<u64>(number(code.word));
    const Bytes p(path, n);
    auto r = eq(kind.word, "dir") ? Sys::mkdir(c, p) : Sys::write_file(c, p, kest::as_bytes("x", 1));
    print("make: {}\n", r ? 0 : -1);
    return r ? 0 : 1;
}

// FNV-1a over the bytes, so a test can check a long output without printing it.
u64 digest(Bytes b) {
    u64 h = 0xcbf29ce484222325ull;
    for (u8 c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

int run_child(Bytes name, Bytes child_args) {
    auto r = Sys::exec(name, child_args, BIG);
    if (!r) {
        print("exec: -1\n");
        return 1;
    }
    u64 v = r.value();
    u64 len = v & 0xFFFFFFFF;
    print("exec: code={} len={} digest={:#x} raw={:#x}\n", (v >> 32) & 0xFF, len, digest(Bytes(BIG, len)), v);
    return 0;
}

u8 ARGBUF[4096];

int bigargs(Bytes args) {
    auto w = kest_rt::first_word(args);
    auto n = static_cast<std::size_t>(number(kest_rt::first_word(w.rest).word));
    if (n > sizeof ARGBUF) n = sizeof ARGBUF;
    const char head[] = "args ";
    for (std::size_t i = 0; i < n; ++i) ARGBUF[i] = i < 5 ? static_cast<u8>(head[i]) : static_cast<u8>('x');
    auto r = Sys::exec(w.word, Bytes(ARGBUF, n), BIG);
    if (!r) {
        print("bigargs: -1\n");
        return 1;
    }
    print("bigargs: child said ");
    kest_rt::out(Bytes(BIG, r.value() & 0xFFFFFFFF));
    return 0;
}

// ---- published resources ----

int publish(Bytes args) {
    auto code = kest_rt::first_word(args);
    auto path = kest_rt::first_word(code.rest);
    Bytes audience = kest_rt::trim(path.rest);
    std::int64_t got =
        kest_rt::syscall(8, static_cast<u64>(number(code.word)), reinterpret_cast<u64>(path.word.data()),
                         path.word.size(), reinterpret_cast<u64>(audience.data()), audience.size());
    print("publish: {}\n", got);
    return got == 0 ? 0 : 1;
}

// Call 9 or 11 with the query, the bytes it gave after a count line.
int shared(u64 nr, Bytes query) {
    query = kest_rt::trim(query);
    std::int64_t got = kest_rt::syscall(nr, reinterpret_cast<u64>(query.data()), query.size(),
                                        reinterpret_cast<u64>(BIG), sizeof BIG);
    print("{}: {}\n", nr == 9 ? "fetch" : "pubs", got);
    if (got < 0) return 1;
    kest_rt::out(Bytes(BIG, static_cast<std::size_t>(got)));
    return 0;
}

// Calls 25 and 27: an address into a buffer of the given capacity.
int address(u64 nr, Bytes rest) {
    auto w = kest_rt::first_word(rest);
    const u64 cap = static_cast<u64>(number(w.word));
    const Bytes name = kest_rt::trim(w.rest);
    u8 ip[8]{};
    const u64 room = cap < sizeof ip ? cap : sizeof ip;
    std::int64_t got = nr == 25 ? kest_rt::syscall(25, reinterpret_cast<u64>(ip), room)
                                : kest_rt::syscall(27, reinterpret_cast<u64>(name.data()), name.size(),
                                                   reinterpret_cast<u64>(ip), room);
    const char* label = nr == 25 ? "ip" : "resolve";
    if (got < 0) {
        print("{}: {}\n", label, got);
        return 1;
    }
    print("{}: {} {}.{}.{}.{}\n", label, got, ip[0], ip[1], ip[2], ip[3]);
    return 0;
}

}  // namespace

std::int32_t kest_program_main(kest::Bytes args) {
    auto w = kest_rt::first_word(args);
    Bytes cmd = w.word, rest = w.rest;
    if (eq(cmd, "exit")) return static_cast<std::int32_t>(number(rest));
    if (eq(cmd, "fault")) return fault(kest_rt::trim(rest));
    if (eq(cmd, "print")) {
        auto n = kest_rt::first_word(rest);
        return print_n(static_cast<u64>(number(n.word)), static_cast<int>(number(n.rest)));
    }
    if (eq(cmd, "regs")) return regs();
    if (eq(cmd, "ptrs")) return ptrs();
    if (eq(cmd, "start")) return start(args);
    if (eq(cmd, "user")) {
        u8 name[64];
        auto r = Sys::user(name);
        print("user: {}\n", Text{Bytes(name, r ? r.value() : 0)});
        return 0;
    }
    if (eq(cmd, "read")) return read_or_list(1, rest);
    if (eq(cmd, "list")) return read_or_list(2, rest);
    if (eq(cmd, "exec")) {
        auto n = kest_rt::first_word(rest);
        return run_child(n.word, n.rest);
    }
    if (eq(cmd, "args")) {
        print("args: {}\n", args.size());
        return 0;
    }
    if (eq(cmd, "bigargs")) return bigargs(rest);
    if (eq(cmd, "publish")) return publish(rest);
    if (eq(cmd, "fetch")) return shared(9, rest);
    if (eq(cmd, "pubs")) return shared(11, rest);
    if (eq(cmd, "ip")) return address(25, rest);
    if (eq(cmd, "resolve")) return address(27, rest);
    if (eq(cmd, "net")) return xtest_net(rest);
    if (eq(cmd, "loop")) {
        kest_rt::out("loop: running\n");
        volatile u64 i = 0;
        for (;;) i = i + 1;
    }
    if (eq(cmd, "make")) return make(rest);
    if (eq(cmd, "key")) {
        kest_rt::out("key: ready\n");
        const u64 turns = static_cast<u64>(number(rest));
        volatile u64 i = 0;
        while (i < turns) i = i + 1;
        auto b = Sys::getc();
        print("key: {:02x}\n", b ? b.value() : 0);
        return 0;
    }
    kest_rt::out(
        "usage: xtest "
        "exit|fault|print|regs|ptrs|start|user|read|list|exec|args|bigargs|publish|fetch|pubs|ip|resolve|"
        "net|loop|key|make "
        "...\n");
    return 2;
}
