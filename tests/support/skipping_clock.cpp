/*
 * Keeps time as a plain number under a mutex: sleeps and waits all go through one private step
 * that advances it and logs the amount, while the condition variable is never touched.
 */
#include "tests/support/skipping_clock.h"

#include <algorithm>

namespace velza::testing {

SkippingClock::SkippingClock() : now_(TimePoint{} + std::chrono::hours(24 * 365)) {}

SteadyClock::TimePoint SkippingClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

bool SkippingClock::wait_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                               TimePoint deadline, const std::function<bool()>& stop) {
    if (stop()) {
        pass(Duration::zero());
        return true;
    }
    // now() releases mu_ before pass() takes it again; a deadline already gone counts as zero.
    pass(std::max(Duration::zero(), deadline - now()));
    return stop();
}

void SkippingClock::sleep_for(Duration d) {
    pass(std::max(Duration::zero(), d));
}

std::vector<std::chrono::milliseconds> SkippingClock::waits() const {
    std::lock_guard lk(mu_);
    return waits_;
}

void SkippingClock::pass(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace velza::testing
