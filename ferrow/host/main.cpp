// ferrow on the host: the same server code over loopback sockets, a store on
// a disk image file (the kernel's own store code) and the host build of gsh.
//
//   ferrow-host serve DISK [--slot N] [--bind PORT] [--gsh PATH] [ARGS]
//       runs ferrow as the service of slot N (3 unless told) of the disk;
//       --bind listens on PORT whatever port ferrow asks for, as a forward
//       to a guest's port does; ARGS are ferrow's argument bytes
//   ferrow-host seed DISK DIR [--slot N]
//       copies the files under DIR into the service's files/
//   ferrow-host cat DISK AREA PATH [--slot N]
//       prints a file of files/, logs/ or tmp/
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server.hpp"
#include "store_disk.hpp"

namespace {

using ferrow_host::DiskStore;
using kest::Bytes;
using kest::MutBytes;
using kest::u16;
using kest::u64;
using kest::u8;

constexpr std::size_t EXEC_ARGS_MAX = 1024;  // what the exec call passes on
constexpr std::size_t CAPTURE_BYTES = 32'768;
constexpr int FAULT_CODE = 139;

bool write_all(int fd, const u8* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

struct HostIo {
    DiskStore& store;
    int bind_port;  // 0: the port ferrow asks for
    std::string gsh;
    unsigned slot;
    std::string disk;

    void print(Bytes text) { (void)!::write(1, text.data(), text.size()); }
    std::optional<std::size_t> read_file(u64 code, Bytes path, MutBytes buf) {
        return store.read(code, path, buf);
    }
    bool write_file(u64 code, Bytes path, Bytes data) { return store.write(code, path, data, false); }
    bool append_file(u64 code, Bytes path, Bytes data) { return store.write(code, path, data, true); }
    bool mkdir(u64 code, Bytes path) { return store.mkdir(code, path); }

    std::optional<u64> listen(u16 port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(bind_port ? bind_port : port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return static_cast<u64>(fd);
    }
    std::optional<u64> accept(u64 listener) {
        int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        return static_cast<u64>(c);
    }
    // As the receive call: a count, 0 for a closed connection or a time-out.
    std::int64_t recv(u64 conn, MutBytes buf, u64 timeout_ms) {
        pollfd p{static_cast<int>(conn), POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(timeout_ms));
        while (r < 0 && errno == EINTR);
        if (r < 0) return -1;
        if (r == 0) return 0;
        ssize_t n;
        do n = ::recv(static_cast<int>(conn), buf.data(), buf.size(), 0);
        while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : n;
    }
    bool send(u64 conn, Bytes data) { return write_all(static_cast<int>(conn), data.data(), data.size()); }
    // An orderly close: the FIN after the data, and what the peer sent but
    // ferrow did not read is taken first, so the close is no reset.
    void close(u64 conn) {
        int fd = static_cast<int>(conn);
        ::shutdown(fd, SHUT_WR);
        u8 sink[4096];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }

    // As the exec call: gsh runs as a child under the same identity (the
    // same disk and slot), its standard output captured up to 32 KiB, a
    // fault counted as exit code 139; -1 when it cannot be started.
    std::optional<u64> exec(Bytes name, Bytes args, MutBytes out) {
        if (!kest::equal(name, kest::as_bytes("gsh", 3))) return std::nullopt;
        std::string arg(reinterpret_cast<const char*>(args.data()),
                        args.size() < EXEC_ARGS_MAX ? args.size() : EXEC_ARGS_MAX);
        int outp[2], errp[2];
        if (pipe2(outp, O_CLOEXEC) != 0) return std::nullopt;
        if (pipe2(errp, O_CLOEXEC) != 0) {
            ::close(outp[0]);
            ::close(outp[1]);
            return std::nullopt;
        }
        const std::string slot_text = std::to_string(slot);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(outp[1], 1);
            setenv("KEST_STORE_DISK", disk.c_str(), 1);
            setenv("KEST_STORE_SLOT", slot_text.c_str(), 1);
            char* argv[] = {const_cast<char*>(gsh.c_str()), const_cast<char*>(arg.c_str()), nullptr};
            execv(gsh.c_str(), argv);
            u8 fail = 1;
            (void)!::write(errp[1], &fail, 1);
            _exit(127);
        }
        ::close(outp[1]);
        ::close(errp[1]);
        if (pid < 0) {
            ::close(outp[0]);
            ::close(errp[0]);
            return std::nullopt;
        }
        std::size_t got = 0;
        const std::size_t cap = out.size() < CAPTURE_BYTES ? out.size() : CAPTURE_BYTES;
        u8 sink[4096];
        for (;;) {
            u8* dst = got < cap ? out.data() + got : sink;
            std::size_t room = got < cap ? cap - got : sizeof sink;
            ssize_t n = ::read(outp[0], dst, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (got < cap) got += static_cast<std::size_t>(n);  // beyond the capture is dropped
        }
        ::close(outp[0]);
        u8 failed = 0;
        const bool not_started = ::read(errp[0], &failed, 1) == 1;
        ::close(errp[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (not_started) return std::nullopt;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : FAULT_CODE;
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "ferrow-host: gsh killed by signal %d\n", WTERMSIG(status));
        return got + (u64{static_cast<unsigned>(code) & 0xFF} << 32);
    }
    std::optional<u64> fopen(u64 code, Bytes path) { return store.fopen(code, path); }
    std::optional<std::size_t> fread(u64 h, u64 offset, MutBytes buf) { return store.fread(h, offset, buf); }
    std::optional<u64> fsize(u64 h) { return store.fsize(h); }
    void fclose(u64 h) { store.fclose(h); }
};

Bytes B(const std::string& s) { return Bytes(reinterpret_cast<const u8*>(s.data()), s.size()); }

// Files under dir (relative names), directories first so they can be made.
void walk(const std::string& root, const std::string& rel, std::vector<std::pair<std::string, bool>>& out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (stat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.emplace_back(r, true);
            walk(root, r, out);
        } else {
            out.emplace_back(r, false);
        }
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: ferrow-host serve DISK [--slot N] [--bind PORT] [--gsh PATH] [ARGS]\n"
                 "       ferrow-host seed DISK DIR [--slot N]\n"
                 "       ferrow-host cat DISK files|logs|tmp PATH [--slot N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string cmd = argv[1], disk = argv[2];
    unsigned slot = 3;
    int bind_port = 0;
    std::string gsh;
    std::vector<std::string> rest;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--slot" && i + 1 < argc)
            slot = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--bind" && i + 1 < argc)
            bind_port = std::atoi(argv[++i]);
        else if (a == "--gsh" && i + 1 < argc)
            gsh = argv[++i];
        else
            rest.push_back(a);
    }
    auto store = DiskStore::open(disk, slot, cmd != "cat");
    if (!store) {
        std::fprintf(stderr, "ferrow-host: cannot open the store on %s\n", disk.c_str());
        return 1;
    }
    if (cmd == "serve") {
        std::signal(SIGPIPE, SIG_IGN);
        std::string args;
        for (const auto& r : rest) args += (args.empty() ? "" : " ") + r;
        HostIo io{*store, bind_port, gsh, slot, disk};
        return ferrow::run(io, B(args));
    }
    if (cmd == "seed" && rest.size() == 1) {
        std::vector<std::pair<std::string, bool>> entries;
        walk(rest[0], "", entries);
        for (const auto& [rel, dir] : entries) {
            bool ok = true;
            if (dir) {
                // A directory that is there already is fine; a missing one
                // shows in the writes of the files below it.
                (void)store->mkdir(ferrow::FILES, B(rel));
            } else {
                std::ifstream f(rest[0] + "/" + rel, std::ios::binary);
                std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                ok = store->write(ferrow::FILES, B(rel), B(data), false);
            }
            if (!ok) {
                std::fprintf(stderr, "ferrow-host: cannot store %s\n", rel.c_str());
                return 1;
            }
        }
        return 0;
    }
    if (cmd == "cat" && rest.size() == 2) {
        const u64 code = rest[0] == "files"  ? ferrow::FILES
                         : rest[0] == "logs" ? ferrow::LOGS
                         : rest[0] == "tmp"  ? ferrow::TMP
                                             : 99;
        std::vector<u8> buf(vfs::FILE_MAX);
        auto n = store->read(code, B(rest[1]), buf);
        if (!n) return 1;
        std::fwrite(buf.data(), 1, *n, stdout);
        return 0;
    }
    return usage();
}
