// The manual clock wakes waiters on condition variables it does not own. An advance notifies a
// waiter while holding the waiter's own mutex, so a waiter that has just read the old time cannot
// miss the wake-up; and a waiter leaves the list only when no advance is notifying it, so its
// mutex and condition variable outlive every use. An advance never holds the clock's mutex while
// it takes a waiter's, and a waiter takes the clock's only briefly under its own: no lock cycle.

#include "base/clock.h"

#include <thread>
#include <vector>

namespace velza {

namespace {

class RealClock final : public SteadyClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    TimePoint deadline, const std::function<bool()>& stop) override {
        return cv.wait_until(lock, deadline, stop);
    }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

SteadyClock& real_clock() {
    // Never destroyed: detached threads (a cast's poll, a start given up) may still read the time
    // while the process runs its exit handlers.
    static RealClock* const clock = new RealClock;
    return *clock;
}

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(24 * 365)) {}

SteadyClock::TimePoint ManualClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& stop) {
    std::list<Waiter>::iterator me;
    {
        std::lock_guard lk(mu_);
        me = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv});
        ++waits_begun_;
        changed_.notify_all();
    }
    while (!stop() && now() < deadline) {
        cv.wait(lock);
    }
    // Leaving the list may have to wait for an advance that is about to notify us, and that
    // advance needs our mutex: let it go meanwhile.
    lock.unlock();
    {
        std::unique_lock lk(mu_);
        changed_.wait(lk, [&] { return me->users == 0; });
        waiters_.erase(me);
        changed_.notify_all();
    }
    lock.lock();
    return stop();
}

void ManualClock::sleep_for(Duration d) {
    std::unique_lock lk(sleep_mu_);
    const auto deadline = now() + d;
    wait_until(lk, sleep_cv_, deadline, [] { return false; });
}

void ManualClock::advance(Duration d) {
    std::vector<Waiter*> wake;
    {
        std::lock_guard lk(mu_);
        now_ += d;
        for (auto& w : waiters_) {
            ++w.users;
            wake.push_back(&w);
        }
    }
    for (Waiter* w : wake) {
        std::lock_guard lk(*w->mu);
        w->cv->notify_all();
    }
    std::lock_guard lk(mu_);
    for (Waiter* w : wake) {
        --w->users;
    }
    changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

bool ManualClock::await_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return waiters_.size() >= n; });
}

std::uint64_t ManualClock::waits_begun() const {
    std::lock_guard lk(mu_);
    return waits_begun_;
}

bool ManualClock::await_waits_begun(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return waits_begun_ >= n; });
}

}  // namespace velza
