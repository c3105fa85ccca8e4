#pragma once
// One cast from start to end, the same for every front end: prepare (the media and the renderer),
// serve (the media server listening), play (subscription, SetAVTransportURI, Play), then pause,
// resume, volume and mute while it runs, and stop. The renderer's reports and the end of the cast
// reach the front end through its Observer (cast/observer.h).
//
// A front end that shows something before the renderer is asked to play (the terminal takes the
// screen over first) calls prepare, serve and play one after the other; start does serve and play
// at once. A failing step returns its error and leaves nothing running: serve stops its server,
// and a failed play leaves the server to the front end's stop.
//
// The session is the face of a few parts, each in its own file with the thread that drives it:
// the bounded, cancellable start (cast/bounded_start.h, the start thread), the position and mute
// poll with its contact tracking (cast/renderer_poll.h, the poll thread), the transcoded seek's
// restart (cast/seek_restart.h, the restart thread), and the observer's serial delivery
// (cast/observer_notices.h, the observer's thread). What they share is cast/cast_state.h.
//
// Threads: every call may come from any thread; calls that talk to the renderer block for that
// exchange and are never made under the session's lock. The observer is called on the session's
// own event thread (see observer.h).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"
#include "cast/observer.h"

namespace velza::httphandlers {
class MediaServer;
}
namespace velza::soapcalls {
class CastRecord;
struct MediaPlan;
struct RendererServices;
struct VolumeRange;
}  // namespace velza::soapcalls

namespace velza::cast {

struct CastRequest;
struct CastState;
class ObserverNotices;
class BoundedStart;
class RendererPoll;
class RendererReturn;
class SeekRestart;
struct StartOffers;
struct Offer;

// How far before the end a seek lands at the latest: a renderer told to go to the very end
// (gmediarender, rygel) sits there playing nothing for about as long as the media lasts, and
// never reports its end.
inline constexpr std::chrono::seconds kSeekEndMargin{2};

// The times of a session's poll and start; tests shorten them (CastSession::set_timing).
struct CastTiming {
    std::chrono::milliseconds poll{1000};
    // No answer from the AVTransport (nor from the mute, once the position is not asked) for
    // this long: show_contact(true) ...
    std::chrono::milliseconds lost_after{10'000};
    // ... and this long more: the cast ends with EndReason::LostContact.
    std::chrono::milliseconds give_up_after{60'000};
    // A start (play) that has not finished by then fails.
    std::chrono::milliseconds start_bound{20'000};
    // How long each of the poll's GetPositionInfo and GetCurrentTransportActions is waited for.
    std::chrono::milliseconds answer_bound{4000};
    // GetPositionInfo failures in a row after which it is no longer asked.
    int position_failures = 3;
    // A transcoded seek: the renderer that has not asked for the new stream by then is told of
    // it again (and after twice as long, three times, ... the next times).
    std::chrono::milliseconds restart_fetch{1000};
    // The clock the times above are measured on: the real one when null. Tests hand over a
    // ManualClock and move it on; the session's threads share it, so it lives as long as they.
    std::shared_ptr<SteadyClock> clock;
    // How the subscriptions' renewals are armed (soapcalls::CastRecord::arm_timer): on the real
    // clock when unset. Tests hand a timer facility of that clock, so a renewal comes when they
    // move it on.
    std::function<std::shared_ptr<Timer>(std::chrono::milliseconds, std::function<void()>)>
        arm_renewal;
};

class CastSession : public std::enable_shared_from_this<CastSession> {
  public:
    // Prepares the media (a local file is checked and its type read; a URL is opened once to learn
    // its type and whether it answers ranges, and relayed anew for every request of the renderer;
    // an image is held in memory), resolves the renderer's services, and chooses the listen
    // address, callback, media and subtitles URLs (none for subtitles when the request has none).
    // Nothing is served and nothing is sent to the renderer yet. Errors are the callees' own
    // texts.
    [[nodiscard]] static Result<std::shared_ptr<CastSession>> prepare(CastRequest request);
    // A session over a cast record built elsewhere, whose media someone else serves: for tools
    // and tests that drive a renderer without a media server of the session's own.
    [[nodiscard]] static std::shared_ptr<CastSession> over(
        std::shared_ptr<soapcalls::CastRecord> record);

    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;
    ~CastSession();

    // Starts the media server on a thread of its own and returns once it listens, so the
    // renderer never asks for the media too early. From then on the renderer's reports reach
    // observer. A port taken since prepare chose it is left for the next free one (a few
    // times), which changes the URLs: media_url and callback_url are final once serve
    // succeeded. Errors: the server's ("server listen error: ..." and the like).
    [[nodiscard]] Status serve(std::shared_ptr<CastObserver> observer);
    // The first play: SUBSCRIBE, SetAVTransportURI, Play, then the one-second poll of the
    // position and mute state. Errors "SendtoTV ...: ..."; a start that takes longer than its
    // bound (CastTiming::start_bound, 20 s) fails with the error
    // "SendtoTV start error: no answer from the renderer within 20 seconds",
    // one given up by cancel_start with "SendtoTV start cancelled".
    // A renderer that refuses the media as it is offered is offered it in the other forms of the
    // fallback ladder (cast/offer_ladder.h; observers hear each step as show_offer_step, and
    // the bound is 30 s once it falls back); the offer it took is remembered for its UDN
    // (cast/remembered_offers.h) and offered first next time.
    [[nodiscard]] Status play();
    // serve, then play.
    [[nodiscard]] Status start(std::shared_ptr<CastObserver> observer);

    [[nodiscard]] Status pause();
    [[nodiscard]] Status resume();
    // Closes the subscriptions, sends Stop, closes the media server and reports the end
    // (EndReason::Stopped) unless the cast has ended already. The error is the Stop's; the
    // server is closed and the end reported all the same.
    [[nodiscard]] Status stop();
    // Closes the media server without a word to the renderer, and reports the end as stop does:
    // for a front end that replaces this cast by another on the same renderer.
    void abandon();

    // The renderer's volume (inside its range, volume_range) and mute state on its
    // RenderingControl service.
    [[nodiscard]] Result<int> volume();
    [[nodiscard]] Status set_volume(int level);
    // The renderer's CurrentMute text: "0", "1", or whatever else it says.
    [[nodiscard]] Result<std::string> mute();
    [[nodiscard]] Status set_mute(bool on);

    // The URLs the renderer is told about; fixed once prepared.
    [[nodiscard]] const std::string& media_url() const;
    [[nodiscard]] const std::string& callback_url() const;
    // The cast record shared with the media server (read only for the front ends).
    [[nodiscard]] std::shared_ptr<const soapcalls::CastRecord> record() const;
    // How the media is served, chosen by prepare from what the renderer says it plays: the
    // announced type (a transcoded video's true container), and the type missing from the
    // renderer's list, which serve also tells the observer (show_unlisted_type).
    [[nodiscard]] const soapcalls::MediaPlan& plan() const;
    // What became of the subtitles, for the user: the one chosen ("subtitles: <path>", a track
    // of the media) and found ones that were dropped ("subtitles error: <path>: <reason>").
    [[nodiscard]] std::vector<std::string> subtitles_notes() const;

    // ---- while the cast plays (cast/playback.cpp) ----
    // Gives up a play() in progress at once: it returns "SendtoTV start cancelled", and a start
    // that the renderer completes later is followed by a Stop.
    void cancel_start();
    // Moves the renderer `delta` from the position shown, or to `target`; either is kept
    // inside [0, duration - 2 s] (kSeekEndMargin), or is handed to the hook of
    // on_seek_past_end when there is one and it lies past that. A transcoded file restarts its
    // transcoder there and hands the renderer the new stream (the call returns once the renderer is
    // told; see seek_under_way). A renderer that refuses (a fault, or Seek missing from its
    // actions) is not asked again: observers hear show_seekable(false) and the note "seek not
    // supported by this renderer", and the call fails with that text.
    // A URL whose source answers no ranges has the note "seek not supported by this source"
    // instead.
    [[nodiscard]] Status seek_by(std::chrono::seconds delta);
    [[nodiscard]] Status seek_to(std::chrono::seconds target);
    // A picture's cast does not end with the renderer's STOPPED (gmediarender and Kodi report it
    // once the image is shown, and Kodi may not have fetched it yet): it stays until stop, or,
    // once this is set (a queue's slide time), ends as its media had ended `slide` after the
    // renderer was told to play it. Before play; no effect on other media.
    void end_picture_after(std::chrono::milliseconds slide);
    // ---- a renderer that restarted (cast/session_restart.cpp, cast/renderer_return.h) ----
    // Plays the cast again from where it was when the renderer restarted (observers heard
    // show_restarted): SetAVTransportURI, Play and a seek there (a transcoded cast starts its
    // transcoder there). Fails with "the renderer has not restarted" when nothing is offered,
    // or with the renderer's error.
    [[nodiscard]] Status resume_after_restart();
    // Where the cast would be resumed; nullopt when no restart is offered.
    [[nodiscard]] std::optional<std::chrono::seconds> restart_offer() const;
    // Once set (a queue with an item after this one), a restart not resumed within `wait` ends
    // the cast as its media had ended, so the queue goes on. Before play.
    void end_restarted_after(std::chrono::milliseconds wait);
    // What a seek later than kSeekEndMargin before the end does instead of seeking: a queue
    // moves on to its next item. Called on the seeking thread, outside the session's lock.
    void on_seek_past_end(std::function<void()> go_on);
    // Play when the renderer last reported "Paused", Pause otherwise: the renderer's word, not a
    // guess of ours, so that one press resumes after another controller paused it.
    [[nodiscard]] Status toggle_pause();
    // The volume `step` away from the renderer's, inside its range (cast/volume.h: nothing is
    // sent at the end of it); the level read back afterwards, which observers hear as
    // show_volume.
    [[nodiscard]] Result<int> step_volume(int step);
    // The renderer's volume range from its RenderingControl service description, read once the
    // cast plays (0-100 before, and when the description states none).
    [[nodiscard]] soapcalls::VolumeRange volume_range() const;
    // Mute when the renderer says "0", unmute when "1"; observers hear show_mute.
    [[nodiscard]] Status toggle_mute();
    [[nodiscard]] PlaybackPosition position() const;
    [[nodiscard]] bool can_seek() const;
    // A transcoded seek still waits for the renderer to fetch the new stream (the shown position
    // is the target meanwhile); a seek asked for now waits in line.
    [[nodiscard]] bool seek_under_way() const;
    // What the poll last read (nullopt before it read anything).
    [[nodiscard]] std::optional<bool> muted() const;
    // Why the cast ended with EndReason::LostContact or EndReason::MediaFailed.
    [[nodiscard]] std::optional<Error> lost_contact_error() const;
    // How long the renderer has said nothing: no answer to the poll, no report (counted from the
    // session's making until it first did). A front end that waits for the renderer (the Stop
    // on the way out) waits only while it answers.
    [[nodiscard]] std::chrono::steady_clock::duration silent_for() const;
    // The observer of a session that is never served (made by over): serve sets it otherwise.
    // Nothing changes when the session has one already.
    void observe(std::shared_ptr<CastObserver> observer);
    // Tests shorten the poll's times; before play.
    void set_timing(const CastTiming& timing);
    // Where the offers that worked are kept (cast/remembered_offers.h): the file in the state
    // folder unless set (tests keep theirs apart); "" keeps none. Before play.
    void remember_offers_in(std::string path);

    // ---- gapless hand-over to the next item of a queue (cast/playback.cpp) ----
    // Whether the renderer may be told of a next track with SetNextAVTransportURI (its profile
    // says so: rygel and Kodi yes, gmediarender no, as it stops answering after it).
    [[nodiscard]] bool takes_next_track() const;
    // Tells the renderer that `next` (a session prepared and served for the same renderer)
    // follows this cast's media; once the renderer reports playing it (the TrackURI of its
    // position answer), `playing` is called, once, on the poll thread. The error is the call's
    // ("setNextAVTransportSoapCall ..."); nothing is remembered then.
    [[nodiscard]] Status hand_next(const CastSession& next, std::function<void()> playing);
    // The cast of media that the renderer plays already, handed over by another session's
    // hand_next: the subscription and the poll of play, without SetAVTransportURI and Play. The
    // poll runs even when the SUBSCRIBE failed (its error is returned).
    [[nodiscard]] Status follow_playing();
    // Ends a cast whose renderer has moved on to the next track: its subscriptions are closed
    // and its server stops, without a Stop to the renderer; the end is EndReason::MediaEnded.
    void retire();

  private:
    class Sink;
    struct Served;
    CastSession();
    // Makes the parts, once the session is shared (they hold it weakly).
    void make_parts();

    // From the media server's request threads, through Sink.
    void reported(const std::string& status);
    void renderer_ended();
    // The media is a still image (its cast stays past the renderer's STOPPED).
    [[nodiscard]] bool picture() const;
    // After a picture's play: ends it as its media had ended once its slide time is over.
    void start_slide();
    // Reports the end once; later ends change nothing.
    void finish(EndReason why);
    // The renderer restarted and lost the cast: it is offered again (the look's thread).
    void restarted();
    // The renderer answers at another address: the record follows it (the look's thread).
    void moved(const soapcalls::RendererServices& services);
    // A restart not resumed by `deadline` (on the state's clock) ends the cast (see
    // end_restarted_after).
    void move_on_unless_resumed(SteadyClock::TimePoint deadline);
    // Closes the media server, if it runs.
    void stop_server();
    // The media server; null before serve and after a serve that failed.
    [[nodiscard]] std::shared_ptr<httphandlers::MediaServer> server() const;
    // One try of serve on the listen address; and the move of the listen address and the
    // record's URLs to another port after a try found the port taken (before anyone else reads
    // them).
    [[nodiscard]] Status serve_on_listen_address();
    void move_to(const std::string& listen);
    [[nodiscard]] bool can_seek_locked() const;
    // The media itself cannot be sought in (a source without ranges), whatever the renderer does.
    [[nodiscard]] bool source_cannot_seek() const;
    // Tells the observers that no seek is offered any more, with the note `why`.
    void not_seekable(const char* why);
    // A transcoded cast (cast/transcoded_cast.cpp): the server's transcoder gets the choice,
    // and reports a hardware encoder that failed as a note, and ffmpeg giving up on the media as
    // the end of the cast (EndReason::MediaFailed, after a Stop to the renderer).
    void configure_transcoder(httphandlers::MediaServer& server);
    void transcode_failed(const std::string& why);
    [[nodiscard]] std::optional<Error> transcode_failure() const;
    // The offers of the first play: the one remembered for the renderer, then the ladder
    // (cast/offer_ladder.h) from what prepare chose; and how each is made (a remux configures
    // the server's transcoder).
    [[nodiscard]] StartOffers start_offers();
    [[nodiscard]] Status apply_offer(const Offer& offer);

    // Written before the session is shared; its URLs also by serve, before the server or the
    // renderer hear of them.
    std::shared_ptr<soapcalls::CastRecord> record_;
    // What prepare chose and serve serves, and the server itself (cast/session.cpp).
    std::unique_ptr<Served> served_;
    // Written by prepare: a transcoded local file, or URL that answers ranges, whose seek
    // restarts the transcoder.
    bool restart_seek_ = false;
    // Written by prepare: the renderer's profile says SetNextAVTransportURI is safe.
    bool takes_next_track_ = false;

    std::shared_ptr<CastState> state_;
    std::shared_ptr<ObserverNotices> notices_;
    // Made by make_parts, before the session is handed out.
    std::shared_ptr<RendererPoll> poll_;
    std::shared_ptr<SeekRestart> restart_;
    std::shared_ptr<RendererReturn> return_;
    std::shared_ptr<BoundedStart> start_;  // guarded by state_->mu: the start under way
    std::function<void()> past_end_;       // guarded by state_->mu: see on_seek_past_end
    // guarded by state_->mu: see end_picture_after
    std::optional<std::chrono::milliseconds> picture_slide_;
    // guarded by state_->mu: see end_restarted_after
    std::optional<std::chrono::milliseconds> restart_wait_;
};

}  // namespace velza::cast
