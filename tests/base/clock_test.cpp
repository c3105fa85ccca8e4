// The clocks: the manual clock stands still until advanced, wakes waiters whose deadline the
// advance reaches and no others, lets a notified waiter go as usual, and drives base/timer.h's
// timers and tickers; the real clock waits real time. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/timer.h"

namespace velza {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, StandsStillUntilAdvanced) {
    ManualClock clock;
    const auto start = clock.now();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock.now(), start);
    clock.advance(20s);
    EXPECT_EQ(clock.now() - start, 20s);
}

TEST(ManualClock, AdvanceWakesTheWaitersWhoseDeadlineItReaches) {
    ManualClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<int> woke{0};
    auto wait = [&](std::chrono::seconds d) {
        std::unique_lock lk(mu);
        const bool stopped = clock.wait_for(lk, cv, d, [] { return false; });
        EXPECT_FALSE(stopped);
        ++woke;
    };
    std::thread short_wait(wait, 5s);
    std::thread long_wait(wait, 30s);
    clock.await_sleepers(2);
    clock.advance(4s);
    // Nobody's deadline yet: both still wait.
    clock.await_sleepers(2);
    EXPECT_EQ(woke.load(), 0);
    clock.advance(1s);
    short_wait.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(25s);
    long_wait.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ANotifiedWaiterGoesWithoutAnAdvance) {
    ManualClock clock;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    auto waited = std::async(std::launch::async, [&] {
        std::unique_lock lk(mu);
        return clock.wait_for(lk, cv, 1h, [&] { return done; });
    });
    clock.await_sleepers(1);
    {
        std::lock_guard lk(mu);
        done = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waited.get());
}

TEST(ManualClock, SleepEndsWhenTheClockHasMovedOnEnough) {
    ManualClock clock;
    auto slept = std::async(std::launch::async, [&] { clock.sleep_for(3s); });
    clock.await_sleepers(1);
    clock.advance(2s);
    EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
    clock.advance(1s);
    slept.get();
}

// Many waiters coming and going while the clock advances: no wake-up is lost and no waiter's
// mutex is touched after it left.
TEST(ManualClock, WaitersComingAndGoingWhileItAdvances) {
    ManualClock clock;
    std::atomic<bool> stop{false};
    std::thread advancer([&] {
        while (!stop) {
            clock.advance(1ms);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
        waiters.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::mutex mu;
                std::condition_variable cv;
                std::unique_lock lk(mu);
                clock.wait_for(lk, cv, 2ms, [] { return false; });
            }
        });
    }
    for (auto& w : waiters) {
        w.join();
    }
    stop = true;
    advancer.join();
}

// A test steps a unit round by round: each wait that begins is counted, and a bounded look
// for sleepers or for the next wait gives up in real time.
TEST(ManualClock, CountsTheWaitsThatBeginAndBoundsTheLooksForThem) {
    auto clock = std::make_shared<ManualClock>();
    EXPECT_FALSE(clock->await_sleepers(1, 10ms)) << "nobody waits";
    EXPECT_FALSE(clock->await_waits_begun(1, 10ms));
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread unit([&] {
        std::mutex mu;
        std::condition_variable cv;
        while (!stop) {
            std::unique_lock lk(mu);
            clock->wait_for(lk, cv, 1s, [&] { return stop.load(); });
            ++rounds;
        }
    });
    ASSERT_TRUE(clock->await_sleepers(1, 10s));
    for (int i = 1; i <= 5; ++i) {
        const auto begun = clock->waits_begun();
        clock->advance(1s);
        ASSERT_TRUE(clock->await_waits_begun(begun + 1, 10s));
        EXPECT_EQ(rounds.load(), i) << "one round per second the clock moved";
    }
    stop = true;
    clock->advance(1s);
    unit.join();
}

TEST(RealClock, WaitsRealTime) {
    auto& clock = real_clock();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    const auto start = clock.now();
    EXPECT_FALSE(clock.wait_for(lk, cv, 20ms, [] { return false; }));
    EXPECT_GE(clock.now() - start, 20ms);
}

TEST(TimerOnAManualClock, FiresWhenTheClockReachesItsDelay) {
    ManualClock clock;
    TimerFacility timers(clock);
    std::promise<void> fired;
    auto later = timers.after(10s, [&] { fired.set_value(); });
    auto never = timers.after(1h, [] { ADD_FAILURE() << "fired before its time"; });
    auto f = fired.get_future();
    clock.await_sleepers(1);  // the scheduler waits for the first deadline
    clock.advance(9s);
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    timers.drain();
    EXPECT_TRUE(never->stop());
}

TEST(TickerOnAManualClock, TicksOncePerPeriodTheClockMoves) {
    ManualClock clock;
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;  // guarded by mu
    Ticker ticker(clock, 1000ms, [&] {
        std::lock_guard lk(mu);
        ++ticks;
        cv.notify_all();
    });
    for (int want = 1; want <= 3; ++want) {
        clock.await_sleepers(1);
        clock.advance(1s);
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ticks >= want; }));
        EXPECT_EQ(ticks, want);
    }
    ticker.stop();
}

}  // namespace
}  // namespace velza
