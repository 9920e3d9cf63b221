// Start-up order of the kernel and the record the boot loader reads first.
#include "main.hpp"

#include <array>
#include <span>

#include "program/bin.hpp"
#include "program/elf.hpp"
#include "arch/x86_64/gdt.hpp"
#include "hal/fb.hpp"
#include "hal/ps2.hpp"
#include "hal/disk.hpp"
#include "hal/serial.hpp"
#include "arch/x86_64/interrupts.hpp"
#include "kest/bytes.hpp"
#include "trust/localca.hpp"
#include "mm/memory_machine.hpp"
#include "base/panic.hpp"
#include "program/ramdisk.hpp"
#include "task/sched.hpp"
#include "store/vfs.hpp"

namespace {

constexpr std::uint64_t KERNEL_STACK_BYTES = 0x40000;  // 256 KiB, also task 0's stack for good

// The boot-configuration record: loader interface 0.11.15, every mapping at
// the loader's choice, all physical memory mapped at one offset, no
// recursive entry, no address randomisation.
constexpr std::array<std::uint8_t, kest_boot::CONFIG_SIZE> make_config() {
    namespace c = kest_boot::config;
    std::array<std::uint8_t, kest_boot::CONFIG_SIZE> r{};
    for (std::size_t i = 0; i < 16; ++i) r[c::ID + i] = kest_boot::CONFIG_ID[i];
    kest::store_le16(&r[c::VERSION_MAJOR], c::MAJOR);
    kest::store_le16(&r[c::VERSION_MINOR], c::MINOR);
    kest::store_le16(&r[c::VERSION_PATCH], c::PATCH);
    r[c::PRE_RELEASE] = 0;
    kest::store_le64(&r[c::STACK_SIZE], KERNEL_STACK_BYTES);
    // Mapping tags 0 (loader's choice) and absent optionals are the zeros
    // already there; only the physical-memory mapping is asked for.
    r[c::PHYS_MEMORY] = 1;      // present
    r[c::PHYS_MEMORY + 1] = 0;  // at an offset of the loader's choice
    r[c::ASLR] = 0;
    return r;
}
static_assert(make_config()[kest_boot::config::STACK_SIZE + 2] == 0x04);  // 0x40000, little-endian

}  // namespace

// The record itself, byte for byte, in its own section.
[[gnu::section(".bootloader-config"), gnu::used]] constinit const std::array<std::uint8_t, kest_boot::CONFIG_SIZE>
    __BOOTLOADER_CONFIG = make_config();

// Constructors of globals, run by _start before kmain.
extern "C" void (*const __init_array_start[])();
extern "C" void (*const __init_array_end[])();
extern "C" void kest_run_init_array() {
    for (auto* f = __init_array_start; f != __init_array_end; ++f) (*f)();
}

extern "C" void kmain(const kest_boot::BootInfo* info) {
    hal::serial::init();
    gdt::init();
    interrupts::init();
    if (info->has_framebuffer) {
        const kest_boot::FrameBuffer& f = info->framebuffer;
        hal::fb::Format format = f.format == kest_boot::PixelFormat::Rgb   ? hal::fb::Format::Rgb
                                 : f.format == kest_boot::PixelFormat::Bgr ? hal::fb::Format::Bgr
                                                                           : hal::fb::Format::Other;
        hal::fb::init({f.buffer, f.byte_len, f.width, f.height, f.stride, f.bytes_per_pixel, format});
    }
    hal::ps2::init();
    if (!info->has_phys_offset) kernel::panic("bootloader did not map physical memory");
    std::size_t regions = info->region_count < kest_boot::MAX_REGIONS ? info->region_count : kest_boot::MAX_REGIONS;
    memory::init(info->phys_offset, std::span<const kest_boot::MemoryRegion>(info->regions, regions));
    interrupts::init_timer();
    if (info->has_ramdisk) ramdisk::init(info->ramdisk_addr, info->ramdisk_len);
    hal::disk::init();
    localca::init();
    vfs::mount();
    bin::mount();
    elf::install_task_loader();
    sched::init();
    hal::serial::print("\nKestrin \u2014 proof of concept\n"
                       "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n");
    after_banner();
}
