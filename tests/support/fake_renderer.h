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
// GetVolume: 50), a GET of the description path the description document.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_fixture.h"

namespace velza::testing {

class FakeRenderer {
  public:
    explicit FakeRenderer(std::string friendly_name = "Fake TV");

    [[nodiscard]] std::string base_url() const { return fixture_.base_url(); }
    [[nodiscard]] int port() const { return fixture_.port(); }
    [[nodiscard]] std::string description_url() const;         // /description.xml
    [[nodiscard]] std::string control_url() const;             // /AVTransport/control
    [[nodiscard]] std::string event_url() const;               // /AVTransport/event
    [[nodiscard]] std::string rendering_control_url() const;   // /RenderingControl/control
    [[nodiscard]] std::string connection_manager_url() const;  // /ConnectionManager/control

    // Queues replies for a key (see above); replaces what was queued for it.
    void on(const std::string& key, std::vector<FixtureReply> replies);
    // What GetProtocolInfo answers as its Sink (the protocolInfo list, unescaped); empty at
    // first, which is a renderer that tells nothing.
    void set_sink_protocols(std::string sink);
    // Replaces the description document.
    void set_description(std::string xml);
    // A document that a GET of `path` answers with (a service description, say).
    void serve_document(const std::string& path, std::string body);

    // A SOAP fault answer as renderers refuse an action: s:Fault with a UPnPError of that code
    // and description (none when empty).
    [[nodiscard]] static FixtureReply upnp_fault(int code, const std::string& description,
                                                 int status = 500);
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
    // A notification body as renderers send it: LastChange holding the escaped Event document.
    [[nodiscard]] static std::string last_change_body(const std::string& transport_state,
                                                      const std::string& actions = "Play,Stop");

  private:
    FixtureReply answer(const RecordedRequest& r);

    std::string name_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<FixtureReply>> script_;
    std::string description_;
    std::map<std::string, std::string> documents_;  // guarded by mu_
    std::string sink_;  // guarded by mu_
    int next_sid_ = 0;
    HttpFixture fixture_;  // last: its threads use the members above
};

}  // namespace velza::testing
