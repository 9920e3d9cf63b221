// Test-build probes: named functions the probe runner calls after start-up.
// A probe prints its findings on COM1 and returns the status QEMU exits with.
//
//   KEST_PROBE(name) { ...; return 0; }
//
// registers a probe under `name`; the runner finds it in the kest_probes section.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/vfs.hpp"

namespace probes {

// Puts something else than the image into every sector of a slot on disk,
// so that the next persist of that slot writes all of its sectors (a persist
// skips the sectors the disk already holds). Caller holds the slot's lock.
inline void differ_on_disk(unsigned slot) {
    static std::uint8_t other[vfs::SECTOR];
    for (std::uint8_t& b : other) b = 0xA5;  // no sector of an image reads so
    for (std::uint32_t i = 0; i < vfs::SLOT_SECTORS; ++i) (void)vfs::store_write(slot, i, other);
}

using ProbeFn = std::uint8_t (*)();

struct Probe {
    const char* name;
    ProbeFn run;
};

}  // namespace probes

#define KEST_PROBE(ident)                                                                         \
    static std::uint8_t probe_fn_##ident();                                                       \
    [[gnu::used, gnu::section("kest_probes")]] constinit const probes::Probe probe_entry_##ident{ \
        #ident, probe_fn_##ident};                                                                \
    static std::uint8_t probe_fn_##ident()
