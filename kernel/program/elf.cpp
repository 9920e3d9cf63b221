// ELF checks and layout, portable: every field is read only after the range
// holding it was found inside the image, and nothing is written outside the
// window's spans.
#include "program/elf.hpp"

namespace elf {

u16 rd_u16(Bytes b, std::size_t off) { return kest::load_le16(b.data() + off); }
u32 rd_u32(Bytes b, std::size_t off) { return kest::load_le32(b.data() + off); }
u64 rd_u64(Bytes b, std::size_t off) { return kest::load_le64(b.data() + off); }

kest::Result<Loaded, LoadError> load_into(Bytes image, Bytes args, const Window& w) {
    using kest::Err;
    using namespace kest_abi;
    if (image.size() < HEADER_BYTES) return Err{LoadError::BadImage};
    if (image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F')
        return Err{LoadError::BadImage};
    if (image[ehdr::CLASS] != 2) return Err{LoadError::BadImage};
    if (rd_u16(image, ehdr::MACHINE) != EM_X86_64) return Err{LoadError::WrongMachine};
    if (rd_u16(image, ehdr::TYPE) != ET_EXEC) return Err{LoadError::NotExecutable};
    const u64 entry = rd_u64(image, ehdr::ENTRY);
    if (!is_canonical(entry)) return Err{LoadError::BadImage};
    const u64 phoff = rd_u64(image, ehdr::PHOFF);
    const u64 phentsize = rd_u16(image, ehdr::PHENTSIZE);
    const u64 phnum = rd_u16(image, ehdr::PHNUM);

    for (u8& b : w.program) b = 0;
    const u64 len = image.size();
    for (u64 i = 0; i < phnum; ++i) {
        // phentsize < 2^16 and i < 2^16: the product never wraps; the sum may.
        const u64 step = i * phentsize;
        if (phoff > ~u64{0} - step) continue;
        const u64 at = phoff + step;
        if (at > len || len - at < PHDR_BYTES) continue;
        if (rd_u32(image, at + phdr::TYPE) != PT_LOAD) continue;
        const u64 off = rd_u64(image, at + phdr::OFFSET);
        const u64 vaddr = rd_u64(image, at + phdr::VADDR);
        const u64 filesz = rd_u64(image, at + phdr::FILESZ);
        const u64 memsz = rd_u64(image, at + phdr::MEMSZ);
        if (vaddr < PROGRAM_BASE) return Err{LoadError::OutsideWindow};
        if (vaddr > ~u64{0} - memsz || vaddr + memsz > PROGRAM_END) return Err{LoadError::OutsideWindow};
        if (off > len || filesz > len - off) return Err{LoadError::BadImage};
        if (filesz > memsz) return Err{LoadError::BadImage};
        const u64 dst = vaddr - PROGRAM_BASE;
        for (u64 k = 0; k < filesz; ++k) w.program[dst + k] = image[off + k];
    }

    const std::size_t n = args.size() < ARGS_MAX ? args.size() : ARGS_MAX;
    for (std::size_t k = 0; k < n; ++k) w.stack[k] = args[k];
    std::uint8_t* rec = w.stack.data() + (START_INFO_ADDR - STACK_BASE);
    kest::store_le64(rec, START_INFO_VERSION);
    kest::store_le64(rec + 8, ARGS_ADDR);
    kest::store_le64(rec + 16, n);
    return Loaded{entry, STACK_TOP, START_INFO_ADDR};
}

}  // namespace elf
