// PCI configuration mechanism #1 through ports 0xCF8/0xCFC.
#include "hal/pci.hpp"

#include "arch/x86_64/x86.hpp"

namespace hal::pci {

// Each access is a pair of port operations: CONFIG_ADDRESS selects the register that CONFIG_DATA
// then transfers, so another access must not come between them. No lock is taken here. The
// searches run the header's templates over PortSpace, which reads through read32.
std::uint32_t read32(std::uint8_t bus, std::uint8_t slot, std::uint8_t func, std::uint8_t offset) {
    arch::out32(CONFIG_ADDRESS, address(bus, slot, func, offset));
    return arch::in32(CONFIG_DATA);
}

void write32(std::uint8_t bus, std::uint8_t slot, std::uint8_t func, std::uint8_t offset,
             std::uint32_t value) {
    arch::out32(CONFIG_ADDRESS, address(bus, slot, func, offset));
    arch::out32(CONFIG_DATA, value);
}

std::optional<Device> find(std::uint16_t vendor, std::uint16_t device) {
    return find_in(PortSpace{}, vendor, device);
}

std::optional<Device> find_class(std::uint8_t cls, std::uint8_t sub) {
    return find_class_in(PortSpace{}, cls, sub);
}

}  // namespace hal::pci
