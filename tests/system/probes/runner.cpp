// The test build's stage after the banner: prints "probe> ", reads one probe
// name from COM1, runs that probe and ends QEMU through the debug-exit port
// with the probe's status.
#include <string_view>

#include "arch/x86_64/interrupts.hpp"
#include "arch/x86_64/x86.hpp"
#include "hal/serial.hpp"
#include "main.hpp"
#include "probe.hpp"

extern "C" const probes::Probe __start_kest_probes[];
extern "C" const probes::Probe __stop_kest_probes[];

namespace {

constexpr std::size_t PROBE_NAME_MAX = 64;
constexpr std::uint8_t STATUS_UNKNOWN = 0x7E;  // no probe of that name

[[noreturn]] void exit_qemu(std::uint8_t status) {
    arch::DEBUG_EXIT.write(status);
    interrupts::halt();  // not under QEMU: stop here
}

std::string_view read_name(char (&buf)[PROBE_NAME_MAX]) {
    std::size_t n = 0;
    for (;;) {
        std::uint8_t b = hal::serial::receive();
        if (b == '\r' || b == '\n') {
            if (n > 0) return {buf, n};
            continue;
        }
        if (n < PROBE_NAME_MAX) buf[n++] = static_cast<char>(b);
    }
}

}  // namespace

void after_banner() {
    hal::serial::print("probe> ");
    char buf[PROBE_NAME_MAX];
    std::string_view name = read_name(buf);
    for (const probes::Probe* p = __start_kest_probes; p != __stop_kest_probes; ++p) {
        if (name == std::string_view(p->name)) {
            hal::serial::print("\nprobe {}: start\n", name);
            std::uint8_t status = p->run();
            hal::serial::print("probe {}: end {}\n", name, status);
            exit_qemu(status);
        }
    }
    hal::serial::print("\nprobe {}: unknown\n", name);
    exit_qemu(STATUS_UNKNOWN);
}
