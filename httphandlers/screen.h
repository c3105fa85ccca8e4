#pragma once
// The status interface through which the event callback route reports the renderer's state to a
// front end. Both operations are called on the media server's request threads, concurrently with
// the front end's own thread, so every implementation guards its own state.

#include <string>

namespace velza::httphandlers {

class Screen {
  public:
    virtual ~Screen() = default;
    // status: "Playing", "Paused" or "Stopped".
    virtual void show_status(const std::string& status) = 0;
    // The renderer has stopped playing the cast.
    virtual void playback_ended() = 0;
};

}  // namespace velza::httphandlers
