// Builds and loads the GDT and TSS once at start-up.
#include "arch/x86_64/gdt.hpp"

#include "arch/x86_64/x86.hpp"

namespace gdt {

Tss TSS{};

namespace {

// The page below the privilege stack is unmapped once the scheduler starts, so
// an overflow faults instead of running into the neighbouring data.
struct alignas(4096) PrivilegeStack {
    std::uint8_t guard[4096];
    std::uint8_t bytes[PRIVILEGE_STACK_BYTES];
};
PrivilegeStack PRIVILEGE_STACK;
alignas(16) std::uint8_t DOUBLE_FAULT_STACK[DOUBLE_FAULT_STACK_BYTES];

alignas(16) std::uint64_t TABLE[7];

}  // namespace

void init() {
    TSS.rsp[0] = default_kernel_stack();
    TSS.ist[DOUBLE_FAULT_IST - 1] =
        reinterpret_cast<std::uint64_t>(DOUBLE_FAULT_STACK + sizeof DOUBLE_FAULT_STACK);
    TSS.iomap_base = sizeof(Tss);  // beyond the limit: no I/O permission map

    TABLE[0] = 0;
    TABLE[1] = segment(true, 0);
    TABLE[2] = segment(false, 0);
    TABLE[3] = segment(true, 3);
    TABLE[4] = segment(false, 3);
    auto tss = tss_descriptor(reinterpret_cast<std::uint64_t>(&TSS), sizeof(Tss) - 1);
    TABLE[5] = tss.low;
    TABLE[6] = tss.high;

    arch::lgdt({sizeof TABLE - 1, reinterpret_cast<std::uint64_t>(TABLE)});
    arch::load_segments(SELECTORS.kernel_code, SELECTORS.kernel_data);
    arch::ltr(SELECTORS.tss);
}

void set_kernel_stack(std::uint64_t top) { TSS.rsp[0] = top; }

std::uint64_t default_kernel_stack() {
    return reinterpret_cast<std::uint64_t>(PRIVILEGE_STACK.bytes + sizeof PRIVILEGE_STACK.bytes);
}

std::uint64_t privilege_stack_guard() { return reinterpret_cast<std::uint64_t>(PRIVILEGE_STACK.guard); }

}  // namespace gdt
