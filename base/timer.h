#pragma once
// One-shot timers and periodic tickers. All timers share one scheduler thread; each action runs
// on a thread of its own when it fires, so a slow action never delays another timer. Stopping a
// timer that has not fired cancels it; one that has already fired is left to finish. No thread
// outlives the facility (the process-wide one is drained at exit). Timers and tickers run on the
// real steady clock unless given another (a test's ManualClock), which must outlive them.

#include <chrono>
#include <functional>
#include <memory>

namespace velza {

class SteadyClock;

class Timer {
  public:
    virtual ~Timer() = default;
    // True when the timer was pending and is now cancelled; false when it had fired already.
    virtual bool stop() = 0;
};

// Arms a one-shot timer on the process-wide facility.
[[nodiscard]] std::shared_ptr<Timer> after(std::chrono::milliseconds delay,
                                           std::function<void()> action);

// A timer facility of its own, on the given clock. Destroying it cancels its pending timers and
// waits for the actions that have started.
class TimerFacility {
  public:
    explicit TimerFacility(SteadyClock& clock);
    ~TimerFacility();
    TimerFacility(const TimerFacility&) = delete;
    TimerFacility& operator=(const TimerFacility&) = delete;
    // Any thread.
    [[nodiscard]] std::shared_ptr<Timer> after(std::chrono::milliseconds delay,
                                               std::function<void()> action);
    // Any thread: waits until every action of this facility that has started has finished.
    void drain();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A periodic ticker: calls `tick` every `period` on a thread of its own until stopped or
// destroyed. Stopping waits for a tick in progress to end (unless called from the tick itself).
class Ticker {
  public:
    Ticker(std::chrono::milliseconds period, std::function<void()> tick);
    Ticker(SteadyClock& clock, std::chrono::milliseconds period, std::function<void()> tick);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits until every timer action that has started has finished (for tests and shutdown).
void drain_timer_actions();

}  // namespace velza
