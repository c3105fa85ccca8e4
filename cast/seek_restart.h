#pragma once
// The seek of a transcoded cast. A transcoded stream has no places to seek to: ffmpeg starts anew
// at the target, and the renderer is handed that stream, which its RelTime then counts from 0.
// The first word to the renderer is the caller's (its errors are returned); whether the renderer
// took the new stream is followed on a thread of its own, the restart thread, so that the front
// end is free meanwhile. One restart at a time: a seek asked for while one is under way waits in
// its place (a later one replaces it, as the user has moved on), and the restart goes on to it
// when it is done.
//
// Threads: seek from any thread (a front end's); the follow-up runs on the restart thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/cast_state.h"
#include "cast/observer_notices.h"

namespace velza::httphandlers {
class MediaServer;
}
namespace velza::soapcalls {
class CastRecord;
}

namespace velza::cast {

class SeekRestart : public std::enable_shared_from_this<SeekRestart> {
  public:
    SeekRestart(std::shared_ptr<CastState> state, std::shared_ptr<ObserverNotices> notices,
                std::shared_ptr<soapcalls::CastRecord> record,
                std::function<std::shared_ptr<httphandlers::MediaServer>()> server);

    // Restarts the transcoder at target (already inside the media) and tells the renderer; the
    // shown position moves there at once.
    [[nodiscard]] Status seek(std::chrono::seconds target);

  private:
    // The URL of the transcoded stream that starts at target.
    [[nodiscard]] std::string stream_url(std::chrono::seconds target) const;
    // Tells the renderer of the stream at target; gives the transcoder's pid before it.
    [[nodiscard]] Result<pid_t> tell(std::chrono::seconds target);
    void follow(std::chrono::seconds target, pid_t before);
    // The renderer fetched the stream at target (or was told of it for the last time): it is
    // the one awaited (CastState::awaited_stream). Caller holds the state's mu.
    void await_stream_locked(std::chrono::seconds target, SteadyClock::TimePoint fetched);
    // No transcoded seek under way any more, nor one to follow. Caller holds the state's mu.
    void end_locked();

    const std::shared_ptr<CastState> state_;
    const std::shared_ptr<ObserverNotices> notices_;
    const std::shared_ptr<soapcalls::CastRecord> record_;
    const std::function<std::shared_ptr<httphandlers::MediaServer>()> server_;
    std::optional<std::chrono::seconds> next_;  // guarded by state_->mu: the seek waiting in line
};

}  // namespace velza::cast
