// COM1, the console byte stream: the kernel's print facility and console input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/sync.hpp"
#include "hal/uart.hpp"
#include "kest/bytes.hpp"
#include "kest/fmt.hpp"

namespace hal::serial {

// The 16550 UART behind the lock; set up once, by init or by its first use.
struct Uart {
    bool ready = false;
    uart::TypeAhead ahead;  // bytes read while looking for Ctrl-C, for their reader
};
extern constinit kernel::SpinLock<Uart> COM1;  // rank Com1

// Brings COM1 up; called first thing in kmain.
void init();

// The console output path for raw bytes.
void print_bytes(kest::Bytes bytes);
inline void print_bytes(std::string_view s) { print_bytes(kest::as_bytes(s.data(), s.size())); }

// Formatting adapter: hands every piece of formatted text to print_bytes.
struct ToBytes {
    void write(const char* p, std::size_t n) { print_bytes(std::string_view(p, n)); }
};

// Formatted console output, one print_bytes call per literal piece and per argument.
template <typename... Args>
void print(std::string_view format, const Args&... args) {
    ToBytes out;
    kest::fmt::format_to(out, format, args...);
}

// One byte from COM1 when one is waiting; never blocks.
[[nodiscard]] std::optional<std::uint8_t> try_receive();

// Waits for the next console byte.
std::uint8_t receive();

// While the console task runs a tool inline: reads what COM1 holds, keeps
// every byte but Ctrl-C for the tool, and on a Ctrl-C raises the console
// task's interrupt flag. Called at each timer tick (hooks::tick) and while
// the console waits for an exec child.
void watch_interrupt();

// A byte for a tool run inline on the console (call 5 and call 21): a Ctrl-C
// ends the tool instead of reaching it.
[[nodiscard]] std::optional<std::uint8_t> try_receive_for_tool();

}  // namespace hal::serial
