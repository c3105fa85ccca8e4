#pragma once
// Runs tasks one at a time, in the order they were posted, on one thread of its own, so work that
// must not overlap (notices to an observer, key actions that talk to a renderer) keeps its order
// without holding the poster up. The thread starts with the first task.
//
// The queue is bounded. When it already holds `capacity` tasks, post() refuses the new task and
// returns false: the tasks already queued are kept and run, and the refused one never runs. The
// poster decides what a refusal means (drop a repeat key, report a stuck observer). A task posted
// after close() is refused the same way.
//
// A task that throws is caught, so one failed task does not end the ones after it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velza {

class SerialExecutor {
  public:
    // What close() does with the tasks still queued.
    enum class Pending { Run, Drop };

    explicit SerialExecutor(std::size_t capacity = kDefaultCapacity);
    // Closes with Pending::Run and waits for the thread to end, except when the last task itself
    // destroys the executor: then the thread ends by itself after that task.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Any thread. Queues the task; false when it was refused (queue full or closed).
    bool post(std::function<void()> task);

    // Any thread. No task is taken after this; the queued ones run or are dropped. Does not wait:
    // a task running now is left to finish.
    void close(Pending pending);

    // Any thread but the executor's own. Waits until the thread has run (or dropped) everything
    // and ended; returns at once when no task was ever posted.
    void join();

    // Any thread. True on the executor's own thread (inside a task).
    [[nodiscard]] bool on_own_thread() const;

    static constexpr std::size_t kDefaultCapacity = 1024;

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> tasks;  // guarded by mu
        std::size_t capacity = 0;
        bool closed = false;  // guarded by mu
        std::thread thread;   // guarded by mu; the worker, once the first task came
    };
    static void run(const std::shared_ptr<State>& state);
    // Takes the worker out of the state, for joining or detaching outside the lock.
    std::thread take_thread();

    std::shared_ptr<State> state_;
};

}  // namespace velza
