// The store on a disk image file (see store_disk.hpp).
#include "store_disk.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "kest/build_settings.hpp"
#include "syscalls/syscalls.hpp"

namespace ferrow_host {

namespace {

// The build's vault labels: a disk made or changed here is one the kernel of
// the same build mounts, and the other way round.
constexpr vault::Label ENC = kest::settings::VAULT_ENC_LABEL;
constexpr vault::Label MAC = kest::settings::VAULT_MAC_LABEL;
// The name translate puts in Who; both lookup functions below answer for this name alone.
constexpr std::string_view SERVICE = "ferrow";
constexpr u64 TASK = 1;

// Kept outside the class because index_of is handed over as a plain function and receives just a
// name. DiskStore::open sets it before a path can be translated.
unsigned acting_slot = 0;
std::optional<std::uint8_t> index_of(std::string_view name) {
    if (name == SERVICE) return static_cast<std::uint8_t>(acting_slot);
    return std::nullopt;
}
bool is_service(std::string_view name) { return name == SERVICE; }

}  // namespace

// Builds the store in a fixed order: descriptor, tables, mount, keys, run number. The mount works
// through this same object, so the tables must have their full size first, and the keys need the
// secret the mount returns.
std::unique_ptr<DiskStore> DiskStore::open(const std::string& path, unsigned slot, bool writable) {
    std::unique_ptr<DiskStore> s(new DiskStore());
    s->writable_ = writable;
    s->fd_ = writable ? ::open(path.c_str(), O_RDWR | O_CREAT, 0600) : ::open(path.c_str(), O_RDONLY);
    // Returning here destroys s, whose destructor closes a descriptor that did open.
    if (s->fd_ < 0 || slot >= vfs::USER_SLOTS) return nullptr;
    s->slot_ = slot;
    acting_slot = slot;
    s->slots_.resize(vfs::SLOTS);
    s->shadows_.resize(vfs::SLOTS);
    // One block of SLAB_BYTES for each handle, laid end to end; slab() finds them by
    // multiplication.
    s->slabs_.resize(std::size_t{cache::HANDLE_COUNT} * cache::SLAB_BYTES);
    const vfs::Fallbacks fb{};
    const vfs::Mounted m = vfs::mount_on(*s, *s, fb, s->shadows_.data());
    // A mount without the disk behind it counts as a failed open.
    if (!m.disk_backed) return nullptr;
    const vfs::Key secret = m.secret ? *m.secret : vfs::Key{};
    s->keys_.resize(vfs::SLOTS);
    // One key set per slot, at the slot's own index, since seal and open look keys up by slot
    // number.
    for (unsigned i = 0; i < vfs::SLOTS; ++i)
        s->keys_[i] = vault::keys_for(secret, ENC, MAC, static_cast<u8>(i));
    kest::u32 r = 0;
    // Stays empty unless all bytes of r were filled; choose_run then has just the highest run
    // found by the mount to go on.
    std::optional<kest::u32> random_run;
    if (getrandom(&r, sizeof r, 0) == sizeof r) random_run = r;
    s->run_ = vault::choose_run(random_run, m.highest_run);
    return s;
}

DiskStore::~DiskStore() {
    if (fd_ >= 0) ::close(fd_);
}

// Resolves the path as the service would, with a default working directory. The path bytes go to
// out; Where carries the directory and their length.
std::optional<DiskStore::Where> DiskStore::translate(u64 code, Bytes path, MutBytes out) {
    const syscalls::Cwd cwd{};
    const syscalls::Who who{SERVICE, static_cast<std::uint8_t>(slot_), &cwd, index_of, is_service};
    auto r = syscalls::resolve_owned_as(who, code, path, out);
    // A path that resolves to no slot, or to another identity's slot, is refused here, before the
    // store is touched.
    if (!r || !r->slot || *r->slot != slot_) return std::nullopt;
    return Where{r->dir, r->len};
}

std::optional<std::size_t> DiskStore::read(u64 code, Bytes path, MutBytes buf) {
    u8 p[syscalls::PATH_BUF];
    auto w = translate(code, path, p);
    if (!w) return std::nullopt;
    // The span points into p, so p has to outlive this call.
    return vfs::read(*this, slot_, w->dir, Bytes(p, w->len), buf);
}

bool DiskStore::write(u64 code, Bytes path, Bytes data, bool append) {
    u8 p[syscalls::PATH_BUF];
    auto w = translate(code, path, p);
    if (!w) return false;
    return vfs::write(*this, slot_, w->dir, Bytes(p, w->len), data, append).ok();
}

bool DiskStore::mkdir(u64 code, Bytes path) {
    u8 p[syscalls::PATH_BUF];
    auto w = translate(code, path, p);
    // Directories cannot be made among the logs, although write passes the same area on to the
    // store.
    if (!w || w->dir == vfs::Dir::Logs) return false;
    return vfs::mkdir(*this, slot_, w->dir, Bytes(p, w->len)).ok();
}

std::optional<u64> DiskStore::fopen(u64 code, Bytes path) {
    u8 p[syscalls::PATH_BUF];
    auto w = translate(code, path, p);
    // Logs get no handles; they are read whole through read.
    if (!w || w->dir == vfs::Dir::Logs) return std::nullopt;
    return cache::open(*this, slot_, w->dir, Bytes(p, w->len));
}

std::optional<std::size_t> DiskStore::fread(u64 h, u64 offset, MutBytes buf) {
    return cache::read(*this, h, offset, buf);
}
std::optional<u64> DiskStore::fsize(u64 h) { return cache::size(*this, h); }
void DiskStore::fclose(u64 h) { (void)cache::close(*this, h); }

// ---- the machine under the store ----

void DiskStore::with_slot(unsigned slot, vfs::SlotOp& op) { op.run(slot, slots_.at(slot)); }
// False until open has chosen a run number, and after that if none could be had.
bool DiskStore::can_seal() { return run_.has_value(); }
std::optional<std::size_t> DiskStore::seal(unsigned slot, Bytes plain, MutBytes out) {
    if (!run_) return std::nullopt;
    // The counter moves on with each attempt, so two seals in one run get different counter
    // values: 1, then 2, and so on.
    return vault::seal_with(keys_.at(slot), vault::make_nonce(counter_++, *run_), plain, out);
}
std::optional<std::size_t> DiskStore::open(unsigned slot, Bytes sealed, MutBytes out) {
    return vault::open_with(keys_.at(slot), sealed, out);
}
bool DiskStore::persist(unsigned slot, const vfs::Slot& s) {
    return vfs::persist_to(*this, slot, s, &shadows_.at(slot));
}
// All slots share this one buffer, so its contents last only until the next use, whichever slot
// that is for.
MutBytes DiskStore::scratch(unsigned) { return MutBytes(scratch_, sizeof scratch_); }
Bytes DiskStore::mnt_archive() { return {}; }

bool DiskStore::present() { return true; }
// The image is the one medium here; with no root disk, root_read and root_write fail.
bool DiskStore::root_present() { return false; }
bool DiskStore::read(kest::u32 lba, u8 buf[vfs::SECTOR]) {
    // The cast comes before the multiplication, so the byte offset is computed in off_t and not in
    // the sector number's 32 bits.
    ssize_t n = pread(fd_, buf, vfs::SECTOR, static_cast<off_t>(lba) * vfs::SECTOR);
    if (n < 0) return false;
    std::memset(buf + n, 0, vfs::SECTOR - static_cast<std::size_t>(n));  // past the end reads as zero
    return true;
}
// A partly written sector is reported as a failure, like an error from pwrite.
bool DiskStore::write(kest::u32 lba, const u8 buf[vfs::SECTOR]) {
    if (!writable_) return false;
    return pwrite(fd_, buf, vfs::SECTOR, static_cast<off_t>(lba) * vfs::SECTOR) == vfs::SECTOR;
}
bool DiskStore::root_read(kest::u32, u8*) { return false; }
bool DiskStore::root_write(kest::u32, const u8*) { return false; }
bool DiskStore::random(MutBytes out) {
    return getrandom(out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

void DiskStore::each(vfs::SlotOp& op) {
    for (unsigned i = 0; i < vfs::SLOTS; ++i) op.run(i, slots_[i]);
}

// Takes no real lock, and unlock does nothing, so a store must be used from one thread at a time.
cache::Table& DiskStore::lock() { return handles_; }
void DiskStore::unlock() {}
u64 DiskStore::current_task() { return TASK; }
// Does no range check: handle must be below HANDLE_COUNT.
u8* DiskStore::slab(unsigned handle) { return slabs_.data() + std::size_t{handle} * cache::SLAB_BYTES; }
kest::Result<std::size_t, vfs::VfsError> DiskStore::read(unsigned slot, vfs::Dir d, Bytes path,
                                                         MutBytes out) {
    return vfs::read_file(*this, slot, d, path, out);
}
// The cache's write replaces the file: the final false turns appending off.
vfs::Status DiskStore::write(unsigned slot, vfs::Dir d, Bytes path, Bytes data) {
    return vfs::write(*this, slot, d, path, data, false);
}

}  // namespace ferrow_host
