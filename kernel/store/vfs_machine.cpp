// The kernel's store: the slot images and vault state behind their locks,
// the store's media over the disk volumes and RDRAND, and mount at start-up.
#include "hal/disk.hpp"
#include "hal/rand.hpp"
#include "kest/build_settings.hpp"
#include "store/vault.hpp"
#include "store/vfs.hpp"
#include "task/syslog.hpp"

namespace vault {

// Ranked with the disk volumes: taken after a slot lock, nothing taken inside.
constinit kernel::SpinLock<Key> SECRET{kernel::LockRank::DiskVolume};
constinit std::atomic<u64> NONCE_CTR{1};
constinit std::atomic<u64> RUN{0};

void set_secret(const Key& secret) { *SECRET.lock() = secret; }

void set_run(std::optional<u32> run) { RUN.store(run ? u64{*run} + 1 : 0, std::memory_order_relaxed); }

Key derive(const Label& label, u8 index) {
    const Key secret = *SECRET.lock();
    return derive_from(secret, label, index);
}
Key enc_key(u8 slot) { return derive(kest::settings::VAULT_ENC_LABEL, slot); }
Key mac_key(u8 slot) { return derive(kest::settings::VAULT_MAC_LABEL, slot); }

std::optional<std::size_t> seal(u8 slot, Bytes plain, MutBytes out) {
    const u64 run = RUN.load(std::memory_order_relaxed);
    if (run == 0) return std::nullopt;  // every run value may already be on disk
    const u64 counter = NONCE_CTR.fetch_add(1, std::memory_order_relaxed);
    const SlotKeys k{enc_key(slot), mac_key(slot)};
    return seal_with(k, make_nonce(counter, static_cast<u32>(run - 1)), plain, out);
}

std::optional<std::size_t> open(u8 slot, Bytes sealed, MutBytes out) {
    const SlotKeys k{enc_key(slot), mac_key(slot)};
    return open_with(k, sealed, out);
}

}  // namespace vault

namespace vfs {

namespace {
// The images themselves, zero until mount lays them out (kept out of the
// locks so the 3.6 MB stay in .bss).
constinit Slot IMAGES[SLOTS];
// What each slot's sectors hold on disk, so a persist writes only the sectors
// that changed; each used under its slot's lock.
constinit Shadow SHADOWS[SLOTS];
Shadow* shadow_of(unsigned slot) { return slot < SLOTS ? &SHADOWS[slot] : nullptr; }
}  // namespace

#define KEST_SLOT(i) \
    kernel::SpinLock<Slot*> { kernel::LockRank::StoreSlot, &IMAGES[i] }
constinit kernel::SpinLock<Slot*> STORES[SLOTS] = {
    KEST_SLOT(0),  KEST_SLOT(1),  KEST_SLOT(2),  KEST_SLOT(3),  KEST_SLOT(4),  KEST_SLOT(5),
    KEST_SLOT(6),  KEST_SLOT(7),  KEST_SLOT(8),  KEST_SLOT(9),  KEST_SLOT(10), KEST_SLOT(11),
    KEST_SLOT(12), KEST_SLOT(13), KEST_SLOT(14), KEST_SLOT(15), KEST_SLOT(16)};
#undef KEST_SLOT
constinit kernel::SpinLock<std::optional<Key>> FRESH_SETUP{kernel::LockRank::StoreSlot};

namespace {

struct DiskMedia final : Media {
    bool present() override { return hal::disk::present(); }
    bool root_present() override { return hal::disk::root_present(); }
    bool read(u32 lba, u8 buf[SECTOR]) override { return hal::disk::read_sector(lba, buf); }
    bool write(u32 lba, const u8 buf[SECTOR]) override { return hal::disk::write_sector(lba, buf); }
    bool root_read(u32 lba, u8 buf[SECTOR]) override { return hal::disk::root_read_sector(lba, buf); }
    bool root_write(u32 lba, const u8 buf[SECTOR]) override { return hal::disk::root_write_sector(lba, buf); }
    bool read_run(u32 lba, u32 count, u8* buf) override { return hal::disk::read_sectors(lba, count, buf); }
    bool root_read_run(u32 lba, u32 count, u8* buf) override {
        return hal::disk::root_read_sectors(lba, count, buf);
    }
    bool random(MutBytes out) override { return rand::fill(out); }
};
constinit DiskMedia MEDIA;

struct LockedSlots final : SlotTable {
    void each(SlotOp& op) override {
        for (unsigned i = 0; i < SLOTS; ++i) {
            auto g = STORES[i].lock();
            op.run(i, **g);
        }
    }
};

// Set once by mount, read without a lock afterwards.
constinit bool BACKED = false;

}  // namespace

void mount() {
    LockedSlots slots;
    const Fallbacks fb{kest::settings::STORE_FALLBACK_SECRET, kest::settings::STORE_RECOVERY_KEY};
    const Mounted r = mount_on(MEDIA, slots, fb, SHADOWS);
    if (r.secret) vault::set_secret(*r.secret);
    if (r.fresh) *FRESH_SETUP.lock() = r.fresh;
    BACKED = r.disk_backed;

    // Nonce bytes 8..11 must differ from every earlier run under these keys.
    std::uint8_t rnd[4];
    std::optional<u32> random;
    if (rand::fill(rnd)) random = kest::load_le32(rnd);
    const std::optional<u32> run = vault::choose_run(random, r.highest_run);
    vault::set_run(run);
    if (!random) {
        if (run)
            syslog::log("store: no random source, nonce run {} (disk had {})", *run, r.highest_run);
        else
            syslog::log("store: no random source and no unused nonce run left: sealing refused");
    }
    if (r.damaged) syslog::log("store: {} slot(s) damaged on disk, not used as loaded", r.damaged);
}

std::optional<Key> take_fresh_setup() {
    auto g = FRESH_SETUP.lock();
    std::optional<Key> k = *g;
    *g = std::nullopt;
    return k;
}

bool verify_recovery(const Key& key) { return verify_recovery_on(MEDIA, key); }
bool is_provisioned() { return recovery_hash_on(MEDIA).has_value(); }
bool disk_backed() { return BACKED; }

bool persist_locked(unsigned slot, const Slot& s) {
    if (!BACKED) return true;  // memory only: nothing to write
    return persist_to(MEDIA, slot, s, shadow_of(slot));
}

bool load_locked(unsigned slot, Store& image) { return load_from(MEDIA, slot, image, shadow_of(slot)); }
bool store_read(unsigned slot, u32 index, u8 buf[SECTOR]) { return store_read(MEDIA, slot, index, buf); }

bool store_write(unsigned slot, u32 index, const u8 buf[SECTOR]) {
    const bool ok = store_write(MEDIA, slot, index, buf);
    // Keep the shadow true to the disk, so a later persist rewrites this sector
    // when the image says otherwise.
    if (Shadow* sh = shadow_of(slot); sh && index < SLOT_SECTORS) {
        if (ok) __builtin_memcpy(sh->sector[index], buf, SECTOR);
        sh->known[index] = ok ? 1 : 0;
    }
    return ok;
}

}  // namespace vfs
