// The boot ramdisk span, set once before any task exists.
#include "program/ramdisk.hpp"

#include <atomic>

namespace ramdisk {
namespace {
constinit const std::uint8_t* BASE = nullptr;
constinit std::uint64_t LEN = 0;
constinit std::atomic<bool> SET{false};  // publishes BASE and LEN
}  // namespace

void init(std::uint64_t address, std::uint64_t length) {
    if (length == 0 || SET.load(std::memory_order_acquire)) return;
    BASE = reinterpret_cast<const std::uint8_t*>(address);
    LEN = length;
    SET.store(true, std::memory_order_release);
}

kest::Bytes bytes() {
    if (!SET.load(std::memory_order_acquire)) return {};
    return {BASE, static_cast<std::size_t>(LEN)};
}

}  // namespace ramdisk
