// gsh on Kestrin: pages and contexts through the file system calls, the page
// on the console (which ferrow's exec call captures).
#include "gsh.hpp"
#include "kest_rt/rt.hpp"
#include "tools.hpp"

#ifndef GSH_TEST_HELPERS
#define GSH_TEST_HELPERS 0
#endif

namespace {

// The test image's gsh also carries exit, fault, emit and dump.
constexpr bool HELPERS = GSH_TEST_HELPERS != 0;

struct SysIo final : gsh::Io {
    std::optional<std::size_t> read(kest::u64 code, kest::Bytes path, kest::MutBytes buf) override {
        if (code == gsh::CWD) {  // the console's words: files/, tmp/, mnt/... or the working directory
            auto w = tools::where(path);
            code = w.code;
            path = w.path;
        }
        auto r = kest_rt::Sys::read_in(code, path, buf);
        if (!r) return std::nullopt;
        return r.value();
    }
    void out(kest::Bytes text) override { kest_rt::out(text); }
    void fault() override {
        // A store to the unmapped first page.
        asm volatile("movq $0, (%0)" : : "r"(std::uintptr_t{0}) : "memory");
    }
};

}  // namespace

std::int32_t kest_program_main(kest::Bytes args) {
    void* arena = kest_rt::alloc(gsh::ARENA_BYTES);
    if (!arena) {
        kest_rt::out("gsh: out of memory\n");
        return 1;
    }
    SysIo io;
    return gsh::run(io, args, kest::MutBytes(static_cast<kest::u8*>(arena), gsh::ARENA_BYTES), HELPERS);
}
