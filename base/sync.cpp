/*
 * Hands a start signal or an error from one thread to another, where send() blocks until the
 * waiting side has taken the signal or abandoned it, and ends threads that may be the caller
 * itself.
 */
#include "base/sync.h"

namespace velza {

void StartSignal::send() {
    std::unique_lock lk(mu_);
    sent_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return taken_ || abandoned_; });
}

void StartSignal::fail(const Error& err) {
    std::lock_guard lk(mu_);
    err_ = err;
    cv_.notify_all();
}

Status StartSignal::wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sent_ || err_.has_value(); });
    if (sent_) {
        taken_ = true;
        cv_.notify_all();
        return {};
    }
    return std::unexpected(*err_);
}

void StartSignal::abandon() {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    cv_.notify_all();
}

void join_unless_self(std::thread& th) {
    if (!th.joinable()) {
        return;
    }
    if (th.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, so it lets go of its handle and ends alone.
        th.detach();
    } else {
        th.join();
    }
}

}  // namespace velza
