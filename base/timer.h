#pragma once
// One-shot timers and periodic tickers. All timers share one scheduler thread; each action runs
// on a thread of its own when it fires, so a slow action never delays another timer. Stopping a
// timer that has not fired cancels it; one that has already fired is left to finish. No thread
// outlives the facility (the process-wide one is drained at exit).

#include <chrono>
#include <functional>
#include <memory>

namespace velza {

class Timer {
  public:
    virtual ~Timer() = default;
    // True when the timer was pending and is now cancelled; false when it had fired already.
    virtual bool stop() = 0;
};

// Arms a one-shot timer on the process-wide facility.
[[nodiscard]] std::shared_ptr<Timer> after(std::chrono::milliseconds delay,
                                           std::function<void()> action);

// A periodic ticker: calls `tick` every `period` on a thread of its own until stopped or
// destroyed. Stopping waits for a tick in progress to end (unless called from the tick itself).
class Ticker {
  public:
    Ticker(std::chrono::milliseconds period, std::function<void()> tick);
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
