// The global descriptor table and the one task-state segment.
#pragma once

#include <cstdint>

namespace gdt {

inline constexpr std::uint16_t KERNEL_CODE_SELECTOR = 0x08;
inline constexpr std::uint16_t KERNEL_DATA_SELECTOR = 0x10;
inline constexpr std::uint16_t USER_CODE = 0x18 | 3;  // requested privilege level 3
inline constexpr std::uint16_t USER_DATA = 0x20 | 3;
inline constexpr std::uint16_t TSS_SELECTOR = 0x28;

struct Selectors {
    std::uint16_t kernel_code, kernel_data, user_code, user_data, tss;
};
inline constexpr Selectors SELECTORS{KERNEL_CODE_SELECTOR, KERNEL_DATA_SELECTOR, USER_CODE, USER_DATA,
                                     TSS_SELECTOR};

inline constexpr std::uint64_t PRIVILEGE_STACK_BYTES = 128 * 1024;     // rsp0 of task 0
inline constexpr std::uint64_t DOUBLE_FAULT_STACK_BYTES = 128 * 1024;  // IST slot 1
inline constexpr std::uint8_t DOUBLE_FAULT_IST = 1;

// 64-bit task-state segment. The I/O permission map base points past the
// segment's limit, so ring 3 has no I/O port at all.
struct [[gnu::packed]] Tss {
    std::uint32_t reserved0;
    std::uint64_t rsp[3];
    std::uint64_t reserved1;
    std::uint64_t ist[7];
    std::uint64_t reserved2;
    std::uint16_t reserved3;
    std::uint16_t iomap_base;
};
static_assert(sizeof(Tss) == 104);
static_assert(__builtin_offsetof(Tss, rsp) == 4);
static_assert(__builtin_offsetof(Tss, ist) == 36);
static_assert(__builtin_offsetof(Tss, iomap_base) == 102);

extern Tss TSS;

// The descriptors, built from their fields so tests can check the encoding.
constexpr std::uint64_t segment(bool code, unsigned dpl) {
    // Present, non-system, read/write; code: executable and 64-bit (L);
    // data: 4 KiB granularity and 32-bit default (ignored in long mode).
    std::uint64_t access =
        0x80 | (static_cast<std::uint64_t>(dpl & 3) << 5) | 0x10 | 0x02 | (code ? 0x08 : 0);
    std::uint64_t flags = code ? 0xA : 0xC;  // G|L or G|DB
    return 0xFFFFull | (access << 40) | (0xFull << 48) | (flags << 52);
}
// The 16-byte TSS descriptor as two words (low, high).
struct SystemDescriptor {
    std::uint64_t low, high;
};
constexpr SystemDescriptor tss_descriptor(std::uint64_t base, std::uint32_t limit) {
    std::uint64_t low = (limit & 0xFFFFull) | ((base & 0xFFFFFFull) << 16) | (0x89ull << 40) |
                        ((static_cast<std::uint64_t>(limit >> 16) & 0xF) << 48) |
                        (((base >> 24) & 0xFF) << 56);
    return {low, base >> 32};
}

// The long-mode descriptors every x86-64 manual lists.
static_assert(segment(true, 0) == 0x00AF9A000000FFFFull);
static_assert(segment(false, 0) == 0x00CF92000000FFFFull);
static_assert(segment(true, 3) == 0x00AFFA000000FFFFull);
static_assert(segment(false, 3) == 0x00CFF2000000FFFFull);
static_assert(tss_descriptor(0xFFFFFFFF80123456ull, 103).low == 0x8000891234560067ull);
static_assert(tss_descriptor(0xFFFFFFFF80123456ull, 103).high == 0xFFFFFFFFull);

void init();
void set_kernel_stack(std::uint64_t top);
std::uint64_t default_kernel_stack();
// The 4 KiB page right below the privilege stack (unmapped by the scheduler).
std::uint64_t privilege_stack_guard();

}  // namespace gdt
