// Local certificate authority: issues users, services, grants and password
// overrides into three regions of the data volume, signed with the machine's key,
// and keeps the start-up copies of the user and grant regions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "hal/disk.hpp"
#include "kest/build_settings.hpp"
#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "kest_cert/authz.hpp"

namespace localca {

using kest::Bytes;
using kest::MutBytes;
using kest::u32;
using kest::u8;
using kest_cert::authz::UserRecord;

inline constexpr std::size_t SECTOR = 512;
// Every region image is this long: the largest region, zero-filled after a smaller one.
inline constexpr std::size_t IMAGE_SIZE = 8192;
// Bytes 0-3 the magic, 4-7 the record count; records follow without gaps.
inline constexpr std::size_t HEADER = 8;
inline constexpr std::size_t COUNT_AT = 4;

struct Region {
    u32 start;  // first sector, relative to the data volume's base
    u32 sectors;
    std::string_view magic;
    std::size_t record;  // bytes of one record
    [[nodiscard]] constexpr std::size_t bytes() const { return std::size_t{sectors} * SECTOR; }
    // Records that end within the region.
    [[nodiscard]] constexpr std::size_t capacity() const { return (bytes() - HEADER) / record; }
};
inline constexpr Region USER_REGION{0x2008, 8, "KEUS", UserRecord::SIZE};
inline constexpr Region GRANT_REGION{0x2010, 16, "KEGR", kest_cert::authz::Grant::SIZE};
inline constexpr Region CRED_REGION{0x2020, 8, "KEPW", UserRecord::SIZE};
static_assert(USER_REGION.capacity() == 30 && GRANT_REGION.capacity() == 58 && CRED_REGION.capacity() == 30);
static_assert(GRANT_REGION.bytes() == IMAGE_SIZE && USER_REGION.bytes() <= IMAGE_SIZE);
static_assert(USER_REGION.start + USER_REGION.sectors == GRANT_REGION.start);
static_assert(GRANT_REGION.start + GRANT_REGION.sectors == CRED_REGION.start);
static_assert(CRED_REGION.start + CRED_REGION.sectors <= hal::disk::DATA_SECTORS);

// The authority's key pair, from the build settings (the public key derived there).
inline constexpr const std::array<u8, 32>& MACHINE_SEED = kest::settings::LOCAL_CA_SEED;
inline constexpr const std::array<u8, 32>& MACHINE_PUBKEY = kest::settings::LOCAL_CA_PUBKEY;

using Image = std::array<u8, IMAGE_SIZE>;

// The data volume as the authority sees it: sectors relative to its base.
class Disk {
public:
    virtual bool present() = 0;
    [[nodiscard]] virtual bool read(u32 lba, u8 buf[SECTOR]) = 0;
    [[nodiscard]] virtual bool write(u32 lba, const u8 buf[SECTOR]) = 0;
    // count consecutive sectors into buf, which the disk reads faster than
    // one sector at a time; false when any could not be read.
    [[nodiscard]] virtual bool read_run(u32 lba, u32 count, u8* buf) {
        for (u32 s = 0; s < count; ++s)
            if (!read(lba + s, buf + std::size_t{s} * SECTOR)) return false;
        return true;
    }

protected:
    ~Disk() = default;
};

// Where the authority reaches the data volume: hal::disk in the kernel, a fake in tests.
// Set before init; nullptr means no data volume.
void use_disk(Disk* disk);

// Start-up copies, filled once by init and only read afterwards.
extern constinit Image USERS_CACHE;
extern constinit Image GRANTS_CACHE;

// Success, or one of the fixed messages below.
using Outcome = kest::Result<bool, const char*>;
inline constexpr const char* NO_DATA_DISK = "no data disk";
inline constexpr const char* REGION_FULL = "record region full";
inline constexpr const char* WRITE_FAILED = "disk write failed";
inline constexpr const char* NO_DATA_DISK_PASSWORD =
    "no data disk (password change needs persistent storage)";
inline constexpr const char* CRED_FULL = "credential region full";

// Fills both start-up copies; an unreadable or never-written region gives an empty copy.
void init();

[[nodiscard]] Outcome create_user(std::string_view name, Bytes password);
[[nodiscard]] Outcome create_service(std::string_view name);
[[nodiscard]] Outcome issue_grant(std::string_view user, std::string_view capability, bool cluster);
[[nodiscard]] Outcome set_password(std::string_view name, Bytes password);
// The valid override for the padded name, read from the disk on every call.
[[nodiscard]] std::optional<UserRecord> password_override(std::string_view name);

// ---- Inner operations ----

[[nodiscard]] Outcome sign_and_store_user(const std::array<u8, UserRecord::BODY>& body);
[[nodiscard]] Outcome append(const Region& region, Bytes record);
[[nodiscard]] Outcome upsert_cred(const kest_cert::Name& padded, Bytes record);
// Writes back the sectors of the credential region that the byte range [lo, hi)
// touched, the header sector last.
[[nodiscard]] Outcome persist_creds(const Image& image, std::size_t lo, std::size_t hi, bool count_changed);

// How a region read from the disk turned out.
enum class ReadState : u8 {
    Ok,          // the region's own image
    Fresh,       // read, but another magic or never written: an empty image
    Unreadable,  // a sector failed, or no data volume: an empty image
};
// Fills image with the region (zeros after it), or with an empty image.
[[nodiscard]] ReadState read_image(const Region& region, Image& image);
// Reads `count` sectors from `start` into out, one by one; false at the first failure.
[[nodiscard]] bool read_region(u32 start, u32 count, MutBytes out);
// Writes `count` sectors from `start` out of in, in order; false at the first failure.
[[nodiscard]] bool write_region(u32 start, u32 count, Bytes in);
// Writes back only what a change in bytes [lo, hi) of the image touched: its
// sectors past the first, in order, then the first sector (magic and count)
// when the change reached it or the count changed. A failure midway leaves the
// old count covering only records that were already there.
[[nodiscard]] bool write_changed(const Region& region, const Image& image, std::size_t lo, std::size_t hi,
                                 bool count_changed);
// The count at bytes 4-7 when the image starts with the magic, else 0.
[[nodiscard]] u32 count_of(Bytes image, std::string_view magic);

// Hands each record slot of a start-up copy to f(Bytes slot) -> bool (false stops),
// in region order, up to the copy's count and never past the copy's end.
template <typename F>
void for_each_slot(const Image& copy, const Region& region, F&& f) {
    const u32 n = count_of(copy, region.magic);
    for (std::size_t k = 0; k < n && HEADER + (k + 1) * region.record <= IMAGE_SIZE; ++k)
        if (!f(Bytes(copy).subspan(HEADER + k * region.record, region.record))) return;
}
template <typename F>
void for_each_user_cert(F&& f) {
    for_each_slot(USERS_CACHE, USER_REGION, f);
}
template <typename F>
void for_each_grant_cert(F&& f) {
    for_each_slot(GRANTS_CACHE, GRANT_REGION, f);
}

}  // namespace localca
