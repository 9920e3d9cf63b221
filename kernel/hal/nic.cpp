// The NIC layer: the one card in use and the dispatch to its driver.
#include "hal/nic.hpp"

#include "base/sync.hpp"
#include "hal/e1000.hpp"
#include "hal/rtl8139.hpp"

namespace hal::nic {

// Held across the whole driver call; the driver's own lock ranks after it.
constinit kernel::SpinLock<Backend> BACKEND{kernel::LockRank::Nic, Backend::None};

void init() {
    Backend b = Backend::None;
    if (e1000::init())
        b = Backend::E1000;
    else if (rtl8139::init())
        b = Backend::Rtl8139;
    *BACKEND.lock() = b;
}

bool present() { return *BACKEND.lock() != Backend::None; }

const char* backend_name() { return name_of(*BACKEND.lock()); }

Mac mac() {
    auto g = BACKEND.lock();
    switch (*g) {
        case Backend::E1000:
            return e1000::mac();
        case Backend::Rtl8139:
            return rtl8139::mac();
        case Backend::None:
            break;
    }
    return Mac{};
}

bool send(kest::Bytes frame) {
    if (frame.size() > MAX_FRAME) return false;
    auto g = BACKEND.lock();
    switch (*g) {
        case Backend::E1000:
            return e1000::send(frame);
        case Backend::Rtl8139:
            return rtl8139::send(frame);
        case Backend::None:
            break;
    }
    return false;
}

std::optional<std::size_t> recv(kest::MutBytes buf) {
    auto g = BACKEND.lock();
    switch (*g) {
        case Backend::E1000:
            return e1000::recv(buf);
        case Backend::Rtl8139:
            return rtl8139::recv(buf);
        case Backend::None:
            break;
    }
    return std::nullopt;
}

std::size_t rx_frames() {
    // The card owns every receive descriptor but the one RDT points at.
    return *BACKEND.lock() == Backend::E1000 ? e1000::DESCS - 1 : 0;
}

}  // namespace hal::nic
