// libFuzzer target: the three identity regions as found on a data volume.
// Byte 0 chooses disk faults (bit 0: no data volume; bit 1: one sector read
// fails, bit 2: one write fails, at the sector named by byte 1); the rest is
// the regions' 32 sectors from the user region's first. The fake disk aborts
// on any sector outside the regions; ASan catches any read outside an image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "identity_fakes.hpp"
#include "trust/authz.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

kest::Bytes text(std::string_view s) { return kest::as_bytes(s.data(), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static identity_fakes::FakeDisk disk;
    static identity_fakes::CountingWaiter waiter;
    disk = identity_fakes::FakeDisk{};
    const std::uint8_t flags = data[0];
    const kest::u32 fault = identity_fakes::FIRST + data[1] % (identity_fakes::END - identity_fakes::FIRST);
    std::vector<std::uint8_t> raw(data + 2, data + size);
    raw.resize(std::size_t{identity_fakes::END - identity_fakes::FIRST} * localca::SECTOR, 0);
    for (const auto* r : {&localca::USER_REGION, &localca::GRANT_REGION, &localca::CRED_REGION}) {
        const std::size_t at = std::size_t{r->start - identity_fakes::FIRST} * localca::SECTOR;
        disk.put_region(*r, std::vector<std::uint8_t>(raw.begin() + at, raw.begin() + at + r->bytes()));
    }
    disk.attached = (flags & 1) == 0;
    if (flags & 2) disk.bad_reads.insert(fault);
    if (flags & 4) disk.bad_write = fault;
    localca::use_disk(&disk);
    users::use_waiter(&waiter);

    localca::init();
    std::size_t slots = 0;
    localca::for_each_user_cert(
        [&](kest::Bytes s) { return ++slots, s.size() == localca::USER_REGION.record; });
    localca::for_each_grant_cert(
        [&](kest::Bytes s) { return ++slots, s.size() == localca::GRANT_REGION.record; });
    for (std::size_t i : {std::size_t{3}, std::size_t{17}, std::size_t{40}}) (void)users::nth(i);
    if (auto n = users::name_at(3)) (void)users::index(*n);
    (void)users::canonical("u0");
    users::for_each_name([](std::string_view) {});
    (void)authz::may_run_bare("u0", "ls");
    (void)authz::has_grant("u1", "core", true);
    (void)localca::password_override("u0");
    (void)users::authenticate("nobody", text(""));
    // Appends of unsigned bytes: signing is not what is fuzzed here.
    (void)localca::append(localca::USER_REGION, std::vector<std::uint8_t>(136, 0xa5));
    (void)localca::append(localca::GRANT_REGION, std::vector<std::uint8_t>(141, 0x3c));
    (void)localca::upsert_cred(kest_cert::pad_name("u0"), std::vector<std::uint8_t>(136, 0x5a));
    // What was written must read back within the regions as well.
    localca::init();
    (void)users::nth(3);
    (void)localca::password_override("u0");
    return 0;
}
