// kest_rt: program start from the start record, the heap, exit, and the few
// memory routines the compiler may call on its own.
#include "kest_rt/rt.hpp"

#include <atomic>

#include "kest_abi/start.hpp"

namespace kest_rt {
namespace {

// One block header in front of every heap block, free or in use.
struct Block {
    std::size_t size;  // bytes of the block, header included
    Block* next;       // next free block by address; only for free blocks
};
constexpr std::size_t ALIGN = 16;
static_assert(sizeof(Block) == ALIGN);

struct Allocator {
    std::atomic<std::uint8_t> lock{0};  // one-byte spin lock
    Block* free = nullptr;
    std::uintptr_t lo = 0, hi = 0;
};
constinit Allocator ALLOCATOR;

struct Guard {
    Guard() {
        while (ALLOCATOR.lock.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~Guard() { ALLOCATOR.lock.store(0, std::memory_order_release); }
};

}  // namespace

void __init_heap() {
    Guard g;
    auto* b = reinterpret_cast<Block*>(kest_abi::HEAP_BASE);
    b->size = kest_abi::HEAP_SIZE;
    b->next = nullptr;
    ALLOCATOR.free = b;
    ALLOCATOR.lo = kest_abi::HEAP_BASE;
    ALLOCATOR.hi = kest_abi::HEAP_END;
}

void* alloc(std::size_t size) {
    if (size > kest_abi::HEAP_SIZE) return nullptr;
    std::size_t need = (size + sizeof(Block) + ALIGN - 1) & ~(ALIGN - 1);
    Guard g;
    for (Block** link = &ALLOCATOR.free; *link; link = &(*link)->next) {
        Block* b = *link;
        if (b->size < need) continue;
        if (b->size - need >= 2 * sizeof(Block)) {  // split: the tail stays free
            auto* rest = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(b) + need);
            rest->size = b->size - need;
            rest->next = b->next;
            b->size = need;
            *link = rest;
        } else {
            *link = b->next;
        }
        return b + 1;
    }
    return nullptr;
}

void release(void* p) {
    if (!p) return;
    Block* b = static_cast<Block*>(p) - 1;
    Guard g;
    // Insert by address, then merge with the neighbours it touches.
    Block* prev = nullptr;
    Block* next = ALLOCATOR.free;
    while (next && next < b) {
        prev = next;
        next = next->next;
    }
    auto end = [](Block* x) { return reinterpret_cast<std::uintptr_t>(x) + x->size; };
    b->next = next;
    if (next && end(b) == reinterpret_cast<std::uintptr_t>(next)) {
        b->size += next->size;
        b->next = next->next;
    }
    if (prev && end(prev) == reinterpret_cast<std::uintptr_t>(b)) {
        prev->size += b->size;
        prev->next = b->next;
    } else if (prev) {
        prev->next = b;
    } else {
        ALLOCATOR.free = b;
    }
}

void __exit(std::uint32_t code) {
    syscall(nr::EXIT, code);
    for (;;) {
    }
}

Split first_word(Bytes b) {
    std::size_t s = 0;
    while (s < b.size() && b[s] == ' ') ++s;
    std::size_t e = s;
    while (e < b.size() && b[e] != ' ') ++e;
    std::size_t r = e;
    while (r < b.size() && b[r] == ' ') ++r;
    return {b.subspan(s, e - s), b.subspan(r)};
}

}  // namespace kest_rt

// The C++ side of _start.
extern "C" [[noreturn]] void kest_rt_start(const kest_abi::StartInfo* info) {
    kest_rt::__init_heap();
    kest::Bytes args(reinterpret_cast<const kest::u8*>(info->args_ptr), info->args_len);
    kest_rt::__exit(static_cast<std::uint32_t>(kest_program_main(args)));
}

// The compiler may emit calls to these for copies and clears.
extern "C" void* memcpy(void* d, const void* s, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    const auto* sp = static_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n; ++i) dp[i] = sp[i];
    return d;
}
extern "C" void* memmove(void* d, const void* s, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    const auto* sp = static_cast<const unsigned char*>(s);
    if (dp < sp)
        for (std::size_t i = 0; i < n; ++i) dp[i] = sp[i];
    else
        for (std::size_t i = n; i-- > 0;) dp[i] = sp[i];
    return d;
}
extern "C" void* memset(void* d, int c, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    for (std::size_t i = 0; i < n; ++i) dp[i] = static_cast<unsigned char>(c);
    return d;
}
extern "C" int memcmp(const void* a, const void* b, std::size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
extern "C" std::size_t strlen(const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}
