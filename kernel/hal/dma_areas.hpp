// The drivers' areas of the 128 KiB DMA region, by offset from its start, in
// one list so that no two areas a driver may use at the same time overlap.
// Only one network card is driven at a time, so the two cards' areas may
// share offsets; the disks' areas overlap nothing, and no sector data or
// cache ever lives in a card's areas.
#pragma once

#include <cstdint>

namespace hal::dma_areas {

using u32 = std::uint32_t;

inline constexpr u32 REGION_BYTES = 0x20000;

enum class User : std::uint8_t { Rtl8139, E1000, Ahci, Ide };

struct Area {
    u32 offset;
    u32 bytes;
    User user;
};

// The RTL8139 may write one frame past its ring's end, hence the slack.
inline constexpr u32 RTL8139_RX_BYTES = 65'552 + 1'536;

inline constexpr Area RTL8139_RX{0x00000, RTL8139_RX_BYTES, User::Rtl8139};
inline constexpr Area RTL8139_TX{0x12000, 4 * 2'048, User::Rtl8139};
inline constexpr Area E1000_RX_RING{0x0A000, 256, User::E1000};
inline constexpr Area E1000_TX_RING{0x0A100, 256, User::E1000};
inline constexpr Area E1000_RX_BUFFERS{0x0A200, 16 * 2'048, User::E1000};
inline constexpr Area E1000_TX_BUFFERS{0x12200, 16 * 2'048, User::E1000};
inline constexpr Area AHCI{0x1B000, 0x800, User::Ahci};
inline constexpr Area IDE_PRD{0x1B800, 0x800, User::Ide};

inline constexpr Area ALL[] = {RTL8139_RX,       RTL8139_TX,       E1000_RX_RING, E1000_TX_RING,
                               E1000_RX_BUFFERS, E1000_TX_BUFFERS, AHCI,          IDE_PRD};

constexpr bool is_card(User u) { return u == User::Rtl8139 || u == User::E1000; }
// Areas of two different cards are never in use together.
constexpr bool exclusive(User a, User b) { return a != b && is_card(a) && is_card(b); }
constexpr bool overlap(const Area& a, const Area& b) {
    return a.offset < b.offset + b.bytes && b.offset < a.offset + a.bytes;
}

constexpr bool well_formed() {
    for (const Area& a : ALL) {
        if (a.bytes == 0 || a.offset > REGION_BYTES || a.bytes > REGION_BYTES - a.offset) return false;
    }
    for (unsigned i = 0; i < sizeof ALL / sizeof ALL[0]; ++i)
        for (unsigned j = i + 1; j < sizeof ALL / sizeof ALL[0]; ++j)
            if (!exclusive(ALL[i].user, ALL[j].user) && overlap(ALL[i], ALL[j])) return false;
    return true;
}
static_assert(well_formed(), "two DMA areas in use at the same time overlap");

}  // namespace hal::dma_areas
