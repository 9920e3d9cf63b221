// Start-up: the boot-configuration record, _start and kmain.
#pragma once

#include <array>
#include <cstdint>

#include "kest_boot/bootinfo.hpp"

extern "C" const std::array<std::uint8_t, kest_boot::CONFIG_SIZE> __BOOTLOADER_CONFIG;

extern "C" [[noreturn]] void kmain(const kest_boot::BootInfo* info);

// What runs once the banner is out: the console in the kernel, the probe
// runner in the test build. Each build links exactly one definition.
[[noreturn]] void after_banner();
