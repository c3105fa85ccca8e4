// The transport calls against a fake renderer over real sockets: the order of the messages of a
// cast, their exact header lines and bodies, and Stop with and without subscriptions.

#include <gtest/gtest.h>

#include "soapcalls/cast_record.h"
#include "soapcalls/soap_builders.h"
#include "soapcalls/soap_call.h"
#include "tests/support/cast_fixture.h"
#include "tests/support/skipping_clock.h"
#include "tests/support/soap_wire.h"

namespace velza::soapcalls {
namespace {

using castfixture::ArmedTimers;
using castfixture::cast_to;
using castfixture::RecordedTimer;
using testing::FakeRenderer;
using testing::FixtureReply;
using wire::expect_request;
using wire::soap_lines;

FixtureReply Status(int code, std::string body = "") {
    FixtureReply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

TEST(SendtoTV, StartOfACastSubscribesSetsTheURIAndPlays) {
    FakeRenderer renderer;
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    auto st = record->send_to_renderer("Play1");
    ASSERT_TRUE(st) << st.error().message();

    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    expect_request(reqs[0], "SUBSCRIBE /AVTransport/event HTTP/1.1",
                   {{"CALLBACK", "<http://127.0.0.1:3500/cbXyZ>"},
                    {"Connection", "close"},
                    {"NT", "upnp:event"},
                    {"TIMEOUT", "Second-300"},
                    {"USER-AGENT", "windows  UPnP/1.1 Velza"}});
    EXPECT_EQ(reqs[0].body, "");
    expect_request(reqs[1], "POST /AVTransport/control HTTP/1.1",
                   soap_lines("AVTransport", "SetAVTransportURI"));
    auto set_body =
        set_av_transport_soap_build(record->media_url, record->media_type, record->subtitles_url,
                                    record->transcode, record->seekable);
    ASSERT_TRUE(set_body);
    EXPECT_EQ(reqs[1].body, *set_body);
    expect_request(reqs[2], "POST /AVTransport/control HTTP/1.1",
                   soap_lines("AVTransport", "Play"));
    EXPECT_EQ(reqs[2].body, *play_soap_build());

    auto flag = record->stop_ends_cast("fake-sid-1");
    ASSERT_TRUE(flag);
    EXPECT_FALSE(*flag);
    ASSERT_EQ(armed->delays.size(), 1u);
    EXPECT_EQ(armed->delays[0], std::chrono::seconds(360));  // Second-1800 granted
    EXPECT_EQ(record->subscriptions().renewals.count("fake-sid-1"), 1u);
}

TEST(SendtoTV, ActionsPostTheirBodiesOnceWhateverTheAnswer) {
    struct Case {
        std::string word;
        FixtureReply reply;
        std::string body;
    };
    const std::string fault =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring></s:Fault></s:Body>"
        "</s:Envelope>";
    std::vector<Case> cases = {
        {"Play", Status(500, fault), *play_soap_build()},
        {"Play", Status(200), *play_soap_build()},
        {"Pause", Status(500, fault), *pause_soap_build()},
        {"Pause", Status(404), *pause_soap_build()},
        {"Seek", Status(401), ""},  // an unknown word posts an empty body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " answered " + std::to_string(c.reply.status));
        FakeRenderer renderer;
        renderer.on(c.word, {c.reply});
        auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
        auto st = record->send_to_renderer(c.word);
        ASSERT_TRUE(st) << st.error().message();
        auto reqs = renderer.requests();
        ASSERT_EQ(reqs.size(), 1u) << "not repeated";
        expect_request(reqs[0], "POST /AVTransport/control HTTP/1.1",
                       soap_lines("AVTransport", c.word));
        EXPECT_EQ(reqs[0].body, c.body);
    }
}

TEST(SendtoTV, StopWithoutSubscriptionsClearsTimersAndPostsStop) {
    FakeRenderer renderer;
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    // A renewal left pending by an earlier subscription.
    record->schedule_renewal("old", "300");
    ASSERT_EQ(armed->timers.size(), 1u);
    auto left = armed->timers[0];
    auto st = record->send_to_renderer("Stop");
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    expect_request(reqs[0], "POST /AVTransport/control HTTP/1.1",
                   soap_lines("AVTransport", "Stop"));
    EXPECT_EQ(reqs[0].body, *stop_soap_build());
    EXPECT_TRUE(left->stopped());
    EXPECT_TRUE(record->subscriptions().renewals.empty());
}

TEST(SendtoTV, StopUnsubscribesEverySubscriptionThenStops) {
    FakeRenderer renderer;
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    ASSERT_TRUE(record->send_to_renderer("Play1"));
    ASSERT_TRUE(record->subscribe(""));  // a second subscription: fake-sid-2
    ASSERT_EQ(armed->timers.size(), 2u);
    renderer.clear();

    auto st = record->send_to_renderer("Stop");
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    expect_request(reqs[0], "UNSUBSCRIBE /AVTransport/event HTTP/1.1",
                   {{"Connection", "close"}, {"SID", "uuid:fake-sid-1"}});
    expect_request(reqs[1], "UNSUBSCRIBE /AVTransport/event HTTP/1.1",
                   {{"Connection", "close"}, {"SID", "uuid:fake-sid-2"}});
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(FakeRenderer::key_of(reqs[2]), "Stop");
    for (const auto& t : armed->timers) {
        EXPECT_TRUE(t->stopped());
    }
    for (const char* id : {"fake-sid-1", "fake-sid-2"}) {
        EXPECT_FALSE(record->stop_ends_cast(id)) << id;
    }
    EXPECT_TRUE(record->subscriptions().renewals.empty());
    EXPECT_TRUE(record->subscriptions().states.empty());
}

TEST(SendtoTV, StopEndsAtTheFirstUnsubscribeThatCannotBeSent) {
    FakeRenderer renderer;
    FixtureReply hang;
    hang.hang_up = true;
    renderer.on("UNSUBSCRIBE", {Status(200), hang, Status(200)});
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    for (const char* id : {"a", "b", "c"}) {
        record->add_subscription_state(id);
    }
    record->schedule_renewal("a", "300");
    ASSERT_EQ(armed->timers.size(), 1u);
    auto timer = armed->timers[0];

    auto st = record->send_to_renderer("Stop");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(
        "SendtoTV unsubscribe call error: UnsubscribeSoapCall Do UNSUBSCRIBE error: "))
        << st.error().message();
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u) << "no third UNSUBSCRIBE and no Stop";
    EXPECT_EQ(reqs[0].header("SID"), "uuid:a");
    EXPECT_EQ(reqs[1].header("SID"), "uuid:b");
    EXPECT_FALSE(record->stop_ends_cast("b")) << "forgotten although the request failed";
    auto c = record->stop_ends_cast("c");
    ASSERT_TRUE(c) << "the third subscription stays";
    EXPECT_FALSE(timer->stopped());
}

TEST(SendtoTV, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        std::string word;
        std::function<void(CastRecord&)> spoil;
        std::string prefix;
        std::size_t requests;
    };
    std::vector<Case> cases = {
        {"event URL", "Play1", [](CastRecord& t) { t.av_transport_event_url = "http://h:x/"; },
         "SendtoTV subscribe call error: SubscribeSoapCall #1 parse error: parse ", 0},
        {"callback URL", "Play1", [](CastRecord& t) { t.callback_url = "%zz"; },
         "SendtoTV subscribe call error: SubscribeSoapCall #2 parse error: parse ", 0},
        {"control URL at set URI", "Play1",
         [](CastRecord& t) { t.av_transport_control_url = "http://h:x/"; },
         "SendtoTV set AVT Transport error: setAVTransportSoapCall parse error: parse ", 1},
        {"control URL at play", "Play",
         [](CastRecord& t) { t.av_transport_control_url = "http://h:x/"; },
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall parse error: parse ", 0},
        {"plain client send failure", "Pause",
         [](CastRecord& t) { t.av_transport_control_url = "ftp://127.0.0.1/x"; },
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Do POST error: ", 0},
        {"retry client refuses a scheme", "Stop",
         [](CastRecord& t) { t.av_transport_control_url = "ftp://u:pw@127.0.0.1/x"; },
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Do POST error: POST "
         "ftp://u:xxxxx@127.0.0.1/x giving up after 1 attempt(s): ",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        auto armed = std::make_shared<ArmedTimers>();
        auto record = cast_to(renderer, armed);
        c.spoil(*record);
        auto st = record->send_to_renderer(c.word);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
        EXPECT_EQ(renderer.requests().size(), c.requests);
    }
    // A failure after the subscription leaves it and its timer for a later Stop.
    FakeRenderer renderer;
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    record->av_transport_control_url = "http://h:x/";
    ASSERT_FALSE(record->send_to_renderer("Play1"));
    EXPECT_TRUE(record->stop_ends_cast("fake-sid-1"));
    EXPECT_EQ(armed->timers.size(), 1u);
}

TEST(SendtoTV, UpnpFaultsAreTheRenderersAnswer) {
    struct Case {
        std::string word;
        std::string refused;  // the action that answers the fault
        std::string message;
        std::size_t posts;  // POSTs the call made
    };
    const std::vector<Case> cases = {
        {"Play1", "SetAVTransportURI",
         "SendtoTV set AVT Transport error: setAVTransportSoapCall refused: UPnP error 714: "
         "Illegal MIME-type",
         1},
        {"Play1", "Play",
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Play refused: UPnP "
         "error 714: Illegal MIME-type",
         2},
        {"Pause", "Pause",
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Pause refused: UPnP "
         "error 714: Illegal MIME-type",
         1},
        // Stop goes through the client with retries: a fault is not asked again.
        {"Stop", "Stop",
         "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Stop refused: UPnP "
         "error 714: Illegal MIME-type",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word + " refused at " + c.refused);
        FakeRenderer renderer;
        renderer.on(c.refused, {FakeRenderer::upnp_fault(714, "Illegal MIME-type")});
        auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
        auto st = record->send_to_renderer(c.word);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size() + renderer.requests("Play").size() +
                      renderer.requests("Pause").size() + renderer.requests("Stop").size(),
                  c.posts);
    }
}

// The start of a cast asks a renderer that refused its Play what it is doing: rygel starts a URI
// set while it plays by itself and refuses the Play that follows with 701.
TEST(SendtoTV, APlayRefusalCountsAsDoneWhereTheCallerSaysSo) {
    FakeRenderer renderer;
    renderer.on("Play",
                {FakeRenderer::upnp_fault(kTransitionNotAvailable, "Transition not available")});
    renderer.on("GetTransportInfo",
                {FakeRenderer::action_answer(
                    "GetTransportInfo",
                    "<CurrentTransportState>PLAYING</CurrentTransportState>"
                    "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1"
                    "</CurrentSpeed>")});
    auto record = cast_to(renderer, nullptr);
    auto playing = [&](const UpnpFault& fault) {
        return fault.code == kTransitionNotAvailable && record->get_transport_info() == "PLAYING";
    };
    auto st = record->send_transport_action(SoapAction::Play, playing);
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[0], "POST /AVTransport/control HTTP/1.1",
                   soap_lines("AVTransport", "Play"));
    EXPECT_EQ(reqs[0].body, *play_soap_build());
    expect_request(reqs[1], "POST /AVTransport/control HTTP/1.1",
                   soap_lines("AVTransport", "GetTransportInfo"));
    EXPECT_EQ(reqs[1].body, *get_transport_info_soap_build());

    // A refusal the caller does not name is the error it always was.
    st = record->send_transport_action(SoapAction::Play,
                                       [](const UpnpFault& fault) { return fault.code == 714; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "AVTransportActionSoapCall Play refused: UPnP error 701: Transition not available");
    EXPECT_EQ(renderer.requests("Play").size(), 2u);

    renderer.on("GetTransportInfo", {FakeRenderer::upnp_fault(501, "Action Failed")});
    auto state = record->get_transport_info();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message(), "GetTransportInfoSoapCall fault: Action Failed");
}

// The waits between the tries pass on a clock that skips them and tells how long each was.
TEST(SendtoTV, StopAnswered500FourTimesGivesUpAfterWaitsOf124Seconds) {
    FakeRenderer renderer;
    renderer.on("Stop", {Status(500)});
    testing::SkippingClock clock;
    auto record = cast_to(renderer, nullptr);
    record->clock = &clock;
    auto st = record->send_to_renderer("Stop");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "SendtoTV Play/Stop/Pause action error: AVTransportActionSoapCall Do POST error: "
              "POST " +
                  renderer.control_url() +
                  " giving up after 4 attempt(s): unexpected HTTP status 500 Internal Server "
                  "Error");
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i + 1].body, reqs[0].body);
    }
    using std::chrono::milliseconds;
    EXPECT_EQ(clock.waits(),
              (std::vector<milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                         std::chrono::seconds(4)}));
}

TEST(SendtoTV, StopAnswered503HonoursRetryAfter) {
    FakeRenderer renderer;
    FixtureReply busy = Status(503);
    busy.headers = {{"Retry-After", "3"}};
    renderer.on("Stop", {busy, Status(200)});
    testing::SkippingClock clock;
    auto record = cast_to(renderer, nullptr);
    record->clock = &clock;
    auto st = record->send_to_renderer("Stop");
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
}

}  // namespace
}  // namespace velza::soapcalls
