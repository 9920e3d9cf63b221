// The TLS client's machine interface on the host: BSD sockets to loopback
// servers, /dev/urandom, the steady clock; and helpers that start the servers
// (openssl s_server, the Python fixture) and stop them again.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tls.hpp"

namespace nethost {

using net::tls::Ipv4;

inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Where the sources and the build live (set by CTest).
inline std::string root() { return env_or("KEST_ROOT", "."); }
inline std::string build() { return env_or("KEST_BUILD", "build"); }

// Sockets to loopback. An address:port may be redirected to a loopback port, as
// the emulator's forwarding does for the guest.
class SocketEnv : public net::tls::Env {
public:
    std::map<std::pair<Ipv4, kest::u16>, kest::u16> redirect;
    int connects = 0;
    std::size_t bytes_sent = 0;
    bool rng_ok = true;

    ~SocketEnv() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    std::optional<unsigned> tcp_connect(const Ipv4& addr, kest::u16 port) override {
        ++connects;
        Ipv4 to = addr;
        if (auto it = redirect.find({addr, port}); it != redirect.end()) {
            to = {127, 0, 0, 1};
            port = it->second;
        }
        if (to[0] != 127) return std::nullopt;  // tests stay on loopback
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        std::memcpy(&sa.sin_addr, to.data(), 4);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds_.push_back(fd);
        return static_cast<unsigned>(fds_.size() - 1);
    }
    bool tcp_send(unsigned s, kest::Bytes data) override {
        int fd = fds_.at(s);
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        bytes_sent += data.size();
        return true;
    }
    std::optional<std::size_t> tcp_recv(unsigned s, kest::MutBytes out, kest::u32 polls) override {
        int fd = fds_.at(s);
        if (fd < 0) return std::nullopt;
        if (polls == 0 || out.empty()) return 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0) return 0;
        ssize_t n = ::recv(fd, out.data(), out.size(), 0);
        if (n <= 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    void tcp_close(unsigned s) override {
        int& fd = fds_.at(s);
        if (fd >= 0) ::close(fd);
        fd = -1;
        ++closes;
    }
    bool random(kest::MutBytes out) override {
        std::ifstream in("/dev/urandom", std::ios::binary);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return rng_ok && static_cast<bool>(in);
    }
    kest::u64 now_us() override {
        using namespace std::chrono;
        return static_cast<kest::u64>(
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void yield() override {}

    [[nodiscard]] bool all_closed() const {
        for (int fd : fds_)
            if (fd >= 0) return false;
        return true;
    }
    int closes = 0;

private:
    std::vector<int> fds_;
};

// A child process, killed (its whole group) when this goes out of scope.
class Child {
public:
    // Runs argv in dir; its stdout comes back through out_fd when capture is set.
    Child(const std::vector<std::string>& argv, const std::string& dir, bool capture) {
        int pipefd[2] = {-1, -1};
        if (capture && ::pipe(pipefd) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(capture ? pipefd[1] : null, 1);
            if (!capture) ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        if (capture) {
            ::close(pipefd[1]);
            out_ = ::fdopen(pipefd[0], "r");
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of the child's stdout (without the newline); empty at its end.
    std::string line() {
        char buf[512];
        if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "";
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

inline kest::u16 free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Waits until something accepts on the loopback port.
inline bool wait_listening(kest::u16 port, int seconds = 10) {
    for (int i = 0; i < seconds * 50; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::vector<kest::u8> hex(const std::string& s) {
    std::vector<kest::u8> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<kest::u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 65-byte point of a PEM key, as openssl prints it.
inline net::tls::Pin pin_of_pem(const std::string& key) {
    const std::string out = "/tmp/kest-pin-" + std::to_string(::getpid()) + ".der";
    sh("openssl pkey -in '" + key + "' -pubout -outform DER 2>/dev/null | tail -c 65 > '" + out + "'");
    const std::string der = slurp(out);
    std::remove(out.c_str());
    net::tls::Pin p{};
    for (std::size_t i = 0; i < p.size() && i < der.size(); ++i) p[i] = static_cast<kest::u8>(der[i]);
    return p;
}

// openssl s_server -tls1_3 -WWW in dir with key and certificate, on a free port.
class SServer {
public:
    SServer(const std::string& dir, const std::string& key, const std::string& cert,
            const std::vector<std::string>& extra = {})
        : port_(free_port()), child_(args(key, cert, extra), dir, false) {
        ok_ = wait_listening(port_);
    }
    [[nodiscard]] kest::u16 port() const { return port_; }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    std::vector<std::string> args(const std::string& key, const std::string& cert,
                                  const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-key",    key,        "-cert",   cert,
                                      "-WWW",    "-quiet"};
        bool version = false;
        for (const auto& e : extra) version |= e == "-tls1_2";
        if (!version) a.push_back("-tls1_3");
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    kest::u16 port_;
    Child child_;
    bool ok_ = false;
};

// The scripted Python server in one mode; key_pem empty for a fresh key.
class Fixture {
public:
    explicit Fixture(const std::string& mode, const std::string& key_pem = "")
        : child_(args(mode, key_pem), "", true) {
        const std::string l = child_.line();
        const auto sp = l.find(' ');
        if (sp == std::string::npos) return;
        port_ = static_cast<kest::u16>(std::stoi(l.substr(0, sp)));
        const auto p = hex(l.substr(sp + 1));
        for (std::size_t i = 0; i < pin_.size() && i < p.size(); ++i) pin_[i] = p[i];
    }
    [[nodiscard]] kest::u16 port() const { return port_; }
    [[nodiscard]] const net::tls::Pin& pin() const { return pin_; }

private:
    static std::vector<std::string> args(const std::string& mode, const std::string& key_pem) {
        std::vector<std::string> a = {"/usr/bin/python3", root() + "/tests/unit/tls_fixture.py", mode};
        if (!key_pem.empty()) a.push_back(key_pem);
        return a;
    }
    Child child_;
    kest::u16 port_ = 0;
    net::tls::Pin pin_{};
};

}  // namespace nethost
