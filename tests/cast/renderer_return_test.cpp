// A renderer that restarts under a cast, against a fake renderer on loopback: what counts as a
// restart, the offer to resume from the position the cast had, the resume itself, a queue that
// goes on when nobody resumes, and a renderer that came back on another port (found again by its
// UDN). The poll's times are shortened and run on a clock the test moves on.

#include "cast/renderer_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"
#include "cast/queue.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/position.h"
#include "tests/support/clock_driver.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/local_cast_test.h"
#include "tests/support/media_bytes.h"
#include "tests/support/ssdp_responder.h"
#include "tests/support/tmux_screen.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using velza::testing::ClockDriver;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::kMp4;

FixtureReply position(const std::string& track, const std::string& rel) {
    return FakeRenderer::action_answer("GetPositionInfo", "<TrackURI>" + track +
                                                              "</TrackURI><TrackDuration>0:01:00"
                                                              "</TrackDuration><RelTime>" +
                                                              rel + "</RelTime>");
}
FixtureReply transport(const std::string& state) {
    return FakeRenderer::action_answer(
        "GetTransportInfo", "<CurrentTransportState>" + state +
                                "</CurrentTransportState><CurrentTransportStatus>OK"
                                "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>");
}
FixtureReply hang_up() {
    FixtureReply r;
    r.hang_up = true;
    return r;
}

// What the observer heard about the restart, in order.
class Told : public CastObserver {
  public:
    void show_status(const std::string& s) override { add("status " + s); }
    void cast_ended(EndReason why) override {
        add(why == EndReason::MediaEnded ? "end media"
            : why == EndReason::Stopped  ? "end stopped"
                                         : "end other");
    }
    void show_restarted(std::chrono::seconds at) override {
        add("restarted " + soapcalls::format_media_time(at));
    }
    void show_resumed() override { add("resumed"); }
    void show_item(std::size_t i, std::size_t n, const std::string&) override {
        add("item " + std::to_string(i) + "/" + std::to_string(n));
    }
    bool has(const std::string& what) const {
        std::lock_guard lk(mu_);
        return std::find(told_.begin(), told_.end(), what) != told_.end();
    }
    std::string dump() const {
        std::lock_guard lk(mu_);
        std::string out;
        for (const auto& t : told_) {
            out += t + "\n";
        }
        return out;
    }

  private:
    void add(std::string s) {
        std::lock_guard lk(mu_);
        told_.push_back(std::move(s));
    }
    mutable std::mutex mu_;
    std::vector<std::string> told_;
};

TEST(RestartSeen, TheRendererLostOurMedia) {
    const std::string ours = "http://10.0.0.2:3500/";
    struct Case {
        std::string state, track;
        bool seen;
    };
    for (const auto& c : std::vector<Case>{
             {"STOPPED", "", true},                                 // gmediarender back
             {"NO_MEDIA_PRESENT", "", true},                        // rygel back
             {"STOPPED", "http://10.0.0.9:8080/other.mp4", true},   // someone else's media
             {"STOPPED", "http://10.0.0.2:35001/movie.mp4", true},  // another port is not ours
             {"STOPPED", "http://10.0.0.2:3500/movie.mp4", false},  // our media ended
             {"PLAYING", "", false},                                // it plays something
             {"PAUSED_PLAYBACK", "http://x/y", false},
             {"TRANSITIONING", "", false},
         }) {
        EXPECT_EQ(restart_seen(c.state, c.track, ours), c.seen) << c.state << " " << c.track;
    }
    EXPECT_EQ(url_base("http://10.0.0.2:3500/movie.mp4"), "http://10.0.0.2:3500/");
    EXPECT_EQ(url_base("http://[fe80::1]:3500/a/b"), "http://[fe80::1]:3500/");
    EXPECT_EQ(url_base("http://host:1"), "http://host:1/");
    EXPECT_EQ(url_base("no scheme"), "");
}

// What each reason to look makes of the renderer: which reads the fresh description, which
// subscribes anew, and when the renderer is taken for one that lost the cast.
TEST(RendererReturn, EachReasonLooksAsFarAsItMust) {
    struct Case {
        std::string name;
        ReturnCheck why;
        std::string state;  // what the renderer reports now
        bool ours;          // ... on our media
        bool described, subscribed, restarted;
    };
    for (const auto& c : std::vector<Case>{
             {"renewal refused, back with nothing", ReturnCheck::Refused, "STOPPED", false, true,
              true, true},
             {"renewal refused, still on our media", ReturnCheck::Refused, "PLAYING", true, true,
              true, false},
             {"renewal unsent, back with nothing", ReturnCheck::Unreachable, "NO_MEDIA_PRESENT",
              false, true, true, true},
             {"lost, still where it was", ReturnCheck::Lost, "STOPPED", false, true, false, false},
             {"back after a silence, with nothing", ReturnCheck::ContactBack, "STOPPED", false,
              false, true, true},
             {"back after a silence, on our media", ReturnCheck::ContactBack, "STOPPED", true,
              false, false, false},
         }) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        auto record = soapcalls::make_cast_record();
        record->av_transport_control_url = renderer.control_url();
        record->av_transport_event_url = renderer.event_url();
        record->callback_url = "http://127.0.0.1:9/callback";
        record->media_url = "http://127.0.0.1:9/movie.mp4";
        renderer.on("GetTransportInfo", {transport(c.state)});
        renderer.on("GetPositionInfo", {position(c.ours ? record->media_url : "", "0:00:00")});
        std::atomic<int> restarted{0};
        auto back = std::make_shared<RendererReturn>(RendererReturn::Setup{
            .state = std::make_shared<CastState>(),
            .record = record,
            .description_url = renderer.description_url(),
            .udn = "uuid:fake-renderer",
            .restarted = [&] { ++restarted; },
            .moved = {},
        });
        back->look(c.why);
        ASSERT_TRUE(velza::testing::eventually([&] { return !back->looking(); }, 10s));
        EXPECT_EQ(!renderer.requests("GET").empty(), c.described);
        EXPECT_EQ(!renderer.requests("SUBSCRIBE").empty(), c.subscribed);
        EXPECT_EQ(restarted.load(), c.restarted ? 1 : 0);
        EXPECT_EQ(record->control_url(), renderer.control_url()) << "it has not moved";
    }
}

class RendererReturnTest : public velza::testing::LocalCastTest {
  public:
    void SetUp() override {
        movie_ = dir_.write("movie.mp4", kMp4);
        timing_.poll = 100ms;
        timing_.lost_after = 600ms;
        timing_.give_up_after = 60s;
        timing_.start_bound = 3s;
        timing_.clock = clock_;
    }

    // Plays to 0:00:20 of our media, then the renderer restarts: a round without an answer, then
    // it answers `state` with `track` and no time.
    void restart_under(const std::shared_ptr<CastSession>& s, const std::string& state,
                       const std::string& track, bool restarted = true) {
        renderer_.on("GetPositionInfo", {position(s->media_url(), "0:00:20")});
        ASSERT_TRUE(rounds_.until([&] { return s->position().elapsed == 20s; }));
        renderer_.on("GetPositionInfo", {hang_up()});
        renderer_.on("GetMute", {hang_up()});
        ASSERT_TRUE(rounds_.until([&] { return s->silent_for() >= 2 * timing_.poll; }));
        renderer_.on("GetTransportInfo", {transport(state)});
        renderer_.on("GetPositionInfo", {position(track, "0:00:00")});
        // Restarted, it knows our subscription no more; not restarted, it renews it.
        FixtureReply forgotten;
        forgotten.status = 412;
        renderer_.on("SUBSCRIBE",
                     restarted
                         ? std::vector<FixtureReply>{forgotten,
                                                     FakeRenderer::subscribed("uuid:after-restart")}
                         : std::vector<FixtureReply>{FakeRenderer::subscribed("uuid:fake-sid-1")});
        renderer_.on("GetMute",
                     {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    }

    static constexpr std::chrono::milliseconds kStep{100};  // each of rounds_'s steps
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    CastTiming timing_;
    ClockDriver rounds_{*clock_, kStep};
    std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

// gmediarender comes back STOPPED, rygel NO_MEDIA_PRESENT, both with no track: the cast is
// offered again from 0:00:20, the subscription is made anew (the old SID is unknown to the
// renderer now), and the resume sets the media again, plays and seeks there.
TEST_F(RendererReturnTest, ARendererBackWithoutOurMediaIsOfferedAgainAndResumesThere) {
    for (const std::string state : {"STOPPED", "NO_MEDIA_PRESENT"}) {
        SCOPED_TRACE(state);
        told_ = std::make_shared<Told>();
        renderer_.on("GetTransportInfo", {transport("PLAYING")});
        auto s = start_cast(told_, timing_);
        ASSERT_TRUE(s);
        const auto subscribes = renderer_.requests("SUBSCRIBE").size();
        restart_under(s, state, "");
        ASSERT_TRUE(rounds_.until([&] { return told_->has("restarted 0:00:20"); }))
            << told_->dump();
        EXPECT_EQ(s->restart_offer(), 20s);
        // The renewal that tells it restarted (refused), then a new subscription.
        const auto again = renderer_.requests("SUBSCRIBE");
        ASSERT_EQ(again.size(), subscribes + 2);
        EXPECT_FALSE(again[subscribes].header("SID").empty());
        EXPECT_FALSE(again.back().header("CALLBACK").empty()) << "a new subscription";

        renderer_.clear();
        renderer_.on("GetTransportInfo", {transport("PLAYING")});
        auto st = s->resume_after_restart();
        ASSERT_TRUE(st) << st.error().message();
        std::vector<std::string> asked;
        for (const auto& r : renderer_.requests()) {
            const auto key = FakeRenderer::key_of(r);
            if (key == "SetAVTransportURI" || key == "Play" || key == "Seek") {
                asked.push_back(key);
            }
        }
        EXPECT_EQ(asked, (std::vector<std::string>{"SetAVTransportURI", "Play", "Seek"}));
        auto seeks = renderer_.requests("Seek");
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_NE(seeks[0].body.find("<Target>0:00:20</Target>"), std::string::npos);
        ASSERT_TRUE(rounds_.until([&] { return told_->has("resumed"); })) << told_->dump();
        EXPECT_FALSE(s->restart_offer());
        EXPECT_FALSE(s->resume_after_restart()) << "nothing is offered any more";
        (void)s->stop();
        renderer_.clear();
    }
}

// The renderer restarted between two rounds of the poll, and the first sign is its answer to
// the renewal: 412, it knows the SID no more. The old subscription is given up, the description
// read afresh, a new SUBSCRIBE made, and the cast offered again. (Before, an UNSUBSCRIBE was all,
// and the screen said "Playing" for good.)
TEST_F(RendererReturnTest, ARefusedRenewalSubscribesAgainAndFindsTheRestart) {
    TimerFacility renewals(*clock_);
    timing_.arm_renewal = [&](std::chrono::milliseconds d, std::function<void()> f) {
        return renewals.after(d, std::move(f));
    };
    FixtureReply refused;
    refused.status = 412;
    renderer_.on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:old", "Second-300"), refused,
                               FakeRenderer::subscribed("uuid:new", "Second-300")});
    auto s = start_cast(told_, timing_);
    ASSERT_TRUE(s);
    renderer_.on("GetPositionInfo", {position(s->media_url(), "0:00:20")});
    ASSERT_TRUE(rounds_.until([&] { return s->position().elapsed == 20s; }));
    renderer_.on("GetTransportInfo", {transport("STOPPED")});
    renderer_.on("GetPositionInfo", {position("", "0:00:00")});
    renderer_.clear();
    // The renewal is due after a fifth of the 300 s granted.
    ASSERT_TRUE(rounds_.until([&] { return told_->has("restarted 0:00:20"); }, 30s))
        << told_->dump();
    std::vector<std::string> order;
    for (const auto& r : renderer_.requests()) {
        const auto key = FakeRenderer::key_of(r);
        if (key == "SUBSCRIBE") {
            order.push_back(r.header("SID").empty() ? "SUBSCRIBE" : "renewal " + r.header("SID"));
        } else if (key == "UNSUBSCRIBE" || (key == "GET" && r.target == "/description.xml")) {
            order.push_back(key);
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"renewal uuid:old", "UNSUBSCRIBE", "GET", "SUBSCRIBE"}));
    EXPECT_EQ(s->record()->subscriptions().states.count("new"), 1u);
    (void)s->stop();
}

// A silence that ends with the renderer still on our media (a Wi-Fi gap), or at the end of it
// with the URI dropped but our subscription still known (its renewal granted), is no restart.
TEST_F(RendererReturnTest, ARendererBackThatKnowsUsStillIsNoRestart) {
    for (bool on_ours : {true, false}) {
        SCOPED_TRACE(on_ours ? "on our media" : "no track, subscription renewed");
        told_ = std::make_shared<Told>();
        auto s = start_cast(told_, timing_);
        ASSERT_TRUE(s);
        const auto subscribes = renderer_.requests("SUBSCRIBE").size();
        restart_under(s, "STOPPED", on_ours ? s->media_url() : "", false);
        ASSERT_TRUE(rounds_.until([&] { return !renderer_.requests("GetTransportInfo").empty(); }));
        if (!on_ours) {
            ASSERT_TRUE(
                rounds_.until([&] { return renderer_.requests("SUBSCRIBE").size() > subscribes; }));
        }
        ASSERT_TRUE(rounds_.steps(10));
        EXPECT_FALSE(told_->has("restarted 0:00:20")) << told_->dump();
        EXPECT_FALSE(s->restart_offer());
        EXPECT_EQ(renderer_.requests("SUBSCRIBE").size(), subscribes + (on_ours ? 0 : 1))
            << "at most the renewal";
        (void)s->stop();
        renderer_.clear();
    }
}

// A queue does not wait for ever on a renderer that restarted: 30 s without a resume and the
// next item plays.
TEST_F(RendererReturnTest, AQueueGoesOnWhenTheRestartIsNotResumedWithin30Seconds) {
    const std::string second = dir_.write("second.mp4", kMp4);
    auto q = CastQueue::prepare({request(), request(second)});
    ASSERT_TRUE(q) << q.error().message();
    (*q)->set_timing(timing_);
    ASSERT_TRUE((*q)->serve(told_));
    ASSERT_TRUE((*q)->play());
    auto first = (*q)->current();
    restart_under(first, "STOPPED", "");
    // The restart is seen (and its 30 s begin) in the round before the one in which the offer
    // shows: `offered` is at most one step after it. The observer hears of it later, on its own
    // thread, while the clock may have moved on: its notice tells no time.
    ASSERT_TRUE(rounds_.until([&] { return first->restart_offer().has_value(); }));
    const auto offered = clock_->now();
    ASSERT_TRUE(velza::testing::eventually([&] { return told_->has("restarted 0:00:20"); }, 10s))
        << told_->dump();
    // Up to two steps before the 30 s are over, the item waits to be resumed.
    ASSERT_TRUE(
        rounds_.until([&] { return clock_->now() >= offered + kRestartWait - 2 * kStep; }, 60s));
    EXPECT_EQ((*q)->current(), first);
    EXPECT_FALSE(told_->has("item 1/2")) << told_->dump();
    // At the 30 s the queue goes on, with the clock standing still from then on.
    ASSERT_TRUE(rounds_.until([&] { return clock_->now() >= offered + kRestartWait; }));
    ASSERT_TRUE(velza::testing::eventually([&] { return told_->has("item 1/2"); }, 10s))
        << told_->dump();
    EXPECT_FALSE(told_->has("end media")) << told_->dump();
    // The second item's start is over before the test ends (its thread reads what the process
    // tears down at exit).
    ASSERT_TRUE(velza::testing::eventually(
        [&] { return renderer_.requests("Play").size() >= 2 && (*q)->current() != first; }, 10s));
    (void)(*q)->stop();
}

// Kodi comes back on another port: the old URLs answer nothing, so the renderer is searched for
// by its UDN over SSDP, found at its new description, driven there from then on, and offered
// again as any renderer that lost the cast.
// The search runs inside a namespace of the test's own (RendererReturnNetwork below).
class RendererReturnInner : public RendererReturnTest {};

TEST_F(RendererReturnInner, ARendererBackOnAnotherPortIsFoundByItsUdnAndResumedThere) {
    if (!velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "runs only inside the namespace that RendererReturnNetwork makes";
    }
    ASSERT_TRUE(velza::testing::enable_loopback_multicast());
    auto s = start_cast(told_, timing_);
    ASSERT_TRUE(s);
    renderer_.on("GetPositionInfo", {position(s->media_url(), "0:00:20")});
    ASSERT_TRUE(rounds_.until([&] { return s->position().elapsed == 20s; }));

    FakeRenderer moved("Fake TV");  // the same description, so the same UDN, on another port
    ASSERT_NE(moved.port(), renderer_.port());
    moved.on("GetTransportInfo", {transport("STOPPED")});
    moved.on("GetPositionInfo", {position("", "0:00:00")});
    velza::testing::SsdpResponder ssdp(
        {{"urn:schemas-upnp-org:service:AVTransport:1", moved.description_url(), ""}});
    for (const char* key : {"GET", "GetPositionInfo", "GetMute", "GetVolume", "GetTransportInfo",
                            "SUBSCRIBE", "UNSUBSCRIBE"}) {
        renderer_.on(key, {hang_up()});
    }
    // Lost for lost_after: the poll has it looked for. The search takes its second of real time,
    // in which the poll's clock stands still.
    ASSERT_TRUE(rounds_.until([&] { return !ssdp.searches().empty(); }));
    ASSERT_TRUE(velza::testing::eventually([&] { return told_->has("restarted 0:00:20"); }, 20s))
        << told_->dump();
    EXPECT_EQ(s->record()->control_url(), moved.control_url());
    EXPECT_EQ(moved.requests("SUBSCRIBE").size(), 1u) << "subscribed where it is now";

    moved.on("GetTransportInfo", {transport("PLAYING")});
    auto st = s->resume_after_restart();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(moved.requests("SetAVTransportURI").size(), 1u);
    ASSERT_EQ(moved.requests("Seek").size(), 1u);
    EXPECT_NE(moved.requests("Seek")[0].body.find("<Target>0:00:20</Target>"), std::string::npos);
    (void)s->stop();
    EXPECT_EQ(moved.requests("Stop").size(), 1u) << "the Stop goes to where it is now";
}

TEST(RendererReturnNetwork, ARendererBackOnAnotherPortIsFoundByItsUdn) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces";
    }
    if (velza::testing::inside_test_netns()) {
        GTEST_SKIP() << "the outer half";
    }
    EXPECT_EQ(velza::testing::run_self_in_netns(
                  "RendererReturnInner.ARendererBackOnAnotherPortIsFoundByItsUdnAndResumedThere"),
              0);
}

}  // namespace
}  // namespace velza::cast
