#pragma once
// The interface a front end implements to hear about its cast. A session calls it on a thread of
// its own, one call at a time, in the order things happened; never on the caller's thread and
// never on the media server's request threads. A front end that draws posts to its own thread.
//
// New kinds of notice (position, queue, lost contact) come as further virtual functions with an
// empty default body, so an observer overrides only what it shows.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace velza::cast {

// Why a cast ended.
enum class EndReason {
    MediaEnded,   // the renderer reported that it stopped playing the media
    Stopped,      // the front end called CastSession::stop
    LostContact,  // the renderer answered nothing for too long (CastSession::lost_contact_error)
    MediaFailed,  // the transcoder gave up on the media (CastSession::lost_contact_error says why)
};

// Where the renderer is in the media; both unknown when it gives no position.
struct PlaybackPosition {
    std::optional<std::chrono::seconds> elapsed;
    std::optional<std::chrono::seconds> duration;
    bool operator==(const PlaybackPosition&) const = default;
};

class CastObserver {
  public:
    virtual ~CastObserver() = default;
    // The renderer's reported state: "Playing", "Paused" or "Stopped"; for a picture, "Showing"
    // instead of "Playing" and "Stopped" (renderers report STOPPED once a still image is shown).
    virtual void show_status(const std::string& status) = 0;
    // The cast has ended. Called at most once per session, after every show_status of it. A start
    // that fails is reported by the failing call alone, never here.
    virtual void cast_ended(EndReason why) = 0;

    // From the one-second poll, each when it changes: where the renderer is (the shown position
    // also moves at once with a seek), its mute state, and whether it can still be reached (lost
    // after about ten seconds without any answer, back with the next one).
    virtual void show_position(const PlaybackPosition&) {}
    virtual void show_mute(bool) {}
    virtual void show_contact(bool /*lost*/) {}
    // The renderer cannot seek (it refused, or its actions lack Seek): no seek is offered again.
    virtual void show_seekable(bool) {}
    // The level read back after a volume change.
    virtual void show_volume(int) {}
    // The renderer's level changed without a step of ours (its remote, another controller): a
    // front end that shows the level follows it; one that only notes a step's result ignores it.
    virtual void follow_volume(int) {}
    // A short note for the front end to show for a few seconds ("seek not supported by this
    // renderer", a queue item that could not be cast).
    virtual void show_note(const std::string&) {}
    // The renderer's list of what it plays is known and lacks the media's type: said once, before
    // the renderer is asked to play, and the cast goes on (such lists are often incomplete).
    // `transcodable`: the media is a video, which a transcoded cast would convert.
    virtual void show_unlisted_type(const std::string& /*media_type*/, bool /*transcodable*/) {}
    // A transcoded cast: what is copied and what converted ("remuxing to MPEG-TS (H.264
    // copied, DTS converted to AAC)"), said once before the renderer is asked to play; and later
    // a change of it (a hardware encoder that failed, software taking over).
    virtual void show_transcode_choice(const std::string& /*text*/) {}
    // The renderer restarted and lost the cast (it came back STOPPED or NO_MEDIA_PRESENT
    // without our media): the front end says "The renderer restarted" and offers to play the
    // cast again from `at`, the position it had (CastSession::resume_after_restart).
    virtual void show_restarted(std::chrono::seconds /*at*/) {}
    // The offer is over: the cast plays again (resumed, or started on the renderer by itself).
    virtual void show_resumed() {}
    // The renderer refused the media as it was offered, and the start tries it in another form:
    // "the renderer refused video/x-matroska (UPnP error 714); trying it as MPEG-TS". Said
    // before the next offer goes out, while play() is still under way.
    virtual void show_offer_step(const std::string& /*text*/) {}
    // A queue (cast/queue.h) started its item `index` (from 0) of `count`, whose media URL is
    // given.
    virtual void show_item(std::size_t /*index*/, std::size_t /*count*/,
                           const std::string& /*media_url*/) {}
    // A queue's item `index` could not be cast (also told as a note); the queue goes on.
    virtual void show_item_failed(std::size_t /*index*/, const Error& /*error*/) {}
};

}  // namespace velza::cast
