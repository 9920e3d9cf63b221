// ferrow's Io for host tests and fuzzing: the store's own path operations on
// an in-memory store, a scripted connection, a scripted gsh, and a record of
// every path the server asked the store to open.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files_fakes.hpp"
#include "server.hpp"

namespace ferrow_test {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

inline std::string S(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
inline Bytes B(const std::string& s) { return files_test::B(s); }
inline Bytes B(const char* s) { return kest::as_bytes(s, std::char_traits<char>::length(s)); }  // static text

struct StopServing {};  // thrown by accept when the script has no more connections

struct FakeIo {
    files_test::Store store{false};
    static constexpr unsigned SLOT = 3;

    // The connection: each receive call takes the next piece; an empty piece,
    // or the end of the script, is a time-out.
    std::vector<std::string> pieces;
    std::size_t next = 0;
    std::vector<u64> timeouts;
    unsigned connections = 1;
    std::string sent, console;
    unsigned closes = 0;
    bool listen_fails = false;
    std::optional<unsigned> listened;

    // Failures to inject.
    bool ctx_write_fails = false;
    bool fopen_fails = false;
    std::optional<u64> fread_fails_at;  // offset at which a handle read fails

    // gsh: args -> (exit code, output); none: the exec call fails.
    std::function<std::optional<std::pair<unsigned, std::string>>(const std::string&)> gsh;
    std::vector<std::string> exec_args;
    std::vector<std::string> exec_contexts;

    std::vector<std::string> opened;  // files/ paths read, opened or handed to gsh
    std::map<u64, std::string> handles;
    u64 next_handle = 0;

    static std::optional<vfs::Dir> dir(u64 code) {
        switch (code) {
            case 0:
                return vfs::Dir::Files;
            case 1:
                return vfs::Dir::Logs;
            case 2:
                return vfs::Dir::Tmp;
            default:
                return std::nullopt;
        }
    }

    void print(Bytes t) { console += S(t); }
    std::optional<std::size_t> read_file(u64 code, Bytes path, MutBytes buf) {
        auto d = dir(code);
        if (!d) return std::nullopt;
        if (*d == vfs::Dir::Files) opened.push_back(S(path));
        return vfs::read(store, SLOT, *d, path, buf);
    }
    bool write_file(u64 code, Bytes path, Bytes data) {
        auto d = dir(code);
        if (!d || (*d == vfs::Dir::Tmp && ctx_write_fails)) return false;
        return vfs::write(store, SLOT, *d, path, data, false).ok();
    }
    bool append_file(u64 code, Bytes path, Bytes data) {
        auto d = dir(code);
        return d && vfs::write(store, SLOT, *d, path, data, true).ok();
    }
    bool mkdir(u64 code, Bytes path) {
        auto d = dir(code);
        return d && vfs::mkdir(store, SLOT, *d, path).ok();
    }
    std::optional<u64> listen(kest::u16 port) {
        if (listen_fails) return std::nullopt;
        listened = port;
        return 7;
    }
    std::optional<u64> accept(u64) {
        if (connections == 0) throw StopServing{};
        --connections;
        return 9;
    }
    std::int64_t recv(u64, MutBytes buf, u64 timeout_ms) {
        timeouts.push_back(timeout_ms);
        if (next >= pieces.size()) return 0;
        std::string& p = pieces[next];
        std::size_t n = std::min(p.size(), buf.size());
        std::copy(p.begin(), p.begin() + static_cast<long>(n), buf.begin());
        if (n == p.size())
            ++next;
        else
            p.erase(0, n);
        return static_cast<std::int64_t>(n);
    }
    bool send(u64, Bytes data) {
        sent += S(data);
        return true;
    }
    void close(u64) { ++closes; }
    std::optional<u64> exec(Bytes name, Bytes args, MutBytes out) {
        if (S(name) != "gsh") return std::nullopt;
        const std::string a = S(args);
        exec_args.push_back(a);
        exec_contexts.push_back(file(vfs::Dir::Tmp, "gsh.ctx").value_or("<none>"));
        auto sp = a.rfind(' ');
        opened.push_back(a.substr(0, sp));
        if (!gsh) return std::nullopt;
        auto r = gsh(a);
        if (!r) return std::nullopt;
        std::size_t n = std::min(r->second.size(), out.size());
        std::copy(r->second.begin(), r->second.begin() + static_cast<long>(n), out.begin());
        return n + (u64{r->first & 0xFF} << 32);
    }
    std::optional<u64> fopen(u64 code, Bytes path) {
        if (fopen_fails || code != 0) return std::nullopt;
        opened.push_back(S(path));
        auto f = file(vfs::Dir::Files, S(path));
        handles[next_handle] = f.value_or("");
        return next_handle++;
    }
    std::optional<std::size_t> fread(u64 h, u64 offset, MutBytes buf) {
        auto it = handles.find(h);
        if (it == handles.end()) return std::nullopt;
        if (fread_fails_at && offset >= *fread_fails_at) return std::nullopt;
        const std::string& d = it->second;
        if (offset >= d.size()) return 0;
        std::size_t n = std::min<std::size_t>(buf.size(), d.size() - offset);
        std::copy(d.begin() + static_cast<long>(offset), d.begin() + static_cast<long>(offset + n),
                  buf.begin());
        return n;
    }
    std::optional<u64> fsize(u64 h) {
        auto it = handles.find(h);
        if (it == handles.end()) return std::nullopt;
        return it->second.size();
    }
    void fclose(u64 h) { handles.erase(h); }

    // The store's view of a file.
    std::optional<std::string> file(vfs::Dir d, const std::string& path) { return store.read(path, d, SLOT); }
    std::string log(const std::string& name) { return file(vfs::Dir::Logs, name).value_or(""); }
    [[nodiscard]] bool put(const std::string& path, const std::string& data) {
        for (std::size_t i = 0; (i = path.find('/', i)) != std::string::npos; ++i)
            (void)store.mkdir(path.substr(0, i), vfs::Dir::Files, SLOT);
        return store.write(path, data, false, vfs::Dir::Files, SLOT).ok();
    }
};

}  // namespace ferrow_test
