// The 16550 UART's registers and the register-level steps of the COM1 driver,
// over any register access (ports on the machine, a scripted fake in tests):
// Io::read(offset) -> u8 and Io::write(offset, u8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hal::uart {

// Registers by offset from the base.
inline constexpr std::uint8_t DATA = 0;        // divisor low byte while DLAB is set
inline constexpr std::uint8_t INT_ENABLE = 1;  // divisor high byte while DLAB is set
inline constexpr std::uint8_t FIFO_CONTROL = 2;
inline constexpr std::uint8_t LINE_CONTROL = 3;
inline constexpr std::uint8_t MODEM_CONTROL = 4;
inline constexpr std::uint8_t LINE_STATUS = 5;

inline constexpr std::uint8_t LCR_DLAB = 0x80;
inline constexpr std::uint8_t LCR_8N1 = 0x03;
inline constexpr std::uint8_t DIVISOR_38400 = 3;  // 115,200 / 3
inline constexpr std::uint8_t FIFO_ON_CLEAR_14 = 0xC7;
inline constexpr std::uint8_t MODEM_DTR_RTS_OUT2 = 0x0B;
inline constexpr std::uint8_t IER_RX_AVAILABLE = 0x01;  // the IRQ line stays masked at the PIC
inline constexpr std::uint8_t LSR_DATA_READY = 0x01;
inline constexpr std::uint8_t LSR_THR_EMPTY = 0x20;

// 38,400 baud, 8N1, FIFOs on, interrupts requested but never delivered.
template <typename Io>
void init(Io& io) {
    io.write(INT_ENABLE, 0x00);
    io.write(LINE_CONTROL, LCR_DLAB);
    io.write(DATA, DIVISOR_38400);
    io.write(INT_ENABLE, 0x00);
    io.write(LINE_CONTROL, LCR_8N1);
    io.write(FIFO_CONTROL, FIFO_ON_CLEAR_14);
    io.write(MODEM_CONTROL, MODEM_DTR_RTS_OUT2);
    io.write(INT_ENABLE, IER_RX_AVAILABLE);
}

template <typename Io, typename Pause>
void send_raw(Io& io, std::uint8_t b, Pause&& pause) {
    while ((io.read(LINE_STATUS) & LSR_THR_EMPTY) == 0) pause();
    io.write(DATA, b);
}

// Backspace and delete become backspace, space, backspace, which erases the
// character left of the cursor on a terminal.
template <typename Io, typename Pause>
void send(Io& io, std::uint8_t b, Pause&& pause) {
    if (b == 0x08 || b == 0x7F) {
        send_raw(io, 0x08, pause);
        send_raw(io, ' ', pause);
        send_raw(io, 0x08, pause);
        return;
    }
    send_raw(io, b, pause);
}

template <typename Io>
std::optional<std::uint8_t> try_receive(Io& io) {
    if ((io.read(LINE_STATUS) & LSR_DATA_READY) == 0) return std::nullopt;
    return io.read(DATA);
}

inline constexpr std::uint8_t CTRL_C = 0x03;

// Bytes read from the UART ahead of their reader, oldest first: the search
// for a Ctrl-C must read past what a running tool has not asked for yet.
struct TypeAhead {
    static constexpr std::size_t SIZE = 256;
    std::uint8_t bytes[SIZE]{};
    std::size_t head = 0;  // next byte to hand out
    std::size_t count = 0;

    [[nodiscard]] bool full() const { return count == SIZE; }
    void push(std::uint8_t b) {
        if (full()) return;
        bytes[(head + count) % SIZE] = b;
        ++count;
    }
    [[nodiscard]] std::optional<std::uint8_t> pop() {
        if (count == 0) return std::nullopt;
        const std::uint8_t b = bytes[head];
        head = (head + 1) % SIZE;
        --count;
        return b;
    }
};

// Moves every waiting byte into ahead, keeping all but Ctrl-C; true when a
// Ctrl-C was among them. Stops when ahead is full: the rest stay in the UART.
template <typename Io>
bool drain_for_interrupt(Io& io, TypeAhead& ahead) {
    bool seen = false;
    while (!ahead.full()) {
        auto b = try_receive(io);
        if (!b) break;
        if (*b == CTRL_C)
            seen = true;
        else
            ahead.push(*b);
    }
    return seen;
}

}  // namespace hal::uart
