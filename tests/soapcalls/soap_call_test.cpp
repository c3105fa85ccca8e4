// The SOAP call path: the words each action goes out under, the reader of a renderer's fault, and
// the bounds every call keeps, against a renderer that has left the network.

#include "soapcalls/soap_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "soapcalls/cast_record.h"
#include "soapcalls/rendering_control.h"
#include "soapcalls/sink_protocols.h"
#include "soapcalls/soap_builders.h"
#include "tests/support/dropped_syn.h"

namespace velza::soapcalls {
namespace {

using namespace std::chrono_literals;

// The action's element in its builder's body is the name it goes out under, in its service's
// namespace: the enum and the bodies cannot drift apart.
TEST(SoapCall, EveryActionGoesOutUnderItsUpnpName) {
    struct Case {
        SoapAction action;
        std::string_view name;
        SoapService service;
        Result<std::string> body;
    };
    const std::vector<Case> cases = {
        {SoapAction::SetAVTransportURI, "SetAVTransportURI", SoapService::AVTransport,
         set_av_transport_soap_build("http://h/a.mp4", "video/mp4", "", false, true)},
        {SoapAction::SetNextAVTransportURI, "SetNextAVTransportURI", SoapService::AVTransport,
         set_next_av_transport_soap_build("http://h/b.mp4", "video/mp4", "", false, true)},
        {SoapAction::Play, "Play", SoapService::AVTransport, play_soap_build()},
        {SoapAction::Pause, "Pause", SoapService::AVTransport, pause_soap_build()},
        {SoapAction::Stop, "Stop", SoapService::AVTransport, stop_soap_build()},
        {SoapAction::Seek, "Seek", SoapService::AVTransport, seek_soap_build("0:00:05")},
        {SoapAction::GetPositionInfo, "GetPositionInfo", SoapService::AVTransport,
         get_position_info_soap_build()},
        {SoapAction::GetTransportInfo, "GetTransportInfo", SoapService::AVTransport,
         get_transport_info_soap_build()},
        {SoapAction::GetCurrentTransportActions, "GetCurrentTransportActions",
         SoapService::AVTransport, get_current_transport_actions_soap_build()},
        {SoapAction::GetProtocolInfo, "GetProtocolInfo", SoapService::ConnectionManager,
         get_protocol_info_soap_build()},
        {SoapAction::GetMute, "GetMute", SoapService::RenderingControl, get_mute_soap_build()},
        {SoapAction::SetMute, "SetMute", SoapService::RenderingControl, set_mute_soap_build("1")},
        {SoapAction::GetVolume, "GetVolume", SoapService::RenderingControl,
         get_volume_soap_build()},
        {SoapAction::SetVolume, "SetVolume", SoapService::RenderingControl,
         set_volume_soap_build("5")},
    };
    const std::pair<SoapService, std::string_view> types[] = {
        {SoapService::AVTransport, "urn:schemas-upnp-org:service:AVTransport:1"},
        {SoapService::ConnectionManager, "urn:schemas-upnp-org:service:ConnectionManager:1"},
        {SoapService::RenderingControl, "urn:schemas-upnp-org:service:RenderingControl:1"},
    };
    for (const auto& [service, type] : types) {
        EXPECT_EQ(service_type(service), type);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(action_name(c.action), c.name);
        EXPECT_EQ(service_of(c.action), c.service);
        ASSERT_TRUE(c.body);
        const std::string element = "<u:" + std::string(c.name) + " xmlns:u=\"" +
                                    std::string(service_type(c.service)) + "\">";
        EXPECT_NE(c.body->find(element), std::string::npos) << *c.body;
    }
}

std::string envelope(const std::string& inner) {
    return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// One reader for both ways a fault is told: the refusal of a transport call ("UPnP error 714:
// Illegal MIME-type") and the text of a position or seek call's error.
TEST(SoapCall, OneReaderForARenderersFault) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> text;     // SoapFault::text, when it is a fault
        std::optional<std::string> refusal;  // UpnpFault::message, when it has a UPnP error
    };
    const std::vector<Case> cases = {
        {"code and description",
         envelope("<s:Fault><faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>714"
                  "</errorCode><errorDescription>Illegal MIME-type</errorDescription></UPnPError>"
                  "</detail></s:Fault>"),
         "Illegal MIME-type", "UPnP error 714: Illegal MIME-type"},
        {"a pretty-printed description is one line in a refusal",
         envelope("<s:Fault><detail><u:UPnPError xmlns:u=\"urn:x\"><u:errorCode> 402 </u:errorCode>"
                  "<u:errorDescription>\n Invalid Args\n</u:errorDescription></u:UPnPError>"
                  "</detail></s:Fault>"),
         "\n Invalid Args\n", "UPnP error 402: Invalid Args"},
        {"code only",
         envelope("<s:Fault><detail><UPnPError><errorCode>701</errorCode></UPnPError></detail>"
                  "</s:Fault>"),
         "UPnP error 701", "UPnP error 701"},
        {"a code that is no number",
         envelope("<s:Fault><detail><UPnPError><errorCode>x1</errorCode></UPnPError></detail>"
                  "</s:Fault>"),
         "UPnP error x1", std::nullopt},
        {"faultstring only", envelope("<s:Fault><faultstring>Busy</faultstring></s:Fault>"), "Busy",
         std::nullopt},
        {"an empty fault", envelope("<s:Fault></s:Fault>"), "SOAP fault", std::nullopt},
        {"an answer", envelope("<u:PlayResponse xmlns:u=\"urn:x\"></u:PlayResponse>"), std::nullopt,
         std::nullopt},
        {"no XML", "busy", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = read_soap_fault(c.body);
        ASSERT_EQ(fault.has_value(), c.text.has_value());
        EXPECT_EQ(soap_fault_text(c.body), c.text);
        auto refusal = upnp_fault(c.body);
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->message(), *c.refusal);
        }
    }
}

// A renderer that has left the network drops our SYNs. Every call gives up on it at its connect
// bound, well before its bound on the answer, with the error of a connection that did not come:
// a Pause no longer waits for the system's SYN retries, nor the keys pressed after it. (The
// calls through the client with retries, Stop, SetAVTransportURI and SUBSCRIBE, keep the same
// bound for each of their attempts.) They run side by side, so the test waits one bound.
TEST(SoapCall, EveryCallGivesUpOnARendererThatDropsItsSyns) {
    testing::DroppedSynPort gone;
    ASSERT_TRUE(gone.ok()) << "the listener's queue could not be filled";
    auto record = make_cast_record();
    record->av_transport_control_url = gone.url("/ctl");
    record->av_transport_event_url = gone.url("/evt");
    record->rendering_control_url = gone.url("/rc");
    const std::string rc = record->rendering_control_url;
    auto message = [](const Status& st) { return st ? std::string("done") : st.error().message(); };
    auto error = [](const auto& r) { return r ? std::string("done") : r.error().message(); };
    struct Case {
        const char* prefix;
        std::function<std::string()> call;
        std::string ending = "";  // the dial's time-out when empty
    };
    const std::vector<Case> cases = {
        {"SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Do POST error: ",
         [&] { return message(record->send_to_renderer("Pause")); }},
        {"SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Do POST error: ",
         [&] { return message(record->send_to_renderer("Play")); }},
        {"GetMuteSoapCall Do POST error: ", [&] { return error(get_mute(rc)); }},
        {"SetMuteSoapCall Do POST error: ", [&] { return message(set_mute(rc, "1")); }},
        {"GetVolumeSoapCall Do POST error: ", [&] { return error(get_volume(rc)); }},
        {"SetMuteSoapCall Do POST error: ", [&] { return message(set_volume(rc, "5")); }},
        {"GetPositionInfoSoapCall Do POST error: ",
         [&] { return error(record->get_position_info()); }},
        {"GetTransportInfoSoapCall Do POST error: ",
         [&] { return error(record->get_transport_info()); }},
        {"SeekSoapCall Do POST error: ", [&] { return message(record->seek(5s)); }},
        {"transcoded seek Do POST error: ",
         [&] { return message(record->replay_from("http://127.0.0.1:3500/a?start=5")); }},
        // Asked at every start and bounded as a whole, by less than the connect bound.
        {"GetProtocolInfo Do POST error: ",
         [&] { return error(get_sink_protocols(gone.url("/cm"))); },
         "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        {"UnsubscribeSoapCall Do UNSUBSCRIBE error: ",
         [&] { return message(record->unsubscribe("abc")); }},
    };
    std::vector<std::future<std::string>> running;
    for (const auto& c : cases) {
        running.push_back(std::async(std::launch::async, c.call));
    }
    const std::string dial = "dial tcp 127.0.0.1:" + std::to_string(gone.port()) + ": i/o timeout";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].prefix);
        const std::string m = running[i].get();
        EXPECT_TRUE(m.starts_with(cases[i].prefix)) << m;
        EXPECT_TRUE(m.ends_with(cases[i].ending.empty() ? dial : cases[i].ending)) << m;
    }
    EXPECT_EQ(renderer_retry_policy().connect_timeout, kConnectBound);
    EXPECT_EQ(kConnectBound, 5s);
}

}  // namespace
}  // namespace velza::soapcalls
