// The loader on the machine: the window spans of the current address space,
// the inline run on the kernel's window, and the clearing of what the last
// inline program left behind.
#include "arch/x86_64/x86.hpp"
#include "mm/memory_machine.hpp"
#include "program/elf.hpp"
#include "task/process.hpp"

namespace elf {
namespace {

using namespace kest_abi;

Window current_window() {
    return {{reinterpret_cast<std::uint8_t*>(PROGRAM_BASE), PROGRAM_SIZE},
            {reinterpret_cast<std::uint8_t*>(STACK_BASE), STACK_SIZE}};
}

// Zeroes every page of [start, end) in the kernel's address space whose entry
// is dirty, then clears the bit (and the cached translation, so the next write
// sets it again). Pages never written since hold zeros already, so the whole
// range reads as zero afterwards at the cost of the pages actually used.
void zero_dirty(u64 start, u64 end) {
    for (u64 v = start; v < end; v += memory::PAGE_SIZE) {
        u64* e = memory::kernel_entry(v);
        if (!e || !(*e & memory::pte::PRESENT) || !(*e & memory::pte::DIRTY)) continue;
        __builtin_memset(reinterpret_cast<void*>(v), 0, memory::PAGE_SIZE);
        *e &= ~memory::pte::DIRTY;
        arch::invlpg(v);
    }
}

}  // namespace

std::optional<hooks::Loaded> task_loader(Bytes image, Bytes args) {
    auto r = load(image, args);
    if (!r) return std::nullopt;
    return hooks::Loaded{r.value().entry, r.value().stack_top, r.value().start_record};
}

kest::Result<Loaded, LoadError> load(Bytes image, Bytes args) {
    return load_into(image, args, current_window());
}

kest::Result<Ran, LoadError> load_and_run(Bytes image, Bytes args) {
    // Stack and heap first: the load then writes the arguments and start record.
    zero_dirty(STACK_BASE, HEAP_END);
    auto r = load(image, args);
    if (!r) return kest::Err{r.error()};
    return Ran{process::run(r.value().entry, r.value().stack_top, r.value().start_record)};
}

}  // namespace elf
