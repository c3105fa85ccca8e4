// The worker shares its state with the executor, so a worker that outlives the executor (the last
// task destroyed it) still finds its queue.

#include "base/serial_executor.h"

#include <utility>

#include "base/sync.h"

namespace velza {

SerialExecutor::SerialExecutor(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
}

SerialExecutor::~SerialExecutor() {
    close(Pending::Run);
    std::thread th = take_thread();
    join_unless_self(th);
}

bool SerialExecutor::post(std::function<void()> task) {
    std::lock_guard lk(state_->mu);
    if (state_->closed || state_->tasks.size() >= state_->capacity) {
        return false;
    }
    state_->tasks.push_back(std::move(task));
    if (!state_->thread.joinable()) {
        // The worker's first step is to take this lock, so it starts once post() is done.
        state_->thread = std::thread([st = state_] { run(st); });
    }
    state_->cv.notify_one();
    return true;
}

void SerialExecutor::close(Pending pending) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(state_->mu);
        state_->closed = true;
        if (pending == Pending::Drop) {
            dropped.swap(state_->tasks);
        }
        state_->cv.notify_all();
    }
    // The dropped tasks are destroyed here, outside the lock: what they hold may lock too.
}

void SerialExecutor::join() {
    close(Pending::Run);
    std::thread th = take_thread();
    if (th.joinable()) {
        th.join();
    }
}

bool SerialExecutor::on_own_thread() const {
    std::lock_guard lk(state_->mu);
    return state_->thread.get_id() == std::this_thread::get_id();
}

std::thread SerialExecutor::take_thread() {
    std::lock_guard lk(state_->mu);
    return std::move(state_->thread);
}

void SerialExecutor::run(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(state->mu);
            state->cv.wait(lk, [&] { return !state->tasks.empty() || state->closed; });
            if (state->tasks.empty()) {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failed task ends only itself.
        }
        // The task's captures go before the next one starts, on this thread.
        task = nullptr;
    }
}

}  // namespace velza
