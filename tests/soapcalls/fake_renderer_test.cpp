// The fake renderer itself, as other test folders rely on it: its description document, its
// default and scripted answers, and the notifications it sends.

#include "tests/support/fake_renderer.h"

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/sink_protocols.h"
#include "tests/support/family_renderers.h"

namespace velza::testing {
namespace {

TEST(FakeRenderer, ServesItsDescriptionAndScriptedAnswers) {
    FakeRenderer record("Lounge TV");
    auto desc = http_do(HttpRequest{"GET", record.description_url(), {}, ""});
    ASSERT_TRUE(desc) << desc.error().message();
    EXPECT_EQ(desc->status, 200);
    EXPECT_NE(desc->body.find("<friendlyName>Lounge TV</friendlyName>"), std::string::npos);
    EXPECT_NE(desc->body.find("<controlURL>/AVTransport/control</controlURL>"), std::string::npos);

    FixtureReply slow;
    slow.status = 503;
    slow.delay = std::chrono::milliseconds(50);
    record.on("Play", {slow, FixtureReply{}});
    HttpRequest play{"POST",
                     record.control_url(),
                     {{"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}},
                     ""};
    auto first = http_do(play);
    auto second = http_do(play);
    auto third = http_do(play);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(third->status, 200) << "the last reply repeats";
    EXPECT_EQ(record.requests("Play").size(), 3u);

    auto sub = http_do(HttpRequest{"SUBSCRIBE", record.event_url(), {}, ""});
    ASSERT_TRUE(sub);
    EXPECT_EQ(header_value(sub->headers, "SID"), "uuid:fake-sid-1");
    EXPECT_EQ(header_value(sub->headers, "TIMEOUT"), "Second-1800");
}

TEST(FakeRenderer, SendsNotifications) {
    HttpFixture callback([](const RecordedRequest&) { return FixtureReply{}; });
    std::string body = FakeRenderer::last_change_body("PLAYING");
    EXPECT_EQ(FakeRenderer::notify(callback.base_url() + "/cb", "uuid:x", body, 3), 200);
    auto reqs = callback.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "NOTIFY");
    EXPECT_EQ(reqs[0].target, "/cb");
    EXPECT_EQ(reqs[0].header("SID"), "uuid:x");
    EXPECT_EQ(reqs[0].header("SEQ"), "3");
    EXPECT_EQ(reqs[0].header("NTS"), "upnp:propchange");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_NE(body.find("&lt;TransportState val=&quot;PLAYING&quot;/&gt;"), std::string::npos);
}

// The fake's own events: set off by the requests of their rows, to the newest first SUBSCRIBE's
// callback with its SID, numbered from 0, only the variables given; an event before the answer
// arrives before that answer does.
TEST(FakeRenderer, SendsItsOwnEventsFromATable) {
    using namespace std::chrono_literals;
    HttpFixture callback([](const RecordedRequest&) { return FixtureReply{}; });
    FakeRenderer renderer;
    const auto out = std::nullopt;
    // clang-format off
    renderer.on_events({
        {"SUBSCRIBE", true,  100ms, "STOPPED",         "Play", "",                    out},
        {"Play",      false, 0ms,   "PLAYING",         out,    "",                    out},
        {"Play",      false, 20ms,  out,               out,    "<AVTransportURI val=\"u\"/>", out},
        {"Play",      false, 20ms,  "PAUSED_PLAYBACK", out,    "",                    7u},
        {"Play",      false, 20ms,  "PLAYING",         out,    "",                    3u},
        {"Play",      false, 20ms,  "STOPPED",         out,    "",                    out},
    });
    // clang-format on
    auto sub = http_do(
        HttpRequest{"SUBSCRIBE",
                    renderer.event_url(),
                    {{"CALLBACK", "<" + callback.base_url() + "/cb>"}, {"NT", "upnp:event"}},
                    ""});
    ASSERT_TRUE(sub);
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(callback.wait_for_requests(1, 5s));
    EXPECT_LT(callback.requests()[0].at, answered) << "the initial event precedes the answer";
    HttpRequest play{"POST",
                     renderer.control_url(),
                     {{"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}},
                     ""};
    ASSERT_TRUE(http_do(play));
    ASSERT_TRUE(renderer.wait_for_events(6, 5s));

    struct Want {
        std::string seq;
        std::string has, lacks;
    };
    const Want want[] = {
        {"0", "TransportState val=&quot;STOPPED", "nothing"},
        {"1", "TransportState val=&quot;PLAYING", "CurrentTransportActions"},
        {"2", "AVTransportURI", "TransportState"},
        {"7", "PAUSED_PLAYBACK", "CurrentTransportActions"},
        {"3", "TransportState val=&quot;PLAYING", "CurrentTransportActions"},
        {"8", "TransportState val=&quot;STOPPED", "CurrentTransportActions"},
    };
    auto reqs = callback.requests();
    ASSERT_EQ(reqs.size(), std::size(want));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reqs[i].method, "NOTIFY");
        EXPECT_EQ(reqs[i].target, "/cb");
        EXPECT_EQ(reqs[i].header("SID"), "uuid:fake-sid-1");
        EXPECT_EQ(reqs[i].header("SEQ"), want[i].seq);
        EXPECT_NE(reqs[i].body.find(want[i].has), std::string::npos) << reqs[i].body;
        EXPECT_EQ(reqs[i].body.find(want[i].lacks), std::string::npos) << reqs[i].body;
    }
    for (const auto& e : renderer.sent_events()) {
        EXPECT_EQ(e.status, 200);
    }
}

// The Samsung fake judges the metadata as such a set does: a text/srt res beside the media makes
// it refuse the URI with 714, the Samsung elements alone do not. The set that lists MPEG-TS only
// says so in its Sink list.
TEST(FamilyRenderers, EachBehavesAsItsFamilyIsDocumented) {
    FakeRenderer samsung("Samsung");
    make_caption_header_tv(samsung);
    struct Case {
        const char* name;
        soapcalls::DidlStyle style;
        bool refused;
    };
    const Case cases[] = {
        {"a text/srt res", {}, true},
        {"the Samsung elements only", {.srt_resource = false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = soapcalls::make_cast_record();
        record->av_transport_control_url = samsung.control_url();
        record->media_url = "http://127.0.0.1:1/movie.mp4";
        record->media_type = "video/mp4";
        record->subtitles_url = "http://127.0.0.1:1/movie.srt";
        record->didl_style = c.style;
        auto st = record->set_av_transport_uri();
        EXPECT_EQ(!st, c.refused);
        if (!st) {
            EXPECT_NE(st.error().message().find("714"), std::string::npos) << st.error().message();
        }
    }

    FakeRenderer lg("LG");
    make_time_seek_tv(lg);
    auto sink = soapcalls::get_sink_protocols(lg.connection_manager_url());
    ASSERT_TRUE(sink) << sink.error().message();
    EXPECT_TRUE(sink->accepts("video/mpeg"));
    EXPECT_FALSE(sink->accepts("video/mp4"));
    EXPECT_FALSE(sink->accepts("video/x-matroska"));
}

}  // namespace
}  // namespace velza::testing
