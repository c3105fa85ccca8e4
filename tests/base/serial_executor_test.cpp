// The serial executor: order, one task at a time, the overflow rule (a full queue refuses the new
// task and keeps the queued ones), close with the pending tasks run or dropped, a throwing task,
// and an executor destroyed by its own last task. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/serial_executor.h"

namespace velza {
namespace {

TEST(SerialExecutor, RunsTasksOneAtATimeInTheOrderPosted) {
    std::vector<int> seen;  // written by the executor's thread only
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    {
        SerialExecutor ex;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(ex.post([&, i] {
                if (running.fetch_add(1) != 0) {
                    overlapped = true;
                }
                seen.push_back(i);
                running.fetch_sub(1);
            }));
        }
        ex.join();
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i], i);
    }
}

TEST(SerialExecutor, AFullQueueRefusesTheNewTaskAndKeepsTheQueuedOnes) {
    SerialExecutor ex(2);
    std::promise<void> release;
    std::promise<void> entered;
    std::vector<int> ran;
    ASSERT_TRUE(ex.post([&] {
        entered.set_value();
        release.get_future().wait();
        ran.push_back(0);
    }));
    entered.get_future().wait();  // the first task runs: the queue is empty again
    EXPECT_TRUE(ex.post([&] { ran.push_back(1); }));
    EXPECT_TRUE(ex.post([&] { ran.push_back(2); }));
    EXPECT_FALSE(ex.post([&] { ran.push_back(3); }));  // full: refused, never runs
    release.set_value();
    ex.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(SerialExecutor, CloseRunsOrDropsWhatIsQueuedAndRefusesMore) {
    for (const auto pending : {SerialExecutor::Pending::Run, SerialExecutor::Pending::Drop}) {
        SCOPED_TRACE(pending == SerialExecutor::Pending::Run ? "run" : "drop");
        SerialExecutor ex;
        std::promise<void> release;
        std::promise<void> entered;
        std::atomic<int> ran{0};
        auto held = std::make_shared<int>(0);
        ASSERT_TRUE(ex.post([&] {
            entered.set_value();
            release.get_future().wait();
            ++ran;
        }));
        entered.get_future().wait();
        ASSERT_TRUE(ex.post([&, held] { ++ran; }));
        ex.close(pending);
        EXPECT_FALSE(ex.post([&] { ++ran; }));
        if (pending == SerialExecutor::Pending::Drop) {
            // A dropped task's captures go at once.
            EXPECT_EQ(held.use_count(), 1);
        }
        release.set_value();
        ex.join();
        EXPECT_EQ(ran.load(), pending == SerialExecutor::Pending::Run ? 2 : 1);
    }
}

TEST(SerialExecutor, AThrowingTaskDoesNotEndTheOnesAfterIt) {
    SerialExecutor ex;
    std::atomic<int> ran{0};
    ASSERT_TRUE(ex.post([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(ex.post([&] { ++ran; }));
    ex.join();
    EXPECT_EQ(ran.load(), 1);
}

TEST(SerialExecutor, KnowsItsOwnThreadAndJoinsWithoutTasks) {
    SerialExecutor idle;
    idle.join();  // no task was posted: nothing to wait for

    SerialExecutor ex;
    std::promise<bool> inside;
    EXPECT_FALSE(ex.on_own_thread());
    ASSERT_TRUE(ex.post([&] { inside.set_value(ex.on_own_thread()); }));
    EXPECT_TRUE(inside.get_future().get());
}

// An owner whose last reference is held by a task: the executor goes away on its own thread,
// which must neither join itself nor lose the tasks queued after.
TEST(SerialExecutor, DestroyedByItsOwnTaskFinishesTheQueue) {
    struct Owner {
        SerialExecutor ex;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> release;
    std::promise<void> last_ran;
    auto* ex = &owner->ex;
    ASSERT_TRUE(ex->post([keep = owner, f = release.get_future().share()]() mutable {
        f.wait();
        keep.reset();  // the last reference: ~SerialExecutor runs here
    }));
    ASSERT_TRUE(ex->post([&] { last_ran.set_value(); }));
    owner.reset();
    release.set_value();
    EXPECT_EQ(last_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SerialExecutor, ManyPostersKeepEachOnesOrder) {
    SerialExecutor ex(10'000);
    std::mutex mu;
    std::vector<std::vector<int>> per_poster(4);  // guarded by mu
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) {
                EXPECT_TRUE(ex.post([&, p, i] {
                    std::lock_guard lk(mu);
                    per_poster[p].push_back(i);
                }));
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    ex.join();
    for (const auto& seen : per_poster) {
        ASSERT_EQ(seen.size(), 500u);
        for (int i = 0; i < 500; ++i) {
            EXPECT_EQ(seen[i], i);
        }
    }
}

}  // namespace
}  // namespace velza
