#pragma once
// What the event callback route tells about the renderer's state to whoever runs the cast (the
// cast session). The operations are called on the media server's request threads, concurrently
// with each other, so every implementation guards its own state.

#include <string>

namespace velza::httphandlers {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // status: "Playing", "Paused" or "Stopped".
    virtual void show_status(const std::string& status) = 0;
    // The renderer has stopped playing the cast (follows the "Stopped" report).
    virtual void playback_ended() = 0;
    // What the renderer's RenderingControl events tell of its Master channel: the level as it
    // states it (not yet moved into its range), and the mute state.
    virtual void follow_volume(long long /*level*/) {}
    virtual void follow_mute(bool /*muted*/) {}
};

}  // namespace velza::httphandlers
