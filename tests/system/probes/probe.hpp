// Test-build probes: named functions the probe runner calls after start-up.
// A probe prints its findings on COM1 and returns the status QEMU exits with.
//
//   KEST_PROBE(name) { ...; return 0; }
//
// registers a probe under `name`; the runner finds it in the kest_probes section.
#pragma once

#include <cstdint>
#include <string_view>

namespace probes {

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
