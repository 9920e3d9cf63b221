// Probes of start-up, memory and the fault paths.
#include <cstdint>

#include "arch/x86_64/x86.hpp"
#include "base/panic.hpp"
#include "hal/serial.hpp"
#include "mm/memory_machine.hpp"
#include "probe.hpp"

using hal::serial::print;
using memory::u64;
namespace pte = memory::pte;

namespace {

// A fault in kernel mode halts the machine, so each of these probes ends the
// boot; the test reads the fault line and sees nothing after it.

[[gnu::noinline]] std::uint64_t divide(std::uint64_t a, std::uint64_t b) {
    std::uint64_t q;
    asm volatile("xorl %%edx, %%edx; divq %2" : "=a"(q) : "a"(a), "r"(b) : "rdx");
    return q;
}

const u64* table(u64 phys) { return reinterpret_cast<const u64*>(memory::phys_to_virt(phys)); }

// Flags expected for a user-window page, or 0 outside the window.
u64 window_flags(u64 virt) {
    for (const auto& r : memory::USER_WINDOW)
        if (virt >= r.start && virt - r.start < r.size) return r.flags;
    return 0;
}

// Counts user-accessible entries at any level under one kernel-half entry.
u64 user_entries(u64 entry, int level) {
    if ((entry & pte::PRESENT) == 0) return 0;
    u64 n = (entry & pte::USER) ? 1 : 0;
    if (level == 1 || (level < 4 && (entry & pte::HUGE))) return n;
    const u64* t = table(entry & pte::ADDRESS);
    for (int i = 0; i < 512; ++i) n += user_entries(t[i], level - 1);
    return n;
}

}  // namespace

KEST_PROBE(divide_error) {
    print("dividing by zero\n");
    print("{}\n", divide(7, 0));
    return 1;
}

KEST_PROBE(page_fault) {
    print("reading an unmapped address\n");
    std::uint64_t v = *reinterpret_cast<volatile std::uint64_t*>(0x1000);
    print("{}\n", v);
    return 1;
}

KEST_PROBE(invalid_opcode) {
    asm volatile("ud2");
    return 1;
}

// A vector without a handler of its own goes through the generic fault path.
KEST_PROBE(unlisted_vector) {
    asm volatile("int $1");
    return 1;
}

KEST_PROBE(breakpoint) {
    asm volatile("int3");
    print("breakpoint: kernel resumed\n");
    return 0;
}

// The PIC's spurious lines must not reach a missing gate.
KEST_PROBE(spurious_irq) {
    asm volatile("int $0x27");
    print("spurious: irq 7 returned\n");
    asm volatile("int $0x2f");
    print("spurious: irq 15 returned\n");
    return 0;
}

// The panic and fault paths print even while the console lock is held.
KEST_PROBE(panic_com1_held) {
    auto com = hal::serial::COM1.lock();
    kernel::panic("panic while holding COM1");
}

KEST_PROBE(fault_com1_held) {
    auto com = hal::serial::COM1.lock();
    (void)divide(1, 0);
    return 1;
}

// The active tables: below 0x8000000000 exactly the user window with its
// flags, nothing in level-4 entries 1..255, no user bit in the kernel half.
KEST_PROBE(page_tables) {
    const u64* l4 = table(arch::read_cr3() & pte::ADDRESS);
    u64 pages = 0, wrong = 0, tables_wrong = 0;
    if (l4[0] & pte::PRESENT) {
        if ((l4[0] & pte::TABLE) != pte::TABLE) ++tables_wrong;
        const u64* l3 = table(l4[0] & pte::ADDRESS);
        for (u64 i = 0; i < 512; ++i) {
            if ((l3[i] & pte::PRESENT) == 0) continue;
            if ((l3[i] & pte::TABLE) != pte::TABLE || (l3[i] & pte::HUGE)) ++tables_wrong;
            const u64* l2 = table(l3[i] & pte::ADDRESS);
            for (u64 j = 0; j < 512; ++j) {
                if ((l2[j] & pte::PRESENT) == 0) continue;
                if ((l2[j] & pte::TABLE) != pte::TABLE || (l2[j] & pte::HUGE)) ++tables_wrong;
                const u64* l1 = table(l2[j] & pte::ADDRESS);
                for (u64 k = 0; k < 512; ++k) {
                    if ((l1[k] & pte::PRESENT) == 0) continue;
                    u64 virt = (i << 30) | (j << 21) | (k << 12);
                    u64 want = window_flags(virt);
                    u64 have = l1[k] & (pte::PRESENT | pte::WRITABLE | pte::USER | pte::NO_EXECUTE);
                    if (want == 0 || have != want) {
                        if (wrong < 4)
                            print("unexpected mapping {:#x} flags {:#x}\n", virt, l1[k] & ~pte::ADDRESS);
                        ++wrong;
                    }
                    ++pages;
                }
            }
        }
    }
    u64 low_entries = 0;
    for (int i = 1; i < 256; ++i)
        if (l4[i] & pte::PRESENT) ++low_entries;
    u64 kernel_user = 0;
    for (int i = 256; i < 512; ++i) kernel_user += user_entries(l4[i], 4);
    print("user window pages: {} (expected {})\n", pages, memory::USER_WINDOW_BYTES / memory::PAGE_SIZE);
    print("unexpected low mappings: {}\n", wrong);
    print("bad user tables: {}\n", tables_wrong);
    print("lower-half entries 1..255 present: {}\n", low_entries);
    print("user-accessible kernel-half entries: {}\n", kernel_user);
    bool ok = pages == memory::USER_WINDOW_BYTES / memory::PAGE_SIZE && wrong == 0 && tables_wrong == 0 &&
              low_entries == 0 && kernel_user == 0;
    return ok ? 0 : 1;
}

// The pool on the machine: LIFO reuse, counts after building and freeing an
// address space, and zeroed pages in a space built on reused frames.
KEST_PROBE(address_spaces) {
    bool ok = true;
    auto f = memory::alloc_frame();
    memory::free_frame(kernel::checked(f, "no frame"));
    auto g = memory::alloc_frame();
    print("lifo: {}\n", g == f ? "same frame" : "different frame");
    ok &= g == f;
    memory::free_frame(*g);

    u64 before = memory::free_frames();
    u64 nonzero = 0;
    for (int round = 0; round < 2; ++round) {
        auto space = memory::new_address_space();
        if (!space) {
            print("new_address_space failed\n");
            return 1;
        }
        memory::switch_address_space(*space);
        auto* window = reinterpret_cast<volatile std::uint64_t*>(memory::USER_WINDOW_START);
        for (u64 i = 0; i < memory::USER_WINDOW_BYTES / 8; ++i) {
            if (window[i] != 0) ++nonzero;
            window[i] = 0xA5A5A5A5A5A5A5A5ull;  // left behind for the next round to miss
        }
        memory::switch_address_space(memory::kernel_address_space());
        print("round {}: free frames {} with the space\n", round, memory::free_frames());
        memory::free_address_space(*space);
    }
    u64 after = memory::free_frames();
    print("free frames before {} after {}\n", before, after);
    print("nonzero words in new spaces: {}\n", nonzero);
    print("total ram {} bytes, window {} bytes\n", memory::total_ram(), memory::reserved_bytes());
    ok &= before == after && nonzero == 0;
    return ok ? 0 : 1;
}

// A fault inside the frame pool's critical section still reports: the fault
// path's resource line must not wait for the pool.
KEST_PROBE(fault_pool_held) {
    auto pool = memory::POOL.lock();
    (void)divide(2, 0);
    return 1;
}

// Waiting for a lock of lower rank than one held breaks the lock order.
KEST_PROBE(lock_order) {
    auto com = hal::serial::COM1.lock();
    print("free frames {}\n", memory::free_frames());  // not reached: the pool ranks below COM1
    return 1;
}
