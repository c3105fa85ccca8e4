#pragma once
// The steady clock that time-outs, bounds and polls read and wait on. Production code uses the
// real one; a test hands a ManualClock to the unit it drives, so a 20 s bound passes the moment the
// test advances the clock instead of after 20 s of real waiting. Code that takes a clock waits
// only through it (wait_until, sleep_for), never on std::chrono::steady_clock directly.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velza {

class SteadyClock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SteadyClock() = default;

    // Any thread.
    [[nodiscard]] virtual TimePoint now() const = 0;

    // Any thread; lock holds cv's mutex. Waits on cv until stop() holds or the clock reaches
    // deadline; returns stop()'s value at the end, as std::condition_variable::wait_until does.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& stop) = 0;

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                  const std::function<bool()>& stop) {
        return wait_until(lock, cv, now() + d, stop);
    }

    // Any thread. Sleeps until the clock has moved on by d.
    virtual void sleep_for(Duration d) = 0;
};

// The process's real steady clock.
SteadyClock& real_clock();

// A clock that stands still until a test advances it. Waiters on it wake when an advance reaches
// their deadline (or their condition's cv is notified as usual).
class ManualClock final : public SteadyClock {
  public:
    // Starts at an arbitrary fixed point far from zero, so deadlines before "now" are valid.
    ManualClock();

    [[nodiscard]] TimePoint now() const override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    TimePoint deadline, const std::function<bool()>& stop) override;
    void sleep_for(Duration d) override;

    // Any thread. Moves the clock on and wakes every waiter, whose deadline is then checked.
    void advance(Duration d);

    // Any thread. How many threads wait on the clock now.
    [[nodiscard]] std::size_t sleepers() const;
    // Any thread. Waits in real time, at most `limit`, until at least n threads wait on the clock
    // (a test's way to know that the unit it drives has reached its wait before it advances);
    // false when they did not.
    bool await_sleepers(std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::hours(1)) const;
    // Any thread. How many waits have begun on the clock so far. With await_waits_begun, a test
    // moves the clock on one step and lets the unit come round to its next wait.
    [[nodiscard]] std::uint64_t waits_begun() const;
    // Any thread. Waits in real time, at most `limit`, until waits_begun() reaches n; false when
    // it did not.
    [[nodiscard]] bool await_waits_begun(std::uint64_t n, std::chrono::milliseconds limit) const;

  private:
    struct Waiter {
        std::mutex* mu;
        std::condition_variable* cv;
        int users = 0;  // guarded by ManualClock::mu_; advances notifying it now
    };

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    TimePoint now_;                  // guarded by mu_
    std::list<Waiter> waiters_;      // guarded by mu_
    std::uint64_t waits_begun_ = 0;  // guarded by mu_
    std::mutex sleep_mu_;            // for sleep_for's own wait
    std::condition_variable sleep_cv_;
};

}  // namespace velza
