#pragma once
// A clock on which time passes only by waiting: every sleep and every wait that ends by its
// deadline returns at once, moves the clock on to where it would have ended, and is written
// down. A unit that waits between tries runs on it without spending real time, and the test
// reads how long each wait was.

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace velza::testing {

class SkippingClock final : public SteadyClock {
  public:
    SkippingClock();

    [[nodiscard]] TimePoint now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    TimePoint deadline, const std::function<bool()>& stop) override;
    void sleep_for(Duration d) override;

    // The waits so far, in the order they were made (a wait cut short by its condition: the time
    // up to that moment, which is none). Any thread.
    [[nodiscard]] std::vector<std::chrono::milliseconds> waits() const;

  private:
    void pass(Duration d);

    mutable std::mutex mu_;
    TimePoint now_;                                 // guarded by mu_
    std::vector<std::chrono::milliseconds> waits_;  // guarded by mu_
};

}  // namespace velza::testing
