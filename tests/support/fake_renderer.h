#pragma once
// An in-process fake UPnP renderer on 127.0.0.1 over real sockets, for faults a real renderer
// will not produce on demand. It serves a description document, answers SOAP POSTs, SUBSCRIBE
// and UNSUBSCRIBE from a script, sends NOTIFY requests to a callback URL, and records every raw
// request (HttpFixture underneath), so tests can assert the bytes on the wire.
//
// Scripting: replies are queued per key, where the key is the SOAP action of a POST ("Play",
// "SetAVTransportURI", "GetVolume", ...) or the method otherwise ("SUBSCRIBE", "UNSUBSCRIBE",
// "GET"). Queued replies are used in order and the last one is repeated. Without a script a
// SUBSCRIBE gets "200 OK" with a fresh SID (uuid:fake-sid-1, -2, ...) and TIMEOUT Second-1800,
// an UNSUBSCRIBE 200, a SOAP call 200 with an empty response of that action (GetMute: 0,
// GetVolume: 50 at first, then the level the last SetVolume asked for, as a renderer stores
// whatever it is sent), a GET of the description path the description document.
//
// Events: the fake sends no notification of its own unless given a table of EventRows
// (on_events), each set off by a request of some key; kodi_events() and gmediarender_events()
// are such tables, as those renderers send them (only the variables that changed; Kodi sends its
// initial event before the SUBSCRIBE answer).
//
// Its RenderingControl names no event URL, as on a renderer whose volume can only be polled,
// until send_volume_events: from then on it events that service as gmediarender does (see there).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"

namespace velza::testing {

// One notification the fake sends by itself, as a renderer does when its state changes. The rows
// set off by one request go out in order, one after the other, to the callback of the newest
// first SUBSCRIBE, with its SID.
struct EventRow {
    std::string after;  // the key of the request that sets it off ("SUBSCRIBE", "Play", ...)
    // Sent before that request is answered, which then waits `delay` more (Kodi sends its
    // initial event some microseconds before its answer to the SUBSCRIBE). Otherwise sent
    // `delay` after the answer, or after the row before it.
    bool before_answer = false;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> state;    // TransportState; nullopt leaves it out
    std::optional<std::string> actions;  // CurrentTransportActions; nullopt leaves it out
    std::string others;                  // more variables, as elements ("<AVTransportURI .../>")
    // nullopt: the subscription's next number (0 for the first event after a SUBSCRIBE). A
    // number given sends that SEQ (out of order, say) and counts on from above it.
    std::optional<std::uint32_t> seq;
};

// A notification the fake sent, with the answer it got (status 0: none came).
struct SentEvent {
    std::uint32_t seq = 0;
    std::string state;  // "" when the row left TransportState out
    int status = 0;
    std::string answer;
};

// What a judge (FakeRenderer::judge) makes of one request: a reply of its own (nullopt: the
// script's or the usual one), the key whose event rows it sets off ("" for its own key), and
// what the reply waits for, whichever it is (FixtureReply::held_until; none when not valid).
struct Judgement {
    std::optional<FixtureReply> reply{};
    std::string events_key{};
    std::shared_future<void> held_until{};
};
using Judge = std::function<Judgement(const RecordedRequest&)>;

class FakeRenderer {
  public:
    explicit FakeRenderer(std::string friendly_name = "Fake TV");
    ~FakeRenderer();
    FakeRenderer(const FakeRenderer&) = delete;
    FakeRenderer& operator=(const FakeRenderer&) = delete;

    [[nodiscard]] std::string base_url() const { return fixture_.base_url(); }
    [[nodiscard]] int port() const { return fixture_.port(); }
    [[nodiscard]] std::string description_url() const;              // /description.xml
    [[nodiscard]] std::string control_url() const;                  // /AVTransport/control
    [[nodiscard]] std::string event_url() const;                    // /AVTransport/event
    [[nodiscard]] std::string rendering_control_url() const;        // /RenderingControl/control
    [[nodiscard]] std::string rendering_control_event_url() const;  // /RenderingControl/event
    [[nodiscard]] std::string connection_manager_url() const;       // /ConnectionManager/control

    // Queues replies for a key (see above); replaces what was queued for it.
    void on(const std::string& key, std::vector<FixtureReply> replies);
    // A renderer that answers by what it is sent (a family that refuses some offers): every
    // request of the key goes to `j` first, on the fake's thread, with the fake's lock held (so
    // it must not call the fake). Replaces the judge of the key.
    void judge(const std::string& key, Judge j);
    // What GetProtocolInfo answers as its Sink (the protocolInfo list, unescaped); empty at
    // first, which is a renderer that tells nothing.
    void set_sink_protocols(std::string sink);
    // Replaces the description document.
    void set_description(std::string xml);
    // The UDN of the default description (uuid:fake-renderer) replaced.
    void set_udn(const std::string& udn);
    // A document that a GET of `path` answers with (a service description, say).
    void serve_document(const std::string& path, std::string body);

    // A SOAP fault answer as renderers refuse an action: s:Fault with a UPnPError of that code
    // and description (none when empty).
    [[nodiscard]] static FixtureReply upnp_fault(int code, const std::string& description,
                                                 int status = 500);
    // An action's answer as renderers send it: u:ACTIONResponse holding `inner`, in the namespace
    // of the action's service (RenderingControl for volume and mute, ConnectionManager for
    // GetProtocolInfo, AVTransport for the rest).
    [[nodiscard]] static FixtureReply action_answer(const std::string& action,
                                                    const std::string& inner);
    // The RenderingControl service description of a renderer whose Volume goes from min to max
    // (serve it at /RenderingControl/scpd.xml).
    [[nodiscard]] static std::string volume_scpd(int min, int max);
    // A SUBSCRIBE answer "200 OK" with these headers (an empty value leaves the header out).
    [[nodiscard]] static FixtureReply subscribed(const std::string& sid,
                                                 const std::string& timeout = "Second-1800");

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return fixture_.requests(); }
    // Recorded requests of one key only, in order.
    [[nodiscard]] std::vector<RecordedRequest> requests(const std::string& key) const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
        return fixture_.wait_for_requests(n, timeout);
    }
    void clear() { fixture_.clear(); }

    // The key a request is scripted under.
    [[nodiscard]] static std::string key_of(const RecordedRequest& r);

    // Sends a NOTIFY with the given SID header (left out when empty) and body to a callback URL;
    // the answer's status, or -1 when it could not be sent.
    [[nodiscard]] static int notify(const std::string& callback_url, const std::string& sid,
                                    const std::string& body, int seq = 0);
    // What one fetch of the media by the renderer got.
    struct MediaFetch {
        std::string method;
        int status = 0;
        std::string body;
    };
    // Fetches a media URL (on 127.0.0.1) as Kodi does when it is told to play it: HEAD, then GET
    // three times, one after the other, each on a connection of its own. Kodi plays only when
    // every GET brings the whole media.
    [[nodiscard]] static std::vector<MediaFetch> fetch_like_kodi(const std::string& media_url);
    // A notification body as renderers send it: LastChange holding the escaped Event document.
    [[nodiscard]] static std::string last_change_body(const std::string& transport_state,
                                                      const std::string& actions = "Play,Stop");
    // The same with only the variables given (nullopt leaves one out) and `others` beside them.
    [[nodiscard]] static std::string last_change_of(const std::optional<std::string>& state,
                                                    const std::optional<std::string>& actions,
                                                    const std::string& others = "");

    // The notifications to send by themselves from now on; replaces the table.
    void on_events(std::vector<EventRow> rows);
    [[nodiscard]] std::vector<SentEvent> sent_events() const;
    // Waits until n notifications were sent and answered; false on time-out.
    bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout);
    // Kodi's events for a cast of media that plays for `plays_for`: the initial event (SEQ 0,
    // every variable, STOPPED) before the SUBSCRIBE answer; the URI alone on SetAVTransportURI;
    // TRANSITIONING, then PLAYING alone on Play, then STOPPED alone at the end of the media;
    // PAUSED_PLAYBACK alone on Pause. Rows go out each time their request comes, so a resuming
    // Play sets off another end.
    [[nodiscard]] static std::vector<EventRow> kodi_events(std::chrono::milliseconds plays_for);
    // gmediarender's, as seen in the lab: the initial event (STOPPED, "PLAY") after the SUBSCRIBE
    // answer; the URI alone on SetAVTransportURI; PLAYING with its actions on Play, then a
    // change of neither, then STOPPED with its actions at the end; PAUSED_PLAYBACK on Pause.
    [[nodiscard]] static std::vector<EventRow> gmediarender_events(
        std::chrono::milliseconds plays_for);

    // From now on the RenderingControl events its Volume and Mute (channel Master), as
    // gmediarender's does: the description names /RenderingControl/event, a SUBSCRIBE there
    // (key "RenderingControl SUBSCRIBE", UNSUBSCRIBE likewise; scripted as the others) is
    // granted a SID uuid:fake-rc-sid-N and followed by the initial event with both variables,
    // and every SetVolume and SetMute is followed by an event of what it changed. GetMute then
    // answers what SetMute set, as GetVolume does.
    void send_volume_events();
    // The TV's own remote: sets the level and/or the mute state and sends the event of it to the
    // RenderingControl's subscriber, if there is one.
    void remote_control(std::optional<int> volume, std::optional<bool> mute);
    // The RenderingControl events sent, with their answers (SentEvent::state is "").
    [[nodiscard]] std::vector<SentEvent> sent_volume_events() const;
    bool wait_for_volume_events(std::size_t n, std::chrono::milliseconds timeout);
    // A RenderingControl notification body: LastChange with Volume and Mute of the Master
    // channel (nullopt leaves one out).
    [[nodiscard]] static std::string volume_change_body(std::optional<int> volume,
                                                        std::optional<bool> mute);

  private:
    FixtureReply answer(const RecordedRequest& r);
    // Sends the rows set off by request r: those before its answer at once, the others on a
    // thread of their own. A first SUBSCRIBE granted in `reply` becomes the events' target.
    // Called with mu_ held by answer; `reply` may get a delay.
    void events_for(const RecordedRequest& r, FixtureReply& reply,
                    const std::string& events_key = "");
    // Sends one notification, and hands the answer to a thread that records it.
    void send_event(const EventRow& row, std::uint32_t seq, const std::string& callback,
                    const std::string& sid);
    // Sends one notification body, and records it and its answer in `into`. Called with mu_ held.
    void send_body(const std::string& body, const std::string& state, std::uint32_t seq,
                   const std::string& callback, const std::string& sid,
                   std::vector<SentEvent>& into);
    // The RenderingControl's part of answer(), with mu_ held: its subscriptions, and the events
    // after a SetVolume or SetMute.
    void volume_events_for(const std::string& key, const RecordedRequest& r, FixtureReply& reply);
    // Sends the RenderingControl event of these variables to its subscriber, on a thread of its
    // own after `after`. Called with mu_ held.
    void send_volume_event(std::optional<int> volume, std::optional<bool> mute,
                           std::chrono::milliseconds after);

    std::string name_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<FixtureReply>> script_;
    std::map<std::string, Judge> judges_;  // guarded by mu_
    std::string description_;
    std::map<std::string, std::string> documents_;  // guarded by mu_
    std::string sink_;                              // guarded by mu_
    std::string volume_ = "50";                     // guarded by mu_: what GetVolume answers
    bool volume_events_ = false;                    // guarded by mu_: see send_volume_events
    bool muted_ = false;                            // guarded by mu_: what GetMute answers then
    std::string volume_callback_;                   // guarded by mu_: the RenderingControl's
    std::string volume_sid_;                        // guarded by mu_
    std::uint32_t volume_seq_ = 0;                  // guarded by mu_
    int next_volume_sid_ = 0;                       // guarded by mu_
    std::vector<SentEvent> sent_volume_;            // guarded by mu_
    int next_sid_ = 0;
    std::vector<EventRow> event_rows_;        // guarded by mu_
    std::string event_callback_;              // guarded by mu_: of the newest first SUBSCRIBE
    std::string event_sid_;                   // guarded by mu_
    std::uint32_t next_seq_ = 0;              // guarded by mu_
    std::vector<SentEvent> sent_;             // guarded by mu_
    bool closing_ = false;                    // guarded by mu_: no more event threads
    std::condition_variable events_cv_;       // with mu_: an event answered, or closing
    std::vector<std::thread> event_threads_;  // guarded by mu_; joined by the destructor
    HttpFixture fixture_;                     // last: its threads use the members above
};

}  // namespace velza::testing
