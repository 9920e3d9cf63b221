// libFuzzer target for the four signed-record parsers (KMAN, KUSR, KGRN, KCLU).
// Under ASan and UBSan: no input may crash them or make them read outside the span.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kest_cert/authz.hpp"
#include "kest_cert/lib.hpp"

namespace {

using kest::u8;
namespace authz = kest_cert::authz;

// Public key of the RFC 8032 test 1 seed, which signs the seed corpus, so that
// mutations of valid records get past the signature.
constexpr u8 PUB[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                        0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                        0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

volatile std::size_t sink;

void touch(std::optional<std::string_view> s) {
    if (s) sink = sink + s->size() + (s->empty() ? 0 : static_cast<u8>(s->back()));
}

// Exercises what the kernel does with a record that passed.
void use(const kest_cert::Manifest& m) { touch(authz::name_str(m.name)); }
void use(const authz::UserRecord& u) {
    touch(u.name_str());
    sink = sink + u.is_service();
}
void use(const authz::Grant& g) {
    touch(g.user_str());
    touch(g.capability_str());
    sink = sink + g.matches("root", "core", authz::GrantKind::Cluster) + g.matches("", "", g.kind);
}
void use(const authz::ClusterDef& c) {
    touch(c.name_str());
    sink = sink + c.has_member("ls") + c.has_member("");
    c.for_each_member([](std::string_view m) { sink = sink + m.size(); });
}

template <typename R>
void consume(const R& r) {
    if (r) use(r.value());
}

}  // namespace

// Byte 0 picks the kind and the key; the rest is the record (and, for manifests,
// the bytes after the first 140 are also the image). Every record is copied into a
// buffer of exactly its size so ASan sees any read past it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const u8 sel = data[0];
    std::vector<u8> rec(data + 1, data + size);
    std::vector<u8> key(PUB, PUB + 32);
    switch ((sel >> 2) & 3) {
        case 1:
            key.pop_back();
            break;
        case 2:
            key.push_back(0);
            break;
        case 3:
            key.assign(rec.begin(),
                       rec.begin() + static_cast<std::ptrdiff_t>(rec.size() < 32 ? rec.size() : 32));
            break;
        default:
            break;
    }
    const kest::Bytes k(key), r(rec);
    switch (sel & 3) {
        case 0: {
            const kest::Bytes image = r.size() > 140 ? r.subspan(140) : kest::Bytes{};
            consume(kest_cert::verify(k, r, image));
            consume(kest_cert::Manifest::from_bytes(r));
            break;
        }
        case 1:
            consume(authz::verify_user(k, r));
            consume(authz::UserRecord::from_bytes(r));
            break;
        case 2:
            consume(authz::verify_grant(k, r));
            consume(authz::Grant::from_bytes(r));
            break;
        default:
            consume(authz::verify_cluster(k, r));
            consume(authz::ClusterDef::from_bytes(r));
            break;
    }
    return 0;
}
