// The machine's e1000: the first supported card on PCI, its registers through
// the physical-memory map, its rings in the DMA region.
#include "base/sync.hpp"
#include "hal/e1000.hpp"
#include "hal/pci.hpp"
#include "mm/memory_machine.hpp"

namespace hal::e1000 {

// Taken inside hal::nic::BACKEND for each whole operation (the send's wait included).
constinit kernel::SpinLock<std::optional<Nic>> NIC{kernel::LockRank::NicDriver};

namespace {

struct Mmio final : Regs {
    u64 base = 0;
    u32 read(u32 offset) override { return *reinterpret_cast<volatile u32*>(base + offset); }
    void write(u32 offset, u32 value) override { *reinterpret_cast<volatile u32*>(base + offset) = value; }
};
constinit Mmio MMIO;

Dma region() { return {memory::dma_virt(), memory::dma_phys()}; }

}  // namespace

bool init() {
    auto dev = find_in<pci::PortSpace, pci::Device>(pci::PortSpace{});
    if (!dev) return false;
    dev->enable_mem_and_bus_master();
    const u64 bar = bar_address(dev->bar(0), dev->bar(1));
    if (bar == 0) return false;
    MMIO.base = memory::phys_to_virt(bar);
    Nic nic = start(MMIO, region(), MMIO.base);
    *NIC.lock() = nic;
    return true;
}

Mac mac() {
    auto g = NIC.lock();
    return g->has_value() ? (*g)->mac : Mac{};
}

bool send(kest::Bytes frame) {
    auto g = NIC.lock();
    return g->has_value() && send(MMIO, region(), **g, frame);
}

std::optional<std::size_t> recv(kest::MutBytes out) {
    auto g = NIC.lock();
    if (!g->has_value()) return std::nullopt;
    return recv(MMIO, region(), **g, out);
}

}  // namespace hal::e1000
