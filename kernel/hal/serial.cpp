// COM1 driver (16550 UART at 0x3F8) and the routing of console output.
#include "hal/serial.hpp"

#include "arch/x86_64/x86.hpp"
#include "base/hooks.hpp"
#include "base/panic.hpp"
#include "hal/fb.hpp"
#include "hal/ps2.hpp"
#include "hal/uart.hpp"
#include "task/process.hpp"
#include "task/sched.hpp"

namespace hal::serial {

namespace {

constexpr std::uint16_t BASE = 0x3F8;

// COM1's registers through the processor's I/O ports.
struct PortIo {
    std::uint8_t read(std::uint8_t offset) const { return arch::in8(BASE + offset); }
    void write(std::uint8_t offset, std::uint8_t v) const { arch::out8(BASE + offset, v); }
};
constexpr PortIo IO;

void setup(Uart& u) {
    uart::init(IO);
    u.ready = true;
}

void send(std::uint8_t b) {
    uart::send(IO, b, [] { arch::pause(); });
}

}  // namespace

constinit kernel::SpinLock<Uart> COM1{kernel::LockRank::Com1};

void init() {
    auto com = COM1.lock();
    setup(*com);
}

void print_bytes(kest::Bytes bytes) {
    // Output of a task that streams an SSH session goes into its channel only;
    // a failing kernel's last lines go to COM1 whatever task prints them.
    if (!kernel::emergency() && hooks::console_stream_out(bytes)) return;
    {
        // A failing kernel may hold the lock itself: it prints anyway then.
        auto com = kernel::emergency() ? COM1.lock_urgent() : COM1.lock();
        if (!com->ready) setup(*com);
        for (std::uint8_t b : bytes) send(b);
    }
    // The screen shows the same bytes; a failing kernel draws only when the
    // framebuffer lock is free, since the failed code may hold it.
    if (kernel::emergency())
        hal::fb::try_print_bytes(bytes);
    else
        hal::fb::print_bytes(bytes);
}

std::optional<std::uint8_t> try_receive() {
    auto com = COM1.lock();
    if (!com->ready) setup(*com);
    if (auto b = com->ahead.pop()) return b;
    return uart::try_receive(IO);
}

void watch_interrupt() {
    // COM1 is the console task's (task 0) alone.
    if (!process::running_inline(0)) return;
    bool seen;
    {
        auto com = COM1.lock();
        if (!com->ready) setup(*com);
        seen = uart::drain_for_interrupt(IO, com->ahead);
    }
    if (seen) sched::request_interrupt(0);
}

std::optional<std::uint8_t> try_receive_for_tool() {
    auto b = try_receive();
    if (b && *b == uart::CTRL_C && sched::current_id() == 0) {
        sched::request_interrupt(0);
        process::interrupt_point();
    }
    return b;
}

std::uint8_t receive() {
    // COM1 first, then the keyboard; other tasks run between polls, and no
    // lock is held across the yield.
    for (;;) {
        if (auto b = try_receive()) return *b;
        if (auto k = hal::ps2::try_receive()) return *k;
        sched::yield_now();
    }
}

}  // namespace hal::serial
