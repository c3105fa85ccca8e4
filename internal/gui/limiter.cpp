/*
 * A token bucket: under the mutex, allow() first adds the tokens earned since last_, up to burst_,
 * then spends one if it can.
 */
#include "internal/gui/limiter.h"

#include <algorithm>

namespace velza::gui {

Limiter::Limiter(double rate, int burst, Clock clock)
    : rate_(rate),
      burst_(burst),
      tokens_(burst),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_(clock_()) {}

bool Limiter::allow() {
    std::lock_guard lk(mu_);
    const auto now = clock_();
    if (now > last_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
        last_ = now;
    }
    // The slack accepts a token that rounding left just under 1; the max then stops the count
    // going negative.
    if (tokens_ >= 1.0 - 1e-9) {
        tokens_ = std::max(0.0, tokens_ - 1.0);
        return true;
    }
    return false;
}

}  // namespace velza::gui
