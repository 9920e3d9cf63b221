// Local certificate authority: region images on the data volume, signed appends
// and password overrides.
#include "trust/localca.hpp"

#include "kest_cert/ed25519.hpp"

namespace localca {

namespace authz = kest_cert::authz;

// Sector-aligned, so region reads can land in them by DMA.
alignas(SECTOR) constinit Image USERS_CACHE{};
alignas(SECTOR) constinit Image GRANTS_CACHE{};

namespace {

constinit Disk* DISK = nullptr;

// One region image for every change and every override lookup. None of them
// yields or is re-entered: the disk layer polls, and kernel code is never
// preempted, so one buffer serves them all (and keeps 8 KiB off the stack).
alignas(SECTOR) constinit Image SCRATCH{};

bool has_magic(Bytes image, std::string_view magic) {
    return image.size() >= magic.size() &&
           kest::equal(image.first(magic.size()), kest::as_bytes(magic.data(), magic.size()));
}

bool has_disk() { return DISK != nullptr && DISK->present(); }

void empty_image(const Region& region, Image& image) {
    kest::fill(image, 0);
    for (std::size_t i = 0; i < 4; ++i) image[i] = static_cast<u8>(region.magic[i]);
}

// Body followed by its signature with the machine's seed.
template <std::size_t B>
std::array<u8, B + kest_cert::SIGNATURE_LEN> sign_record(const std::array<u8, B>& body) {
    std::array<u8, B + kest_cert::SIGNATURE_LEN> rec{};
    kest::copy(rec, body);
    const auto sig = kest_cert::ed25519_sign(MACHINE_SEED, body);
    kest::copy(kest::MutBytes(rec).subspan(B), sig);
    return rec;
}

}  // namespace

void use_disk(Disk* disk) { DISK = disk; }

u32 count_of(Bytes image, std::string_view magic) {
    if (image.size() < HEADER || !has_magic(image, magic)) return 0;
    return kest::load_le32(image.data() + COUNT_AT);
}

bool read_region(u32 start, u32 count, MutBytes out) {
    if (DISK == nullptr || out.size() / SECTOR < count) return false;
    return DISK->read_run(start, count, out.data());
}

bool write_region(u32 start, u32 count, Bytes in) {
    if (DISK == nullptr || in.size() / SECTOR < count) return false;
    for (u32 s = 0; s < count; ++s)
        if (!DISK->write(start + s, in.data() + std::size_t{s} * SECTOR)) return false;
    return true;
}

ReadState read_image(const Region& region, Image& image) {
    kest::fill(image, 0);
    if (!has_disk() || !read_region(region.start, region.sectors, image)) {
        empty_image(region, image);
        return ReadState::Unreadable;
    }
    if (!has_magic(image, region.magic)) {
        empty_image(region, image);
        return ReadState::Fresh;
    }
    return ReadState::Ok;
}

bool write_changed(const Region& region, const Image& image, std::size_t lo, std::size_t hi,
                   bool count_changed) {
    if (hi <= lo || hi > region.bytes()) return false;
    const u32 first = static_cast<u32>(lo / SECTOR);
    const u32 last = static_cast<u32>((hi - 1) / SECTOR);
    // Data sectors first: until the header sector lands, the old count stands.
    const u32 from = first == 0 ? 1 : first;
    if (last >= from &&
        !write_region(region.start + from, last - from + 1, Bytes(image).subspan(std::size_t{from} * SECTOR)))
        return false;
    if (first != 0 && !count_changed) return true;
    return write_region(region.start, 1, image);
}

void init() {
    (void)read_image(USER_REGION, USERS_CACHE);
    (void)read_image(GRANT_REGION, GRANTS_CACHE);
}

Outcome append(const Region& region, Bytes record) {
    if (!has_disk()) return kest::Err{NO_DATA_DISK};
    Image& image = SCRATCH;
    // An unreadable region is left as it is rather than started afresh over it.
    if (read_image(region, image) == ReadState::Unreadable) return kest::Err{WRITE_FAILED};
    const u32 n = count_of(image, region.magic);
    if (n >= region.capacity() || record.size() != region.record) return kest::Err{REGION_FULL};
    const std::size_t at = HEADER + std::size_t{n} * region.record;
    kest::copy(kest::MutBytes(image).subspan(at, region.record), record);
    kest::store_le32(image.data() + COUNT_AT, n + 1);
    if (!write_changed(region, image, at, at + region.record, true)) return kest::Err{WRITE_FAILED};
    return true;
}

Outcome sign_and_store_user(const std::array<u8, UserRecord::BODY>& body) {
    const auto rec = sign_record(body);
    return append(USER_REGION, rec);
}

Outcome create_user(std::string_view name, Bytes password) {
    return sign_and_store_user(UserRecord::create(name, password, kest::settings::PW_SALT_PREFIX).to_bytes());
}

Outcome create_service(std::string_view name) {
    return sign_and_store_user(UserRecord::service(name).to_bytes());
}

Outcome issue_grant(std::string_view user, std::string_view capability, bool cluster) {
    const auto kind = cluster ? authz::GrantKind::Cluster : authz::GrantKind::Tool;
    const auto rec = sign_record(authz::Grant::create(user, kind, capability, 1).to_bytes());
    return append(GRANT_REGION, rec);
}

Outcome persist_creds(const Image& image, std::size_t lo, std::size_t hi, bool count_changed) {
    if (!write_changed(CRED_REGION, image, lo, hi, count_changed)) return kest::Err{WRITE_FAILED};
    return true;
}

Outcome upsert_cred(const kest_cert::Name& padded, Bytes record) {
    if (!has_disk()) return kest::Err{NO_DATA_DISK_PASSWORD};
    if (record.size() != CRED_REGION.record) return kest::Err{CRED_FULL};
    Image& image = SCRATCH;
    if (read_image(CRED_REGION, image) == ReadState::Unreadable) return kest::Err{WRITE_FAILED};
    const u32 n = count_of(image, CRED_REGION.magic);
    const std::size_t size = CRED_REGION.record;
    for (std::size_t k = 0; k < n && k < CRED_REGION.capacity(); ++k) {
        const std::size_t at = HEADER + k * size;
        if (kest::equal(Bytes(image).subspan(at + UserRecord::NAME_AT, kest_cert::NAME_LEN), padded)) {
            kest::copy(kest::MutBytes(image).subspan(at, size), record);
            return persist_creds(image, at, at + size, false);
        }
    }
    if (n >= CRED_REGION.capacity()) return kest::Err{CRED_FULL};
    const std::size_t at = HEADER + std::size_t{n} * size;
    kest::copy(kest::MutBytes(image).subspan(at, size), record);
    kest::store_le32(image.data() + COUNT_AT, n + 1);
    return persist_creds(image, at, at + size, true);
}

Outcome set_password(std::string_view name, Bytes password) {
    if (!has_disk()) return kest::Err{NO_DATA_DISK_PASSWORD};
    const auto user = UserRecord::create(name, password, kest::settings::PW_SALT_PREFIX);
    const auto rec = sign_record(user.to_bytes());
    return upsert_cred(user.name, rec);
}

std::optional<UserRecord> password_override(std::string_view name) {
    if (!has_disk()) return std::nullopt;
    Image& image = SCRATCH;
    (void)read_image(CRED_REGION, image);
    const kest_cert::Name padded = kest_cert::pad_name(name);
    std::optional<UserRecord> found;
    for_each_slot(image, CRED_REGION, [&](Bytes slot) {
        auto r = authz::verify_user(MACHINE_PUBKEY, slot);
        if (r && r.value().name == padded) found = r.value();
        return !found;
    });
    return found;
}

}  // namespace localca
