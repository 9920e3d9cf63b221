// ferrow's parsers and its whole request handler on fuzzed bytes. The input
// is a configuration text and a request in pieces; the handler runs over the
// store's own code in memory. The property: whatever the request, every path
// ferrow asks the store to open (a file read, a handle, a page for gsh) lies
// under the web root, as the store itself resolves it, and the configuration
// file outside the root never reaches a response.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ferrow_fakes.hpp"
#include "store/vfs.hpp"

namespace {

using namespace ferrow_test;

void require(bool ok) {
    if (!ok) std::abort();
}

const std::string SECRET = "secret-config-canary";

// Under root by the store's rules: no component the store would skip or walk
// up through, and the node it resolves to (when there is one) has root's node
// among its ancestors.
void check_under_root(FakeIo& io, const std::string& path, const std::string& root) {
    require(path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
    std::size_t pos = root.size() + 1;
    for (;;) {
        std::size_t slash = path.find('/', pos);
        std::string comp = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        Bytes t = vfs::trim(B(comp));
        require(!t.empty() && S(t) != "." && S(t) != "..");
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    const vfs::Store& img = io.store.image(FakeIo::SLOT);
    auto top = vfs::resolve(img, vfs::Dir::Files, B(root));
    auto node = vfs::resolve(img, vfs::Dir::Files, B(path));
    if (!top || !node) return;
    for (kest::u16 n = *node;; n = vfs::node_at(img, n).parent()) {
        if (n == *top) return;
        require(n != vfs::NO_NODE && n >= vfs::ROOTS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const kest::u8* data, std::size_t size) {
    // Layout: config text, 0x00, then request pieces separated by 0x01.
    std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t cut = in.find('\0');
    std::string conf = cut == std::string::npos ? "" : in.substr(0, cut);
    std::string req = cut == std::string::npos ? in : in.substr(cut + 1);

    // The pure functions on their own.
    kest::u8 out[ferrow::PATH_BYTES];
    auto d = ferrow::percent_decode(B(req), out);
    require(!d || *d <= sizeof out);
    auto rl = ferrow::parse_request_line(B(req));
    require(rl.method == ferrow::Method::Malformed || !rl.target.empty());
    (void)ferrow::content_length(B(req));
    (void)ferrow::host_header(B(req));
    ferrow::Config cfg = ferrow::default_config();
    ferrow::parse_config(B(conf), cfg);
    require(cfg.port >= 1 && cfg.root_len <= 128 && cfg.index_len <= 128);

    // The handler, with the default root (the configuration text becomes a
    // file it must never serve).
    FakeIo io;
    require(io.put("server.conf", SECRET + "\n" + conf));
    require(io.put("default/www/index.html", "index"));
    require(io.put("default/www/sub/a.html", "a"));
    require(io.put("default/www/p.gsh", "page"));
    require(io.put("default/www/big.bin", std::string(40'000, 'b')));
    io.gsh = [](const std::string&) { return std::pair{0u, std::string("gsh output")}; };
    std::size_t pos = 0;
    while (pos <= req.size()) {
        std::size_t sep = req.find('\x01', pos);
        io.pieces.push_back(req.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) break;
        pos = sep + 1;
    }
    static ferrow::Buffers bufs;
    const ferrow::Config def = ferrow::default_config();
    ferrow::handle_connection(io, 9, def, bufs);
    require(io.timeouts.size() <= ferrow::RECV_CALLS);
    for (const std::string& p : io.opened) check_under_root(io, p, "default/www");
    require(io.sent.find(SECRET) == std::string::npos);
    return 0;
}
