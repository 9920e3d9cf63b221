// PCI configuration mechanism #1: device search by id or class and the few
// configuration-space accessors the drivers use.
#pragma once

#include <cstdint>
#include <optional>

namespace hal::pci {

inline constexpr std::uint16_t CONFIG_ADDRESS = 0xCF8;
inline constexpr std::uint16_t CONFIG_DATA = 0xCFC;
inline constexpr unsigned BUSES = 256, SLOTS = 32, FUNCS = 8;
inline constexpr std::uint8_t REG_ID = 0x00;       // vendor (low 16), device (high 16)
inline constexpr std::uint8_t REG_COMMAND = 0x04;  // command (low 16), status (high 16)
inline constexpr std::uint8_t REG_CLASS = 0x08;    // class 31..24, subclass 23..16
inline constexpr std::uint8_t REG_HEADER = 0x0C;   // header type in bits 23..16
inline constexpr std::uint32_t HEADER_MULTI_FUNCTION = 1u << 23;
inline constexpr std::uint8_t REG_BAR0 = 0x10;
inline constexpr std::uint32_t CMD_IO = 1u << 0, CMD_MEM = 1u << 1, CMD_BUS_MASTER = 1u << 2;
inline constexpr std::uint32_t ABSENT = 0xFFFFFFFF;

constexpr std::uint32_t address(std::uint8_t bus, std::uint8_t slot, std::uint8_t func, std::uint8_t offset) {
    return 0x80000000u | std::uint32_t{bus} << 16 | std::uint32_t{slot} << 11 | std::uint32_t{func} << 8 |
           (offset & 0xFCu);
}

std::uint32_t read32(std::uint8_t bus, std::uint8_t slot, std::uint8_t func, std::uint8_t offset);
void write32(std::uint8_t bus, std::uint8_t slot, std::uint8_t func, std::uint8_t offset,
             std::uint32_t value);

// Configuration space of the machine, as the searches below see it.
struct PortSpace {
    std::uint32_t read32(std::uint8_t b, std::uint8_t s, std::uint8_t f, std::uint8_t o) const {
        return pci::read32(b, s, f, o);
    }
};

struct Device {
    std::uint8_t bus, slot, func;

    std::uint32_t cfg(std::uint8_t offset) const { return read32(bus, slot, func, offset); }
    void set_cfg(std::uint8_t offset, std::uint32_t v) const { write32(bus, slot, func, offset, v); }
    std::uint32_t bar(unsigned index) const { return cfg(static_cast<std::uint8_t>(REG_BAR0 + 4 * index)); }
    std::uint16_t io_base() const { return static_cast<std::uint16_t>(bar(0) & ~3u); }
    void enable_io_and_bus_master() const {
        set_cfg(REG_COMMAND, cfg(REG_COMMAND) | CMD_IO | CMD_BUS_MASTER);
    }
    void enable_mem_and_bus_master() const {
        set_cfg(REG_COMMAND, cfg(REG_COMMAND) | CMD_MEM | CMD_BUS_MASTER);
    }
};

// First function 0 (bus, then slot order) with this vendor and device id.
template <typename Space>
std::optional<Device> find_in(const Space& cs, std::uint16_t vendor, std::uint16_t device) {
    const std::uint32_t want = std::uint32_t{device} << 16 | vendor;
    for (unsigned b = 0; b < BUSES; ++b)
        for (unsigned s = 0; s < SLOTS; ++s)
            if (cs.read32(static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(s), 0, REG_ID) == want)
                return Device{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(s), 0};
    return std::nullopt;
}

// First existing function (bus, slot, function order) of this class and
// subclass. Functions 1..7 exist only beside a function 0 that says it is
// part of a multi-function device, so only such devices have them read.
template <typename Space>
std::optional<Device> find_class_in(const Space& cs, std::uint8_t cls, std::uint8_t sub) {
    for (unsigned b = 0; b < BUSES; ++b)
        for (unsigned s = 0; s < SLOTS; ++s) {
            const auto bb = static_cast<std::uint8_t>(b), ss = static_cast<std::uint8_t>(s);
            if (cs.read32(bb, ss, 0, REG_ID) == ABSENT) continue;
            const unsigned funcs = (cs.read32(bb, ss, 0, REG_HEADER) & HEADER_MULTI_FUNCTION) ? FUNCS : 1;
            for (unsigned f = 0; f < funcs; ++f) {
                const auto ff = static_cast<std::uint8_t>(f);
                if (f != 0 && cs.read32(bb, ss, ff, REG_ID) == ABSENT) continue;
                const std::uint32_t c = cs.read32(bb, ss, ff, REG_CLASS);
                if ((c >> 24) == cls && ((c >> 16) & 0xFF) == sub) return Device{bb, ss, ff};
            }
        }
    return std::nullopt;
}

[[nodiscard]] std::optional<Device> find(std::uint16_t vendor, std::uint16_t device);
[[nodiscard]] std::optional<Device> find_class(std::uint8_t cls, std::uint8_t sub);

}  // namespace hal::pci
