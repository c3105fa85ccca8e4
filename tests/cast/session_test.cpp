// The cast session against a fake renderer on loopback: the start sequence on the wire, the
// renderer's reports and the end of the cast reaching the observer once, in order, on the
// session's own thread, and starts that fail telling only their caller.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "cast/request.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"
#include "tests/support/local_cast_test.h"
#include "tests/support/media_bytes.h"
#include "tests/support/taken_port.h"
#include "tests/support/tmux_screen.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::kMp4;
using velza::testing::TempDir;

// What the observer heard, and on which threads.
class RecordingObserver : public CastObserver {
  public:
    void show_status(const std::string& status) override { note(status); }
    void cast_ended(EndReason why) override {
        note(why == EndReason::MediaEnded ? "end: media ended" : "end: stopped");
    }
    std::vector<std::string> heard() const {
        std::lock_guard lk(mu_);
        return heard_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lk(mu_);
        return threads_;
    }

  private:
    void note(const std::string& what) {
        std::lock_guard lk(mu_);
        heard_.push_back(what);
        threads_.insert(std::this_thread::get_id());
    }
    mutable std::mutex mu_;
    std::vector<std::string> heard_;
    std::set<std::thread::id> threads_;
};

class SessionTest : public velza::testing::LocalCastTest {
  protected:
    // A name of this test's own: the media server of a test running beside this one may take
    // the same port once this cast has let it go, and must not answer for this media.
    void SetUp() override {
        movie_ =
            dir_.write("session-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mp4",
                       kMp4);
    }

    std::shared_ptr<CastSession> started() { return start_cast(observer_); }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& r : renderer_.requests()) {
            if (auto k = FakeRenderer::key_of(r); k != "GET") {
                out.push_back(k);
            }
        }
        return out;
    }

    std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(SessionTest, StartsWithSubscriptionThenMediaThenPlay) {
    auto s = started();
    ASSERT_TRUE(s);
    auto k = keys();
    ASSERT_GE(k.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
              (std::vector<std::string>{"SUBSCRIBE", "SetAVTransportURI", "Play"}));
    // The media URL answers with the file.
    auto got = velza::testing::shell("curl -fsS --max-time 5 '" + s->media_url() + "' 2>/dev/null");
    EXPECT_EQ(got.out, kMp4);
    EXPECT_TRUE(observer_->heard().empty());
    (void)s->stop();
}

TEST_F(SessionTest, RendererReportsThenItsEndReachTheObserverOnceInOrder) {
    auto s = started();
    ASSERT_TRUE(s);
    int seq = 0;
    for (const char* state : {"PLAYING", "PAUSED_PLAYBACK", "PLAYING", "STOPPED"}) {
        (void)FakeRenderer::notify(s->callback_url(), "uuid:fake-sid-1",
                                   FakeRenderer::last_change_body(state), seq++);
    }
    const std::vector<std::string> want = {"Playing", "Paused", "Playing", "Stopped",
                                           "end: media ended"};
    ASSERT_TRUE(eventually([&] { return observer_->heard().size() >= want.size(); }, 10s));
    // A stop after the renderer's own end is no second end.
    (void)s->stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(observer_->heard(), want);
    auto threads = observer_->threads();
    EXPECT_EQ(threads.size(), 1u) << "one thread tells the observer everything";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// The renderer's own notifications, as real renderers send them (the fake's event tables), drive
// the cast from its start to the end of the media: every one of them is answered 200, the
// statuses follow, and the end comes once, whatever the order and the shape of the events.
TEST_F(SessionTest, RenderersOwnEventsDriveTheCastToTheEndOfTheMedia) {
    using velza::testing::EventRow;
    const auto out = std::nullopt;
    const auto soon = 30ms;
    auto kodi_slow_answer = FakeRenderer::kodi_events(300ms);
    kodi_slow_answer[0].delay = 150ms;  // the SUBSCRIBE answer comes well after SEQ 0
    struct Case {
        const char* name;
        std::vector<EventRow> rows;
        std::vector<std::string> heard;
        std::size_t events;  // how many the renderer sends
    };
    const std::vector<std::string> played = {"Playing", "Stopped", "end: media ended"};
    // clang-format off
    const std::vector<Case> cases = {
        {"gmediarender", FakeRenderer::gmediarender_events(300ms), played, 5},
        {"Kodi: only what changed, the initial event before the SUBSCRIBE answer",
         FakeRenderer::kodi_events(300ms), played, 5},
        {"Kodi, its SUBSCRIBE answer 150 ms after the initial event",
         kodi_slow_answer, played, 5},
        {"an older event that arrives late is ignored",
         {{"SUBSCRIBE", true,  0ms,   "STOPPED",         "Play", "", out},
          {"Play",      false, soon,  "PLAYING",         out,    "", 2u},
          {"Play",      false, soon,  "PAUSED_PLAYBACK", out,    "", 1u},
          {"Play",      false, 300ms, "STOPPED",         out,    "", out}},
         played, 4},
        {"the initial event that comes after the first ends nothing",
         {{"Play",      false, soon,  "PLAYING",         out,    "", 1u},
          {"Play",      false, soon,  "STOPPED",         "Play", "", 0u},
          {"Play",      false, soon,  "PAUSED_PLAYBACK", out,    "", 2u},
          {"Play",      false, 300ms, "STOPPED",         out,    "", out}},
         {"Playing", "Paused", "Stopped", "end: media ended"}, 4},
        {"a renderer that numbers every event 0",
         {{"SUBSCRIBE", false, 0ms,   "STOPPED",         "Play", "", 0u},
          {"Play",      false, soon,  "PLAYING",         out,    "", 0u},
          {"Play",      false, 300ms, "STOPPED",         out,    "", 0u}},
         played, 3},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on_events(c.rows);
        auto observer = std::make_shared<RecordingObserver>();
        auto request = this->request();
        request.renderer.description_url = renderer.description_url();
        auto s = CastSession::prepare(request);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        auto st = (*s)->start(observer);
        ASSERT_TRUE(st.has_value()) << st.error().message();
        ASSERT_TRUE(eventually([&] { return observer->heard().size() >= c.heard.size(); }, 15s))
            << "heard " << ::testing::PrintToString(observer->heard());
        ASSERT_TRUE(renderer.wait_for_events(c.events, 10s));
        for (const auto& e : renderer.sent_events()) {
            SCOPED_TRACE("SEQ " + std::to_string(e.seq) + " " + e.state);
            EXPECT_EQ(e.status, 200) << "refused: " << e.answer;
        }
        (void)(*s)->stop();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(observer->heard(), c.heard);
    }
}

TEST_F(SessionTest, StopClosesTheSubscriptionSendsStopAndIsTheEnd) {
    auto s = started();
    ASSERT_TRUE(s);
    const std::string media = s->media_url();
    EXPECT_TRUE(s->stop().has_value());
    ASSERT_TRUE(eventually([&] { return !observer_->heard().empty(); }, 10s));
    EXPECT_EQ(observer_->heard(), std::vector<std::string>{"end: stopped"});
    auto k = keys();
    ASSERT_GE(k.size(), 2u);
    EXPECT_EQ(k[k.size() - 2], "UNSUBSCRIBE");
    EXPECT_EQ(k.back(), "Stop");
    // The media server is gone with the cast.
    EXPECT_NE(velza::testing::shell("curl -fsS --max-time 5 '" + media + "' 2>/dev/null").status,
              0);
    // A report that comes after the end finds no one to tell.
    (void)FakeRenderer::notify(s->callback_url(), "uuid:fake-sid-1",
                               FakeRenderer::last_change_body("PLAYING"), 9);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(observer_->heard(), std::vector<std::string>{"end: stopped"});
}

// A URL cast as Kodi fetches it: HEAD, then GET three times. Every request opens the source
// anew, so each GET brings the whole media, whether or not the source answers ranges.
TEST_F(SessionTest, AUrlCastAnswersEveryFetchOfTheRendererWithTheWholeMedia) {
    velza::testing::HttpFixture origin([](const velza::testing::RecordedRequest& r) {
        velza::testing::FixtureReply rep;
        rep.body = kMp4;
        if (r.target == "/ranged.mp4") {
            rep.headers = {{"Accept-Ranges", "bytes"}};
        }
        return rep;
    });
    for (const std::string name : {"plain.mp4", "ranged.mp4"}) {
        SCOPED_TRACE(name);
        origin.clear();
        CastRequest req = request();
        req.media = RemoteUrl{origin.base_url() + "/" + name};
        req.subtitles.clear();
        auto s = CastSession::prepare(req);
        ASSERT_TRUE(s) << s.error().message();
        auto st = (*s)->start(observer_);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ((*s)->record()->seekable, name == "ranged.mp4");
        auto fetched = FakeRenderer::fetch_like_kodi((*s)->media_url());
        ASSERT_EQ(fetched.size(), 4u);
        EXPECT_EQ(fetched[0].status, 200);
        EXPECT_EQ(fetched[0].body, "");
        for (std::size_t i = 1; i < fetched.size(); ++i) {
            EXPECT_EQ(fetched[i].status, 200) << "GET " << i;
            EXPECT_EQ(fetched[i].body, kMp4) << "GET " << i;
        }
        // The look before the cast, then one request of the origin for each of the renderer's.
        EXPECT_EQ(origin.requests().size(), 5u);
        (void)(*s)->stop();
    }
}

TEST_F(SessionTest, FailedStartsTellOnlyTheirCaller) {
    const std::string fifo = dir_.path() + "/pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        MediaSource media;
        std::string error;
    };
    const Case cases[] = {
        {"missing file", LocalFile{dir_.path() + "/none.mp4"},
         "open " + dir_.path() + "/none.mp4: no such file or directory"},
        {"FIFO", LocalFile{fifo}, "not a regular file: " + fifo},
        {"folder", LocalFile{dir_.path()}, "not a regular file: " + dir_.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = request();
        req.media = c.media;
        auto s = CastSession::prepare(std::move(req));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message(), c.error);
    }

    // A first play that fails: the caller has the error.
    auto bad = request();
    bad.renderer = {.description_url = "",
                    .services = soapcalls::RendererServices{
                        .av_transport_control_url = renderer_.control_url(),
                        .av_transport_event_url = "http://127.0.0.1/%zz",
                        .rendering_control_url = renderer_.rendering_control_url(),
                        .rendering_control_scpd_url = {},
                        .rendering_control_event_url = {},
                        .udn = {},
                        .connection_manager_url = {}}};
    auto p = CastSession::prepare(std::move(bad));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto played = (*p)->start(observer_);
    ASSERT_FALSE(played.has_value());
    EXPECT_TRUE(played.error().message().starts_with("SendtoTV subscribe call error: "))
        << played.error().message();

    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(observer_->heard().empty());
    EXPECT_TRUE(renderer_.requests("SetAVTransportURI").empty());
    (*p)->abandon();
}

// rygel starts a URI it is given by itself, reports PLAYING, and refuses the Play that follows
// with 701 ("Transition not available"): the start has done what it was for. A 701 from a
// renderer that does not play, and any other start that fails, leave nothing behind on the
// renderer: its subscription is closed, and a renderer that took the URI is stopped.
TEST_F(SessionTest, ARendererThatStartsByItselfHasStartedAndAFailedStartLeavesNothing) {
    using velza::testing::EventRow;
    using velza::testing::FixtureReply;
    const auto transport_info = [](const std::string& state) {
        return FakeRenderer::action_answer(
            "GetTransportInfo", "<CurrentTransportState>" + state +
                                    "</CurrentTransportState><CurrentTransportStatus>OK</"
                                    "CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>");
    };
    const FixtureReply busy = FakeRenderer::upnp_fault(701, "Transition not available");
    const std::string play_error = "SendtoTV Play/Stop/Pause action error: ";
    struct Case {
        std::string name;
        std::function<void(FakeRenderer&)> script;
        std::string error;            // how the start's error begins; "" when it succeeds
        std::string error_has;        // and what it holds
        std::size_t transport_infos;  // GetTransportInfo asked
        bool stopped;                 // a Stop was sent
        std::size_t offers;           // SetAVTransportURI sent
    };
    // A refusal that another offer may cure (701, 501, 714) has the start try the MP4 in each of
    // its other forms (no DLNA.ORG_PN, no DLNA.ORG_FLAGS, minimal and no metadata; the remux
    // after them cannot be made of these bytes) before it fails with the last refusal.
    constexpr std::size_t kMp4Offers = 5;
    const Case cases[] = {
        {"PLAYING in its events before the Play",
         [&](FakeRenderer& r) {
             r.on_events({EventRow{.after = "SetAVTransportURI",
                                   .before_answer = true,
                                   .state = "PLAYING",
                                   .actions = "Pause,Stop,Seek",
                                   .others = "",
                                   .seq = std::nullopt}});
             // The 701 comes once the session has taken the event (the fake sends it without
             // waiting for its answer; a real renderer's may come either side of the 701).
             FixtureReply held = busy;
             held.held_until =
                 std::async(std::launch::async, [&r] { (void)r.wait_for_events(1, 10s); }).share();
             r.on("Play", {held});
         },
         "", "", 0, false, 1},
        {"PLAYING by GetTransportInfo",
         [&](FakeRenderer& r) {
             r.on("Play", {busy});
             r.on("GetTransportInfo", {transport_info("PLAYING")});
         },
         "", "", 1, false, 1},
        {"TRANSITIONING by GetTransportInfo",
         [&](FakeRenderer& r) {
             r.on("Play", {busy});
             r.on("GetTransportInfo", {transport_info("TRANSITIONING")});
         },
         "", "", 1, false, 1},
        {"701 while it stays STOPPED",
         [&](FakeRenderer& r) {
             r.on("Play", {busy});
             r.on("GetTransportInfo", {transport_info("STOPPED")});
         },
         play_error, "UPnP error 701", kMp4Offers, true, kMp4Offers},
        {"701 and no answer to GetTransportInfo",
         [&](FakeRenderer& r) {
             r.on("Play", {busy});
             r.on("GetTransportInfo", {FakeRenderer::upnp_fault(401, "Invalid Action")});
         },
         play_error, "UPnP error 701", kMp4Offers, true, kMp4Offers},
        {"Play refused otherwise",
         [&](FakeRenderer& r) { r.on("Play", {FakeRenderer::upnp_fault(501, "Action Failed")}); },
         play_error, "UPnP error 501", 0, true, kMp4Offers},
        {"SetAVTransportURI refused",
         [&](FakeRenderer& r) {
             r.on("SetAVTransportURI", {FakeRenderer::upnp_fault(714, "Illegal MIME-type")});
         },
         "SendtoTV set AVT Transport error: ", "UPnP error 714", 0, false, kMp4Offers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        c.script(renderer);
        auto req = request();
        req.renderer.description_url = renderer.description_url();
        auto s = CastSession::prepare(req);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        auto observer = std::make_shared<RecordingObserver>();
        auto st = (*s)->start(observer);
        EXPECT_EQ(renderer.requests("GetTransportInfo").size(), c.transport_infos);
        EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), c.offers);
        if (c.error.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error().message();
            EXPECT_TRUE(renderer.requests("UNSUBSCRIBE").empty());
            EXPECT_TRUE(renderer.requests("Stop").empty());
            EXPECT_TRUE((*s)->stop().has_value());
            continue;
        }
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
        EXPECT_NE(st.error().message().find(c.error_has), std::string::npos)
            << st.error().message();
        // Before the start returned: the subscription it opened is closed, and the renderer
        // that took the URI is told to stop.
        auto unsubscribes = renderer.requests("UNSUBSCRIBE");
        ASSERT_EQ(unsubscribes.size(), 1u);
        EXPECT_EQ(unsubscribes[0].header("SID"), "uuid:fake-sid-1");
        EXPECT_EQ(renderer.requests("Stop").size(), c.stopped ? 1u : 0u);
        (*s)->abandon();
    }
}

std::string port_of(const std::string& url) {
    auto u = parse_url(url);
    return u ? u->port() : "";
}

// The port that prepare found free is taken before serve binds it: the session moves to the
// next free port, with every URL it will tell the renderer, and serves there. Parallel casts (and
// parallel tests) used to fail here with "server listen error: ... address already in use".
TEST_F(SessionTest, APortTakenAfterThePickMovesTheServerToTheNextFreeOne) {
    auto s = CastSession::prepare(request());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const std::string picked = port_of((*s)->media_url());
    // A listener of the test's own on that port, the way another program (or a cast started at
    // the same moment) takes it between the pick and the bind.
    const auto url = parse_url((*s)->media_url());
    ASSERT_TRUE(url);
    velza::testing::TakenPort taken(std::stoi(url->port()), url->hostname());
    ASSERT_TRUE(taken.ok()) << "could not take port " << picked;
    auto st = (*s)->serve(observer_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const std::string moved = port_of((*s)->media_url());
    EXPECT_NE(moved, picked);
    EXPECT_EQ(port_of((*s)->callback_url()), moved);
    EXPECT_EQ(port_of((*s)->record()->subtitles_url), moved);
    auto got =
        velza::testing::shell("curl -fsS --max-time 5 '" + (*s)->media_url() + "' 2>/dev/null");
    EXPECT_EQ(got.out, kMp4) << "the media is served on the new port";
    taken.release();
    ASSERT_TRUE((*s)->play());
    auto sets = renderer_.requests("SetAVTransportURI");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].body.find((*s)->media_url()), std::string::npos)
        << "the renderer is told the URL of the new port";
    (void)(*s)->stop();

    // Two casts prepared at the same moment pick the same free port; both are served.
    auto a = CastSession::prepare(request());
    auto b = CastSession::prepare(request());
    ASSERT_TRUE(a.has_value() && b.has_value());
    // (The same port, unless a test beside this one took it between the two picks.)
    Status served_a, served_b;
    std::thread ta([&] { served_a = (*a)->serve(observer_); });
    std::thread tb([&] { served_b = (*b)->serve(observer_); });
    ta.join();
    tb.join();
    ASSERT_TRUE(served_a.has_value()) << served_a.error().message();
    ASSERT_TRUE(served_b.has_value()) << served_b.error().message();
    EXPECT_NE(port_of((*a)->media_url()), port_of((*b)->media_url()));
    for (auto* x : {&*a, &*b}) {
        auto body =
            velza::testing::shell("curl -fsS --max-time 5 '" + (*x)->media_url() + "' 2>/dev/null");
        EXPECT_EQ(body.out, kMp4) << (*x)->media_url();
        (*x)->abandon();
    }
}

}  // namespace
}  // namespace velza::cast
