// PS/2 keyboard on the machine's controller (ports 0x60 and 0x64), polled.
#include "hal/ps2.hpp"

#include "arch/x86_64/x86.hpp"

namespace hal::ps2 {
namespace {

struct MachineIo {
    std::uint8_t in8(std::uint16_t p) { return arch::in8(p); }
};

// Touched only by the running task with interrupts disabled: no lock.
constinit Decoder KEYBOARD{};

}  // namespace

void init() {
    MachineIo io;
    drain(io);
}

std::optional<std::uint8_t> try_receive() {
    MachineIo io;
    return poll(io, KEYBOARD);
}

}  // namespace hal::ps2
