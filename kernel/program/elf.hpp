// The ELF loader: checks an image and lays it out in the program window with
// its argument bytes and start record; the inline path runs it on the calling
// kernel task until it exits.
#pragma once

#include <cstdint>
#include <optional>

#include "base/hooks.hpp"
#include "kest/bytes.hpp"
#include "kest/result.hpp"
#include "kest_abi/start.hpp"

namespace elf {

using kest::Bytes;
using kest::u16;
using kest::u32;
using kest::u64;
using kest::u8;

enum class LoadError : std::uint8_t { BadImage = 0, WrongMachine = 1, NotExecutable = 2, OutsideWindow = 3 };

inline constexpr std::size_t HEADER_BYTES = 64;
inline constexpr std::size_t PHDR_BYTES = 56;
inline constexpr u16 ET_EXEC = 2;
inline constexpr u16 EM_X86_64 = 62;
inline constexpr u32 PT_LOAD = 1;

// Field offsets of the ELF-64 header and program header.
namespace ehdr {
inline constexpr std::size_t CLASS = 4, TYPE = 16, MACHINE = 18, ENTRY = 24, PHOFF = 32, PHENTSIZE = 54,
                             PHNUM = 56;
}
namespace phdr {
inline constexpr std::size_t TYPE = 0, OFFSET = 8, VADDR = 16, FILESZ = 32, MEMSZ = 40;
}

struct Loaded {
    u64 entry, stack_top, start_record;
};

// Little-endian reads; the loader calls them only for fields inside the image.
[[nodiscard]] u16 rd_u16(Bytes image, std::size_t off);
[[nodiscard]] u32 rd_u32(Bytes image, std::size_t off);
[[nodiscard]] u64 rd_u64(Bytes image, std::size_t off);

// Only an entry the processor can return to in user mode is taken: IRETQ to
// a non-canonical address would fault in the kernel.
[[nodiscard]] constexpr bool is_canonical(u64 a) {
    u64 top = a >> 47;
    return top == 0 || top == 0x1FFFF;
}

// The memory a load writes: the 2 MiB program window and the 64 KiB stack
// region, as spans (the real window in the kernel, buffers in tests).
struct Window {
    kest::MutBytes program;  // kest_abi::PROGRAM_SIZE bytes at PROGRAM_BASE
    kest::MutBytes stack;    // kest_abi::STACK_SIZE bytes at STACK_BASE
};

// The checks and the layout; nothing is written before the header passed.
[[nodiscard]] kest::Result<Loaded, LoadError> load_into(Bytes image, Bytes args, const Window& w);

// ---- Kernel ----

// In the current address space, which maps the user window.
[[nodiscard]] kest::Result<Loaded, LoadError> load(Bytes image, Bytes args);

struct Ran {
    std::int32_t code;
};
// In the kernel's address space on the calling task, which holds the program
// window: clears what the previous inline program left in the stack and heap
// regions, loads, and runs the program until it exits (139 after a fault).
[[nodiscard]] kest::Result<Ran, LoadError> load_and_run(Bytes image, Bytes args);

// The loader for program tasks (hooks::program_loader, for sched::spawn_program):
// the image loaded into the current address space.
std::optional<hooks::Loaded> task_loader(Bytes image, Bytes args);

}  // namespace elf
