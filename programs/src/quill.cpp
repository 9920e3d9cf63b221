// quill (test build): stands in for the editor where tests need raw keys. It
// reads keys through call 5 until Ctrl-X (or none is left), then prints how
// many it read and their SHA-256, so a test sees every byte arrived in order.
#include "kest_cert/sha256.hpp"
#include "tools.hpp"

std::int32_t kest_program_main(kest::Bytes) {
    constexpr kest::u64 CTRL_X = 24;
    auto h = kest_cert::sha256::Sha256::new_();
    kest::u64 count = 0;
    for (;;) {
        auto c = tools::Sys::getc();
        if (!c || c.value() == CTRL_X) break;
        const kest::u8 b = static_cast<kest::u8>(c.value());
        h.update(kest::Bytes(&b, 1));
        ++count;
    }
    const auto d = h.finalize();
    tools::print("quill: {} ", count);
    for (kest::u8 v : d) tools::print("{:02x}", v);
    tools::print("\n");
    return 0;
}
