// The SSH server and probe of the kernel, run as a loopback host program so
// real clients (OpenSSH, Dropbear) and servers can be pointed at them.
//
//   kest_sshd_host serve --port P --dir D [--no-rng | --fixed-rng HEX]
//       D/users: "name password" lines; D/<name>.keys: that user's
//       authorized_keys; D/baked.keys: keys valid for every user; D/disk.img:
//       the sectors of a data volume (host key record); absent: no disk.
//   kest_sshd_host probe PORT
//       runs the client probe against 127.0.0.1:PORT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/lineedit.hpp"
#include "kest_cert/ed25519.hpp"
#include "kest_cert/sha256.hpp"
#include "net/ssh.hpp"

namespace {

using namespace net::ssh;
using kest::Bytes;
using kest::MutBytes;

// Limit on session processes alive at once. With six running, the seventh client gets the BUSY
// text and is closed without a fork.
constexpr int SESSIONS_MAX = 6;

std::string g_dir;
bool g_no_rng = false;

// --fixed-rng: a reproducible byte stream, SHA-256 (seed || counter) block
// after block, so a test can predict every random byte the server uses.
struct FixedRng {
    bool on = false;
    std::array<u8, 32> seed{};
    u64 counter = 0;
    std::array<u8, 32> block{};
    // Starting at 32 marks the block as used up, so the first byte asked for computes block 0.
    std::size_t used = 32;
    // Unused bytes of a block carry over to the next call, so the stream does not depend on how
    // requests are split. Two requests of 20 bytes take 20 from block 0, then its last 12 and 8
    // from block 1.
    void fill(MutBytes out) {
        for (auto& b : out) {
            if (used == 32) {
                u8 in[40];
                std::memcpy(in, seed.data(), 32);
                // The hashed input is the 32 seed bytes followed by the counter as 8 big-endian
                // bytes, 40 in all. A test that predicts the stream has to use the same layout.
                kest::store_be64(in + 32, counter++);
                block = kest_cert::sha256::sha256(Bytes(in, 40));
                used = 0;
            }
            b = block[used++];
        }
    }
} g_fixed;

Bytes tb(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

// An absent file and an empty one both give an empty string, so callers that must tell them apart
// check for the file first, as HostAccounts::load does.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The connection number passed around by the SSH code is the socket's descriptor here. Disk calls
// open the image afresh each time, so no file state is kept between them.
struct HostMachine final : Machine {
    // Zero means nothing arrived in time and the caller may try again; no value means an error or
    // that the peer closed. The added 1 keeps the wait above zero: 0 polls wait 1 ms, 100,000 wait
    // 11 ms.
    std::optional<std::size_t> recv(u32 conn, MutBytes buf, u32 polls) override {
        pollfd p{static_cast<int>(conn), POLLIN, 0};
        // A poll budget of 100,000 stands for about 10 ms of waiting.
        const int ms = static_cast<int>(polls / 10'000) + 1;
        const int r = ::poll(&p, 1, ms);
        if (r < 0) return std::nullopt;
        if (r == 0) return std::size_t{0};
        const ssize_t n = ::recv(static_cast<int>(conn), buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    bool send(u32 conn, Bytes data) override {
        std::size_t off = 0;
        // A socket may accept part of the data, so the loop goes on from the offset reached. On
        // failure, earlier bytes may already have gone out.
        while (off < data.size()) {
            const ssize_t n =
                ::send(static_cast<int>(conn), data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    void yield() override {}
    u64 now_us() override {
        timespec ts{};
        // The monotonic clock does not jump when the wall time is set, so differences between two
        // readings stay meaningful. 2 s and 500,000 ns give 2,000,500.
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<u64>(ts.tv_sec) * 1'000'000 + static_cast<u64>(ts.tv_nsec) / 1000;
    }
    // --no-rng wins over --fixed-rng when both are given. A short result from getrandom counts as
    // failure, so a partly filled buffer is not reported as random.
    bool random(MutBytes out) override {
        if (g_no_rng) return false;
        if (g_fixed.on) {
            g_fixed.fill(out);
            return true;
        }
        return getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
    }
    std::string disk() const { return g_dir + "/disk.img"; }
    bool disk_present() override { return !g_dir.empty() && access(disk().c_str(), F_OK) == 0; }
    // The buffer must hold 512 bytes, since its size is not consulted. A sector wholly or partly
    // past the end of the image fails.
    bool read_sector(u32 lba, MutBytes out) override {
        const int fd = ::open(disk().c_str(), O_RDONLY);
        if (fd < 0) return false;
        // Widening to off_t before multiplying matters: sector 8,388,608 starts at 4 GiB, which
        // would wrap to 0 in 32 bits.
        const ssize_t n = ::pread(fd, out.data(), 512, static_cast<off_t>(lba) * 512);
        ::close(fd);
        return n == 512;
    }
    bool write_sector(u32 lba, Bytes data) override {
        // Without O_CREAT a missing image stays missing and the write fails. Writing past the end
        // of an existing image extends it.
        const int fd = ::open(disk().c_str(), O_WRONLY);
        if (fd < 0) return false;
        const ssize_t n = ::pwrite(fd, data.data(), 512, static_cast<off_t>(lba) * 512);
        ::close(fd);
        return n == 512;
    }
};

struct User {
    std::string name;
    std::string password;
};

// Filled once by load_users() before any session starts and left unchanged after that. The
// accounts code relies on this: it hands out positions in this list and views into its strings.
std::vector<User> g_users;

struct HostAccounts final : Accounts {
    // Returns the first match, so if a name is listed twice the earlier line counts.
    std::optional<std::size_t> find(Bytes user) {
        for (std::size_t i = 0; i < g_users.size(); ++i)
            if (is(user, g_users[i].name)) return i;
        return std::nullopt;
    }
    std::optional<std::string_view> auth_user(Bytes user, Bytes password) override {
        auto i = find(user);
        // A user with no password in the file is refused here even if the client sends an empty
        // one, which leaves such a user with keys as the way in.
        if (!i || g_users[*i].password.empty() || !is(password, g_users[*i].password)) return std::nullopt;
        return std::string_view(g_users[*i].name);
    }
    std::optional<u8> index(Bytes user) override {
        auto i = find(user);
        if (!i) return std::nullopt;
        return static_cast<u8>(*i);
    }
    std::optional<std::string_view> canonical(Bytes user) override {
        auto i = find(user);
        if (!i) return std::nullopt;
        return std::string_view(g_users[*i].name);
    }
    // No value means there is no file, while 0 means the file is empty. Text longer than the
    // buffer is cut at its end without notice.
    static std::optional<std::size_t> load(const std::string& path, MutBytes out) {
        if (access(path.c_str(), F_OK) != 0) return std::nullopt;
        const std::string s = read_file(path);
        const std::size_t n = s.size() < out.size() ? s.size() : out.size();
        std::memcpy(out.data(), s.data(), n);
        return n;
    }
    std::optional<std::size_t> user_keys(u8 index, MutBytes out) override {
        // The index comes from index() above and is checked before use, because it picks both the
        // user and the file name.
        if (index >= g_users.size()) return std::nullopt;
        return load(g_dir + "/" + g_users[index].name + ".keys", out);
    }
    std::optional<std::size_t> baked_keys(MutBytes out) override { return load(g_dir + "/baked.keys", out); }
};

// The channel the running command prints into; none prints to stdout.
Channel* g_stream = nullptr;

void out(Bytes b) {
    if (g_stream)
        stream_to(*g_stream, b);
    else
        (void)!::write(1, b.data(), b.size());
}
void out(std::string_view s) { out(tb(s)); }

struct NoHost final : lineedit::Host {
    void candidates(std::size_t, Bytes, lineedit::Emit&) override {}
    std::optional<std::size_t> history_recent(std::size_t, MutBytes) override { return std::nullopt; }
};

// A tiny command set standing in for the kernel's shell.
struct HostConsole final : Console {
    std::string user;
    // Empty until begin() runs. After that su can change it, while user keeps the name the session
    // began with.
    std::optional<std::string> session_user;
    u16 cols = 0, rows = 0;
    bool end_request = false;
    Channel* ch = nullptr;
    lineedit::LineEditor editor{true, true};
    NoHost host;

    void begin(std::string_view u, u16 c, u16 r) override {
        user = u;
        session_user = std::string(u);
        cols = c;
        rows = r;
    }
    std::optional<std::string_view> session() override {
        if (!session_user) return std::nullopt;
        return std::string_view(*session_user);
    }
    // The last real channel stays in ch after a null is passed, but output follows g_stream and
    // goes to stdout from then on.
    void stream(Channel* c) override {
        if (c) ch = c;
        g_stream = c;
    }
    void run_line(std::string_view u, Bytes line) override {
        std::string l(reinterpret_cast<const char*>(line.data()), line.size());
        // Splits at the first space: "echo a b" gives the word "echo" and the rest "a b". With no
        // space, the whole line is the word and the rest is empty.
        std::string word = l.substr(0, l.find(' '));
        std::string rest = l.size() > word.size() ? l.substr(word.size() + 1) : "";
        if (word == "whoami") {
            out(u);
            out("\n");
        } else if (word == "echo") {
            out(rest);
            out("\n");
        } else if (word == "winsize") {
            out(std::to_string(cols) + "x" + std::to_string(rows) + "\n");
        } else if (word == "print") {
            // Lines of 63 letters and a newline, as many bytes as asked.
            const long n = std::atol(rest.c_str());
            char buf[4096];
            // A count that is zero, negative or not a number prints nothing, and the last chunk is
            // shortened to the exact count.
            for (long done = 0; done < n;) {
                long k = n - done < 4096 ? n - done : 4096;
                for (long i = 0; i < k; ++i) {
                    // The letter depends on the position in the whole output and not in the chunk,
                    // so chunk borders leave no trace and a test can check any offset. Bytes 63
                    // and 127 are newlines, and byte 64 is 'm', since 64 % 26 is 12.
                    const long p = done + i;
                    buf[i] = p % 64 == 63 ? '\n' : static_cast<char>('a' + p % 26);
                }
                out(Bytes(reinterpret_cast<const u8*>(buf), static_cast<std::size_t>(k)));
                done += k;
            }
        } else if (word == "su") {
            session_user = rest;
        } else if (word == "quit") {
            end_request = true;
        } else if (word == "quill") {
            // Reads raw keys until Ctrl-X; prints their count and SHA-256.
            auto h = kest_cert::sha256::Sha256::new_();
            std::size_t count = 0;
            for (;;) {
                // With no channel there is nothing to read from, so the loop ends at once with a
                // count of 0 and the hash of no input.
                const u8 c = ch ? getc(*ch) : CTRL_X;
                if (c == CTRL_X) break;
                h.update(Bytes(&c, 1));
                ++count;
            }
            const auto d = h.finalize();
            char hex[65];
            // Each call writes two digits and a terminator that the next call overwrites. The last
            // terminator lands in hex[64], hence the 65 bytes.
            for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
            out(std::to_string(count) + " " + hex + "\n");
        } else {
            out("unknown tool: " + word + "\n");
        }
    }
    void print_metrics() override { out("##LOAD##\n##MEM##\n##END##\n"); }
    void history_add(Bytes) override {}
    std::size_t cwd_label(MutBytes o) override {
        constexpr std::string_view files = "files";
        kest::copy(o, tb(files));
        return files.size();
    }
    void reboot_if_pending() override {}
    // Reading the request also clears it, so one quit is reported once.
    bool take_end_request() override { return std::exchange(end_request, false); }
    void editor_new(std::string_view u) override {
        // Replacing the whole editor drops any text left from the line before; the prompt has to
        // be set again afterwards.
        editor = lineedit::LineEditor(true, true);
        editor.set_prompt_from_user(u, tb("files"));
    }
    std::optional<std::size_t> editor_feed(u8 b, net::ssh::Sink& sink) override {
        return editor.feed(b, sink, host);
    }
    Bytes editor_line() override { return editor.buf(); }
};

// One set is enough although several sessions may run: each session is a forked process and works
// on its own copy.
HostMachine g_machine;
Buffers g_bufs;
Channel g_channel;

void load_users() {
    const std::string s = read_file(g_dir + "/users");
    std::size_t p = 0;
    while (p < s.size()) {
        std::size_t e = s.find('\n', p);
        // The last line may lack a newline. Then p ends up one past the size and the loop stops.
        if (e == std::string::npos) e = s.size();
        std::string line = s.substr(p, e - p);
        p = e + 1;
        const std::size_t sp = line.find(' ');
        if (line.empty()) continue;
        // The password is everything after the first space, so it may hold spaces itself. A line
        // without a space gives a user with an empty password.
        g_users.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
    }
}

// Runs one process per connection, and the parent accepts, counts and reaps. Returns only when the
// socket cannot be bound or listened on.
int serve(int port) {
    load_users();
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        std::printf("sshd: listen failed (no free socket)\n");
        return 1;
    }
    socklen_t al = sizeof a;
    // Reads back the port in use, so with port 0 the line printed below shows the one the system
    // picked.
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    // Loaded before any fork, so all sessions use the same host key. Random bytes drawn here
    // advance the fixed stream for every child.
    const std::optional<Seed> seed = load_host_seed(g_machine);
    if (seed) {
        const auto pub = kest_cert::ed25519_pubkey_of(*seed);
        char fp[80];
        fingerprint_text(kest_cert::sha256::sha256(Bytes(pub)), fp);
        std::printf("sshd: listening on :%d, host key SHA256: %s\n", ntohs(a.sin_port), fp);
    } else {
        std::printf("sshd: listening on :%d (no host key: every key exchange will fail)\n",
                    ntohs(a.sin_port));
    }
    // Flushed before the first fork, or a child could inherit the pending text and print it again.
    std::fflush(stdout);
    int running = 0;
    for (;;) {
        while (running > 0 && waitpid(-1, nullptr, WNOHANG) > 0) --running;
        pollfd p{ls, POLLIN, 0};
        // The wait is limited to 100 ms so that finished children are reaped even when no client
        // connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (running >= SESSIONS_MAX) {
            (void)g_machine.send(static_cast<u32>(c), tb(BUSY));
            ::close(c);
            continue;
        }
        // The child gets a copy of the fixed random stream as it stands in the parent, which does
        // not advance it in this loop. Under --fixed-rng each connection therefore starts at the
        // same point of the stream.
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(ls);
            HostAccounts accounts;
            HostConsole console;
            Transport t = open(g_machine, g_bufs, static_cast<u32>(c), true);
            const char* e = run_session(t, g_channel, console, accounts, seed);
            ::close(c);
            if (e) std::printf("sshd: session error: %s\n", e);
            std::fflush(stdout);
            // Leaves without running exit handlers or static destructors copied from the parent.
            // This also skips the usual stdio flush, hence the explicit one above.
            _exit(0);
        }
        ::close(c);
        // A failed fork is not counted, since no child would ever be reaped to bring the number
        // down again.
        if (pid > 0) ++running;
    }
}

// Returns 1 when the connection or the handshake fails. A verified handshake returns 0 even if the
// service request was not accepted; only the printed text tells the two apart.
int probe(int port) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::printf("  handshake failed: connect refused\n");
        return 1;
    }
    Transport t = open(g_machine, g_bufs, static_cast<u32>(c), false);
    auto r = handshake(t);
    ::close(c);
    if (!r) {
        std::printf("  handshake failed: %s\n", r.error());
        return 1;
    }
    char fp[80];
    fingerprint_text(r.value().fingerprint, fp);
    std::printf(
        "  key exchange OK, host key signature VERIFIED\n  ed25519 host key fingerprint (SHA256):\n    %s\n",
        fp);
    std::printf("%s", r.value().service_accepted
                          ? "  encrypted channel confirmed (SERVICE_ACCEPT round-trip)\n"
                          : "  (no SERVICE_ACCEPT \u2014 channel not confirmed)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD can be inherited from the parent process. Children would then be reaped
    // by the system, waitpid would find none and the running count would not fall.
    signal(SIGCHLD, SIG_DFL);
    // Line buffering lets a program reading this output through a pipe see each line as it is
    // printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) return probe(std::atoi(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        int port = 0;
        for (int i = 2; i < argc; ++i) {
            // An option that needs a value but comes last is skipped, as are unknown words. The
            // increment inside each branch steps over the value.
            if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
                port = std::atoi(argv[++i]);
            else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
                g_dir = argv[++i];
            else if (std::strcmp(argv[i], "--no-rng") == 0)
                g_no_rng = true;
            else if (std::strcmp(argv[i], "--fixed-rng") == 0 && i + 1 < argc) {
                g_fixed.on = true;
                const char* h = argv[++i];
                // Takes up to 64 hex digits, and a shorter text leaves the remaining seed bytes
                // zero: "0aff" sets the first two to 10 and 255. Testing the first digit before
                // the second keeps the read inside the string, and an odd last digit is dropped.
                for (std::size_t k = 0; k < 32 && h[2 * k] && h[2 * k + 1]; ++k) {
                    char two[3] = {h[2 * k], h[2 * k + 1], 0};
                    g_fixed.seed[k] = static_cast<u8>(std::strtoul(two, nullptr, 16));
                }
            }
        }
        return serve(port);
    }
    std::fprintf(stderr,
                 "usage: kest_sshd_host serve --port P --dir D [--no-rng | --fixed-rng HEX] | probe PORT\n");
    return 2;
}
