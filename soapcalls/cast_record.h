#pragma once
// The record of one cast: everything needed to drive one renderer with one media item, plus the
// bookkeeping of the event subscriptions the cast opens. The cast session builds one per cast and
// shares it (by std::shared_ptr) with the media server, the event callback and the renewal timers.
//
// Threads: the text and boolean fields are written before the record is shared and only read
// afterwards. The subscription bookkeeping is private and guards itself (Subscriptions); readers
// outside take a snapshot of it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timer.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"
#include "soapcalls/subscriptions.h"

namespace velza::soapcalls {

// What a front end asks of the renderer through send_to_renderer.
enum class TransportCommand {
    Start,  // subscribe to events, set the media URI, then play
    Play,   // resume
    Pause,
    Stop,  // unsubscribe everything, cancel the renewals, then Stop
    // subscribe to events only: the renderer plays the media already (it was handed over as the
    // track after another cast's, by SetNextAVTransportURI)
    Follow,
};
// The words the front ends have always passed: "Play1" (Start), "Play", "Pause", "Stop".
[[nodiscard]] std::optional<TransportCommand> transport_command(std::string_view word);

// A refusal that the caller counts as done (a 701 from a renderer that plays already, say).
// Called on the calling thread once the answer is in.
using RefusalAccepted = std::function<bool(const UpnpFault&)>;

// Why a renewal found the renderer changed (CastRecord::subscription_lost).
enum class SubscriptionLoss {
    Refused,      // answered, but not "200 OK": the renderer has forgotten the subscription
    Unreachable,  // the SUBSCRIBE could not be sent, after all its tries
};

// What the renderer is offered for the cast's media: the type it is announced and served as,
// whether ffmpeg makes it, whether it is served with ranges, and the form of the URI's metadata.
struct MediaOffer {
    std::string media_type;
    bool transcode = false;
    bool seekable = false;
    UriOfferForm form{};
    bool operator==(const MediaOffer&) const = default;
};

// How long the position and the transport actions are waited for: the poll asks each second.
inline constexpr std::chrono::milliseconds kPollAnswerBound{4000};

class CastRecord {
  public:
    // The renderer's service URLs: written before the record is shared; afterwards only
    // move_services changes them, and every reader goes through the accessors below.
    std::string av_transport_control_url;
    std::string av_transport_event_url;
    std::string callback_url;
    std::string rendering_control_url;
    // Where the RenderingControl's events are subscribed to; empty for a renderer that names
    // none, whose volume and mute are then only polled.
    std::string rendering_control_event_url;
    std::string media_url;
    std::string media_type;
    std::string subtitles_url;
    bool transcode = false;
    bool seekable = false;

    // What the renderer's profile (devices/renderer_profiles.h) makes of this cast, set when the
    // cast is prepared; the defaults are what any renderer is sent.
    DidlStyle didl_style{};
    // The CaptionInfo.sec answer to a getCaptionInfo.sec request on the media route.
    bool caption_info_header = true;
    // A Play refused with 701 ("Transition not available") while the renderer reports that it
    // plays is the start asked for.
    bool play_701_while_playing_is_start = true;
    // How often a transcoded seek tells the renderer of the new stream before leaving it be.
    int seek_stream_tells = 5;
    // The length of a transcoded source, when known: a time seek of the renderer past it is
    // refused.
    std::optional<std::chrono::seconds> media_duration{};
    // A stream of unknown length (a live transcode) goes out chunked; otherwise the end of the
    // connection ends it, for a renderer that cannot take chunks.
    bool chunked_streams = true;
    // The renderer's UDN ("" when unknown): what its requests on the media route show of it is
    // noted under it (devices::note_request_headers) for the profile of its next cast.
    std::string renderer_udn{};

    // The service URLs as they stand (any thread): a renderer that restarted on another port
    // is driven at its new address from the moment move_services moved them.
    [[nodiscard]] std::string control_url() const;
    [[nodiscard]] std::string event_url() const;
    [[nodiscard]] std::string rendering_url() const;
    // Any thread. The service URLs at once, as the renderer's description at its new address
    // gives them.
    void move_services(const std::string& control, const std::string& event,
                       const std::string& rendering, const std::string& rendering_events);

    // The offer that SetAVTransportURI carries and the media route answers with: the fields
    // above, until a start that falls back to another form of the media replaces it (before the
    // SetAVTransportURI that carries the new one). Any thread.
    [[nodiscard]] MediaOffer offer() const;
    void set_offer(MediaOffer offer);

    // Transport calls. Each blocks its caller until the renderer answers or a bound ends it
    // (soapcalls/soap_call.h); any thread but a GUI thread.
    [[nodiscard]] Status send_to_renderer(TransportCommand command);
    // The same by the word (transport_command); a word that names no command goes out as an
    // action of that name with an empty body.
    [[nodiscard]] Status send_to_renderer(const std::string& word);
    // A refusal is an error; `seen` hears its fault first (it may count it as done).
    [[nodiscard]] Status set_av_transport_uri(const RefusalAccepted& seen = {});
    // Play, Pause or Stop, Stop through the client with retries (any other action is posted with
    // an empty body). A refusal that `accepted` names counts as done.
    [[nodiscard]] Status send_transport_action(SoapAction action,
                                               const RefusalAccepted& accepted = {});
    [[nodiscard]] Status send_transport_action(const std::string& word);
    // What a Stop does before its Stop: every subscription unsubscribed ("SendtoTV unsubscribe
    // call error: %w" at the first that cannot be sent, leaving the rest), then the renewals
    // cancelled and closed until the next start.
    [[nodiscard]] Status close_subscriptions();
    // The TransportState of GetTransportInfo ("PLAYING", "TRANSITIONING", ...); a fault or an
    // error status is an error, as for the position. Bounded like get_position_info.
    [[nodiscard]] Result<std::string> get_transport_info();

    // Position and seeking. Unlike the transport calls these read the answer: a fault or an
    // error status is an error, since it tells that the renderer cannot do what was asked.
    // Each exchange is bounded (the position is asked once a second): the poll's questions by
    // `bound`, 4 s unless the caller says otherwise.
    [[nodiscard]] Result<PositionInfo> get_position_info(
        std::chrono::milliseconds bound = kPollAnswerBound);
    [[nodiscard]] Status seek(std::chrono::seconds target);
    [[nodiscard]] Result<std::string> get_current_transport_actions(
        std::chrono::milliseconds bound = kPollAnswerBound);
    // SetAVTransportURI with another URL of the cast's media (a transcoded stream started
    // further in), then Play: the renderer switches to it.
    [[nodiscard]] Status replay_from(const std::string& media_url);
    // SetNextAVTransportURI with the media of `next` (another cast to the same renderer): the
    // renderer plays it when this one's ends, without a gap. Errors "setNextAVTransportSoapCall
    // ...", a refusal among them. Only for renderers known to take it: gmediarender stops
    // answering every call after it.
    [[nodiscard]] Status set_next_av_transport_uri(const CastRecord& next);

    // Event subscriptions. A first one (renewed_id empty) is made to `first`'s event URL; a
    // renewal goes to the service of the subscription it renews, and so does an unsubscribe.
    [[nodiscard]] Status subscribe(const std::string& renewed_id,
                                   EventService first = EventService::AvTransport);
    // A first subscription to the RenderingControl's events, when the renderer names their URL:
    // the level and mute state then follow at once. Its failure is no failure of the cast
    // (the poll asks them still), so nothing is returned.
    void subscribe_rendering_control();
    // The service of a subscription (EventService::AvTransport for one never granted).
    [[nodiscard]] EventService event_service(const std::string& uuid) const;
    // Whether a subscription to that service is held now.
    [[nodiscard]] bool holds_subscription(EventService service) const;
    // Forgets every subscription (its state and its renewal; no UNSUBSCRIBE, the renderer has
    // forgotten them) and makes new ones, as the start does. Nothing once a Stop closed the
    // renewals. For a renderer that restarted; errors are subscribe's.
    [[nodiscard]] Status subscribe_afresh();
    [[nodiscard]] Status unsubscribe(const std::string& uuid);
    void schedule_renewal(const std::string& uuid, const std::string& timeout);
    // The action a renewal timer runs for `uuid` (a renewal subscribe, error dropped).
    [[nodiscard]] std::function<void()> renewal_action(const std::string& uuid);

    // Per-subscription state.
    void add_subscription_state(const std::string& uuid);
    void remove_subscription_state(const std::string& uuid);
    [[nodiscard]] bool update_subscription_state(const EventChanges& changes,
                                                 const std::string& uuid);
    // One notification on the callback route, as Subscriptions::take_event takes it, held at
    // most event_hold while a first SUBSCRIBE is in flight.
    [[nodiscard]] EventVerdict take_event(const std::string& uuid, const EventChanges& changes,
                                          std::optional<std::uint32_t> seq);
    void let_stop_end_cast(const std::string& uuid);
    // The flag, or the error "zombie callbacks, we should ignore those" for an unknown ID.
    [[nodiscard]] Result<bool> stop_ends_cast(const std::string& uuid);
    // A start's watch of the renderer's first word after its Play (Subscriptions::watch_start).
    void watch_start();
    [[nodiscard]] StartWord wait_for_start_word(SteadyClock& clock,
                                                SteadyClock::TimePoint deadline);
    void end_start_watch();
    // The subscriptions, their states and pending renewals as they stand.
    [[nodiscard]] Subscriptions::Snapshot subscriptions() const;

    // Keeps the record alive for timer actions that fire after the front end let go of it.
    std::weak_ptr<CastRecord> self;

    // Told when a renewal of a subscription still held finds the renderer changed: it refused
    // the renewal (it restarted and forgot us) or could not be reached for it (it may have come
    // back elsewhere). Runs on the renewal's timer thread and should return soon. Set before the
    // record is shared; unset, a refused renewal is followed by subscribe_afresh at once and an
    // unreachable one lapses.
    std::function<void(SubscriptionLoss)> subscription_lost;

    // How long a notification for a subscription not known yet waits for a first SUBSCRIBE in
    // flight; set before the record is shared (tests shorten it).
    std::chrono::milliseconds event_hold = kEventHoldWhileSubscribing;

    // The clock the waits between the tries of SetAVTransportURI, Stop and SUBSCRIBE run on: the
    // real one when unset. Set before the record is shared; tests hand one that they drive.
    SteadyClock* clock = nullptr;

    // How renewal timers are armed: velza::after when unset. Set before the record is shared;
    // tests put a recorder here to see the delays without waiting for them.
    std::function<std::shared_ptr<Timer>(std::chrono::milliseconds, std::function<void()>)>
        arm_timer;

  private:
    // Guards the service URLs once the record is shared (move_services writes them).
    mutable std::mutex urls_mu_;

    // What a renewal does when the renderer refused it or could not be reached (see
    // subscription_lost).
    void renewal_refused(const std::string& id);
    void renewal_unsent(const std::string& id);

    // The event URL of a service as it stands (guarded by urls_mu_).
    [[nodiscard]] std::string event_url_of(EventService service) const;

    // A Stop closes the renewals once it has cancelled the timers; "Play1" opens them again.
    Subscriptions subscriptions_;
    mutable std::mutex offer_mu_;
    std::optional<MediaOffer> offer_;  // guarded by offer_mu_; unset: the fields above
};

// Builds a record that knows its own shared pointer (renewal timers hold it).
[[nodiscard]] std::shared_ptr<CastRecord> make_cast_record();

// Parses an (already unescaped) event notification body into the variables it carries.
[[nodiscard]] Result<EventChanges> parse_event_notification(const std::string& xml);

}  // namespace velza::soapcalls
