// Framebuffer text console: every character repaints its cell pixel by pixel.
#include "hal/fb.hpp"

#include <atomic>

#include "hal/font.hpp"

namespace hal::fb {

// Turns bytes into pixels written straight into the boot loader's framebuffer, through one console
// guarded by a spinning flag. init checks the description, stores the resulting Fb and clears it;
// until then output is dropped. The free putc takes the flag for one byte and hands it to
// Fb::putc, which moves the cursor and draws through draw_cell and put_pixel. print_bytes locks
// byte by byte, so two callers can interleave, while try_print_bytes keeps the flag for its whole
// run.
std::optional<Fb> Fb::from(const Desc& d) {
    if (d.buffer == 0 || d.width < CELL || d.height < CELL) return std::nullopt;
    if (d.bytes_per_pixel < MIN_BYTES_PER_PIXEL || d.stride < d.width) return std::nullopt;
    // height * stride * bpp must fit the length, computed so it cannot wrap.
    std::uint64_t row_bytes = d.stride * d.bytes_per_pixel;
    // Unsigned multiplication wraps, so a row size that does not divide back to the stride has
    // overflowed.
    if (row_bytes / d.bytes_per_pixel != d.stride) return std::nullopt;
    // Dividing avoids a second product that could wrap. With 3,200-byte rows and a height of 600,
    // a length of 1,919,999 gives 599 and is refused.
    if (d.height > d.byte_len / row_bytes) return std::nullopt;
    // Only whole cells count: 1366 pixels give 85 columns and leave 6 pixels at the right without
    // text.
    return Fb{d.format,          d.buffer,       d.width,         d.height, d.stride,
              d.bytes_per_pixel, d.width / CELL, d.height / CELL, 0,        0};
}

void Fb::put_pixel(std::uint64_t x, std::uint64_t y, Rgb c) {
    if (x >= width || y >= height) return;
    auto* p = reinterpret_cast<volatile std::uint8_t*>(buffer + (y * stride + x) * bytes_per_pixel);
    bool rgb = format == Format::Rgb;
    // Any format but Rgb is written blue first; a fourth byte, if the pixel has one, is left
    // alone.
    p[0] = rgb ? c.r : c.b;
    p[1] = c.g;
    p[2] = rgb ? c.b : c.r;
}

void Fb::clear() {
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) put_pixel(x, y, BACKGROUND);
}

void Fb::draw_cell(std::uint8_t ch, std::uint64_t c, std::uint64_t r) {
    const font::Glyph& g = font::glyph(ch);
    for (std::uint64_t gy = 0; gy < font::ROWS; ++gy) {
        for (std::uint64_t i = 0; i < 8; ++i) {
            Rgb colour = (g[gy] & (0x80 >> i)) ? FOREGROUND : BACKGROUND;
            for (std::uint64_t dy = 0; dy < 2; ++dy)
                for (std::uint64_t dx = 0; dx < 2; ++dx)
                    put_pixel(c * CELL + 2 * i + dx, r * CELL + 2 * gy + dy, colour);
        }
    }
}

void Fb::scroll() {
    std::uint64_t row_bytes = stride * bytes_per_pixel;
    std::uint64_t shift = CELL * row_bytes;
    std::uint64_t total = height * row_bytes;
    // Forward copy is safe for an upward overlapping move; whole words when aligned.
    if (buffer % 8 == 0 && shift % 8 == 0 && total % 8 == 0) {
        auto* base = reinterpret_cast<volatile std::uint64_t*>(buffer);
        for (std::uint64_t i = 0; i + shift / 8 < total / 8; ++i) base[i] = base[i + shift / 8];
    } else {
        auto* base = reinterpret_cast<volatile std::uint8_t*>(buffer);
        for (std::uint64_t i = 0; i + shift < total; ++i) base[i] = base[i + shift];
    }
    // Starts at the last text row and runs to the screen's end, so leftover lines below the cells
    // are repainted too: height 600 has 37 rows and clears 576 to 599.
    for (std::uint64_t y = (rows - 1) * CELL; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) put_pixel(x, y, BACKGROUND);
}

void Fb::new_line() {
    col = 0;
    if (row + 1 >= rows)
        scroll();
    else
        ++row;
}

void Fb::putc(std::uint8_t b) {
    switch (b) {
        case 0x08:
            if (col > 0) {
                --col;
                draw_cell(' ', col, row);
            }
            return;
        case 0x09: {
            // The next stop is strictly to the right: columns 4 and 5 both go to 8.
            std::uint64_t target = (col / TAB + 1) * TAB;
            while (col < target && col < cols) {
                draw_cell(' ', col, row);
                ++col;
            }
            return;
        }
        case 0x0A:
            new_line();
            return;
        case 0x0D:
            col = 0;
            return;
        default:
            // Wrapping waits for the next drawn character, so a line feed right after a full line
            // moves down one row, not two.
            if (col >= cols) new_line();
            draw_cell(b, col, row);
            ++col;
    }
}

namespace {
// The one console and its lock (rank Framebuffer, after COM1 is released;
// nothing is taken while it is held). A plain flag rather than the kernel's
// spin lock, so the host tests run this very code.
struct Console {
    std::atomic<bool> busy{false};
    bool present = false;
    Fb fb{};
};
constinit Console FB;

// Not reentrant: a second Guard under the first would spin forever.
struct Guard {
    Guard() {
        while (FB.busy.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~Guard() { FB.busy.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};
}  // namespace

void init(const Desc& d) {
    auto fb = Fb::from(d);
    Guard g;
    FB.present = fb.has_value();
    if (!fb) return;
    FB.fb = *fb;
    FB.fb.clear();
}

void putc(std::uint8_t b) {
    Guard g;
    if (FB.present) FB.fb.putc(b);
}

void print_bytes(std::span<const std::uint8_t> bytes) {
    if (!FB.present) return;
    for (std::uint8_t b : bytes) putc(b);
}

void try_print_bytes(std::span<const std::uint8_t> bytes) {
    // Presence is tested first, so an early return never leaves the flag taken by this call.
    if (!FB.present || FB.busy.exchange(true, std::memory_order_acquire)) return;
    for (std::uint8_t b : bytes) FB.fb.putc(b);
    FB.busy.store(false, std::memory_order_release);
}

bool present() { return FB.present; }

}  // namespace hal::fb
