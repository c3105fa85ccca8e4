#pragma once
// What the parts of one cast session share: the times, the clock they are measured on, the end of
// the cast, and what the front end is shown of the renderer (its state word, the position, whether
// it seeks). One lock guards it all, so a part that reads one field and writes another (the poll,
// a seek) sees them together. Internal to cast/: the front ends see only CastSession.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "cast/observer.h"
#include "cast/session.h"

namespace velza::cast {

// A transcoded seek's stream that the renderer fetched but may not play yet: for some seconds
// after the fetch, gmediarender and rygel still play out the stream they had, and their RelTime
// counts in that one.
struct AwaitedStream {
    std::chrono::seconds target{0};  // where the seek went, as shown
    SteadyClock::TimePoint fetched;  // when the renderer fetched the new stream
    std::string uri;                 // the new stream's URL, as the renderer was told it
};

struct CastState {
    mutable std::mutex mu;
    // Notified when the cast ends; the poll and a transcoded seek's follow-up wait on it.
    std::condition_variable ended_cv;

    CastTiming timing;               // guarded by mu; set before play
    std::optional<EndReason> end;    // guarded by mu: the end chosen by its first report
    bool end_reported = false;       // guarded by mu: the end has gone to the observer
    std::string last_status;         // guarded by mu: the renderer's last report
    PlaybackPosition position;       // guarded by mu: as shown
    bool seekable = true;            // guarded by mu: false once the renderer refused
    std::chrono::seconds offset{0};  // guarded by mu: where the transcoder was started
    bool restarting = false;         // guarded by mu: a transcoded seek is under way
    // guarded by mu: the stream of the last transcoded seek, until the renderer reports it
    std::optional<AwaitedStream> awaited_stream;
    // guarded by mu: the renderer restarted and lost the cast, which is offered again from here
    std::optional<std::chrono::seconds> restart_offer;
    // guarded by mu: the URL handed to the renderer as its next track (CastSession::hand_next),
    // empty when none; and what to do once it reports that track as its own (called once,
    // outside the lock, on the poll thread)
    std::string next_track_url;
    std::function<void()> next_track_playing;

    // With mu held: the clock of timing (the real one unless a test set another). The clock is
    // kept by the timing, so a thread holding the state may use it once the lock is let go.
    [[nodiscard]] SteadyClock& clock() const { return timing.clock ? *timing.clock : real_clock(); }
};

}  // namespace velza::cast
