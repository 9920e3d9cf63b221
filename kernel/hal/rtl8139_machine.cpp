// The machine's RTL8139: the card on PCI, its I/O ports, its ring and
// transmit buffers in the DMA region (below 4 GiB).
#include "arch/x86_64/x86.hpp"
#include "base/sync.hpp"
#include "hal/pci.hpp"
#include "hal/rtl8139.hpp"
#include "mm/memory_machine.hpp"

namespace hal::rtl8139 {

// Taken inside hal::nic::BACKEND for each whole operation (the send's wait included).
constinit kernel::SpinLock<Nic> NIC{kernel::LockRank::NicDriver};

u8 inb(u16 port) { return arch::in8(port); }
u32 inl(u16 port) { return arch::in32(port); }
void outb(u16 port, u8 v) { arch::out8(port, v); }
void outw(u16 port, u16 v) { arch::out16(port, v); }
void outl(u16 port, u32 v) { arch::out32(port, v); }

namespace {

struct PortIo final : Ports {
    u16 io = 0;
    u8 in8(u16 off) override { return inb(static_cast<u16>(io + off)); }
    u16 in16(u16 off) override { return arch::in16(static_cast<u16>(io + off)); }
    u32 in32(u16 off) override { return inl(static_cast<u16>(io + off)); }
    void out8(u16 off, u8 v) override { outb(static_cast<u16>(io + off), v); }
    void out16(u16 off, u16 v) override { outw(static_cast<u16>(io + off), v); }
    void out32(u16 off, u32 v) override { outl(static_cast<u16>(io + off), v); }
};
constinit PortIo PORTS;

Dma region() { return {memory::dma_virt(), memory::dma_phys()}; }

}  // namespace

bool init() {
    auto dev = pci::find(VENDOR, DEVICE);
    if (!dev) return false;
    dev->enable_io_and_bus_master();
    PORTS.io = dev->io_base();
    Nic nic{};
    if (!start(PORTS, region(), PORTS.io, nic)) return false;
    *NIC.lock() = nic;
    return true;
}

Mac mac() { return NIC.lock()->mac; }

bool send(kest::Bytes frame) {
    auto g = NIC.lock();
    return send(PORTS, region(), *g, frame);
}

std::optional<std::size_t> recv(kest::MutBytes out) {
    auto g = NIC.lock();
    return recv(PORTS, region(), *g, out);
}

}  // namespace hal::rtl8139
