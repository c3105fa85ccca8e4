// Subscriptions against a fake renderer: what is read from the SUBSCRIBE answer, the renewal
// delays (through the record's timer seam, so nobody waits minutes), renewals refused, and the
// renewal chain with real timers.

#include "soapcalls/subscriptions.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/timer.h"
#include "tests/support/cast_fixture.h"
#include "tests/support/skipping_clock.h"
#include "tests/support/soap_wire.h"

namespace velza::soapcalls {
namespace {

using castfixture::ArmedTimers;
using castfixture::cast_to;
using std::chrono::seconds;
using testing::FakeRenderer;
using testing::FixtureReply;
using wire::expect_request;

// A reply that differs from a default FixtureReply in its status alone, so it brings no SID or
// TIMEOUT.
FixtureReply Status(int code) {
    FixtureReply r;
    r.status = code;
    return r;
}

TEST(Subscriptions, ReadingTheAnswer) {
    struct Case {
        std::string in, id;
    };
    // One leading "uuid:" is removed, in lower case only and only once: "uuid:uuid:9" becomes
    // "uuid:9" and "UUID:12" stays whole. "uuid:" alone leaves an empty ID, which has a test of
    // its own below.
    for (const auto& c : std::vector<Case>{{"uuid:1234", "1234"},
                                           {"1234", "1234"},
                                           {"uuid:", ""},
                                           {"uuid", "uuid"},
                                           {"UUID:12", "UUID:12"},
                                           {"uuid:uuid:9", "uuid:9"}}) {
        EXPECT_EQ(subscription_id(c.in), c.id) << c.in;
    }
    struct TCase {
        std::string in, out;
    };
    // What is removed is not the word "Second-" but any leading run of its characters: S, e, c, o,
    // n, d and the hyphen. So "dence-7" gives "7", "Seconds-5" stops at the s, and "Second--5"
    // loses its minus sign and gives "5". "infinite" survives because i is not among them.
    for (const auto& c : std::vector<TCase>{{"Second-1800", "1800"},
                                            {"Second-infinite", "infinite"},
                                            {"second-30", "second-30"},  // lower-case s stays
                                            {"Second--5", "5"},
                                            {"Seconds-5", "s-5"},
                                            {"dence-7", "7"},
                                            {"300", "300"},
                                            {"", ""}}) {
        EXPECT_EQ(timeout_text(c.in), c.out) << c.in;
    }
}

// Above 20 s the delay is a fifth of the granted time, rounded down: 29 gives 5 and 30 gives 6. Up
// to 20 s, zero and negative numbers included, it is a fixed 5 s, so 20 gives 5 while 21 gives 4.
// The result stops at 100,000,000 s. Text that is not wholly a 64-bit integer gives no delay,
// meaning no renewal; one leading plus sign is allowed, a leading blank is not.
TEST(Subscriptions, RenewalDelays) {
    struct Case {
        std::string granted;
        std::optional<seconds> delay;
    };
    std::vector<Case> cases = {
        {"300", seconds(60)},
        {"1800", seconds(360)},
        {"20", seconds(5)},
        {"21", seconds(4)},
        {"25", seconds(5)},
        {"0", seconds(5)},
        {"-40", seconds(5)},
        {"+100", seconds(20)},
        {"29", seconds(5)},
        {"30", seconds(6)},
        {"infinite", {}},
        {"", {}},
        {"12a", {}},
        {" 300", {}},
        {"+-5", {}},
        {"99999999999999999999", {}},                   // not an integer of 64 bits
        {"9223372036854775807", seconds(100'000'000)},  // bounded, but armed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted);
        EXPECT_EQ(renewal_delay(c.granted), c.delay);
    }
}

// A first SUBSCRIBE counts as granted only for status 200 with its usual reason and a SID. The
// other answers here leave no state and no timer, yet subscribe still returns success and does not
// try again.
TEST(Subscriptions, FirstSubscribeAnswers) {
    struct Case {
        const char* name;
        FixtureReply reply;
        std::string id;                  // state created for it ("" for none)
        // Missing for "infinite" although a state is created: such a subscription is live but has
        // nothing to renew. An answer without TIMEOUT is renewed after 60 s, the same delay a
        // grant of 300 gives.
        std::optional<seconds> renewal;  // timer armed after
    };
    FixtureReply no_timeout = FakeRenderer::subscribed("uuid:abc", "");
    FixtureReply not_ok = FakeRenderer::subscribed("uuid:abc");
    not_ok.status = 202;
    FixtureReply odd_reason = FakeRenderer::subscribed("uuid:abc");
    odd_reason.reason = "Okay";
    std::vector<Case> cases = {
        {"Second-1800", FakeRenderer::subscribed("uuid:1234", "Second-1800"), "1234", seconds(360)},
        {"Second-20", FakeRenderer::subscribed("uuid:1234", "Second-20"), "1234", seconds(5)},
        {"Second-21", FakeRenderer::subscribed("uuid:1234", "Second-21"), "1234", seconds(4)},
        {"Second-0", FakeRenderer::subscribed("uuid:1234", "Second-0"), "1234", seconds(5)},
        {"Second-infinite", FakeRenderer::subscribed("uuid:1234", "Second-infinite"), "1234",
         std::nullopt},
        {"no TIMEOUT", no_timeout, "abc", seconds(60)},
        {"SID without uuid:", FakeRenderer::subscribed("5678"), "5678", seconds(360)},
        {"no SID", FakeRenderer::subscribed("", "Second-300"), "", std::nullopt},
        {"404", Status(404), "", std::nullopt},
        {"202", not_ok, "", std::nullopt},
        {"200 with another reason", odd_reason, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("SUBSCRIBE", {c.reply});
        auto armed = std::make_shared<ArmedTimers>();
        auto record = cast_to(renderer, armed);
        auto st = record->subscribe("");
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(renderer.requests().size(), 1u) << "not retried";
        EXPECT_EQ(record->subscriptions().states.size(), c.id.empty() ? 0u : 1u);
        EXPECT_EQ(record->subscriptions().renewals.size(), c.renewal ? 1u : 0u);
        // The timer is filed under the ID without "uuid:", the same key the state has, so dropping
        // one ID can find both.
        if (c.renewal && !c.id.empty()) {
            EXPECT_EQ(record->subscriptions().renewals.count(c.id), 1u);
        }
        if (!c.id.empty()) {
            auto flag = record->stop_ends_cast(c.id);
            ASSERT_TRUE(flag);
            // A new subscription starts with the flag unset, so the renderer's first STOPPED
            // cannot end the cast.
            EXPECT_FALSE(*flag);
        }
        ASSERT_EQ(armed->delays.size(), c.renewal ? 1u : 0u);
        if (c.renewal) {
            EXPECT_EQ(armed->delays[0], *c.renewal);
        }
    }
}

// An empty SID is not a missing one. Without the header no state is made, as the "no SID" case
// above shows; with an empty one there is a state under "". Renewing it would call subscribe with
// "", which is how a first subscription is asked for.
TEST(Subscriptions, AnEmptySubscriptionIDIsNeverRenewed) {
    for (const char* sid : {"uuid:", ""}) {
        SCOPED_TRACE(sid);
        FakeRenderer renderer;
        FixtureReply reply = FakeRenderer::subscribed("", "Second-300");
        reply.headers.emplace_back("SID", sid);
        renderer.on("SUBSCRIBE", {reply});
        auto armed = std::make_shared<ArmedTimers>();
        auto record = cast_to(renderer, armed);
        ASSERT_TRUE(record->subscribe(""));
        // Its events are still ours, but no timer would turn into a new subscription.
        EXPECT_TRUE(record->stop_ends_cast(""));
        EXPECT_TRUE(armed->delays.empty());
        EXPECT_TRUE(record->subscriptions().renewals.empty());
        EXPECT_EQ(renderer.requests().size(), 1u);
    }
}

TEST(Subscriptions, RenewalSendsTheSIDAndKeepsTheState) {
    FakeRenderer renderer;
    // One reply is listed but two requests follow: the fake answers the renewal with it as well.
    renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:r1", "Second-300")});
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    ASSERT_TRUE(record->subscribe(""));
    // Set by hand so that the check after the renewal can tell a kept state from a new one, whose
    // flag would be false.
    record->let_stop_end_cast("r1");
    ASSERT_EQ(armed->actions.size(), 1u);
    // Runs the stored action on this thread, so the renewal is complete when the call returns and
    // nothing below has to wait.
    armed->actions[0]();  // the timer fires

    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    expect_request(reqs[1], "SUBSCRIBE /AVTransport/event HTTP/1.1",
                   {{"Connection", "close"}, {"SID", "uuid:r1"}, {"TIMEOUT", "Second-300"}});
    // In UPnP eventing a renewal is known by its SID, and CALLBACK and NT belong to a new
    // subscription only. A renewal that carried them too would be an invalid request.
    EXPECT_EQ(reqs[1].header("CALLBACK"), "");
    EXPECT_EQ(reqs[1].header("NT"), "");
    auto flag = record->stop_ends_cast("r1");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(*flag) << "a renewal neither creates nor resets";
    ASSERT_EQ(armed->delays.size(), 2u);
    EXPECT_EQ(armed->delays[1], seconds(60));
    EXPECT_EQ(record->subscriptions().renewals.size(), 1u);
    // The entry for "r1" was replaced, not added to: it now holds the second timer, and the map
    // still has one entry.
    EXPECT_EQ(record->subscriptions().renewals.at("r1"), armed->timers[1]);
}

// The RenderingControl's subscription beside the AVTransport's: each goes to its own event URL
// with the same callback, and so do its renewals and its UNSUBSCRIBE; the ID tells the service.
TEST(Subscriptions, TheRenderingControlsEventsHaveASubscriptionOfTheirOwn) {
    FakeRenderer renderer;
    renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:av1", "Second-300")});
    renderer.on("RenderingControl SUBSCRIBE",
                {FakeRenderer::subscribed("uuid:rc1", "Second-1800")});
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    record->rendering_control_event_url = renderer.rendering_control_event_url();
    ASSERT_TRUE(record->subscribe(""));
    record->subscribe_rendering_control();

    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const wire::Lines first = {{"CALLBACK", "<http://127.0.0.1:3500/cbXyZ>"},
                               {"Connection", "close"},
                               {"NT", "upnp:event"},
                               {"TIMEOUT", "Second-300"},
                               {"USER-AGENT", "windows  UPnP/1.1 Velza"}};
    expect_request(reqs[0], "SUBSCRIBE /AVTransport/event HTTP/1.1", first);
    expect_request(reqs[1], "SUBSCRIBE /RenderingControl/event HTTP/1.1", first);
    EXPECT_EQ(record->event_service("av1"), EventService::AvTransport);
    EXPECT_EQ(record->event_service("rc1"), EventService::RenderingControl);
    EXPECT_EQ(record->event_service("never-granted"), EventService::AvTransport);
    EXPECT_EQ(record->subscriptions().states.size(), 2u);
    ASSERT_EQ(armed->delays.size(), 2u);
    EXPECT_EQ(armed->delays[1], seconds(360));

    armed->actions[1]();  // the RenderingControl's renewal fires
    reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    expect_request(reqs[2], "SUBSCRIBE /RenderingControl/event HTTP/1.1",
                   {{"Connection", "close"}, {"SID", "uuid:rc1"}, {"TIMEOUT", "Second-300"}});

    ASSERT_TRUE(record->close_subscriptions());
    std::map<std::string, std::string> unsubscribed;  // SID -> request line
    for (const auto& r : renderer.requests()) {
        if (r.method == "UNSUBSCRIBE") {
            unsubscribed[r.header("SID")] = r.raw.substr(0, r.raw.find("\r\n"));
        }
    }
    EXPECT_EQ(unsubscribed, (std::map<std::string, std::string>{
                                {"uuid:av1", "UNSUBSCRIBE /AVTransport/event HTTP/1.1"},
                                {"uuid:rc1", "UNSUBSCRIBE /RenderingControl/event HTTP/1.1"}}));
    // A renewal that fires after the Stop still knows where its subscription was.
    EXPECT_EQ(record->event_service("rc1"), EventService::RenderingControl);
}

// A RenderingControl that names no event URL, refuses the SUBSCRIBE or cannot be reached costs
// the cast nothing: no error, no subscription, the AVTransport's untouched. One made while a
// Stop closed the cast is cancelled at once.
TEST(Subscriptions, ARenderingControlWithoutEventsLeavesTheCastAsItWas) {
    struct Case {
        const char* name;
        bool named;
        std::optional<FixtureReply> reply;
        std::size_t rc_requests;
    };
    const std::vector<Case> cases = {
        {"no event URL", false, std::nullopt, 0},
        {"404", true, Status(404), 1},
        {"412", true, Status(412), 1},
        {"granted without a SID", true, FakeRenderer::subscribed("", "Second-300"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:av1", "Second-300")});
        if (c.reply) {
            renderer.on("RenderingControl SUBSCRIBE", {*c.reply});
        }
        auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
        if (c.named) {
            record->rendering_control_event_url = renderer.rendering_control_event_url();
        }
        ASSERT_TRUE(record->subscribe(""));
        record->subscribe_rendering_control();
        EXPECT_EQ(renderer.requests("RenderingControl SUBSCRIBE").size(), c.rc_requests);
        EXPECT_EQ(record->subscriptions().states.size(), 1u);
        EXPECT_TRUE(record->stop_ends_cast("av1"));
    }

    FakeRenderer renderer;
    auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
    record->rendering_control_event_url = renderer.rendering_control_event_url();
    ASSERT_TRUE(record->subscribe(""));
    ASSERT_TRUE(record->close_subscriptions());  // a Stop, while the start goes on
    record->subscribe_rendering_control();
    EXPECT_EQ(renderer.requests("RenderingControl SUBSCRIBE").size(), 1u);
    EXPECT_EQ(renderer.requests("RenderingControl UNSUBSCRIBE").size(), 1u);
    EXPECT_TRUE(record->subscriptions().states.empty());
}

// A renewal refused (a renderer that restarted answers 412: it knows the SID no more) is the
// first sign that no report will come again on that subscription: the old one is given up and
// a new one made. Without that the cast showed its last state for good.
TEST(Subscriptions, RenewalRefusedUnsubscribesAndSubscribesAgain) {
    FakeRenderer renderer;
    renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:r1", "Second-300"), Status(412),
                              FakeRenderer::subscribed("uuid:r2", "Second-300")});
    auto armed = std::make_shared<ArmedTimers>();
    auto record = cast_to(renderer, armed);
    ASSERT_TRUE(record->subscribe(""));
    auto st = record->subscribe("r1");  // what the timer's action runs
    ASSERT_TRUE(st) << st.error().message();

    auto reqs = renderer.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(FakeRenderer::key_of(reqs[1]), "SUBSCRIBE");
    expect_request(reqs[2], "UNSUBSCRIBE /AVTransport/event HTTP/1.1",
                   {{"Connection", "close"}, {"SID", "uuid:r1"}});
    EXPECT_EQ(FakeRenderer::key_of(reqs[3]), "SUBSCRIBE");
    EXPECT_FALSE(reqs[3].header("NT").empty()) << "a first SUBSCRIBE, not a renewal";
    EXPECT_TRUE(reqs[3].header("SID").empty());
    EXPECT_FALSE(record->stop_ends_cast("r1"));
    EXPECT_TRUE(record->stop_ends_cast("r2").has_value()) << "the new subscription is held";
    EXPECT_EQ(armed->delays.size(), 2u) << "the new one is renewed in turn";
    EXPECT_EQ(record->subscriptions().renewals.count("r2"), 1u);
}

// Who is told of a renewal that found the renderer changed, and when nothing follows: a
// subscription cancelled while its timer stayed (the end of the media) is not made again.
TEST(Subscriptions, RenewalThatFindsTheRendererChangedTellsTheCast) {
    struct Case {
        std::string name;
        bool cancelled;  // unsubscribed before its timer fired
        bool gone;       // the renderer does not answer at all
        std::optional<SubscriptionLoss> told;
    };
    for (const auto& c : {Case{"refused", false, false, SubscriptionLoss::Refused},
                          Case{"refused after cancel", true, false, std::nullopt},
                          Case{"unreachable", false, true, SubscriptionLoss::Unreachable},
                          Case{"unreachable after cancel", true, true, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:r1", "Second-300"), Status(412)});
        auto armed = std::make_shared<ArmedTimers>();
        auto record = cast_to(renderer, armed);
        testing::SkippingClock clock;
        record->clock = &clock;
        std::vector<SubscriptionLoss> told;
        record->subscription_lost = [&](SubscriptionLoss loss) { told.push_back(loss); };
        ASSERT_TRUE(record->subscribe(""));
        if (c.cancelled) {
            ASSERT_TRUE(record->unsubscribe("r1"));
        }
        if (c.gone) {
            FixtureReply hang;
            hang.hang_up = true;
            renderer.on("SUBSCRIBE", {hang});
        }
        renderer.clear();
        (void)record->subscribe("r1");
        if (c.told) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], *c.told);
        } else {
            EXPECT_TRUE(told.empty());
        }
        for (const auto& r : renderer.requests("SUBSCRIBE")) {
            EXPECT_FALSE(r.header("SID").empty()) << "the cast, not the renewal, subscribes again";
        }
    }
}

// A renewal answered with 200 but without a SID, or without a number of seconds, is not a refusal.
// Nothing is sent and no new timer is armed, but the state stays, so events that still arrive are
// recognised.
TEST(Subscriptions, RenewalWithoutSIDOrNumberLapsesQuietly) {
    for (auto reply : {FakeRenderer::subscribed("", "Second-300"),
                       FakeRenderer::subscribed("uuid:r1", "Second-infinite")}) {
        FakeRenderer renderer;
        renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:r1", "Second-300"), reply});
        auto armed = std::make_shared<ArmedTimers>();
        auto record = cast_to(renderer, armed);
        ASSERT_TRUE(record->subscribe(""));
        ASSERT_TRUE(record->subscribe("r1"));
        EXPECT_EQ(renderer.requests().size(), 2u) << "no UNSUBSCRIBE";
        // Checks that the ID is known, not that its flag is set: the expected object is true
        // whenever it holds a value, even false.
        EXPECT_TRUE(record->stop_ends_cast("r1")) << "the state stays";
        EXPECT_TRUE(record->subscriptions().renewals.empty());
    }
}

// The state goes in both ways of failing, with a request that finds no renderer and with a URL
// that cannot be parsed. The error is still returned, and its prefix tells the two apart.
TEST(Subscriptions, UnsubscribeForgetsTheStateEvenWhenItCannotBeSent) {
    int port;
    {
        FakeRenderer gone;
        // Only the number outlives this block. The renderer that had the port is gone, so the
        // UNSUBSCRIBE sent there must fail.
        port = gone.port();
    }
    FakeRenderer renderer;
    auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
    record->av_transport_event_url =
        "http://127.0.0.1:" + std::to_string(port) + "/AVTransport/event";
    record->add_subscription_state("u1");
    auto st = record->unsubscribe("u1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("UnsubscribeSoapCall Do UNSUBSCRIBE error: "))
        << st.error().message();
    EXPECT_FALSE(record->stop_ends_cast("u1"));

    // The port is not a number, so the call fails while parsing the URL, before a request is made.
    record->av_transport_event_url = "http://h:port/";
    record->add_subscription_state("u2");
    st = record->unsubscribe("u2");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("UnsubscribeSoapCall parse error: parse "));
    EXPECT_FALSE(record->stop_ends_cast("u2"));
}

TEST(Subscriptions, RenewalChainRunsOnRealTimersAndStopEndsIt) {
    FakeRenderer renderer;
    renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:chain", "Second-300")});
    auto record = cast_to(renderer, nullptr);
    // Real timers, made quick: the delay rules are checked above.
    record->arm_timer = [](std::chrono::milliseconds, std::function<void()> action) {
        return velza::after(std::chrono::milliseconds(20), std::move(action));
    };
    ASSERT_TRUE(record->send_to_renderer("Play1"));
    ASSERT_TRUE(renderer.wait_for_requests(6, std::chrono::seconds(10))) << "renewals keep coming";
    ASSERT_TRUE(record->send_to_renderer("Stop"));
    // A renewal may be running at the moment Stop is sent. Its action has to finish before the
    // maps and the request count are read, or the checks would race with it.
    drain_timer_actions();
    EXPECT_TRUE(record->subscriptions().renewals.empty()) << "no renewal outlives the Stop";
    std::size_t after = renderer.requests().size();
    // Ten times the 20 ms delay, so a chain that survived the Stop would show up as further
    // requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(renderer.requests().size(), after);
    // Each SUBSCRIBE is of one of two kinds: without a SID it is a first one and must name the
    // callback address, and with a SID it must renew this very subscription.
    for (const auto& r : renderer.requests("SUBSCRIBE")) {
        if (r.header("SID").empty()) {
            EXPECT_EQ(r.header("CALLBACK"), "<http://127.0.0.1:3500/cbXyZ>");
        } else {
            EXPECT_EQ(r.header("SID"), "uuid:chain");
        }
    }
}

TEST(Subscriptions, PendingRenewalDoesNotKeepADroppedRecordAlive) {
    FakeRenderer renderer;
    // "infinite" keeps the renewal below from arming a timer of its own, so the action held by the
    // test is the only one in play.
    renderer.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:k", "Second-infinite")});
    std::function<void()> action;
    std::weak_ptr<CastRecord> weak;
    {
        auto record = cast_to(renderer, nullptr);
        weak = record;
        // Kept outside the block on purpose: it plays a timer action that is still pending when
        // the record is dropped. It must hold the record weakly, and calling it after that must do
        // nothing.
        action = record->renewal_action("k");
        // While the front end owns the record, the action renews.
        action();
        EXPECT_EQ(renderer.requests("SUBSCRIBE").size(), 1u);
    }
    // The record holds its timers, so a strong reference back from a timer would be a cycle
    // that outlives a cast whose Stop failed.
    EXPECT_TRUE(weak.expired());
    action();
    EXPECT_EQ(renderer.requests("SUBSCRIBE").size(), 1u) << "no renewal for a dropped cast";
}

// Waits for real: 1 + 2 + 4 s.
TEST(Subscriptions, FirstSubscribeAnswered500IsTriedFourTimes) {
    FakeRenderer renderer;
    renderer.on("SUBSCRIBE", {Status(500)});
    testing::SkippingClock clock;
    auto record = cast_to(renderer, std::make_shared<ArmedTimers>());
    record->clock = &clock;
    auto st = record->subscribe("");
    ASSERT_FALSE(st);
    EXPECT_TRUE(
        st.error().message().starts_with("SubscribeSoapCall Do SUBSCRIBE error: SUBSCRIBE " +
                                         renderer.event_url() + " giving up after 4 attempt(s)"))
        << st.error().message();
    EXPECT_EQ(renderer.requests().size(), 4u);
    EXPECT_EQ(clock.waits(),
              (std::vector<std::chrono::milliseconds>{
                  std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
    EXPECT_TRUE(record->subscriptions().states.empty());
}

}  // namespace
}  // namespace velza::soapcalls
