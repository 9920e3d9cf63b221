// Start-up order of the kernel and the record the boot loader reads first.
#include "main.hpp"

#include <array>
#include <span>

#include "arch/x86_64/apic.hpp"
#include "arch/x86_64/gdt.hpp"
#include "arch/x86_64/interrupts.hpp"
#include "arch/x86_64/x86.hpp"
#include "base/hooks.hpp"
#include "base/panic.hpp"
#include "console/console_machine.hpp"
#include "hal/disk.hpp"
#include "hal/fb.hpp"
#include "hal/nic.hpp"
#include "hal/ps2.hpp"
#include "hal/serial.hpp"
#include "kest/bytes.hpp"
#include "mm/memory_machine.hpp"
#include "net/dhcp.hpp"
#include "net/netconf.hpp"
#include "net/ssh_machine.hpp"
#include "net/tcp.hpp"
#include "program/bin.hpp"
#include "program/elf.hpp"
#include "program/ramdisk.hpp"
#include "store/cache.hpp"
#include "store/vfs.hpp"
#include "syscalls/syscalls.hpp"
#include "task/process.hpp"
#include "task/sched.hpp"
#include "task/syslog.hpp"
#include "trust/localca.hpp"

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

// The calls lower layers make upward (base/hooks.hpp), set before anything can
// fault. SSH output stays empty until the SSH service sets it here.
void set_hooks() {
    hooks::console_print.set(hal::serial::print_bytes);
    hooks::syscall.set(syscalls::dispatch);
    hooks::preempt.set(sched::preempt);
    hooks::tick.set(syscalls::watch_interrupts);
    hooks::fault.set(process::fault);
    hooks::stack_guard.set(sched::guard_hit);
    hooks::program_loader.set(elf::task_loader);
    hooks::close_task_files.set(cache::close_owned_by);
    hooks::close_task_sockets.set(net::tcp::close_owned_by);
    hooks::close_run_sockets.set(net::tcp::close_run_opened);
    hooks::sockets_in_use.set(net::tcp::sockets_in_use);
    hooks::log_figures.set(sched::resource_figures);
    hooks::identity_save.set(syscalls::save_identity);
    hooks::identity_restore.set(syscalls::restore_identity);
    hooks::identity_assign.set(syscalls::assign_identity);
    hooks::act_as.set(syscalls::act_as);
    hooks::act_done.set(syscalls::act_done);
    hooks::Shell& s = hooks::shell;
    s.run_line.set(console::run_line);
    s.session.set(console::session);
    s.set_session.set(console::set_session);
    s.set_session_winsize.set(console::set_session_winsize);
    s.history_add_pub.set(console::history_add_pub);
    s.cwd_path_label.set(console::cwd_path_label);
    s.reboot_if_pending.set(console::reboot_if_pending);
    s.set_input.set(console::set_input);
    s.take_end_request.set(console::take_end_request);
    s.editor_new.set(console::editor_new);
    s.editor_set_prompt_from_user.set(console::editor_set_prompt_from_user);
    s.editor_start.set(console::editor_start);
    s.editor_feed.set(console::editor_feed);
    s.editor_buf.set(console::editor_buf);
    s.cwd_files.set([] { syscalls::set_cwd(vfs::Dir::Files, kest::Bytes()); });
    s.print_metrics.set(console::print_metrics);
    hooks::console_stream_out.set(net::ssh::stream_out);
}

}  // namespace

// The record itself, byte for byte, in its own section.
[[gnu::section(".bootloader-config"),
  gnu::used]] constinit const std::array<std::uint8_t, kest_boot::CONFIG_SIZE>
    __BOOTLOADER_CONFIG = make_config();

// Constructors of globals, run by _start before kmain.
extern "C" void (*const __init_array_start[])();
extern "C" void (*const __init_array_end[])();
extern "C" void kest_run_init_array() {
    for (auto* f = __init_array_start; f != __init_array_end; ++f) (*f)();
}

extern "C" void kmain(const kest_boot::BootInfo* info) {
    set_hooks();
    hal::serial::init();
    gdt::init();
    interrupts::init();
    // Nothing saves x87/MMX state on a task switch, so no program may own any:
    // with EM set an x87 instruction faults (#NM) and an MMX one is invalid (#UD),
    // as SSE already is without CR4.OSFXSR.
    arch::write_cr0((arch::read_cr0() | arch::CR0_MP | arch::CR0_EM) & ~arch::CR0_TS);
    if (info->has_framebuffer) {
        const kest_boot::FrameBuffer& f = info->framebuffer;
        hal::fb::Format format = f.format == kest_boot::PixelFormat::Rgb   ? hal::fb::Format::Rgb
                                 : f.format == kest_boot::PixelFormat::Bgr ? hal::fb::Format::Bgr
                                                                           : hal::fb::Format::Other;
        hal::fb::init({f.buffer, f.byte_len, f.width, f.height, f.stride, f.bytes_per_pixel, format});
    }
    hal::ps2::init();
    if (!info->has_phys_offset) kernel::panic("bootloader did not map physical memory");
    std::size_t regions =
        info->region_count < kest_boot::MAX_REGIONS ? info->region_count : kest_boot::MAX_REGIONS;
    memory::init(info->phys_offset, std::span<const kest_boot::MemoryRegion>(info->regions, regions));
    const std::uint64_t apic_block = memory::phys_to_virt(apic::BASE_PHYS);
    if (interrupts::init_timer(apic_block))
        syslog::log("apic: preemption timer = {} (base {:#x})", "LAPIC one-shot count", apic_block);
    if (info->has_ramdisk) ramdisk::init(info->ramdisk_addr, info->ramdisk_len);
    hal::disk::init();
    localca::init();
    vfs::mount();
    bin::mount();
    sched::init();
    hal::nic::init();
    if (hal::nic::present()) {
        // A saved configuration serves until DHCP answers, and stays when it does not.
        if (auto ip = net::restore_netconf())
            hal::serial::print("net: restored cached config (IP {}.{}.{}.{}); refreshing via DHCP\n",
                               (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
        net::dhcp::run_and_report();
    }
    hal::serial::print(
        "\nKestrin \u2014 proof of concept\n"
        "microkernel + signed /bin ramdisk. tools are loaded binaries, verified before they run.\n\n");
    after_banner();
}
