// The door between worker threads and the GUI thread: what runs where, when, and what is dropped.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/gui/ui_thread.h"
#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"

namespace velza::gui {
namespace {

using testing::ShellTest;

// Checks how work crosses between worker threads and the GUI thread, which is the thread the test
// bodies run on. A call queued by a worker runs only when the body lets events through, in
// wait_until or processEvents. A worker that merely posts can therefore be joined at once, while
// one that waits for an answer must be polled for first and joined afterwards. Queued calls often
// capture locals by reference, so those locals have to outlive them.
TEST_F(ShellTest, PostRunsAtOnceOnTheGuiThreadAndQueuedFromOthers) {
    EXPECT_TRUE(on_gui_thread());
    bool ran = false;
    post([&] { ran = true; });
    EXPECT_TRUE(ran) << "on the GUI thread the change is made at once";

    std::atomic<bool> ran_queued{false};
    std::atomic<QThread*> where{nullptr};
    bool worker_on_gui = true;
    // post only queues here, so the join cannot hang. It also orders the write to worker_on_gui
    // before the read below, which is why a plain bool is enough.
    std::thread([&] {
        worker_on_gui = on_gui_thread();
        post([&] {
            where = QThread::currentThread();
            ran_queued = true;
        });
    }).join();
    EXPECT_FALSE(worker_on_gui);
    EXPECT_FALSE(ran_queued) << "queued until the GUI thread runs its events";
    ASSERT_TRUE(testing::wait_until([&] { return ran_queued.load(); }));
    EXPECT_EQ(where.load(), qApp->thread());
}

TEST_F(ShellTest, QueuedChangesRunInTheOrderTheyWerePosted) {
    std::vector<int> order;
    std::thread([&] {
        for (int i = 0; i < 50; ++i) {
            // i is captured by value because the loop is over before any call runs. The vector
            // needs no lock, since only the GUI thread touches it.
            post([&order, i] { order.push_back(i); });
        }
    }).join();
    ASSERT_TRUE(testing::wait_until([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST_F(ShellTest, PostAndWaitReturnsAfterTheGuiThreadRanIt) {
    QLabel label("before");
    std::atomic<bool> done{false};
    std::optional<std::string> read;
    std::string seen_after_wait;
    // Joining straight away would deadlock: the worker waits for the GUI thread, which would be
    // stuck in join.
    std::thread worker([&] {
        post_and_wait([&] { label.setText("after"); }, &label);
        // The change is complete once post_and_wait returns.
        seen_after_wait =
            read_on_gui([&] { return label.text().toStdString(); }, &label).value_or("?");
        read = read_on_gui([&] { return std::string("value"); });
        // Set last, so the wait below ends only when every call the worker made has returned.
        done = true;
    });
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(seen_after_wait, "after");
    EXPECT_EQ(read, "value");
    // On the GUI thread it runs at once instead of waiting for itself.
    EXPECT_EQ(read_on_gui([] { return 7; }), 7);
}

TEST_F(ShellTest, WorkForAContextThatIsGoneIsDroppedAndWaitersAreReleased) {
    auto* label = new QLabel("x");
    std::atomic<bool> ran{false};
    // The call is queued by the time join returns and no events run before the delete, so the
    // label is certain to die first.
    std::thread([&] { post([&] { ran = true; }, label); }).join();
    delete label;
    // Several rounds give a call that was wrongly kept the chance to run and be noticed.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(ran);

    // A worker waiting on a context that dies while the call is queued is let go.
    auto* doomed = new QLabel("y");
    std::promise<std::optional<int>> result;
    std::atomic<bool> queued{false};
    std::thread waiter([&] {
        // Set just before the call, so it shows that the thread has started, not that the call is
        // in the queue.
        queued = true;
        result.set_value(read_on_gui([] { return 1; }, doomed));
    });
    ASSERT_TRUE(testing::wait_until([&] { return queued.load(); }));
    QThread::msleep(50);  // let the call reach the queue (either order is handled)
    delete doomed;
    auto fut = result.get_future();
    // Polls with a zero timeout to keep events flowing; a blocking get here would stop the GUI
    // thread.
    ASSERT_TRUE(testing::wait_until(
        [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    waiter.join();
    const auto got = fut.get();
    // Either result is right: 1 if the call ran while events were processed before the delete,
    // empty if the label went first.
    EXPECT_TRUE(!got.has_value() || *got == 1);
}

TEST_F(ShellTest, SpawnRunsOnAnotherThreadAndSurvivesAThrowingJob) {
    std::promise<std::thread::id> where;
    spawn([&] { where.set_value(std::this_thread::get_id()); });
    auto fut = where.get_future();
    // Blocking is fine here because the job needs nothing from the GUI thread.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(fut.get(), std::this_thread::get_id());

    std::promise<void> after;
    // An exception that leaves a thread's function ends the process through std::terminate, so
    // spawn has to catch it.
    spawn([] { throw std::runtime_error("library fault"); });
    spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ShellTest, DialogsFromAWorkerAppearOnTheirWindowWithoutBlocking) {
    // The boxes are children of this window and are deleted with it when the test ends.
    QWidget window;
    std::thread([&] {
        show_error(&window, "bad\nthing");
        show_information(&window, "Version checker", "No new version");
    }).join();  // returns although nobody has answered the dialogs
    ASSERT_TRUE(testing::wait_until([&] { return testing::dialogs_of(&window).size() == 2; }));
    // The indexes rely on children being listed in creation order, which puts the error box at 0.
    const auto boxes = testing::dialogs_of(&window);
    EXPECT_EQ(boxes[0]->windowTitle(), "Error");
    EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
    EXPECT_EQ(boxes[0]->text(), "bad\nthing");
    EXPECT_EQ(boxes[1]->windowTitle(), "Version checker");
    EXPECT_EQ(boxes[1]->icon(), QMessageBox::Information);
    EXPECT_EQ(boxes[1]->text(), "No new version");
    for (auto* b : boxes) {
        EXPECT_TRUE(b->isVisible());
    }
}

}  // namespace
}  // namespace velza::gui
