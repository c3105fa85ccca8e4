#pragma once
// The poll of a playing cast: once a poll period (CastTiming::poll) the renderer is asked where it
// is (GetPositionInfo), whether it is muted (GetMute) and at which level (GetVolume: a change from
// the level last read or set is told as follow_volume, so that one made on the TV's remote shows;
// not asked of a renderer whose RenderingControl events tell it), and after each start of playing
// which
// actions it offers (Seek among them). Contact is the AVTransport's: every answer to the position
// or the actions, a refusal too, and every report the renderer sends; the mute answers count
// only once the position is no longer asked. A renderer silent for CastTiming::lost_after is
// shown as lost, and one silent for give_up_after more ends the cast (through the lost
// callback). A renderer that refuses the position position_failures times in a row is no longer
// asked for it.
//
// Threads: the poll runs on a thread of its own, the poll thread, from start until the cast ends
// or the poll is destroyed; it waits on the session's clock. The other functions: any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/cast_state.h"
#include "cast/observer_notices.h"
#include "cast/renderer_return.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"

namespace velza::soapcalls {
class CastRecord;
}

namespace velza::cast {

class RendererPoll : public std::enable_shared_from_this<RendererPoll> {
  public:
    struct TranscoderRun {
        long pid = 0;                   // 0 before any run
        std::chrono::seconds start{0};  // where in the media its output starts
    };
    struct Setup {
        std::shared_ptr<CastState> state;
        std::shared_ptr<ObserverNotices> notices;
        std::shared_ptr<soapcalls::CastRecord> record;
        std::string scpd_url;  // the RenderingControl description, for the volume range
        // A transcoded cast: its shown length is the source's (the stream has none) ...
        bool transcoded_seek = false;
        std::string source_path;  // ... read from this file or relay URL
        // A transcoded cast: the transcoder's latest run. A run that no seek of ours began is
        // the renderer's own time seek, and the position counts from its start.
        std::function<TranscoderRun()> transcoder_run;
        // The renderer was silent too long: the session ends the cast (poll thread).
        std::function<void()> lost;
        // The renderer may have restarted: it answers again after a silence (ContactBack), or
        // has been lost (Lost, once per lost_after while it lasts). Poll thread; returns soon.
        std::function<void(ReturnCheck)> look;
    };

    explicit RendererPoll(Setup setup);

    // Starts the poll thread; the first round comes one poll period after the volume range and
    // the source's length were read.
    void start();

    // Called with the state's mu held (the session, on a report of the renderer): a report is an
    // answer too, and each "Playing" is a moment at which its actions are worth reading again.
    void heard_locked(const std::string& status);
    // Called with the state's mu held: the mute state a toggle of ours set.
    void set_muted_locked(bool muted);
    // The level a step of ours read back (the session has told it already): the poll takes it as
    // the last known one and drops a reading it made before it.
    void note_volume(int level);
    // What the renderer's RenderingControl events told (the media server's threads): a change
    // is told at once (follow_volume, show_mute), and a reading the poll made before it is
    // dropped. Once the events have told a level the poll no longer asks GetVolume while the
    // subscription is held: they tell every change. The level is moved into the renderer's range
    // first.
    void heard_volume(long long level);
    void heard_mute(bool muted);

    [[nodiscard]] std::optional<bool> muted() const;
    [[nodiscard]] soapcalls::VolumeRange volume_range() const;
    [[nodiscard]] std::optional<Error> lost_contact_error() const;
    // With the state's mu held: where a cast that the renderer lost by restarting resumes. The
    // position of the last round that played our media; the rounds of a renderer that came
    // back without it (no track, or another, at 0:00:00) do not count.
    [[nodiscard]] std::chrono::seconds resume_point_locked() const;
    // How long the renderer has said nothing: since its last answer or report, or since the
    // poll was made when none came yet.
    [[nodiscard]] SteadyClock::Duration silent_for() const;

  private:
    void setup();
    void once();
    // The position shown for the renderer's answer: its RelTime counted from the transcoder's
    // start, or, after a transcoded seek until the renderer reports the new stream, the target
    // counting up from the fetch. Caller holds the state's mu.
    // The renderer reports the track handed to it as the next one (CastState::next_track_url):
    // what to call then, once; null otherwise. Caller holds the state's mu.
    [[nodiscard]] std::function<void()> next_track_began_locked(
        const soapcalls::PositionInfo& info);
    [[nodiscard]] PlaybackPosition shown_position_locked(const soapcalls::PositionInfo& info,
                                                         SteadyClock::TimePoint now);
    // Whether a round's answer is about our media (see resume_point_locked).
    [[nodiscard]] bool plays_ours(const soapcalls::PositionInfo& info) const;

    const Setup s_;
    // guarded by s_.state->mu:
    bool asking_position_ = true;
    int position_failures_ = 0;
    bool actions_wanted_ = false;  // a "Playing" report: read the actions again
    std::optional<bool> muted_;
    unsigned mute_notes_ = 0;  // counts mute states set or heard: a reading older than one is stale
    std::optional<int> volume_;    // the level last read or set; none before the first reading
    unsigned volume_notes_ = 0;    // counts levels set or heard: a reading older than one is stale
    bool volume_evented_ = false;  // the RenderingControl's events tell the level
    soapcalls::VolumeRange volume_range_;
    std::optional<std::chrono::seconds> file_duration_;
    SteadyClock::TimePoint last_contact_;
    long transcoder_pid_ = 0;  // the transcoder run the shown position counts in
    bool contact_lost_ = false;
    bool silent_round_ = false;         // a round since the last answer went unanswered
    SteadyClock::TimePoint last_look_;  // when the lost renderer was last looked for
    std::chrono::seconds resume_point_{0};
    std::optional<Error> lost_error_;
};

}  // namespace velza::cast
