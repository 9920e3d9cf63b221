// The store of a Kestrin data disk, on the host: the kernel's own store code
// (slot images, vault, path operations, open-file handles, the system calls'
// path translation) over a disk image file. ferrow's and gsh's host builds
// act through it as the identity a service runs as.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/cache.hpp"
#include "store/vfs.hpp"

namespace ferrow_host {

using kest::Bytes;
using kest::MutBytes;
using kest::u64;
using kest::u8;

class DiskStore final : vfs::Backend, vfs::Media, vfs::SlotTable, cache::Env {
public:
    // Opens the disk image at path, acting as the service identity of the
    // given slot. Writable, a missing or blank image is provisioned; read
    // only, it must hold a store, and nothing is ever written to it.
    static std::unique_ptr<DiskStore> open(const std::string& path, unsigned slot, bool writable);
    ~DiskStore();

    // The system calls' view: a directory code (0 files, 1 logs, 2 tmp) and a
    // path, as the kernel translates them for a service.
    [[nodiscard]] std::optional<std::size_t> read(u64 code, Bytes path, MutBytes buf);
    [[nodiscard]] bool write(u64 code, Bytes path, Bytes data, bool append);
    [[nodiscard]] bool mkdir(u64 code, Bytes path);
    [[nodiscard]] std::optional<u64> fopen(u64 code, Bytes path);
    [[nodiscard]] std::optional<std::size_t> fread(u64 h, u64 offset, MutBytes buf);
    [[nodiscard]] std::optional<u64> fsize(u64 h);
    void fclose(u64 h);

private:
    DiskStore() = default;
    struct Where {
        vfs::Dir dir;
        std::size_t len;
    };
    std::optional<Where> translate(u64 code, Bytes path, MutBytes out);

    // vfs::Backend
    void with_slot(unsigned slot, vfs::SlotOp& op) override;
    bool can_seal() override;
    std::optional<std::size_t> seal(unsigned slot, Bytes plain, MutBytes out) override;
    std::optional<std::size_t> open(unsigned slot, Bytes sealed, MutBytes out) override;
    bool persist(unsigned slot, const vfs::Slot& s) override;
    MutBytes scratch(unsigned slot) override;
    Bytes mnt_archive() override;
    // vfs::Media
    bool present() override;
    bool root_present() override;
    bool read(kest::u32 lba, u8 buf[vfs::SECTOR]) override;
    bool write(kest::u32 lba, const u8 buf[vfs::SECTOR]) override;
    bool root_read(kest::u32 lba, u8 buf[vfs::SECTOR]) override;
    bool root_write(kest::u32 lba, const u8 buf[vfs::SECTOR]) override;
    bool random(MutBytes out) override;
    // vfs::SlotTable
    void each(vfs::SlotOp& op) override;
    // cache::Env
    cache::Table& lock() override;
    void unlock() override;
    u64 current_task() override;
    u8* slab(unsigned handle) override;
    kest::Result<std::size_t, vfs::VfsError> read(unsigned slot, vfs::Dir d, Bytes path,
                                                  MutBytes out) override;
    vfs::Status write(unsigned slot, vfs::Dir d, Bytes path, Bytes data) override;

    int fd_ = -1;
    bool writable_ = false;
    unsigned slot_ = 0;
    std::vector<vfs::Slot> slots_;
    std::vector<vfs::Shadow> shadows_;
    std::vector<vault::SlotKeys> keys_;
    std::optional<kest::u32> run_;
    u64 counter_ = 1;
    u8 scratch_[vfs::BLOCK_DATA];
    cache::Table handles_{};
    std::vector<u8> slabs_;
};

}  // namespace ferrow_host
