#pragma once
// A token bucket with a non-blocking query. The preview button takes one token per press, so at
// most one preview starts in any span of 1/rate seconds however fast the user clicks.

#include <chrono>
#include <functional>
#include <mutex>

namespace velza::gui {

class Limiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // rate: tokens per second; burst: bucket size. The bucket starts full. The clock can be
    // replaced so tests can move time on.
    Limiter(double rate, int burst, Clock clock = nullptr);

    // Takes one token if one is there; never waits.
    [[nodiscard]] bool allow();

  private:
    std::mutex mu_;
    double rate_;
    double burst_;
    double tokens_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace velza::gui
