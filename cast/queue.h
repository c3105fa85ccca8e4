#pragma once
// Media cast one after another to one renderer (`velza -v a.mp4 b.mp4 c.mkv`). Each item is a
// session of its own; the next one starts when the renderer reports the end of the current one,
// or when the front end skips. Where the renderer takes SetNextAVTransportURI (its profile says
// so: rygel and Kodi; gmediarender lists it but stops answering every call after it), the next
// item of a list is served kHandOverLead before the current one ends and handed to the renderer
// as its next track, which it plays without a gap; once the renderer reports playing it, that
// item is the current one (show_item, its session's notices, a skip) without a new start. A
// renderer that ignores the next track reports the end as any other, and the served item starts
// then as it would have. A queue that asks for each next item hands over only when it can also
// peek at the next one without choosing it (the desktop's folder play): the peeked item is handed
// over, and chosen (take) only once the renderer plays it; when what the front end chooses then
// is not the item handed over (its choice or rules changed meanwhile), the hand-over is dropped:
// the renderer is stopped and the chosen item starts, as at the end of any item. The front end's
// observer hears every item's notices and, when an item after the first starts, show_item; the
// queue ends (cast_ended) with the end of the last item or with a stop. A seek past the end of an
// item that has one after it in the list moves on to that one, as a skip does (a queue that asks
// for each next item, the desktop's folder play, seeks inside the media instead: its next item is
// not chosen before the end).
//
// Threads: any thread may call in; calls that talk to the renderer block for that exchange. The
// next item is started on a thread of the queue's own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "cast/observer.h"
#include "cast/request.h"
#include "cast/session.h"

namespace velza::cast {

// How a cast of one file goes on when its media ends, for a front end that lets the file's folder
// follow it (the desktop's "Auto-Select Next File" and "Loop Selected").
struct FollowOn {
    bool next_file = false;  // the next media file of the folder, to the folder's end
    bool loop = false;       // the same file again; with next_file, the folder round again
};
enum class FollowStep {
    End,    // nothing more plays
    Again,  // the file that ended plays again
    Next,   // the next media file of the folder plays (its first after its last)
};
// The step after the media of a file ended; `last_of_folder`: it was the folder's last media file.
[[nodiscard]] FollowStep follow_on_step(FollowOn rule, bool last_of_folder);

// How long a picture of a queue stays shown when the front end does not say.
inline constexpr std::chrono::milliseconds kDefaultSlide{5000};
// How long an item whose renderer restarted waits to be resumed before the queue goes on with
// the next one.
inline constexpr std::chrono::milliseconds kRestartWait{30'000};

// How long before the end of an item its next one is handed to a renderer that plays it without
// a gap: time for the next item's server to come up and for the renderer to look at it.
inline constexpr std::chrono::seconds kHandOverLead{10};

class CastQueue : public std::enable_shared_from_this<CastQueue> {
  public:
    // What follows an item of a queue that grows as it plays: asked on the queue's thread when
    // an item's media ended (or it was skipped), never after a stop. The request to cast next,
    // or nothing to end the queue.
    using NextItem = std::function<std::optional<CastRequest>()>;
    // For a gapless hand-over in a queue that grows as it plays (all on the queue's threads):
    // peek gives what `next` would give if asked now, choosing nothing (the front end's choice
    // stays as it is), and take chooses the item as `next` would, once the renderer plays the
    // peeked one, without a start's words (it plays already). Empty: no hand-over.
    struct Peek {
        NextItem peek;
        NextItem take;
    };

    // At least one item; the first is prepared at once (its errors are prepare's).
    [[nodiscard]] static Result<std::shared_ptr<CastQueue>> prepare(std::vector<CastRequest> items);
    // A queue that starts with `first` and asks `next` for each item after it (the desktop's
    // folder play, whose rules follow_on_step gives). The first is prepared at once.
    [[nodiscard]] static Result<std::shared_ptr<CastQueue>> prepare_following(CastRequest first,
                                                                              NextItem next,
                                                                              Peek peek = {});
    // A queue of one, over a session prepared (or served) elsewhere.
    [[nodiscard]] static std::shared_ptr<CastQueue> of(std::shared_ptr<CastSession> session);

    // The first item's serve and play, as CastSession's; the observer stays for every item.
    [[nodiscard]] Status serve(std::shared_ptr<CastObserver> observer);
    [[nodiscard]] Status play();
    // The item now playing (or starting).
    [[nodiscard]] std::shared_ptr<CastSession> current() const;
    [[nodiscard]] std::size_t index() const;
    [[nodiscard]] std::size_t size() const;
    // How long a picture of the queue stays before the next item (or, after the last, the queue's
    // end): CastSession::end_picture_after. A list of several items has kDefaultSlide; one item,
    // or a queue that asks for each next item, none unless set here. Before serve.
    void set_slide_time(std::optional<std::chrono::milliseconds> slide);
    // The times of every item's session (CastSession::set_timing); tests shorten them. Before
    // serve.
    void set_timing(const CastTiming& timing);
    // Stops the current item and starts the next one; after the last, the queue ends.
    void skip();
    // Stops the current item and ends the queue (EndReason::Stopped).
    [[nodiscard]] Status stop();
    // Ends the queue as stop does, without a word to the renderer (CastSession::abandon), giving
    // up a start under way.
    void abandon();

  private:
    class Relay;
    // An item served ahead of its turn, the next track of a gapless hand-over.
    struct Ahead {
        std::size_t item = 0;
        CastRequest request;  // what it was prepared from
        std::shared_ptr<CastSession> session;
        std::shared_ptr<Relay> relay;
    };
    explicit CastQueue(std::vector<CastRequest> items) : items_(std::move(items)) {}
    void item_ended(std::size_t item, EndReason why);
    void start_item(std::size_t item);
    // Plays an item's session, served already, as the current one; its errors go to the front
    // end as start_item's do.
    void play_item(std::size_t item, const std::shared_ptr<CastSession>& session,
                   const std::shared_ptr<Relay>& relay);
    // An item whose serve or play failed: the front end is told, and the queue goes on.
    void passed_over(std::size_t item, CastSession& session, const Error& error);
    // From an item's relay: where it plays. Near its end, its next item is served and handed to
    // the renderer (serve_ahead, on a thread of its own), where the renderer takes it.
    void item_position(std::size_t item, const PlaybackPosition& p);
    void serve_ahead(std::size_t item);
    // The renderer plays the item after `item`, handed over to it (the old item's poll thread).
    void next_track_playing(std::size_t item);
    // A queue that asks for each next item: the renderer plays the peeked item after `item`.
    // The front end chooses its next item now; the hand-over stands (true) when that is the
    // peeked one, and is dropped otherwise (the renderer stopped, the chosen item started).
    [[nodiscard]] bool peeked_track_playing(std::size_t item);
    // An item served ahead that will not be played: its end says nothing to the queue.
    static void drop(const Ahead& ahead);
    // The item served ahead, taken out of the queue (none when it has none).
    std::optional<Ahead> take_ahead();
    // What the queue asks of each item's session before it is served: a seek past the end of
    // `item`'s media moves on to the next item, when the list has one; a picture's slide time.
    void take_item(CastSession& session, std::size_t item);

    NextItem next_;  // written before the queue is shared; empty: a fixed list of items
    Peek peek_;      // written before the queue is shared; see Peek

    mutable std::mutex mu_;
    // guarded by mu_: the items; a following queue adds each one as it comes
    std::vector<CastRequest> items_;
    std::shared_ptr<CastObserver> observer_;  // guarded by mu_
    std::shared_ptr<CastSession> current_;    // guarded by mu_
    std::shared_ptr<Relay> current_relay_;    // guarded by mu_: the relay of current_
    std::optional<Ahead> ahead_;              // guarded by mu_
    // guarded by mu_: the item whose next one was served ahead (or is being served)
    std::optional<std::size_t> ahead_of_;
    // guarded by mu_: the next item the front end chose already (take), for the start that
    // follows a dropped hand-over; nothing inside: the queue ends there
    std::optional<std::optional<CastRequest>> chosen_;
    std::size_t index_ = 0;  // guarded by mu_
    bool skipping_ = false;  // guarded by mu_: the current item ends by a skip
    bool stopped_ = false;   // guarded by mu_: the front end stopped the queue
    bool single_ = false;    // made by of(): no items of its own
    std::optional<std::chrono::milliseconds> slide_;  // guarded by mu_: see set_slide_time
    std::optional<CastTiming> timing_;                // guarded by mu_: see set_timing
};

}  // namespace velza::cast
