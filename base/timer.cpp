// Timers and tickers. One scheduler thread keeps the pending one-shot timers in time order; a
// timer that fires gets a thread of its own for its action, so a slow action never delays
// another timer. Finished action threads are joined by the scheduler, and the process-wide
// facility joins every one at exit, so no thread outlives it.

#include "base/timer.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"

namespace velza {

namespace {

using TimePoint = SteadyClock::TimePoint;

thread_local bool t_in_action = false;

class Scheduler;

class TimerImpl final : public Timer {
  public:
    TimerImpl(Scheduler* s, std::function<void()> action) : sched_(s), action_(std::move(action)) {}
    bool stop() override;

    Scheduler* sched_;
    std::function<void()> action_;
    // Guarded by the scheduler's mutex.
    bool pending_ = true;
    std::multimap<TimePoint, std::shared_ptr<TimerImpl>>::iterator pos_;
};

class Scheduler {
  public:
    explicit Scheduler(SteadyClock& clock) : clock_(clock), thread_([this] { run(); }) {}
    ~Scheduler() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            // Timers still pending at exit never fire.
            for (auto& [at, t] : queue_) {
                t->pending_ = false;
            }
            queue_.clear();
            wake();
        }
        thread_.join();
        std::list<std::thread> rest;
        {
            std::unique_lock lock(mu_);
            idle_cv_.wait(lock, [&] { return running_ == 0; });
            rest.splice(rest.end(), actions_);
            rest.splice(rest.end(), finished_);
        }
        for (auto& t : rest) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    std::shared_ptr<Timer> arm(std::chrono::milliseconds delay, std::function<void()> action) {
        auto t = std::make_shared<TimerImpl>(this, std::move(action));
        {
            std::lock_guard lock(mu_);
            if (stopping_) {
                t->pending_ = false;
                return t;
            }
            t->pos_ = queue_.emplace(clock_.now() + delay, t);
            wake();
        }
        return t;
    }

    bool cancel(TimerImpl* t) {
        std::lock_guard lock(mu_);
        if (!t->pending_) {
            return false;
        }
        t->pending_ = false;
        queue_.erase(t->pos_);
        wake();
        return true;
    }

    void drain() {
        std::unique_lock lock(mu_);
        const int self = t_in_action ? 1 : 0;
        idle_cv_.wait(lock, [&] { return running_ <= self; });
    }

  private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            join_finished(lock);
            if (stopping_) {
                return;
            }
            const unsigned long seen = changes_;
            if (queue_.empty()) {
                cv_.wait(lock, [&] { return changes_ != seen; });
                continue;
            }
            const auto at = queue_.begin()->first;
            if (clock_.now() < at) {
                clock_.wait_until(lock, cv_, at, [&] { return changes_ != seen; });
                continue;
            }
            auto t = queue_.begin()->second;
            queue_.erase(queue_.begin());
            t->pending_ = false;
            ++running_;
            actions_.emplace_back();
            auto it = std::prev(actions_.end());
            *it = std::thread([this, t, it] {
                t_in_action = true;
                t->action_();
                t->action_ = nullptr;
                std::lock_guard l(mu_);
                finished_.splice(finished_.end(), actions_, it);
                --running_;
                idle_cv_.notify_all();
                wake();
            });
        }
    }

    // Joins action threads that have ended; their join is quick, so the lock is let go only
    // around it.
    void join_finished(std::unique_lock<std::mutex>& lock) {
        while (!finished_.empty()) {
            std::list<std::thread> done;
            done.splice(done.end(), finished_);
            lock.unlock();
            for (auto& th : done) {
                th.join();
            }
            lock.lock();
        }
    }

    // Called with mu_ held: the scheduler thread looks at the queue again.
    void wake() {
        ++changes_;
        cv_.notify_all();
    }

    SteadyClock& clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    unsigned long changes_ = 0;  // guarded by mu_; counts what the scheduler must look at
    std::multimap<TimePoint, std::shared_ptr<TimerImpl>> queue_;
    std::list<std::thread> actions_;
    std::list<std::thread> finished_;
    int running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

bool TimerImpl::stop() {
    return sched_->cancel(this);
}

Scheduler& facility() {
    static Scheduler s(real_clock());
    return s;
}

}  // namespace

struct TimerFacility::Impl {
    explicit Impl(SteadyClock& clock) : scheduler(clock) {}
    Scheduler scheduler;
};

TimerFacility::TimerFacility(SteadyClock& clock) : impl_(std::make_unique<Impl>(clock)) {}

TimerFacility::~TimerFacility() = default;

std::shared_ptr<Timer> TimerFacility::after(std::chrono::milliseconds delay,
                                            std::function<void()> action) {
    return impl_->scheduler.arm(delay, std::move(action));
}

void TimerFacility::drain() {
    impl_->scheduler.drain();
}

std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> action) {
    return facility().arm(delay, std::move(action));
}

void drain_timer_actions() {
    facility().drain();
}

struct Ticker::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread thread;
    std::thread::id id;
};

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick)
    : Ticker(real_clock(), period, std::move(tick)) {}

Ticker::Ticker(SteadyClock& clock, std::chrono::milliseconds period, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
    const auto p = period.count() > 0 ? period : std::chrono::milliseconds(1);
    std::lock_guard lock(state_->mu);
    state_->thread = std::thread([st = state_, &clock, p, tick = std::move(tick)] {
        auto next = clock.now() + p;
        std::unique_lock lock(st->mu);
        for (;;) {
            clock.wait_until(lock, st->cv, next, [&] { return st->stopped; });
            if (st->stopped) {
                return;
            }
            lock.unlock();
            tick();
            lock.lock();
            // A tick that ran long drops the ticks it missed instead of bursting to catch up.
            next += p;
            const auto now = clock.now();
            if (next <= now) {
                next = now + p;
            }
        }
    });
    state_->id = state_->thread.get_id();
}

Ticker::~Ticker() {
    stop();
}

void Ticker::stop() {
    std::thread th;
    {
        std::lock_guard lock(state_->mu);
        state_->stopped = true;
        th = std::move(state_->thread);
    }
    state_->cv.notify_all();
    // Stopped from its own tick, the loop ends when the tick returns.
    join_unless_self(th);
}

}  // namespace velza
