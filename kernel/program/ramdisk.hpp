// The boot ramdisk: the /bin archive the boot loader left in memory, kept as
// a read-only span for the whole run.
#pragma once

#include <cstdint>

#include "kest/bytes.hpp"

namespace ramdisk {

// Once, at start-up, when the boot information names a ramdisk; a length of
// 0 leaves it empty, and a second call changes nothing.
void init(std::uint64_t address, std::uint64_t length);
[[nodiscard]] kest::Bytes bytes();

}  // namespace ramdisk
