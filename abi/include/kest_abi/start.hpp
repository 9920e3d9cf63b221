// What the kernel and every user program agree on at a program's first
// instruction: where things lie in the user window and the start record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest_abi {

inline constexpr std::uint64_t PROGRAM_BASE = 0x40000000;  // ELF segments go here
inline constexpr std::uint64_t PROGRAM_SIZE = 0x200000;    // 2 MiB program window
inline constexpr std::uint64_t PROGRAM_END = PROGRAM_BASE + PROGRAM_SIZE;
inline constexpr std::uint64_t STACK_BASE = 0x40200000;  // user stack region, 64 KiB
inline constexpr std::uint64_t STACK_SIZE = 0x10000;
inline constexpr std::uint64_t ARGS_ADDR = STACK_BASE;  // argument bytes at the stack's bottom
inline constexpr std::size_t ARGS_MAX = 2048;           // argument bytes a program can get
inline constexpr std::uint64_t START_INFO_ADDR = 0x40200800;
inline constexpr std::uint64_t STACK_TOP = 0x4020FFF0;  // initial stack pointer, 16 below the end
inline constexpr std::uint64_t HEAP_BASE = 0x40210000;  // runtime heap, 8 MiB
inline constexpr std::uint64_t HEAP_SIZE = 0x800000;
inline constexpr std::uint64_t HEAP_END = HEAP_BASE + HEAP_SIZE;
inline constexpr std::uint64_t START_INFO_VERSION = 2;

static_assert(START_INFO_ADDR == ARGS_ADDR + ARGS_MAX);
static_assert(STACK_TOP == STACK_BASE + STACK_SIZE - 16);
static_assert(HEAP_BASE == STACK_BASE + STACK_SIZE && HEAP_END == 0x40A10000);

// Three little-endian words at START_INFO_ADDR; RDI holds its address at entry.
struct StartInfo {
    std::uint64_t version;   // START_INFO_VERSION; read by nobody
    std::uint64_t args_ptr;  // ARGS_ADDR
    std::uint64_t args_len;  // bytes copied, at most ARGS_MAX
};
static_assert(sizeof(StartInfo) == 24);
static_assert(offsetof(StartInfo, version) == 0 && offsetof(StartInfo, args_ptr) == 8 &&
              offsetof(StartInfo, args_len) == 16);

}  // namespace kest_abi
