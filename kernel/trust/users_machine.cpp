// Identity on the machine: the local authority's regions on the data volume
// through hal::disk, and the throttle's waits through PAUSE and the scheduler.
#include "arch/x86_64/x86.hpp"
#include "hal/disk.hpp"
#include "task/sched.hpp"
#include "trust/localca.hpp"
#include "trust/users.hpp"

namespace {

class DataVolume final : public localca::Disk {
public:
    bool present() override { return hal::disk::present(); }
    bool read(localca::u32 lba, localca::u8 buf[localca::SECTOR]) override {
        return hal::disk::read_sector(lba, buf);
    }
    bool write(localca::u32 lba, const localca::u8 buf[localca::SECTOR]) override {
        return hal::disk::write_sector(lba, buf);
    }
    bool read_run(localca::u32 lba, localca::u32 count, localca::u8* buf) override {
        return hal::disk::read_sectors(lba, count, buf);
    }
};

class SchedWaiter final : public users::Waiter {
public:
    void pause(users::u32 count) override {
        for (users::u32 i = 0; i < count; ++i) arch::pause();
    }
    void yield() override { sched::yield_now(); }
};

constinit DataVolume DATA_VOLUME;
constinit SchedWaiter WAITER;

// Wired before kmain, so the throttle waits even for checks made during start-up.
[[gnu::constructor]] void wire_identity() {
    localca::use_disk(&DATA_VOLUME);
    users::use_waiter(&WAITER);
}

}  // namespace
