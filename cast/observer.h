#pragma once
// The interface a front end implements to hear about its cast. A session calls it on a thread of
// its own, one call at a time, in the order things happened; never on the caller's thread and
// never on the media server's request threads. A front end that draws posts to its own thread.
//
// New kinds of notice (position, queue, lost contact) come as further virtual functions with an
// empty default body, so an observer overrides only what it shows.

#include <string>

namespace velza::cast {

// Why a cast ended.
enum class EndReason {
    MediaEnded,  // the renderer reported that it stopped playing the media
    Stopped,     // the front end called CastSession::stop
};

class CastObserver {
  public:
    virtual ~CastObserver() = default;
    // The renderer's reported state: "Playing", "Paused" or "Stopped".
    virtual void show_status(const std::string& status) = 0;
    // The cast has ended. Called at most once per session, after every show_status of it. A start
    // that fails is reported by the failing call alone, never here.
    virtual void cast_ended(EndReason why) = 0;
};

}  // namespace velza::cast
