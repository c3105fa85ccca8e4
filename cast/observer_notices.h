#pragma once
// The observer's serial delivery: what a session tells its front end (reports, the position, the
// end) runs on the observer's thread, one notice at a time in the order queued, so an observer
// never sees two notices at once nor a report after the end it preceded. The thread outlives the
// session while notices queued before the session went away are still delivered.
//
// Threads: any thread may queue; notices run on the observer's thread (a SerialExecutor).

#include <functional>
#include <memory>
#include <mutex>

#include "base/serial_executor.h"
#include "cast/observer.h"

namespace velza::cast {

class ObserverNotices {
  public:
    ObserverNotices();
    // Lets the queued notices run out on the observer's thread, without waiting for them.
    ~ObserverNotices();
    ObserverNotices(const ObserverNotices&) = delete;
    ObserverNotices& operator=(const ObserverNotices&) = delete;

    // Any thread. The observer from now on (serve sets it).
    void set_observer(std::shared_ptr<CastObserver> observer);
    // Any thread. Sets the observer unless there is one already.
    void set_observer_if_none(std::shared_ptr<CastObserver> observer);
    [[nodiscard]] std::shared_ptr<CastObserver> observer() const;

    // Any thread, also under the session's lock (it takes only its own). Queues the notice for
    // the observer of this moment; nothing when there is none. A notice the full queue refuses
    // (an observer stuck for thousands of notices) is dropped.
    void post(std::function<void(CastObserver&)> notice);

  private:
    mutable std::mutex mu_;
    std::shared_ptr<CastObserver> observer_;  // guarded by mu_
    // Shared with its last notice, which lets it go on the observer's own thread.
    std::shared_ptr<SerialExecutor> executor_;
};

}  // namespace velza::cast
