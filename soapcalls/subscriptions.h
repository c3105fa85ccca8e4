#pragma once
// The bookkeeping of a cast's event subscriptions (Subscriptions), what the subscription calls
// read from a renderer's SUBSCRIBE answer, and the renewal delay they derive from it; the rules
// stand apart so that they can be checked without a renderer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"

namespace velza::soapcalls {

// What one notification tells about the transport: each variable it carries, nullopt for one it
// leaves out. A renderer sends only what changed: Kodi sends a TransportState without
// CurrentTransportActions, and an AVTransportURI change with neither.
struct EventChanges {
    std::optional<std::string> transport_actions{};  // CurrentTransportActions
    std::optional<std::string> transport_state{};    // TransportState ("PLAYING", "STOPPED", ...)
    std::optional<std::string> transport_status{};   // TransportStatus ("OK", "ERROR_OCCURRED")
    // What a RenderingControl notification tells of the Master channel: Volume as the renderer
    // states it (a whole number, not yet moved into its range) and Mute.
    std::optional<long long> volume{};
    std::optional<bool> mute{};
};

// The service a subscription is to: its events, its renewals and its UNSUBSCRIBE go to that
// service's event URL, and the callback route reads of its notifications only that service's
// variables.
enum class EventService {
    AvTransport,
    RenderingControl,
};

// How a renderer took the media it was told to play, from its events since (see
// Subscriptions::watch_start).
enum class StartWord {
    Played,   // PLAYING or PAUSED_PLAYBACK, or a STOPPED without an error (a picture shown)
    Refused,  // STOPPED with TransportStatus ERROR_OCCURRED before it ever played
    Silent,   // no state by the deadline, or a renderer that has sent no event at all
};

// What the renderer last reported on one subscription: the last known value of each variable.
struct SubscriptionState {
    std::string transport_actions;
    std::string transport_state;
    // Whether a STOPPED report now ends the cast: the first one the renderer sends tells its
    // state before our media and is not the end.
    bool stop_ends_cast = false;
    // The SEQ of the newest notification taken; an older one that arrives late says nothing new.
    std::optional<std::uint32_t> last_seq;
    // Whether the initial event (the subscription's first SEQ 0) has come. A renderer that never
    // counts numbers every event 0: only its first is the initial one.
    bool initial_event_taken = false;
    // Whether it has reported PLAYING on this subscription.
    bool played = false;
};

// How the callback route is to treat one notification (Subscriptions::take_event).
enum class EventVerdict {
    Unknown,       // not (or no longer) one of ours: refused
    Stale,         // older than one already taken: acknowledged, nothing changed
    RenderersOwn,  // a STOPPED of the renderer's state before our media: acknowledged "OK\n"
    Taken,         // stored; the state it carries, if any, is to be reported
    Ended,         // a STOPPED that ends the cast; the subscription is forgotten already
};

// How long a notification for a subscription not known yet waits while a first SUBSCRIBE is in
// flight: Kodi sends its initial event some microseconds before its answer to the SUBSCRIBE.
inline constexpr std::chrono::milliseconds kEventHoldWhileSubscribing{2000};

// Every subscription of one cast with its state and its pending renewal, and whether renewals
// may still be armed. One lock guards all of it and is held for single map accesses only, never
// across a network exchange; timers handed out are stopped by the caller after it is released,
// so a timer's own lock is never taken inside this one. Any thread.
class Subscriptions {
  public:
    // A copy of the whole bookkeeping, taken at once.
    struct Snapshot {
        std::map<std::string, SubscriptionState> states;         // by subscription ID
        std::map<std::string, std::shared_ptr<Timer>> renewals;  // pending renewal by ID
        bool renewals_closed = false;
    };

    // A subscription the renderer granted, with no state reported yet.
    void add(const std::string& id);
    void remove(const std::string& id);
    // Records the variables a report carries for a known ID, keeping the last value of those it
    // leaves out; false for an unknown ID.
    [[nodiscard]] bool update(const EventChanges& changes, const std::string& id);
    void let_stop_end_cast(const std::string& id);
    // The flag, or the error "zombie callbacks, we should ignore those" for an unknown ID.
    [[nodiscard]] Result<bool> stop_ends_cast(const std::string& id) const;
    [[nodiscard]] std::vector<std::string> ids() const;

    // A first SUBSCRIBE is on its way to the renderer / has been answered (its ID added, if it
    // granted one). Notifications for unknown IDs wait while one is in flight.
    void first_subscribe_begins();
    void first_subscribe_ends();

    // The service of a subscription; kept after the subscription is forgotten, so that a late
    // renewal or its UNSUBSCRIBE still goes to the service it was made with. AvTransport for an
    // ID never granted.
    void set_service(const std::string& id, EventService service);
    [[nodiscard]] EventService service_of(const std::string& id) const;
    // Whether a subscription to that service is held.
    [[nodiscard]] bool holds(EventService service) const;

    // Takes one notification for id in one step, so that two notifications handled at once
    // cannot both act on the same flag: the SEQ rules, then the stop flag, then the store.
    // - An ID not known while a first SUBSCRIBE is in flight waits for its answer, at most
    //   `hold`; still unknown then (or with none in flight): Unknown.
    // - A SEQ older than the newest taken: Stale.
    // - STOPPED while the flag is false, or in the initial event (the first SEQ 0) whatever the
    //   flag: RenderersOwn; the flag is set, nothing is stored.
    // - STOPPED with TransportStatus ERROR_OCCURRED before any PLAYING, while a start watches
    //   (watch_start): the start's refusal, not the end of the media: RenderersOwn.
    // - STOPPED with the flag set: stored, and the ID is forgotten: Ended.
    // - Anything else is stored (PLAYING sets the flag): Taken.
    // A RenderingControl subscription's notification carries no transport state: whatever it
    // says of one is ignored, so it is Unknown, Stale or Taken.
    // Called by the media server's callback threads; the wait holds no lock.
    [[nodiscard]] EventVerdict take_event(const std::string& id, const EventChanges& changes,
                                          std::optional<std::uint32_t> seq,
                                          std::chrono::milliseconds hold);

    // Forgets id's renewal (a renewal under way replaces its own timer).
    void drop_renewal(const std::string& id);
    // Keeps timer as id's renewal; false, keeping nothing, once renewals are closed.
    [[nodiscard]] bool keep_renewal(const std::string& id, std::shared_ptr<Timer> timer);
    // Renewals may be armed again (a new first play).
    void open_renewals();
    // No renewal may be armed any more: a renewal under way arms no further timer, so no chain
    // outlives the cast. Hands back the pending timers for the caller to stop.
    [[nodiscard]] std::vector<std::shared_ptr<Timer>> close_renewals();

    // The start thread, before its Play: from now on until the word is in, a refusal by
    // ERROR_OCCURRED is the start's (see take_event). Then waits until the renderer's events
    // say how it took the media, at most until `deadline` on `clock`; Silent at once when no
    // event has come on any subscription (a renderer that sends none). Ends the watch.
    void watch_start();
    [[nodiscard]] StartWord wait_for_start_word(SteadyClock& clock,
                                                SteadyClock::TimePoint deadline);
    // Ends a watch without waiting (a Play that failed).
    void end_start_watch();

    [[nodiscard]] Snapshot snapshot() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable known_cv_;  // with mu_: an ID was added or a SUBSCRIBE answered
    std::map<std::string, SubscriptionState> states_;         // guarded by mu_; a key is a known ID
    std::map<std::string, std::shared_ptr<Timer>> renewals_;  // guarded by mu_
    std::map<std::string, EventService> services_;            // guarded by mu_
    bool renewals_closed_ = false;                            // guarded by mu_
    int subscribes_in_flight_ = 0;                            // guarded by mu_
    // guarded by mu_: a start waits for the renderer's word (watch_start); the states reported
    // since, and whether one of them was a refusal
    bool start_watched_ = false;
    // guarded by mu_: AVTransport notifications taken since the first SUBSCRIBE
    int events_taken_ = 0;
    std::optional<StartWord> start_word_;  // guarded by mu_
};

// The SEQ header of a notification as a number: decimal digits (blanks around them allowed)
// that fit 32 bits; nullopt otherwise, and the notification is then taken in any order.
[[nodiscard]] std::optional<std::uint32_t> event_seq(std::optional<std::string_view> header);

// Whether a notification numbered seq is older than the one numbered newest. SEQ counts up and
// wraps from 4294967295 to 1, so a far lower number is a newer one after the wrap.
[[nodiscard]] bool seq_older(std::uint32_t seq, std::uint32_t newest);

// The subscription ID of a SID value: a leading "uuid:" removed when the value is longer than
// four characters and begins with it.
[[nodiscard]] std::string subscription_id(const std::string& sid);

// A TIMEOUT value with every leading S, e, c, o, n, d and '-' stripped: "Second-1800" -> "1800".
[[nodiscard]] std::string timeout_text(const std::string& timeout);

// The renewal delay for a granted duration text (decimal seconds, optional sign): 5 s up to 20,
// else one fifth; nullopt when the text is not a number (the subscription is left to lapse).
[[nodiscard]] std::optional<std::chrono::seconds> renewal_delay(const std::string& seconds);

}  // namespace velza::soapcalls
