// A one-owner claim on an atomic flag: taken with one test-and-set (never waits),
// given back when the claim ends unless it was handed over to a longer owner.
#pragma once

#include <atomic>

namespace kest {

class [[nodiscard]] Claim {
public:
    explicit Claim(std::atomic<bool>& flag)
        : flag_(flag), held_(!flag.exchange(true, std::memory_order_acquire)) {}
    ~Claim() {
        if (held_) flag_.store(false, std::memory_order_release);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // False when someone else holds the flag.
    [[nodiscard]] bool held() const { return held_; }
    // The flag stays set; its new owner clears it.
    void hand_over() { held_ = false; }

private:
    std::atomic<bool>& flag_;
    bool held_;
};

}  // namespace kest
