#include "tests/support/fake_renderer.h"

#include "base/http_client.h"

namespace velza::testing {

namespace {

std::string default_description(const std::string& name) {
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
           "<controlURL>/RenderingControl/control</controlURL>"
           "<eventSubURL>/RenderingControl/event</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
           "<SCPDURL>/ConnectionManager/scpd.xml</SCPDURL>"
           "<controlURL>/ConnectionManager/control</controlURL>"
           "<eventSubURL>/ConnectionManager/event</eventSubURL></service>"
           "</serviceList></device></root>";
}

std::string xml_escape_simple(const std::string& s);

std::string soap_response(const std::string& action, const std::string& service,
                          const std::string& sink) {
    std::string inner;
    if (action == "GetProtocolInfo") {
        inner = "<Source></Source><Sink>" + xml_escape_simple(sink) + "</Sink>";
    } else if (action == "GetMute") {
        inner = "<CurrentMute>0</CurrentMute>";
    } else if (action == "GetVolume") {
        inner = "<CurrentVolume>50</CurrentVolume>";
    }
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/")"
           R"( s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
           action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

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

FakeRenderer::FakeRenderer(std::string friendly_name)
    : name_(std::move(friendly_name)),
      description_(default_description(name_)),
      fixture_([this](const RecordedRequest& r) { return answer(r); }) {}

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

void FakeRenderer::on(const std::string& key, std::vector<FixtureReply> replies) {
    std::lock_guard lk(mu_);
    script_[key] = std::move(replies);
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

void FakeRenderer::serve_document(const std::string& path, std::string body) {
    std::lock_guard lk(mu_);
    documents_[path] = std::move(body);
}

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

FixtureReply FakeRenderer::answer(const RecordedRequest& r) {
    std::string key = key_of(r);
    std::lock_guard lk(mu_);
    auto it = script_.find(key);
    if (it != script_.end() && !it->second.empty()) {
        FixtureReply reply = it->second.front();
        if (it->second.size() > 1) {
            it->second.erase(it->second.begin());
        }
        return reply;
    }
    if (key == "SUBSCRIBE") {
        return subscribed("uuid:fake-sid-" + std::to_string(++next_sid_));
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
        std::string service = r.target.starts_with("/RenderingControl")
                                  ? "urn:schemas-upnp-org:service:RenderingControl:1"
                              : r.target.starts_with("/ConnectionManager")
                                  ? "urn:schemas-upnp-org:service:ConnectionManager:1"
                                  : "urn:schemas-upnp-org:service:AVTransport:1";
        FixtureReply reply;
        reply.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
        reply.body = soap_response(key, service, sink_);
        return reply;
    }
    FixtureReply unknown;
    unknown.status = 501;
    return unknown;
}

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

}  // namespace velza::testing
