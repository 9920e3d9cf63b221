// Drives the local authority on a fake data volume for the Python region reader.
//   identity_dump write OUT     issues a fixed set of records, writes the regions' sectors to OUT
//   identity_dump read IN NAME PASSWORD...
//                               loads the regions' sectors from IN, starts, and prints what
//                               the user table sees: one line per position, then for each
//                               name/password pair "auth NAME ok|refused"
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "identity_fakes.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

kest::Bytes bytes(const char* s) { return kest::as_bytes(s, std::strlen(s)); }

bool must(localca::Outcome o, const char* what) {
    if (!o.ok()) std::fprintf(stderr, "%s: %s\n", what, o.error());
    return o.ok();
}

}  // namespace

int main(int argc, char** argv) {
    identity_fakes::FakeDisk disk;
    identity_fakes::CountingWaiter waiter;
    localca::use_disk(&disk);
    users::use_waiter(&waiter);
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "write" && argc == 3) {
        const std::string long_name(40, 'n');
        bool ok = must(localca::create_user("cedar", bytes("cedar-pw")), "cedar") &&
                  must(localca::create_service("orrin"), "orrin") &&
                  must(localca::create_user("Root", bytes("R")), "Root") &&
                  must(localca::create_user(long_name, bytes("long")), "long") &&
                  must(localca::issue_grant("cedar", "iambad", false), "grant 1") &&
                  must(localca::issue_grant("cedar", "core", true), "grant 2") &&
                  must(localca::issue_grant("orrin", "services", true), "grant 3") &&
                  must(localca::set_password("alder", bytes("alder-1")), "passwd 1") &&
                  must(localca::set_password("birch", bytes("birch-1")), "passwd 2") &&
                  must(localca::set_password("alder", bytes("alder-2")), "passwd 3");
        if (!ok) return 1;
        const auto all = disk.all();
        std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(all.data()), all.size());
        return 0;
    }
    if (mode == "read" && argc >= 3) {
        std::ifstream in(argv[2], std::ios::binary);
        std::vector<kest::u8> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto* r : {&localca::USER_REGION, &localca::GRANT_REGION, &localca::CRED_REGION}) {
            const std::size_t at = std::size_t{r->start - identity_fakes::FIRST} * localca::SECTOR;
            if (all.size() < at + r->bytes()) return 2;
            disk.put_region(*r, std::vector<kest::u8>(all.begin() + at, all.begin() + at + r->bytes()));
        }
        localca::init();
        for (std::size_t i = 0; auto u = users::nth(i); ++i) {
            auto n = u->name_str();
            std::printf("user %zu %s %s %s\n", i, n ? std::string(*n).c_str() : "-",
                        users::index(n ? *n : "") == i ? "indexed" : "unindexed",
                        u->is_service() ? "service" : "login");
        }
        for (int a = 3; a + 1 < argc; a += 2)
            std::printf("auth %s %s\n", argv[a],
                        users::authenticate(argv[a], bytes(argv[a + 1])) ? "ok" : "refused");
        return 0;
    }
    std::fprintf(stderr, "usage: identity_dump write OUT | read IN [NAME PASSWORD]...\n");
    return 2;
}
