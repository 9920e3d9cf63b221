// The one place that touches the x86-64 processor directly: port I/O, MSRs,
// control registers, CPUID, descriptor-table loads and the few privileged or
// special instructions the kernel needs. Everything else calls these wrappers.
#pragma once

#include <cstdint>

namespace arch {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// ---- Port I/O ----

inline void out8(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port) : "memory"); }
inline void out16(u16 port, u16 v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port) : "memory"); }
inline void out32(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port) : "memory"); }
inline u8 in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}
inline u16 in16(u16 port) {
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}
inline u32 in32(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}

// A run of 16-bit transfers through one port with a single string
// instruction (a drive's data phase); memory holds each word low byte first.
// Entry stubs clear the direction flag, so the buffer is walked upwards.
inline void in16_string(u16 port, void* dst, u32 count) {
    asm volatile("rep insw" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
inline void out16_string(u16 port, const void* src, u32 count) {
    asm volatile("rep outsw" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}

// A typed port: the register's width is part of its type, so a driver cannot
// write a byte where the device expects a word.
template <typename T>
struct Port {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    u16 number;
    void write(T v) const {
        if constexpr (sizeof(T) == 1)
            out8(number, v);
        else if constexpr (sizeof(T) == 2)
            out16(number, v);
        else
            out32(number, v);
    }
    T read() const {
        if constexpr (sizeof(T) == 1)
            return in8(number);
        else if constexpr (sizeof(T) == 2)
            return in16(number);
        else
            return in32(number);
    }
};

// The emulator's isa-debug-exit device: writing v ends QEMU with status (v << 1) | 1.
inline constexpr Port<u8> DEBUG_EXIT{0xF4};

// ---- Model-specific registers ----

inline constexpr u32 MSR_EFER = 0xC0000080;
inline constexpr u64 EFER_NXE = 1ull << 11;

inline u64 rdmsr(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (static_cast<u64>(hi) << 32) | lo;
}
inline void wrmsr(u32 msr, u64 v) {
    asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
}

// ---- Control registers ----

inline u64 read_cr0() {
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
inline void write_cr0(u64 v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
constexpr u64 CR0_MP = 1u << 1;  // WAIT/FWAIT honour TS
constexpr u64 CR0_EM = 1u << 2;  // x87 instructions raise #NM, MMX ones #UD
constexpr u64 CR0_TS = 1u << 3;  // task switched: the next x87/SSE use raises #NM
// CR2 holds the linear address of the last page fault.
inline u64 read_cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
inline u64 read_cr3() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
// Loading CR3 flushes every non-global translation.
inline void write_cr3(u64 v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline u64 read_cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
inline void write_cr4(u64 v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

// ---- Identification and counters ----

struct CpuidResult {
    u32 eax, ebx, ecx, edx;
};
inline CpuidResult cpuid(u32 leaf, u32 subleaf = 0) {
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

inline u64 rdtsc() {
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

// One RDRAND attempt: false when the processor had no value ready (carry clear).
[[nodiscard]] inline bool rdrand64(u64& out) {
    unsigned char ok;
    asm volatile("rdrand %0; setc %1" : "=r"(out), "=qm"(ok)::"cc");
    return ok != 0;
}

// ---- Processor state ----

inline constexpr u64 RFLAGS_IF = 1ull << 9;

inline void cli() { asm volatile("cli" ::: "memory"); }
inline void hlt() { asm volatile("hlt" ::: "memory"); }
inline void pause() { asm volatile("pause"); }
// Stops the processor for good; an NMI that wakes it finds HLT again.
[[noreturn]] inline void halt_forever() {
    for (;;) {
        cli();
        hlt();
    }
}
inline void invlpg(u64 virt) { asm volatile("invlpg (%0)" ::"r"(virt) : "memory"); }

inline u64 read_rflags() {
    u64 v;
    asm volatile("pushfq; popq %0" : "=r"(v)::"memory");
    return v;
}

// Disables interrupts and reports whether they were enabled before.
[[nodiscard]] inline bool irq_save() {
    bool was = (read_rflags() & RFLAGS_IF) != 0;
    cli();
    return was;
}
// Re-enables interrupts only when irq_save found them enabled. Kernel code
// runs with them off, so in practice this never executes STI.
inline void irq_restore(bool was_enabled) {
    if (was_enabled) asm volatile("sti" ::: "memory");
}

// ---- Descriptor tables ----

struct [[gnu::packed]] TablePointer {
    u16 limit;  // size in bytes minus one
    u64 base;   // linear address
};
static_assert(sizeof(TablePointer) == 10);

inline void lgdt(const TablePointer& p) { asm volatile("lgdt %0" ::"m"(p) : "memory"); }
inline void lidt(const TablePointer& p) { asm volatile("lidt %0" ::"m"(p) : "memory"); }
inline void ltr(u16 selector) { asm volatile("ltr %0" ::"r"(selector) : "memory"); }

// Reloads CS through a far return, then SS and the data segment registers.
inline void load_segments(u16 code, u16 data) {
    asm volatile(
        "pushq %q0\n\t"
        "leaq 1f(%%rip), %%rax\n\t"
        "pushq %%rax\n\t"
        "lretq\n"
        "1:\n\t"
        "movw %w1, %%ss\n\t"
        "movw %w1, %%ds\n\t"
        "movw %w1, %%es\n\t"
        "movw %w2, %%fs\n\t"
        "movw %w2, %%gs\n\t"
        :
        : "r"(static_cast<u64>(code)), "r"(data), "r"(0)
        : "rax", "memory");
}

}  // namespace arch
