// The NIC layer: the one network card chosen at start-up, reached by whole
// Ethernet frames (no frame check sequence). No receive interrupt and no
// queue: every receive is a poll by the task that waits for network data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kest/bytes.hpp"

namespace hal::nic {

using Mac = std::array<std::uint8_t, 6>;

enum class Backend : std::uint8_t { None = 0, Rtl8139 = 1, E1000 = 2 };

inline constexpr std::size_t MAX_FRAME = 2048;  // longest frame either driver sends

constexpr const char* name_of(Backend b) {
    switch (b) {
        case Backend::Rtl8139:
            return "RTL8139";
        case Backend::E1000:
            return "Intel Gb (e1000/I210)";
        case Backend::None:
            break;
    }
    return "none";
}

// Start-up, once: the e1000 family first, else the RTL8139.
void init();
[[nodiscard]] bool present();
[[nodiscard]] const char* backend_name();
// The card's address; all zeros without a card.
[[nodiscard]] Mac mac();
// One frame out: false without a card, for a frame over MAX_FRAME bytes, or
// when the driver reports failure.
[[nodiscard]] bool send(kest::Bytes frame);
// One received frame copied into buf and cut to its length; none when nothing
// waits (or without a card). Never waits. Length 0 is a frame the card
// marked bad.
[[nodiscard]] std::optional<std::size_t> recv(kest::MutBytes buf);
// Frames the card can hold before the driver reads them: a sender that puts
// more in flight loses frames to the card (the e1000's ring drops a frame
// when it is full). 0 means no fixed count (the RTL8139's 64 KiB ring) or no card.
[[nodiscard]] std::size_t rx_frames();

}  // namespace hal::nic
