#pragma once
// The bounded, cancellable start of a cast: the first play (SUBSCRIBE, SetAVTransportURI, Play)
// runs on a thread of its own, the start thread, while the caller waits for it at most the start
// bound (measured on the session's clock) or until cancel. A renderer that keeps the start
// waiting holds only the start thread; one that completes a start after the caller gave up on it
// is sent a Stop, so it does not play for nobody.
//
// A start with offers (cast/offer_ladder.h) tries them in turn while the renderer refuses them
// in a way another offer can cure, each step told before it is taken; once it falls back, the
// bound is kLadderBudget (30 s) for the whole start, and no offer is begun after it.
//
// Threads: wait on the caller's thread (a front end's, never the GUI thread), cancel from any
// thread; the steps run on the start thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cast/offer_ladder.h"

namespace velza::soapcalls {
class CastRecord;
}

namespace velza::cast {

// The offers of a start and what it does around them; all called on the start thread.
struct StartOffers {
    // In the order they are tried; empty: the record's media as it stands, once, as always.
    std::vector<Offer> offers;
    // The first offer is the one the renderer took last time (its step line says so).
    bool first_remembered = false;
    // Makes the record (and the server) offer it, before its SetAVTransportURI; an error skips
    // the offer (ffmpeg cannot make it). Unset: nothing to do.
    std::function<Status(const Offer&)> apply;
    // A step, told before the next offer goes out ("the renderer refused ...; trying ...").
    std::function<void(const std::string&)> step;
    // The renderer took offers[index].
    std::function<void(std::size_t index)> took;
    // How long a start with a next offer waits after Play for the renderer's word in its events
    // (a renderer that sends none is not waited for).
    std::chrono::milliseconds word_wait{5000};
    // What the clock handed to run lives in: the start thread keeps it while it runs.
    std::shared_ptr<const void> holds{};
};

class BoundedStart {
  public:
    // The steps of the start on `record`, and what undoes a start that succeeded too late.
    explicit BoundedStart(std::shared_ptr<soapcalls::CastRecord> record, StartOffers offers = {});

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
        bool fell_back = false;        // guarded by mu: the bound is the ladder's now
    };

    std::shared_ptr<soapcalls::CastRecord> record_;
    StartOffers offers_;
    std::shared_ptr<Wait> wait_ = std::make_shared<Wait>();
};

// The start's steps on the start thread: the subscriptions (the AVTransport's, and the
// RenderingControl's where the renderer names its events), the media's URI, and Play; with
// offers, each in turn as the renderer refuses them, the last refusal's error when none was
// taken. `fell_back` is called when the first offer was refused and the next is tried; the
// offers' time (kLadderBudget) and the word's wait are measured on `clock`.
[[nodiscard]] Status start_renderer(soapcalls::CastRecord& record);
[[nodiscard]] Status start_renderer(soapcalls::CastRecord& record, const StartOffers& offers,
                                    SteadyClock& clock, const std::function<void()>& fell_back);

}  // namespace velza::cast
