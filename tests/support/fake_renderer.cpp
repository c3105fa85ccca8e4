/*
 * Plays a UPnP media renderer for tests. Each HTTP request the fixture receives becomes a key, and
 * answer() takes the reply from the key's judge, then its script, then the built-in behaviour. The
 * request and its reply may then set off notifications, from the event table through events_for
 * and for Volume and Mute through volume_events_for. Both paths end in send_body, which writes the
 * NOTIFY and leaves a thread to read and record what the subscriber answered. Request threads,
 * event threads and the test's own calls share the state under mu_, and events_cv_ signals both a
 * recorded event and the shutdown.
 */
#include "tests/support/fake_renderer.h"

#include <memory>

#include "base/http_client.h"
#include "base/url.h"
#include "tests/support/raw_http.h"

namespace velza::testing {

namespace {

// The name goes into the XML as it is, so it must already be valid element text. The result
// depends on the two arguments alone, which lets send_volume_events compare against it to see
// whether the document is still the default one.
std::string default_description(const std::string& name, bool volume_events = false) {
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>)"
           R"(<minor>0</minor></specVersion><device>)"
           R"(<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>)"
           "<friendlyName>" +
           name +
           "</friendlyName><UDN>uuid:fake-renderer</UDN><serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
           "<SCPDURL>/AVTransport/scpd.xml</SCPDURL>"
           "<controlURL>/AVTransport/control</controlURL>"
           "<eventSubURL>/AVTransport/event</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
           "<SCPDURL>/RenderingControl/scpd.xml</SCPDURL>"
           "<controlURL>/RenderingControl/control</controlURL>" +
           std::string(volume_events ? "<eventSubURL>/RenderingControl/event</eventSubURL>" : "") +
           "</service>"
           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
           "<SCPDURL>/ConnectionManager/scpd.xml</SCPDURL>"
           "<controlURL>/ConnectionManager/control</controlURL>"
           "<eventSubURL>/ConnectionManager/event</eventSubURL></service>"
           "</serviceList></device></root>";
}

// Declared ahead because soap_response escapes the sink list before the definition is reached.
std::string xml_escape_simple(const std::string& s);

// An action with no branch here gets an empty response element, which is enough for actions such
// as Play that return nothing. The sink is escaped because a protocol list is free text, while
// volume goes in as stored.
std::string soap_response(const std::string& action, const std::string& service,
                          const std::string& sink, const std::string& volume, bool muted) {
    std::string inner;
    if (action == "GetProtocolInfo") {
        inner = "<Source></Source><Sink>" + xml_escape_simple(sink) + "</Sink>";
    } else if (action == "GetMute") {
        inner = std::string("<CurrentMute>") + (muted ? "1" : "0") + "</CurrentMute>";
    } else if (action == "GetVolume") {
        inner = "<CurrentVolume>" + volume + "</CurrentVolume>";
    }
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
           R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
           action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// Works one character at a time, so the ampersands it writes are not escaped again. Text that is
// already escaped does get a second layer: the input &lt; comes out as &amp;lt;. Apostrophes pass
// through, so the result suits element text and double-quoted attributes.
std::string xml_escape_simple(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// The description is built from name_ because friendly_name has been moved from by then. This
// relies on name_ being declared before description_, as members are initialised in declaration
// order. The callback captures this, and fixture_ comes last so that a request can't reach a
// member that is not yet built.
FakeRenderer::FakeRenderer(std::string friendly_name)
    : name_(std::move(friendly_name)),
      description_(default_description(name_)),
      fixture_([this](const RecordedRequest& r) { return answer(r); }) {}

// The threads are moved out under the lock but joined without it, because they need mu_ to finish.
// Once closing_ is set no path adds another thread, so the swapped list is complete. A thread
// still reading a subscriber's answer can hold up the join until its ten-second read ends.
FakeRenderer::~FakeRenderer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        closing_ = true;
        threads.swap(event_threads_);
    }
    // Wakes the threads that are waiting out a delay, so they see closing_ and return instead of
    // sleeping to the end of, say, a long plays_for.
    events_cv_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

std::string FakeRenderer::description_url() const {
    return base_url() + "/description.xml";
}
std::string FakeRenderer::control_url() const {
    return base_url() + "/AVTransport/control";
}
std::string FakeRenderer::event_url() const {
    return base_url() + "/AVTransport/event";
}
std::string FakeRenderer::rendering_control_url() const {
    return base_url() + "/RenderingControl/control";
}
std::string FakeRenderer::rendering_control_event_url() const {
    return base_url() + "/RenderingControl/event";
}

// An empty list counts as no script, so passing one brings the built-in answer for the key back.
void FakeRenderer::on(const std::string& key, std::vector<FixtureReply> replies) {
    std::lock_guard lk(mu_);
    script_[key] = std::move(replies);
}

void FakeRenderer::judge(const std::string& key, Judge j) {
    std::lock_guard lk(mu_);
    judges_[key] = std::move(j);
}

std::string FakeRenderer::connection_manager_url() const {
    return base_url() + "/ConnectionManager/control";
}

void FakeRenderer::set_sink_protocols(std::string sink) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
}

void FakeRenderer::set_description(std::string xml) {
    std::lock_guard lk(mu_);
    description_ = std::move(xml);
}

// Swaps the whole element, so udn must bring its own uuid: prefix. Nothing happens when the
// default element is gone, as after an earlier call or a custom description. Call
// send_volume_events before this: it adds the event URL only to an untouched default document.
void FakeRenderer::set_udn(const std::string& udn) {
    std::lock_guard lk(mu_);
    const std::string was = "<UDN>uuid:fake-renderer</UDN>";
    if (auto at = description_.find(was); at != std::string::npos) {
        description_.replace(at, was.size(), "<UDN>" + udn + "</UDN>");
    }
}

// The path is compared with the request target exactly. The description path is tested first in
// answer(), so a document stored under it is not served; use set_description for that one.
void FakeRenderer::serve_document(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    documents_[path] = std::move(body);
}

// The description is escaped here, so callers pass plain text. The status can be changed
// separately from the UPnP code, which travels in the body.
FixtureReply FakeRenderer::upnp_fault(int code, const std::string& description, int status) {
    FixtureReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
    r.body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
        R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>)"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
        std::to_string(code) + "</errorCode>" +
        (description.empty()
             ? ""
             : "<errorDescription>" + xml_escape_simple(description) + "</errorDescription>") +
        "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return r;
}

// The service comes from the action's name: SetMute ends in Mute and so gets RenderingControl,
// while Play matches neither test and gets AVTransport. The inner text is inserted unescaped,
// because it is meant to hold elements; a caller must escape the values inside them.
FixtureReply FakeRenderer::action_answer(const std::string& action, const std::string& inner) {
    const bool rendering = action.ends_with("Volume") || action.ends_with("Mute");
    const std::string service = rendering                     ? "RenderingControl"
                                : action == "GetProtocolInfo" ? "ConnectionManager"
                                                              : "AVTransport";
    FixtureReply r;
    r.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
    r.body =
        R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
        "<s:Body><u:" +
        action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + inner +
        "</u:" + action + "Response></s:Body></s:Envelope>";
    return r;
}

std::string FakeRenderer::volume_scpd(int min, int max) {
    return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
           "<serviceStateTable><stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2"
           "</dataType><allowedValueRange><minimum>" +
           std::to_string(min) + "</minimum><maximum>" + std::to_string(max) +
           "</maximum><step>1</step></allowedValueRange></stateVariable></serviceStateTable>"
           "</scpd>";
}

FixtureReply FakeRenderer::subscribed(const std::string& sid, const std::string& timeout) {
    FixtureReply r;
    if (!sid.empty()) {
        r.headers.emplace_back("SID", sid);
    }
    if (!timeout.empty()) {
        r.headers.emplace_back("TIMEOUT", timeout);
    }
    return r;
}

// Scripts, judges, event rows and requests(key) all depend on this one mapping. A SOAPAction of
// "urn:schemas-upnp-org:service:AVTransport:1#Play" is cut after the hash and loses its closing
// quote, leaving Play. A POST without a hash falls through to the key POST. GET has a single key
// whatever its target, so scripting GET also replaces the description document.
std::string FakeRenderer::key_of(const RecordedRequest& r) {
    if (r.method == "POST") {
        std::string action = r.header("SOAPAction");
        std::size_t hash = action.rfind('#');
        if (hash != std::string::npos) {
            action = action.substr(hash + 1);
            if (!action.empty() && action.back() == '"') {
                action.pop_back();
            }
            return action;
        }
    }
    // RenderingControl subscriptions get keys of their own so that they neither use up the script
    // meant for AVTransport nor set off its event rows.
    if ((r.method == "SUBSCRIBE" || r.method == "UNSUBSCRIBE") &&
        r.target.starts_with("/RenderingControl")) {
        return "RenderingControl " + r.method;
    }
    return r.method;
}

std::vector<RecordedRequest> FakeRenderer::requests(const std::string& key) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fixture_.requests()) {
        if (key_of(r) == key) {
            out.push_back(r);
        }
    }
    return out;
}

// Takes only the port and the escaped path from the URL, as the request goes to the local machine.
// An URL that can't be parsed gives an empty list, whereas a fetch that was tried leaves an entry
// whatever its status.
std::vector<FakeRenderer::MediaFetch> FakeRenderer::fetch_like_kodi(const std::string& media_url) {
    std::vector<MediaFetch> out;
    auto u = parse_url(media_url);
    if (!u) {
        return out;
    }
    const int port = std::atoi(u->port().c_str());
    const std::string target = u->escaped_path();
    for (const char* method : {"HEAD", "GET", "GET", "GET"}) {
        RawAnswer a = request(port, method, target, {"User-Agent: Kodi/20.2"});
        out.push_back(MediaFetch{method, a.status, a.body});
    }
    return out;
}

// Holds mu_ from the judge's call to the return, so the stored state, the reply and the events it
// sets off stay consistent when requests overlap. The helpers called from here expect the lock to
// be held and must not take it again.
FixtureReply FakeRenderer::answer(const RecordedRequest& r) {
    std::string key = key_of(r);
    std::lock_guard lk(mu_);
    std::string events_key;
    std::shared_future<void> held_until;
    if (auto j = judges_.find(key); j != judges_.end()) {
        Judgement judged = j->second(r);
        if (judged.reply) {
            // Copied only when valid, so that a judge which sets no future of its own leaves one
            // already placed inside its reply intact.
            if (judged.held_until.valid()) {
                judged.reply->held_until = judged.held_until;
            }
            events_for(r, *judged.reply, judged.events_key);
            return *judged.reply;
        }
        // Without a reply from the judge, these two are carried down to the built-in SOAP answer,
        // which applies them.
        events_key = judged.events_key;
        held_until = judged.held_until;
    }
    auto it = script_.find(key);
    if (it != script_.end() && !it->second.empty()) {
        FixtureReply reply = it->second.front();
        // The last reply stays in the list: with A, B and C queued, five requests get A, B, C, C,
        // C.
        if (it->second.size() > 1) {
            it->second.erase(it->second.begin());
        }
        events_for(r, reply);
        volume_events_for(key, r, reply);
        return reply;
    }
    if (key == "RenderingControl SUBSCRIBE") {
        FixtureReply reply = subscribed("uuid:fake-rc-sid-" + std::to_string(++next_volume_sid_));
        volume_events_for(key, r, reply);
        return reply;
    }
    if (key == "RenderingControl UNSUBSCRIBE") {
        FixtureReply reply;
        volume_events_for(key, r, reply);
        return reply;
    }
    if (key == "SUBSCRIBE") {
        // The reply has to exist before events_for runs, since that reads the granted SID out of
        // its headers. The counter is raised first, so the first subscription gets number 1.
        FixtureReply reply = subscribed("uuid:fake-sid-" + std::to_string(++next_sid_));
        events_for(r, reply);
        return reply;
    }
    if (key == "UNSUBSCRIBE") {
        return FixtureReply{};
    }
    if (r.method == "GET") {
        FixtureReply reply;
        if (r.target == "/description.xml") {
            reply.headers.emplace_back("Content-Type", "text/xml");
            reply.body = description_;
        } else if (auto doc = documents_.find(r.target); doc != documents_.end()) {
            reply.headers.emplace_back("Content-Type", "text/xml");
            reply.body = doc->second;
        } else {
            reply.status = 404;
        }
        return reply;
    }
    if (r.method == "POST") {
        // The service follows the URL the request was sent to, not the action's name, so the
        // response's namespace matches the control URL used.
        std::string service = r.target.starts_with("/RenderingControl")
                                  ? "urn:schemas-upnp-org:service:RenderingControl:1"
                              : r.target.starts_with("/ConnectionManager")
                                  ? "urn:schemas-upnp-org:service:ConnectionManager:1"
                                  : "urn:schemas-upnp-org:service:AVTransport:1";
        FixtureReply reply;
        reply.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
        // The level is stored on this built-in path alone. A reply from a judge or a script has
        // returned earlier and leaves volume_ as it was.
        if (key == "SetVolume") {
            // Kept as it is sent, past any range: renderers store what they are told.
            const auto a = r.body.find("<DesiredVolume>");
            const auto b = r.body.find("</DesiredVolume>");
            if (a != std::string::npos && b != std::string::npos && b > a) {
                // The 15 is the length of the opening tag. With a at 100 and b at 117, this takes
                // two characters from 115, such as 73. The two tags can't overlap, so b > a
                // already means b is at least a + 15 and the length can't wrap below zero.
                volume_ = r.body.substr(a + 15, b - a - 15);
            }
        }
        if (key == "SetMute" && volume_events_) {
            // Looks for the exact text 1 between the tags; any other value clears the mute state.
            muted_ = r.body.find("<DesiredMute>1</DesiredMute>") != std::string::npos;
        }
        // Built after the stores above, so it sees the new state. GetMute reports 0 until volume
        // events are switched on, even if remote_control has already set muted_.
        reply.body = soap_response(key, service, sink_, volume_, volume_events_ && muted_);
        if (held_until.valid()) {
            reply.held_until = held_until;
        }
        // Runs before volume_events_for because it may lengthen reply.delay, which the volume
        // event then waits out as well.
        events_for(r, reply, events_key);
        volume_events_for(key, r, reply);
        return reply;
    }
    FixtureReply unknown;
    unknown.status = 501;
    return unknown;
}

// Sends through the ordinary HTTP client and blocks until the answer or the ten-second limit. It
// touches no state of a fake: the caller picks the SEQ, and the call doesn't appear in
// sent_events.
int FakeRenderer::notify(const std::string& callback_url, const std::string& sid,
                         const std::string& body, int seq) {
    HttpRequest req;
    req.method = "NOTIFY";
    req.url = callback_url;
    req.headers = {{"CONTENT-TYPE", "text/xml; charset=\"utf-8\""},
                   {"NT", "upnp:event"},
                   {"NTS", "upnp:propchange"},
                   {"SEQ", std::to_string(seq)}};
    if (!sid.empty()) {
        req.headers.emplace_back("SID", sid);
    }
    req.body = body;
    HttpOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto got = http_do(req, opts);
    return got ? got->status : -1;
}

// The Event document travels as text inside LastChange, so it is escaped as a whole once it is
// complete. The arguments are placed in its attributes unescaped and must be valid there already.
std::string FakeRenderer::last_change_body(const std::string& transport_state,
                                           const std::string& actions) {
    std::string event =
        R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/AVT/"><InstanceID val="0">)"
        R"(<TransportState val=")" +
        transport_state + R"("/><CurrentTransportActions val=")" + actions +
        R"("/></InstanceID></Event>)";
    return R"(<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">)"
           "<e:property><LastChange>" +
           xml_escape_simple(event) + "</LastChange></e:property></e:propertyset>";
}

// The others text is joined in as raw elements and escaped together with the rest, so it must not
// be escaped beforehand. With nothing given, the event still has its InstanceID, only empty.
std::string FakeRenderer::last_change_of(const std::optional<std::string>& state,
                                         const std::optional<std::string>& actions,
                                         const std::string& others) {
    std::string event =
        R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/AVT/"><InstanceID val="0">)";
    if (state) {
        event += R"(<TransportState val=")" + *state + R"("/>)";
    }
    if (actions) {
        event += R"(<CurrentTransportActions val=")" + *actions + R"("/>)";
    }
    event += others + "</InstanceID></Event>";
    return R"(<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">)"
           "<e:property><LastChange>" +
           xml_escape_simple(event) + "</LastChange></e:property></e:propertyset>";
}

// Delays after the answer add up from row to row. With plays_for at 3000 ms, a Play gives
// TRANSITIONING after 30 ms, PLAYING after 60 and STOPPED after 3060. A later Pause doesn't cancel
// a STOPPED that is already waiting, as each request's rows run separately.
std::vector<EventRow> FakeRenderer::kodi_events(std::chrono::milliseconds plays_for) {
    using std::chrono::milliseconds;
    // In the state and actions columns this leaves the variable out; in the last column it asks
    // for the subscription's next SEQ.
    const auto out = std::nullopt;
    const milliseconds soon(30);
    // clang-format off
    return {
        // after               before  delay      state            actions      others
        {"SUBSCRIBE",          true,   milliseconds(0), "STOPPED", "Play,Stop",
         R"(<AVTransportURI val=""/><CurrentTrackURI val=""/><TransportStatus val="OK"/>)", out},
        {"SetAVTransportURI",  false,  soon,      out,             out,
         R"(<AVTransportURI val="set"/><NumberOfTracks val="1"/>)", out},
        {"Play",               false,  soon,      "TRANSITIONING", out,         "", out},
        {"Play",               false,  soon,      "PLAYING",       out,         "", out},
        {"Play",               false,  plays_for, "STOPPED",       out,         "", out},
        {"Pause",              false,  soon,      "PAUSED_PLAYBACK", out,       "", out},
    };
    // clang-format on
}

// The duration row waits ten times the short delay after PLAYING, so with plays_for at 3000 ms a
// Play gives PLAYING after 30 ms, the duration after 330 and STOPPED after 3330.
std::vector<EventRow> FakeRenderer::gmediarender_events(std::chrono::milliseconds plays_for) {
    using std::chrono::milliseconds;
    const auto out = std::nullopt;
    const milliseconds soon(30);
    const std::string uri = R"(<AVTransportURI val="set"/>)";
    // clang-format off
    return {
        // after               before  delay      state              actions            others
        {"SUBSCRIBE",          false,  milliseconds(0), "STOPPED",   "PLAY",            "", out},
        {"SetAVTransportURI",  false,  soon,      out,               out,               uri, out},
        {"Play",               false,  soon,      "PLAYING",         "PAUSE,STOP,SEEK", "", out},
        {"Play",               false,  soon * 10, out,               out,
         R"(<CurrentMediaDuration val="0:00:03"/>)", out},
        {"Play",               false,  plays_for, "STOPPED",         "PLAY",            "", out},
        {"Pause",              false,  soon,      "PAUSED_PLAYBACK", "PLAY,STOP,SEEK",  "", out},
    };
    // clang-format on
}

// Rows already set off are copies held by their thread, so replacing the table doesn't stop or
// change them.
void FakeRenderer::on_events(std::vector<EventRow> rows) {
    std::lock_guard lk(mu_);
    event_rows_ = std::move(rows);
}

std::vector<SentEvent> FakeRenderer::sent_events() const {
    std::lock_guard lk(mu_);
    return sent_;
}

// Counts recorded entries, including notifications that could not be delivered, which are stored
// with status 0. Entries are added as answers come in, so their order can differ from the order of
// sending; use seq to tell them apart.
bool FakeRenderer::wait_for_events(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return events_cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
}

void FakeRenderer::events_for(const RecordedRequest& r, FixtureReply& reply,
                              const std::string& events_key) {
    const std::string own = key_of(r);
    const std::string key = events_key.empty() ? own : events_key;
    // A renewal carries a SID and a refused request has another status; neither may move the
    // target or restart the numbering. The test uses the request's own key, so a judge's
    // events_key can choose rows but can't make another request look like a subscription.
    if (own == "SUBSCRIBE" && r.header("SID").empty() && reply.status == 200) {
        // A new subscription: its events go to its callback and count from 0.
        std::string callback = r.header("CALLBACK");
        if (callback.size() > 2 && callback.front() == '<' && callback.back() == '>') {
            callback = callback.substr(1, callback.size() - 2);
        }
        event_callback_ = callback;
        // Cleared first so that a reply without a SID doesn't keep the previous subscription's.
        // The header name is compared exactly, so a scripted reply must spell it SID in capitals.
        event_sid_.clear();
        for (const auto& [name, value] : reply.headers) {
            if (name == "SID") {
                event_sid_ = value;
            }
        }
        next_seq_ = 0;
    }
    std::vector<EventRow> later;
    for (const auto& row : event_rows_) {
        if (row.after != key) {
            continue;
        }
        if (!row.before_answer) {
            later.push_back(row);
            continue;
        }
        if (closing_ || event_callback_.empty()) {
            continue;
        }
        std::uint32_t seq = row.seq.value_or(next_seq_);
        // The counter never goes back. At 2, a row asking for 5 sends 5 and moves it to 6, while a
        // row asking for 0 sends 0 and leaves it at 2.
        next_seq_ = std::max(next_seq_, seq + 1);
        send_event(row, seq, event_callback_, event_sid_);
        // The delay is added to the answer instead of being slept here, where mu_ is held. Two
        // such rows of 10 and 20 ms therefore go out at once and put the answer back by 30 ms.
        reply.delay += row.delay;
    }
    if (later.empty() || closing_) {
        return;
    }
    const auto answered_after = reply.delay;
    // The wait begins now, before the answer has gone out, so the first row waits the reply's
    // delay on top of its own: 40 and 30 ms make 70. Later rows wait their own delay alone. The
    // delay is copied because the reply belongs to the caller.
    event_threads_.emplace_back([this, later = std::move(later), answered_after] {
        auto wait = answered_after;
        for (const auto& row : later) {
            std::unique_lock lk(mu_);
            // The mutex is released while waiting, so requests are still answered. A wake-up for a
            // recorded event finds closing_ false and goes on waiting out the rest of the time; a
            // true result means shutdown.
            if (events_cv_.wait_for(lk, wait + row.delay, [&] { return closing_; })) {
                return;
            }
            wait = std::chrono::milliseconds(0);
            // The target is read at sending time, so a subscription made during the wait receives
            // the event. With no subscriber the row is dropped and uses up no number.
            if (event_callback_.empty()) {
                continue;
            }
            std::uint32_t seq = row.seq.value_or(next_seq_);
            next_seq_ = std::max(next_seq_, seq + 1);
            send_event(row, seq, event_callback_, event_sid_);
        }
    });
}

void FakeRenderer::send_event(const EventRow& row, std::uint32_t seq, const std::string& callback,
                              const std::string& sid) {
    send_body(last_change_of(row.state, row.actions, row.others), row.state.value_or(""), seq,
              callback, sid, sent_);
}

// The vector passed as into must outlive the reader thread, which keeps a reference to it. The
// callers pass members, and the destructor joins the threads before members go away. An URL that
// can't be parsed leaves no record at all.
void FakeRenderer::send_body(const std::string& body, const std::string& state, std::uint32_t seq,
                             const std::string& callback, const std::string& sid,
                             std::vector<SentEvent>& into) {
    auto url = parse_url(callback);
    if (!url) {
        return;
    }
    std::string req = "NOTIFY " + (url->path.empty() ? "/" : url->path) + " HTTP/1.1\r\n" +
                      "HOST: " + url->host + "\r\n" +
                      "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                      "NT: upnp:event\r\nNTS: upnp:propchange\r\n"
                      "SID: " +
                      sid + "\r\nSEQ: " + std::to_string(seq) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    // Written here, so that an event sent before an answer is on its way before that answer;
    // its own answer is awaited on a thread of its own, as a renderer's event thread would.
    auto conn = std::make_shared<RawConn>(std::atoi(url->port().c_str()));
    SentEvent sent{.seq = seq, .state = state, .status = 0, .answer = ""};
    // A failed delivery is recorded as well, so a test waiting for a count isn't left hanging. No
    // lock is taken here because the caller already holds mu_.
    if (!conn->ok() || !conn->send(req)) {
        into.push_back(sent);
        events_cv_.notify_all();
        return;
    }
    // The shared pointer keeps the connection open until the answer has been read. Adding the
    // thread under the caller's lock means the destructor's swap can't miss it.
    event_threads_.emplace_back([this, conn, sent, &into]() mutable {
        std::string raw;
        (void)conn->read_to_close(raw, std::chrono::seconds(10));
        auto a = parse_answer(raw, false);
        sent.status = a.status;
        sent.answer = a.body;
        // Taken only after the read, which can last ten seconds; holding it earlier would block
        // every request meanwhile.
        std::lock_guard lk(mu_);
        into.push_back(std::move(sent));
        events_cv_.notify_all();
    });
}

void FakeRenderer::send_volume_events() {
    std::lock_guard lk(mu_);
    volume_events_ = true;
    // Only an untouched default document is replaced; a custom one is kept, and must name the
    // event URL itself if the client is to find it.
    if (description_ == default_description(name_)) {
        description_ = default_description(name_, true);
    }
}

// The new state is stored even when volume events are off, so a client that polls GetVolume still
// sees it. The event carries just the values passed in.
void FakeRenderer::remote_control(std::optional<int> volume, std::optional<bool> mute) {
    std::lock_guard lk(mu_);
    if (volume) {
        volume_ = std::to_string(*volume);
    }
    if (mute) {
        muted_ = *mute;
    }
    if (volume_events_) {
        send_volume_event(volume, mute, std::chrono::milliseconds(0));
    }
}

std::vector<SentEvent> FakeRenderer::sent_volume_events() const {
    std::lock_guard lk(mu_);
    return sent_volume_;
}

bool FakeRenderer::wait_for_volume_events(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return events_cv_.wait_for(lk, timeout, [&] { return sent_volume_.size() >= n; });
}

std::string FakeRenderer::volume_change_body(std::optional<int> volume, std::optional<bool> mute) {
    std::string event =
        R"(<Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/"><InstanceID val="0">)";
    if (volume) {
        event += R"(<Volume channel="Master" val=")" + std::to_string(*volume) + R"("/>)";
    }
    if (mute) {
        event += std::string(R"(<Mute channel="Master" val=")") + (*mute ? "1" : "0") + R"("/>)";
    }
    event += "</InstanceID></Event>";
    return R"(<?xml version="1.0"?><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0">)"
           "<e:property><LastChange>" +
           xml_escape_simple(event) + "</LastChange></e:property></e:propertyset>";
}

// Does nothing until send_volume_events has been called. Each delay passed on is the reply's own,
// so that the event doesn't run ahead of an answer that is held back.
void FakeRenderer::volume_events_for(const std::string& key, const RecordedRequest& r,
                                     FixtureReply& reply) {
    if (!volume_events_) {
        return;
    }
    if (key == "RenderingControl SUBSCRIBE" && r.header("SID").empty() && reply.status == 200) {
        std::string callback = r.header("CALLBACK");
        if (callback.size() > 2 && callback.front() == '<' && callback.back() == '>') {
            callback = callback.substr(1, callback.size() - 2);
        }
        volume_callback_ = callback;
        volume_sid_.clear();
        for (const auto& [name, value] : reply.headers) {
            if (name == "SID") {
                volume_sid_ = value;
            }
        }
        volume_seq_ = 0;
        // The initial event: every evented variable, after the answer.
        send_volume_event(std::atoi(volume_.c_str()), muted_, reply.delay);
    } else if (key == "RenderingControl UNSUBSCRIBE" && r.header("SID") == volume_sid_) {
        // The SID must match, so ending an older subscription leaves a newer one alone. Clearing
        // the callback also stops events still waiting, which check it again before sending.
        volume_callback_.clear();
    } else if (key == "SetVolume") {
        // The level is stored as text and the event needs a number: 73 stays 73, and text that
        // doesn't start with a number becomes 0.
        send_volume_event(std::atoi(volume_.c_str()), std::nullopt, reply.delay);
    } else if (key == "SetMute") {
        send_volume_event(std::nullopt, muted_, reply.delay);
    }
}

// The values are copied when the change happens, so two quick changes each report their own level.
// The callback, SID and SEQ are read when the event is sent, which keeps the numbers in sending
// order.
void FakeRenderer::send_volume_event(std::optional<int> volume, std::optional<bool> mute,
                                     std::chrono::milliseconds after) {
    if (closing_ || volume_callback_.empty()) {
        return;
    }
    event_threads_.emplace_back([this, volume, mute, after] {
        std::unique_lock lk(mu_);
        if (events_cv_.wait_for(lk, after, [&] { return closing_; })) {
            return;
        }
        // Checked a second time because the client may have unsubscribed while this thread waited.
        if (volume_callback_.empty()) {
            return;
        }
        send_body(volume_change_body(volume, mute), "", volume_seq_++, volume_callback_,
                  volume_sid_, sent_volume_);
    });
}

}  // namespace velza::testing
