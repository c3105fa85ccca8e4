#pragma once
// Moves a ManualClock on for a unit that waits on it (a session's poll, say), so a test of
// periods and bounds takes no real time: a step advances the clock once the unit waits and then
// lets the unit come round to its next wait, so each step is one of the unit's rounds. While the
// unit is busy (in a call to a renderer) the clock stands still.

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"

namespace velza::testing {

class ClockDriver {
  public:
    ClockDriver(ManualClock& clock, std::chrono::milliseconds step) : clock_(clock), step_(step) {}

    // One step; false when the unit did not wait, before or after, within `limit` of real time.
    bool step(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!clock_.await_sleepers(1, limit)) {
            return false;
        }
        const auto begun = clock_.waits_begun();
        clock_.advance(step_);
        return clock_.await_waits_begun(begun + 1, limit);
    }
    bool steps(int n) {
        for (int i = 0; i < n; ++i) {
            if (!step()) {
                return false;
            }
        }
        return true;
    }
    // Steps until pred holds, for at most `limit` of real time.
    bool until(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) {
                return pred();
            }
            if (clock_.sleepers() > 0) {
                const auto begun = clock_.waits_begun();
                clock_.advance(step_);
                (void)clock_.await_waits_begun(begun + 1, std::chrono::milliseconds(100));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

  private:
    ManualClock& clock_;
    const std::chrono::milliseconds step_;
};

}  // namespace velza::testing
