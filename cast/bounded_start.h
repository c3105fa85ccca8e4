#pragma once
// The bounded, cancellable start of a cast: the first play (SUBSCRIBE, SetAVTransportURI, Play)
// runs on a thread of its own, the start thread, while the caller waits for it at most the start
// bound (measured on the session's clock) or until cancel. A renderer that keeps the start
// waiting holds only the start thread; one that completes a start after the caller gave up on it
// is sent a Stop, so it does not play for nobody.
//
// Threads: wait on the caller's thread (a front end's, never the GUI thread), cancel from any
// thread; the steps run on the start thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace velza::soapcalls {
class CastRecord;
}

namespace velza::cast {

class BoundedStart {
  public:
    // The steps of the start on `record`, and what undoes a start that succeeded too late.
    explicit BoundedStart(std::shared_ptr<soapcalls::CastRecord> record);

    // The caller's thread. Starts the start thread and waits for it, at most `bound` on `clock`.
    // Errors: the steps' own; "SendtoTV start error: no answer from the renderer within N
    // seconds" after the bound; "SendtoTV start cancelled" after cancel.
    [[nodiscard]] Status run(SteadyClock& clock, std::chrono::milliseconds bound);
    // Any thread. Gives the wait up at once; a start that completes later is followed by a Stop.
    void cancel();

  private:
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Status> result;  // guarded by mu
        bool cancelled = false;        // guarded by mu
        bool abandoned = false;        // guarded by mu: nobody waits for the result any more
    };

    std::shared_ptr<soapcalls::CastRecord> record_;
    std::shared_ptr<Wait> wait_ = std::make_shared<Wait>();
};

// The start's steps on the start thread: the subscriptions (the AVTransport's, and the
// RenderingControl's where the renderer names its events), the media's URI, and Play.
[[nodiscard]] Status start_renderer(soapcalls::CastRecord& record);

}  // namespace velza::cast
