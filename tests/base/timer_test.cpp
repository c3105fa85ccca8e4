// Timers and tickers: stop before and after firing, many timers, slow actions, draining, and
// stopping a ticker from outside and from its own tick. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "base/timer.h"

namespace velza {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, at most `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    // One last look, since pred may have come true during the final sleep.
    return pred();
}

TEST(Timer, StopBeforeAndAfterFiring) {
    std::atomic<int> fired{0};
    // Ten seconds is far longer than the test needs, so stop comes first. Were the action to run
    // all the same, its 100 would show in the final count.
    auto pending = after(10s, [&] { fired += 100; });
    EXPECT_TRUE(pending->stop());
    EXPECT_FALSE(pending->stop());  // already cancelled

    auto quick = after(1ms, [&] { fired += 1; });
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    // The result tells whether stop prevented the action, so it is false once the action has run.
    EXPECT_FALSE(quick->stop());
    // The action holds fired by reference and must be finished before that local goes away.
    drain_timer_actions();
    EXPECT_EQ(fired.load(), 1);
}

TEST(Timer, ManyTimersFireInOrderOfTime) {
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::shared_ptr<Timer>> timers;
    // Armed from the latest to the earliest, so firing in order of creation would give the wrong
    // result. Timer i sits at index 9 - i.
    for (int i = 9; i >= 0; --i) {
        timers.push_back(after(std::chrono::milliseconds(40 * i), [&, i] {
            std::lock_guard lock(mu);
            order.push_back(i);
        }));
    }
    // Cancel the odd ones before they fire.
    for (int i = 0; i < 10; ++i) {
        // 9 - i turns the index back into the timer's number. This cancels 3, 5, 7 and 9, due
        // after 120 ms or more; 1 is spared because its 40 ms might pass before the loop reaches
        // it. Six are left to fire.
        if ((9 - i) % 2 == 1 && (9 - i) > 2) {
            EXPECT_TRUE(timers[static_cast<std::size_t>(i)]->stop());
        }
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return order.size() >= 6;
    }));
    drain_timer_actions();
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 6, 8}));
}

TEST(Timer, SlowActionDoesNotDelayOthers) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> slow_done{false};
    std::atomic<bool> fast_done{false};
    auto slow = after(1ms, [&, gate] {
        gate.wait();
        slow_done = true;
    });
    auto fast = after(20ms, [&] { fast_done = true; });
    EXPECT_TRUE(eventually([&] { return fast_done.load(); }));
    // The slow action is still held at the gate, which shows that the fast one ran beside it and
    // not after it.
    EXPECT_FALSE(slow_done.load());
    // Must come before the drain, which waits for running actions and would otherwise never
    // return.
    release.set_value();
    drain_timer_actions();
    EXPECT_TRUE(slow_done.load());
}

TEST(Timer, ManyConcurrentTimersAndStops) {
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    std::atomic<int> stopped{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Delays of 0 to 4 ms make stops race with firing. The handle is dropped at the
                // end of each round, yet a timer that was not stopped must still fire for the
                // total to reach 400.
                auto tm = after(std::chrono::milliseconds(i % 5), [&] { ++fired; });
                if (i % 2 == 0 && tm->stop()) {
                    ++stopped;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ASSERT_TRUE(eventually([&] { return fired.load() + stopped.load() == 400; }));
    drain_timer_actions();
    // Each of the 8 * 50 timers counts once, as fired or as stopped. One that did both would push
    // the sum above 400, which shows only after the drain.
    EXPECT_EQ(fired.load() + stopped.load(), 400);
}

TEST(Timer, ActionMayArmAnotherAndDrainFromAction) {
    std::atomic<int> steps{0};
    std::shared_ptr<Timer> second;
    std::mutex mu;
    auto first = after(1ms, [&] {
        ++steps;
        std::lock_guard lock(mu);
        second = after(1ms, [&] { ++steps; });
        drain_timer_actions();  // from inside an action: must not wait for itself
    });
    ASSERT_TRUE(eventually([&] { return steps.load() == 2; }));
    // Called from outside an action this time, so that both actions are over before steps, mu and
    // second are destroyed.
    drain_timer_actions();
}

TEST(Ticker, TicksUntilStopped) {
    std::atomic<int> ticks{0};
    Ticker t(5ms, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    t.stop();
    const int at_stop = ticks.load();
    // Six periods, long enough for a stray tick to show.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), at_stop);
    t.stop();  // twice is fine
}

TEST(Ticker, StopWaitsForTickInProgress) {
    std::atomic<bool> in_tick{false};
    std::atomic<bool> finished{false};
    auto t = std::make_unique<Ticker>(1ms, [&] {
        in_tick = true;
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    // Without this wait, stop could come before the first tick, and finished would rightly stay
    // false.
    ASSERT_TRUE(eventually([&] { return in_tick.load(); }));
    t->stop();
    EXPECT_TRUE(finished.load());
}

TEST(Ticker, StopFromItsOwnTick) {
    std::atomic<int> ticks{0};
    std::unique_ptr<Ticker> t;
    std::mutex mu;
    std::promise<void> done;
    {
        // Holds back the third tick until t is assigned, since the ticker starts running before
        // make_unique's result is stored.
        std::lock_guard lock(mu);
        t = std::make_unique<Ticker>(2ms, [&] {
            if (++ticks == 3) {
                std::lock_guard l(mu);
                // Must not wait for the tick in progress, which is this very call; done would then
                // never be set.
                t->stop();
                done.set_value();
            }
        });
    }
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 3);
    // done is set while the tick still holds mu, so this waits until the tick has left its locked
    // block before the ticker is destroyed.
    std::lock_guard lock(mu);
    t.reset();
}

TEST(Signals, SigpipeIgnored) {
    ignore_sigpipe();
    ignore_sigpipe();
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace velza
