// The fake renderer itself, as other test folders rely on it: its description document, its
// default and scripted answers, and the notifications it sends.

#include "tests/support/fake_renderer.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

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

}  // namespace
}  // namespace velza::testing
