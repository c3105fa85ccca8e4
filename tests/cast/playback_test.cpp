// A session while its cast plays, against a fake renderer on loopback: the position poll and
// when it stops asking, seeks and their limits, a renderer that cannot seek, the pause that
// follows the renderer's word, the volume range, lost contact, the bounded and cancellable start,
// and a queue of items. The poll's times are shortened; the rules are the same.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cast/queue.h"
#include "cast/session.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/position.h"
#include "soapcalls/rendering_control.h"
#include "tests/support/clock_driver.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/family_renderers.h"
#include "tests/support/http_fixture.h"
#include "tests/support/local_cast_test.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"
#include "tests/support/raw_http.h"
#include "tests/support/renderer_documents.h"
#include "tests/support/tmux_screen.h"
#include "utils/media_probe.h"

namespace velza::cast {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using velza::testing::eventually;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::kMp4;
using velza::testing::TempDir;

FixtureReply position(const std::string& rel, const std::string& duration) {
    return FakeRenderer::action_answer(
        "GetPositionInfo",
        "<TrackDuration>" + duration + "</TrackDuration><RelTime>" + rel + "</RelTime>");
}
FixtureReply hang_up() {
    FixtureReply r;
    r.hang_up = true;
    return r;
}

// Everything the observer heard, as text, in order.
class Heard : public CastObserver {
  public:
    void show_status(const std::string& s) override { add("status " + s); }
    void cast_ended(EndReason why) override {
        add(why == EndReason::MediaEnded ? "end media"
            : why == EndReason::Stopped  ? "end stopped"
                                         : "end lost contact");
    }
    void show_position(const PlaybackPosition& p) override {
        add("position " + (p.elapsed ? soapcalls::format_media_time(*p.elapsed) : "?") + " / " +
            (p.duration ? soapcalls::format_media_time(*p.duration) : "?"));
    }
    void show_mute(bool m) override { add(m ? "muted" : "unmuted"); }
    void show_contact(bool lost) override { add(lost ? "contact lost" : "contact back"); }
    void show_seekable(bool s) override { add(s ? "seekable" : "not seekable"); }
    void show_volume(int level) override { add("volume " + std::to_string(level)); }
    void follow_volume(int level) override { add("follows " + std::to_string(level)); }
    void show_note(const std::string& text) override { add("note " + text); }
    void show_item(std::size_t i, std::size_t n, const std::string& url) override {
        add("item " + std::to_string(i) + "/" + std::to_string(n) + " " +
            url.substr(url.rfind('/') + 1));
    }
    std::vector<std::string> all() const {
        std::lock_guard lk(mu_);
        return heard_;
    }
    bool has(const std::string& what) const {
        auto a = all();
        return std::find(a.begin(), a.end(), what) != a.end();
    }
    bool wait(const std::string& what, std::chrono::milliseconds bound = 10s) const {
        return eventually([&] { return has(what); }, bound);
    }
    std::string dump() const {
        std::string out;
        for (const auto& h : all()) {
            out += h + "\n";
        }
        return out;
    }

  private:
    void add(std::string s) {
        std::lock_guard lk(mu_);
        heard_.push_back(std::move(s));
    }
    mutable std::mutex mu_;
    std::vector<std::string> heard_;
};

CastTiming quick() {
    CastTiming t;
    t.poll = 100ms;
    t.lost_after = 600ms;
    t.give_up_after = 600ms;
    t.start_bound = 3s;
    return t;
}

class PlaybackTest : public velza::testing::LocalCastTest {
  public:  // the table's steps reach in
    void SetUp() override { movie_ = dir_.write("movie.mp4", kMp4); }

    std::shared_ptr<CastSession> started(CastTiming timing = quick()) {
        return start_cast(heard_, timing);
    }

    // Sends the renderer's report of a state to the session's callback.
    void report(const std::shared_ptr<CastSession>& s, const std::string& state,
                const std::string& actions = "Play,Stop,Pause,Seek") {
        EXPECT_EQ(FakeRenderer::notify(s->callback_url(), "uuid:fake-sid-1",
                                       FakeRenderer::last_change_body(state, actions), seq_++),
                  200);
    }

    // A transcoded cast of a real 60 s clip (a transcoded cast reads the streams of its media
    // first), started; null after a failure, which the helper has reported.
    std::shared_ptr<CastSession> started_transcoded(const CastTiming& timing) {
        if (!velza::testing::make_clip(movie_, 60)) {
            ADD_FAILURE() << "no clip";
            return nullptr;
        }
        auto req = request();
        req.transcode = true;
        auto prepared = CastSession::prepare(req);
        if (!prepared) {
            ADD_FAILURE() << prepared.error().message();
            return nullptr;
        }
        auto s = *prepared;
        s->set_timing(timing);
        if (auto started = s->start(heard_); !started) {
            ADD_FAILURE() << started.error().message();
            return nullptr;
        }
        return s;
    }

    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    int seq_ = 0;
};

TEST_F(PlaybackTest, ThePollShowsWhatTheRendererTells) {
    struct Case {
        FixtureReply answer;
        std::string shown;
    };
    const Case cases[] = {
        {position("0:01:05", "0:42:10"), "position 0:01:05 / 0:42:10"},
        {position("0:01:06", "NOT_IMPLEMENTED"), "position 0:01:06 / ?"},
        {position("0:00:00", "0:42:10"), "position ? / 0:42:10"},
        {position("soon", "-1:00:00"), "position ? / ?"},
        {position("0:00:07.5", "99999999:00:00"), "position 0:00:07 / ?"},
    };
    renderer_.on("GetPositionInfo", {cases[0].answer});
    auto s = started();
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
        renderer_.on("GetPositionInfo", {c.answer});
        EXPECT_TRUE(heard_->wait(c.shown)) << heard_->dump();
    }
    (void)s->stop();
}

// The poll's rounds are driven on a clock the test moves on. A renderer that refuses the
// position, as one without GetPositionInfo does, is no longer asked for it and is judged by its
// mute answers from then on.
TEST_F(PlaybackTest, ARendererThatRefusesThePositionIsNoLongerAsked) {
    for (const auto& fault : {FakeRenderer::upnp_fault(401, "Invalid Action"),
                              FakeRenderer::upnp_fault(501, "Action Failed")}) {
        SCOPED_TRACE(fault.body);
        FakeRenderer renderer;
        renderer.on("GetPositionInfo", {position("0:00:03", "0:01:00"), fault});
        auto req = request();
        req.renderer.description_url = renderer.description_url();
        auto s = CastSession::prepare(req);
        ASSERT_TRUE(s) << s.error().message();
        auto clock = std::make_shared<ManualClock>();
        CastTiming timing = quick();
        timing.clock = clock;
        (*s)->set_timing(timing);
        velza::testing::ClockDriver rounds(*clock, timing.poll);
        auto heard = std::make_shared<Heard>();
        ASSERT_TRUE((*s)->start(heard));
        ASSERT_TRUE(rounds.until([&] { return heard->has("position 0:00:03 / 0:01:00"); }));
        // Three failures in a row, and no more questions: the shown position goes.
        ASSERT_TRUE(rounds.until([&] { return heard->has("position ? / ?"); }, 30s))
            << heard->dump();
        const auto asked = renderer.requests("GetPositionInfo").size();
        ASSERT_TRUE(rounds.steps(10));  // a second of rounds
        EXPECT_LE(renderer.requests("GetPositionInfo").size(), asked + 1);
        // Nothing else changed for it: mute is still polled, the cast goes on.
        const auto mutes = renderer.requests("GetMute").size();
        EXPECT_TRUE(rounds.until([&] { return renderer.requests("GetMute").size() > mutes; }, 5s));
        EXPECT_FALSE(heard->has("contact lost"));
        EXPECT_FALSE(heard->has("end media"));
        // Its mute answers are its contact now: silent there, it is lost.
        renderer.on("GetMute", {hang_up()});
        EXPECT_TRUE(rounds.until([&] { return heard->has("contact lost"); })) << heard->dump();
        (void)(*s)->stop();
    }
}

// Contact follows the AVTransport: a renderer whose position and actions go unanswered is lost
// after as many rounds as one that answers nothing, though its RenderingControl still answers
// GetMute (gmediarender after a SetNextAVTransportURI). The rounds are driven on a clock the test
// moves on; a held answer is waited for the call's bound (shortened here) in real time.
TEST_F(PlaybackTest, ContactFollowsTheAVTransportNotTheMute) {
    std::promise<void> never;
    FixtureReply held = position("0:00:01", "0:00:10");
    held.held_until = never.get_future().share();
    const FixtureReply mute_answer =
        FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>");
    struct Case {
        std::string name;
        FixtureReply transport;  // GetPositionInfo and GetCurrentTransportActions
        FixtureReply mute;
        bool lost;
    };
    for (const auto& c : {
             Case{"AVTransport hangs up, mute answers", hang_up(), mute_answer, true},
             Case{"AVTransport holds its answers, mute answers", held, mute_answer, true},
             Case{"nothing answers", hang_up(), hang_up(), true},
             Case{"both answer", position("0:00:04", "0:01:00"), mute_answer, false},
         }) {
        SCOPED_TRACE(c.name);
        FakeRenderer renderer;
        renderer.on("GetPositionInfo", {position("0:00:03", "0:01:00")});
        auto req = request();
        req.renderer.description_url = renderer.description_url();
        auto s = CastSession::prepare(req);
        ASSERT_TRUE(s) << s.error().message();
        auto clock = std::make_shared<ManualClock>();
        CastTiming timing = quick();
        timing.clock = clock;
        timing.answer_bound = 300ms;
        (*s)->set_timing(timing);
        velza::testing::ClockDriver rounds(*clock, timing.poll);
        auto heard = std::make_shared<Heard>();
        ASSERT_TRUE((*s)->start(heard));
        ASSERT_TRUE(rounds.until([&] { return heard->has("position 0:00:03 / 0:01:00"); }));
        // A whole round more, after which the poll waits for the next one: that one meets the
        // new answers.
        ASSERT_TRUE(rounds.step());
        renderer.on("GetPositionInfo", {c.transport});
        renderer.on("GetCurrentTransportActions", {c.transport});
        renderer.on("GetMute", {c.mute});
        const int to_lose = static_cast<int>(timing.lost_after / timing.poll);
        ASSERT_TRUE(rounds.steps(to_lose - 1));
        EXPECT_EQ((*s)->silent_for(), c.lost ? (to_lose - 1) * timing.poll : 0ms);
        ASSERT_TRUE(rounds.step());
        if (c.lost) {
            EXPECT_TRUE(heard->wait("contact lost")) << heard->dump();
        } else {
            ASSERT_TRUE(rounds.steps(2 * to_lose));
            EXPECT_EQ((*s)->silent_for(), 0ms);
            EXPECT_FALSE(heard->has("contact lost")) << heard->dump();
            EXPECT_TRUE(heard->has("position 0:00:04 / 0:01:00")) << heard->dump();
        }
        EXPECT_FALSE(heard->has("end lost contact")) << heard->dump();
        (void)(*s)->stop();
    }
}

TEST_F(PlaybackTest, SeeksMoveFromTheShownPositionInsideTheMedia) {
    renderer_.on("GetPositionInfo", {position("0:01:00", "0:02:00")});
    auto s = started();
    ASSERT_TRUE(s);
    ASSERT_TRUE(heard_->wait("position 0:01:00 / 0:02:00"));
    // The renderer stays at 1:00 in its answers; each seek starts from there again once the
    // poll has corrected the shown position, so the poll is paused by a slow answer meanwhile.
    struct Case {
        seconds delta;
        std::string target;
    };
    // Never to the very end: gmediarender and rygel told to go there sit PLAYING at the place
    // they were for as long as the media lasts; 2 s before it they play out and report the end.
    const Case cases[] = {
        {10s, "0:01:10"}, {-10s, "0:00:50"}, {58s, "0:01:58"},  {59s, "0:01:58"},
        {60s, "0:01:58"}, {-60s, "0:00:00"}, {300s, "0:01:58"}, {-300s, "0:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(eventually([&] { return s->position().elapsed == 60s; }, 5s));
        const auto before = renderer_.requests("Seek").size();
        ASSERT_TRUE(s->seek_by(c.delta));
        auto seeks = renderer_.requests("Seek");
        ASSERT_EQ(seeks.size(), before + 1);
        EXPECT_NE(seeks.back().body.find("<Unit>REL_TIME</Unit><Target>" + c.target + "</Target>"),
                  std::string::npos)
            << seeks.back().body;
    }
    (void)s->stop();
}

// A transcoded seek hands the renderer a new stream. The renderer here is played by the test: it
// fetches the URI of a SetAVTransportURI as a real one does (which starts the transcoder there),
// except the ones it is told to pass over, as gmediarender 0.1 passes over every other new URI
// while it plays, and it fetches only while the gate is open.
class TranscodedRenderer {
  public:
    TranscodedRenderer(FakeRenderer& renderer, std::set<std::size_t> passed_over)
        : renderer_(renderer), passed_over_(std::move(passed_over)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TranscodedRenderer() {
        done_ = true;
        thread_.join();
    }
    void hold(bool on) { held_ = on; }
    // The start argument of each URI told, in order (the start's own first).
    std::vector<std::string> told() const {
        std::vector<std::string> out;
        for (const auto& r : renderer_.requests("SetAVTransportURI")) {
            out.push_back(start_of(uri_of(r.body)));
        }
        return out;
    }
    // The start argument of each URI fetched, once its answer is over.
    std::vector<std::string> fetched() const {
        std::lock_guard lk(mu_);
        return fetched_;
    }

  private:
    static std::string uri_of(const std::string& body) {
        auto a = body.find("<CurrentURI>");
        auto b = body.find("</CurrentURI>");
        return a == std::string::npos || b == std::string::npos ? ""
                                                                : body.substr(a + 12, b - a - 12);
    }
    static std::string start_of(const std::string& uri) {
        auto q = uri.find("?start=");
        return q == std::string::npos ? "-" : uri.substr(q + 7);
    }
    void run() {
        std::size_t seen = 1;  // the start's own URI is not fetched here
        while (!done_) {
            auto sets = renderer_.requests("SetAVTransportURI");
            while (seen < sets.size() && !held_) {
                const std::size_t told = seen++;
                if (passed_over_.count(told)) {
                    continue;
                }
                const std::string uri = uri_of(sets[told].body);
                // Its first bytes are enough: ffmpeg has started, and the renderer moves on.
                (void)velza::testing::shell("curl -s --max-time 5 '" + uri +
                                            "' | head -c 2000 > /dev/null");
                std::lock_guard lk(mu_);
                fetched_.push_back(start_of(uri));
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    FakeRenderer& renderer_;
    const std::set<std::size_t> passed_over_;
    std::atomic<bool> done_{false};
    std::atomic<bool> held_{false};
    mutable std::mutex mu_;
    std::vector<std::string> fetched_;  // guarded by mu_
    std::thread thread_;
};

TEST_F(PlaybackTest, TranscodedSeeksTellTheRendererUntilItFetchesAndWaitInLine) {
    CastTiming timing = quick();
    timing.restart_fetch = 1500ms;
    auto s = started_transcoded(timing);
    ASSERT_TRUE(s);
    // The second URI of a seek is passed over (SetAVTransportURI number 2, the start's is 0).
    TranscodedRenderer tv(renderer_, {2});

    // The first seek is fetched at once; the second is passed over, told again and then fetched.
    // Each returns once the renderer is told; the session follows up on its own.
    auto settled = [&] { return eventually([&] { return !s->seek_under_way(); }, 10s); };
    ASSERT_TRUE(s->seek_to(10s));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(s->seek_to(20s));
    EXPECT_TRUE(s->seek_under_way());
    ASSERT_TRUE(settled());
    EXPECT_EQ(tv.told(), (std::vector<std::string>{"-", "10", "20", "20"}));
    EXPECT_TRUE(eventually(
        [&] {
            return tv.fetched() == std::vector<std::string>{"10", "20"};
        },
        5s));
    EXPECT_TRUE(eventually([&] { return s->position().elapsed == 20s; }, 5s));

    // Seeks asked for while one is under way wait for it, and only the latest of them is made:
    // the user has moved on from the ones between.
    // The length the poll reads from the file (the stream has none) is shown from its first
    // round on; the seeks below are shown with it.
    ASSERT_TRUE(eventually([&] { return s->position().duration == 60s; }, 10s));
    tv.hold(true);
    ASSERT_TRUE(s->seek_to(30s));
    ASSERT_TRUE(s->seek_to(40s)) << "waits in line, and returns at once";
    ASSERT_TRUE(s->seek_to(50s));
    EXPECT_TRUE(heard_->wait("position 0:00:50 / 0:01:00", 1s))
        << "the shown position moves at once";
    EXPECT_EQ(s->position().elapsed, 50s) << "and the poll keeps it while the restart is on";
    tv.hold(false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(tv.told(), (std::vector<std::string>{"-", "10", "20", "20", "30", "50"}));
    EXPECT_TRUE(eventually(
        [&] {
            return tv.fetched() == std::vector<std::string>{"10", "20", "30", "50"};
        },
        5s));
    EXPECT_TRUE(eventually([&] { return s->position().elapsed == 50s; }, 5s));
    (void)s->stop();
}

// After a transcoded seek the renderer fetches the new stream and then, for some seconds, plays
// out the one it had (gmediarender and rygel), its RelTime counting in that one: the target plus
// that RelTime is a place it has never been. The target counts up from the fetch instead, until
// the renderer reports the new stream (its RelTime fits in the time since the fetch, and its
// TrackURI, when it tells one, is the new stream's). The rounds are driven on a clock the test
// moves on.
TEST_F(PlaybackTest, AfterATranscodedSeekTheTargetCountsUpUntilTheRendererReportsTheNewStream) {
    auto clock = std::make_shared<ManualClock>();
    CastTiming timing = quick();
    timing.clock = clock;
    velza::testing::ClockDriver rounds(*clock, timing.poll);
    const auto answer = [](const std::string& rel, const std::string& track_uri) {
        return FakeRenderer::action_answer(
            "GetPositionInfo", "<TrackDuration>0:00:00</TrackDuration><TrackURI>" + track_uri +
                                   "</TrackURI><RelTime>" + rel + "</RelTime>");
    };
    renderer_.on("GetPositionInfo", {answer("0:00:14", "")});
    auto s = started_transcoded(timing);
    ASSERT_TRUE(s);
    TranscodedRenderer tv(renderer_, {});
    ASSERT_TRUE(rounds.until([&] {
        return s->position() == PlaybackPosition{14s, 60s};
    })) << heard_->dump();
    ASSERT_TRUE(s->seek_to(23s));
    ASSERT_TRUE(eventually([&] { return !s->seek_under_way(); }, 10s));
    // The seek is over once the renderer is told; its fetch of the new stream follows.
    ASSERT_TRUE(eventually([&] { return tv.fetched() == std::vector<std::string>{"23"}; }, 5s));
    const auto sets = renderer_.requests("SetAVTransportURI");
    ASSERT_EQ(sets.size(), 2u);
    const auto uri_in = [](const std::string& body) {
        const auto a = body.find("<CurrentURI>") + 12;
        return body.substr(a, body.find("</CurrentURI>") - a);
    };
    const std::string old_uri = uri_in(sets[0].body);
    const std::string new_uri = uri_in(sets[1].body);
    // The clip's video is copied, so the new stream starts on the key frame at or before 23 s.
    const auto key = utils::key_frame_before(movie_, 23);
    ASSERT_TRUE(key.has_value());
    const auto start = seconds(std::lround(*key));

    struct Step {
        std::string why;
        FixtureReply answer;
        int rounds;  // poll rounds of 100 ms before the answer is looked at
        seconds shown;
    };
    const Step steps[] = {
        {"the old stream's 14 s are not added", answer("0:00:15", ""), 10, 24s},
        {"the target counts up", answer("0:00:17", ""), 20, 26s},
        {"the old stream's URI, though its RelTime would fit", answer("0:00:01", old_uri), 10, 27s},
        {"the new stream: the renderer's word again", answer("0:00:02", new_uri), 10, start + 2s},
        {"and from then on", answer("0:00:30", ""), 10, start + 30s},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        renderer_.on("GetPositionInfo", {step.answer});
        ASSERT_TRUE(rounds.steps(step.rounds));
        const auto shown = s->position();
        EXPECT_EQ(shown.elapsed ? soapcalls::format_media_time(*shown.elapsed) : "?",
                  soapcalls::format_media_time(step.shown))
            << heard_->dump();
        EXPECT_EQ(shown.duration, std::optional<seconds>(60s));
    }
    EXPECT_FALSE(heard_->has("position 0:00:37 / 0:01:00")) << heard_->dump();
    (void)s->stop();
}

TEST_F(PlaybackTest, ARenderersOwnTimeSeekOfATranscodeIsShownFromItsStart) {
    // Samsung and LG seek a live transcode from their remote with TimeSeekRange on the media
    // route; ffmpeg restarts there, and the renderer's RelTime then counts from that start.
    auto s = started_transcoded(quick());
    ASSERT_TRUE(s);
    ASSERT_TRUE(eventually([&] { return s->position().duration == 60s; }, 10s));
    auto sets = renderer_.requests("SetAVTransportURI");
    ASSERT_EQ(sets.size(), 1u);
    const auto& body = sets[0].body;
    const auto a = body.find("<CurrentURI>") + 12;
    const std::string uri = body.substr(a, body.find("</CurrentURI>") - a);
    EXPECT_NE(s->position().elapsed, std::optional<seconds>(25s));

    (void)velza::testing::shell("curl -s --max-time 5 -H 'TimeSeekRange.dlna.org: npt=25-' '" +
                                uri + "' | head -c 2000 > /dev/null");
    // The clip's video is copied, so the run starts on the key frame at or before 25 s.
    const auto key = utils::key_frame_before(movie_, 25);
    ASSERT_TRUE(key.has_value());
    const auto start = seconds(std::lround(*key));
    ASSERT_GT(start, 0s);
    EXPECT_TRUE(eventually([&] { return s->position().elapsed == start; }, 5s)) << heard_->dump();
    EXPECT_EQ(renderer_.requests("SetAVTransportURI").size(), 1u) << "no seek of ours was made";
    (void)s->stop();
}

TEST_F(PlaybackTest, ARendererThatCannotSeekIsToldOnceAndNotAskedAgain) {
    struct Case {
        std::string name;
        std::function<void(FakeRenderer&, PlaybackTest&, const std::shared_ptr<CastSession>&)>
            refuse;
        bool seek_sent;  // whether the refused seek went out
        std::string note = "note seek not supported by this renderer";
        bool unranged_url = false;  // the media is a URL whose source answers no ranges
    };
    // A source that ignores Range: the whole body, 200, its length, no Accept-Ranges.
    velza::testing::HttpFixture unranged([](const velza::testing::RecordedRequest&) {
        FixtureReply r;
        r.headers = {{"Content-Type", "video/mp4"}};
        r.body = kMp4;
        return r;
    });
    const Case cases[] = {
        {"Seek answered with a fault",
         [](FakeRenderer& r, PlaybackTest&, const std::shared_ptr<CastSession>&) {
             r.on("Seek", {FakeRenderer::upnp_fault(710, "Seek mode not supported")});
         },
         true},
        {"Seek missing from the actions",
         [](FakeRenderer& r, PlaybackTest& t, const std::shared_ptr<CastSession>& s) {
             r.on("GetCurrentTransportActions",
                  {FakeRenderer::action_answer("GetCurrentTransportActions",
                                               "<Actions>Play,Stop,Pause</Actions>")});
             t.report(s, "PLAYING", "Play,Stop,Pause");
             ASSERT_TRUE(t.heard_->wait("not seekable"));
         },
         false},
        // Nothing can start it anywhere but at its beginning: the source is the one to blame.
        {"a URL source without ranges",
         [](FakeRenderer&, PlaybackTest&, const std::shared_ptr<CastSession>&) {}, false,
         "note seek not supported by this source", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard_ = std::make_shared<Heard>();
        FakeRenderer renderer;
        renderer.on("GetPositionInfo", {position("0:00:20", "0:10:00")});
        auto req = request();
        req.renderer.description_url = renderer.description_url();
        if (c.unranged_url) {
            req.media = RemoteUrl{unranged.base_url() + "/clip.mp4"};
            req.subtitles.clear();
        }
        auto prepared = CastSession::prepare(req);
        ASSERT_TRUE(prepared) << prepared.error().message();
        auto s = *prepared;
        s->set_timing(quick());
        ASSERT_TRUE(s->start(heard_));
        c.refuse(renderer, *this, s);
        auto st = s->seek_by(10s);
        ASSERT_FALSE(st);
        EXPECT_EQ(renderer.requests("Seek").size(), c.seek_sent ? 1u : 0u);
        EXPECT_TRUE(heard_->wait(c.note)) << heard_->dump();
        EXPECT_FALSE(s->can_seek());
        // Later seeks send nothing, and the cast goes on.
        EXPECT_FALSE(s->seek_by(-10s));
        EXPECT_EQ(renderer.requests("Seek").size(), c.seek_sent ? 1u : 0u);
        EXPECT_FALSE(heard_->has("end media"));
        (void)s->stop();
    }
}

TEST_F(PlaybackTest, PauseFollowsTheRenderersWord) {
    auto s = started();
    ASSERT_TRUE(s);
    struct Step {
        std::string report;  // "" for none before the press
        std::string sent;
    };
    const Step steps[] = {
        {"", "Pause"},                // the cast starts playing
        {"", "Play"},                 // no word from the renderer: our own Pause stands
        {"PAUSED_PLAYBACK", "Play"},  // another controller paused it: one press resumes
        {"PLAYING", "Pause"},
        {"PLAYING", "Pause"},  // still playing, as it says
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.report + " -> " + step.sent);
        if (!step.report.empty()) {
            report(s, step.report);
            ASSERT_TRUE(
                heard_->wait(step.report == "PLAYING" ? "status Playing" : "status Paused"));
        }
        const auto before = renderer_.requests(step.sent).size();
        ASSERT_TRUE(s->toggle_pause());
        EXPECT_EQ(renderer_.requests(step.sent).size(), before + 1);
    }
    (void)s->stop();
}

FixtureReply volume(int v) {
    FixtureReply r = FakeRenderer::action_answer(
        "GetVolume", "<CurrentVolume>" + std::to_string(v) + "</CurrentVolume>");
    return r;
}

TEST_F(PlaybackTest, VolumeStaysInsideTheRenderersRange) {
    struct Case {
        int current, step;
        std::string sent;  // "" for nothing
        int shown;         // the level read back, inside the range
    };
    struct Range {
        int min, max;
        std::vector<Case> cases;
    };
    const Range ranges[] = {
        // A level the renderer reports outside its range is read at the nearest end, and the
        // step goes from there.
        {10,
         30,
         {{20, 1, "21", 20},
          {20, -1, "19", 20},
          {30, 1, "", 30},
          {10, -1, "", 10},
          {5, 1, "11", 10},
          {90, -1, "29", 30}}},
        // Past 100: the range the renderer states, not the usual one.
        {0,
         150,
         {{100, 1, "101", 100},
          {149, 1, "150", 149},
          {150, 1, "", 150},
          {400, 1, "", 150},
          {0, -1, "", 0},
          {120, -1, "119", 120}}},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.min) + "-" + std::to_string(r.max));
        renderer_.serve_document("/RenderingControl/scpd.xml",
                                 FakeRenderer::volume_scpd(r.min, r.max));
        renderer_.clear();
        heard_ = std::make_shared<Heard>();
        auto s = started();
        ASSERT_TRUE(s);
        // The range is read by the poll's first round: a GetMute after this session's read of
        // the description. (The cast before may still send the GetMute of a round it was in
        // when it stopped, after clear().)
        const auto first_round = [&] {
            bool described = false;
            for (const auto& q : renderer_.requests()) {
                described = described || q.target.ends_with("/RenderingControl/scpd.xml");
                if (described && q.header("SOAPAction").find("#GetMute") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(eventually(first_round, 5s));
        EXPECT_EQ(s->volume_range(), (soapcalls::VolumeRange{r.min, r.max}));
        for (const auto& c : r.cases) {
            SCOPED_TRACE(std::to_string(c.current) + " " + std::to_string(c.step));
            renderer_.on("GetVolume", {volume(c.current)});
            const auto before = renderer_.requests("SetVolume").size();
            auto level = s->step_volume(c.step);
            ASSERT_TRUE(level) << level.error().message();
            EXPECT_EQ(*level, c.shown) << "the level read back";
            EXPECT_EQ(s->volume().value_or(-1), c.shown) << "a plain read keeps to the range too";
            auto sets = renderer_.requests("SetVolume");
            if (c.sent.empty()) {
                EXPECT_EQ(sets.size(), before);
            } else {
                ASSERT_EQ(sets.size(), before + 1);
                EXPECT_NE(sets.back().body.find("<DesiredVolume>" + c.sent + "</DesiredVolume>"),
                          std::string::npos);
            }
            EXPECT_TRUE(heard_->wait("volume " + std::to_string(c.shown)));
        }
        (void)s->stop();
    }
}

// The poll reads the level each round (rounds driven on a clock the test moves on): a change made
// by another controller is followed; the level at the start and a step of ours (told already as
// the step's read-back) are not told again.
TEST_F(PlaybackTest, ThePollFollowsALevelChangedElsewhere) {
    auto clock = std::make_shared<ManualClock>();
    CastTiming timing = quick();
    timing.clock = clock;
    velza::testing::ClockDriver rounds(*clock, timing.poll);
    auto s = started(timing);
    ASSERT_TRUE(s);
    // The fake renderer starts at 50 and keeps the level a SetVolume asks for.
    ASSERT_TRUE(rounds.until([&] { return renderer_.requests("GetVolume").size() >= 2; }));
    EXPECT_FALSE(heard_->has("follows 50")) << heard_->dump();

    ASSERT_TRUE(soapcalls::set_volume(renderer_.rendering_control_url(), "30"));
    EXPECT_TRUE(rounds.until([&] { return heard_->has("follows 30"); })) << heard_->dump();

    auto level = s->step_volume(1);
    ASSERT_TRUE(level) << level.error().message();
    EXPECT_EQ(*level, 31);
    EXPECT_TRUE(heard_->wait("volume 31"));
    const auto asked = renderer_.requests("GetVolume").size();
    ASSERT_TRUE(rounds.until([&] { return renderer_.requests("GetVolume").size() >= asked + 3; }));
    EXPECT_FALSE(heard_->has("follows 31")) << heard_->dump();
    (void)s->stop();
}

// A renderer that events its RenderingControl: a level or mute state changed on its remote is
// followed as soon as the event comes. The poll's clock stands still, so no round asks anything
// meanwhile; once the events have told the level, the rounds no longer ask it (the mute state
// they still ask: it tells contact when the position is not asked). Stop cancels both
// subscriptions.
TEST_F(PlaybackTest, TheRenderingControlsEventsAreFollowedAtOnce) {
    renderer_.send_volume_events();
    auto clock = std::make_shared<ManualClock>();
    CastTiming timing = quick();
    timing.clock = clock;
    auto s = started(timing);
    ASSERT_TRUE(s);
    ASSERT_EQ(renderer_.requests("RenderingControl SUBSCRIBE").size(), 1u);
    ASSERT_TRUE(renderer_.wait_for_volume_events(1, 5s)) << "the initial event";
    EXPECT_EQ(renderer_.sent_volume_events().at(0).status, 200);
    EXPECT_FALSE(heard_->has("follows 50")) << "the level the front end showed already";

    renderer_.remote_control(30, std::nullopt);
    EXPECT_TRUE(heard_->wait("follows 30")) << heard_->dump();
    renderer_.remote_control(std::nullopt, true);
    EXPECT_TRUE(heard_->wait("muted")) << heard_->dump();
    renderer_.remote_control(120, std::nullopt);  // past the range: taken at its end
    EXPECT_TRUE(heard_->wait("follows 100")) << heard_->dump();
    EXPECT_TRUE(renderer_.requests("GetVolume").empty()) << "no poll round came";
    EXPECT_TRUE(renderer_.requests("GetMute").empty());

    velza::testing::ClockDriver rounds(*clock, timing.poll);
    ASSERT_TRUE(rounds.until([&] { return renderer_.requests("GetMute").size() >= 3; }));
    EXPECT_TRUE(renderer_.requests("GetVolume").empty()) << "the events tell the level";
    // The initial event's state, then the remote's; the rounds' GetMute agrees with them.
    std::vector<std::string> mute_notices;
    for (const auto& h : heard_->all()) {
        if (h == "muted" || h == "unmuted") {
            mute_notices.push_back(h);
        }
    }
    EXPECT_EQ(mute_notices, (std::vector<std::string>{"unmuted", "muted"})) << heard_->dump();

    ASSERT_TRUE(s->stop());
    EXPECT_EQ(renderer_.requests("UNSUBSCRIBE").size(), 1u);
    EXPECT_EQ(renderer_.requests("RenderingControl UNSUBSCRIBE").size(), 1u);
}

// A renderer whose RenderingControl refuses the subscription is polled for its level as one
// that names no events.
TEST_F(PlaybackTest, ARefusedRenderingControlSubscriptionLeavesTheLevelToThePoll) {
    renderer_.send_volume_events();
    FixtureReply refused;
    refused.status = 412;
    renderer_.on("RenderingControl SUBSCRIBE", {refused});
    auto clock = std::make_shared<ManualClock>();
    CastTiming timing = quick();
    timing.clock = clock;
    velza::testing::ClockDriver rounds(*clock, timing.poll);
    auto s = started(timing);
    ASSERT_TRUE(s);
    ASSERT_TRUE(rounds.until([&] { return renderer_.requests("GetVolume").size() >= 2; }));
    ASSERT_TRUE(soapcalls::set_volume(renderer_.rendering_control_url(), "30"));
    EXPECT_TRUE(rounds.until([&] { return heard_->has("follows 30"); })) << heard_->dump();
    EXPECT_TRUE(renderer_.sent_volume_events().empty());
    ASSERT_TRUE(s->stop());
    EXPECT_TRUE(renderer_.requests("RenderingControl UNSUBSCRIBE").empty());
}

// The silences are measured on a clock the test moves on one poll round at a time.
TEST_F(PlaybackTest, ARendererThatStopsAnsweringIsLostThenGivenUp) {
    renderer_.on("GetPositionInfo", {position("0:00:05", "0:01:00")});
    auto clock = std::make_shared<ManualClock>();
    CastTiming timing = quick();
    timing.clock = clock;
    velza::testing::ClockDriver rounds(*clock, timing.poll);
    auto s = started(timing);
    ASSERT_TRUE(s);
    const auto heard = [&](const std::string& what) {
        return rounds.until([&] { return heard_->has(what); });
    };
    ASSERT_TRUE(heard("position 0:00:05 / 0:01:00"));
    // Gone for a while: lost, then back.
    renderer_.on("GetPositionInfo", {hang_up()});
    renderer_.on("GetMute", {hang_up()});
    ASSERT_TRUE(heard("contact lost")) << heard_->dump();
    renderer_.on("GetPositionInfo", {position("0:00:09", "0:01:00")});
    renderer_.on("GetMute",
                 {FakeRenderer::action_answer("GetMute", "<CurrentMute>0</CurrentMute>")});
    ASSERT_TRUE(heard("contact back")) << heard_->dump();
    EXPECT_TRUE(heard("position 0:00:09 / 0:01:00")) << "asked again once back";
    // Gone for good: the cast ends, with the reason.
    renderer_.on("GetPositionInfo", {hang_up()});
    renderer_.on("GetMute", {hang_up()});
    ASSERT_TRUE(heard("end lost contact")) << heard_->dump();
    auto err = s->lost_contact_error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("lost contact with the renderer: ")) << err->message();
    auto all = heard_->all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "contact lost"), 2);
}

// The start's bound is measured on a clock the test moves on, and the renderer answers the
// SUBSCRIBE only when the test lets it: nothing here waits for a time to pass.
TEST_F(PlaybackTest, TheStartIsBoundedAndCancellable) {
    struct Case {
        std::string name;
        bool cancel;
        std::string error;
    };
    for (const auto& c :
         {Case{"bound", false,
               "SendtoTV start error: no answer from the renderer within 1 seconds"},
          Case{"cancel", true, "SendtoTV start cancelled"}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> answer;
        FixtureReply slow = FakeRenderer::subscribed("uuid:late");
        slow.held_until = answer.get_future().share();
        FakeRenderer renderer;
        renderer.on("SUBSCRIBE", {slow});
        auto clock = std::make_shared<ManualClock>();
        auto req = request();
        req.renderer.description_url = renderer.description_url();
        auto s = CastSession::prepare(req);
        ASSERT_TRUE(s);
        CastTiming t = quick();
        t.start_bound = c.cancel ? 30s : 1s;
        t.clock = clock;
        (*s)->set_timing(t);
        ASSERT_TRUE((*s)->serve(heard_));
        const auto t0 = std::chrono::steady_clock::now();
        auto played = std::async(std::launch::async, [&] { return (*s)->play(); });
        clock->await_sleepers(1);  // the caller waits for the start
        ASSERT_TRUE(eventually([&] { return !renderer.requests("SUBSCRIBE").empty(); }, 10s));
        if (c.cancel) {
            (*s)->cancel_start();
        } else {
            clock->advance(999ms);
            EXPECT_EQ(played.wait_for(50ms), std::future_status::timeout) << "not yet at 1 s";
            clock->advance(1ms);
        }
        auto st = played.get();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
        // The late start is followed by a Stop: the renderer does not play for nobody.
        answer.set_value();
        EXPECT_TRUE(eventually([&] { return !renderer.requests("Stop").empty(); }, 20s));
        (void)(*s)->stop();
    }
}

TEST_F(PlaybackTest, AQueuePlaysItsItemsInTurnAndSkips) {
    const std::string second = dir_.write("second.mp4", kMp4);
    const std::string third = dir_.write("third.mp4", kMp4);
    auto q = CastQueue::prepare({request(), request(second), request(third)});
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->serve(heard_));
    ASSERT_TRUE((*q)->play());
    EXPECT_EQ((*q)->size(), 3u);
    auto uris = [&] {
        std::vector<std::string> out;
        for (const auto& r : renderer_.requests("SetAVTransportURI")) {
            auto a = r.body.find("<CurrentURI>");
            auto b = r.body.find("</CurrentURI>");
            std::string u = r.body.substr(a + 12, b - a - 12);
            out.push_back(u.substr(u.rfind('/') + 1));
        }
        return out;
    };
    EXPECT_EQ(uris(), std::vector<std::string>{"movie.mp4"});
    // The renderer's end of the first starts the second.
    auto first = (*q)->current();
    EXPECT_EQ(FakeRenderer::notify(first->callback_url(), "uuid:fake-sid-1",
                                   FakeRenderer::last_change_body("PLAYING"), 0),
              200);
    EXPECT_EQ(FakeRenderer::notify(first->callback_url(), "uuid:fake-sid-1",
                                   FakeRenderer::last_change_body("STOPPED"), 1),
              200);
    ASSERT_TRUE(heard_->wait("item 1/3 second.mp4")) << heard_->dump();
    ASSERT_TRUE(eventually([&] { return uris().size() == 2; }, 10s));
    EXPECT_EQ(uris().back(), "second.mp4");
    EXPECT_FALSE(heard_->has("end media")) << "the queue goes on";
    // "n": the third, and after the last the queue ends as with the end of its media.
    (*q)->skip();
    ASSERT_TRUE(heard_->wait("item 2/3 third.mp4")) << heard_->dump();
    ASSERT_TRUE(eventually([&] { return uris().size() == 3; }, 10s));
    (*q)->skip();
    ASSERT_TRUE(heard_->wait("end media")) << heard_->dump();
    auto all = heard_->all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "end media"), 1);
    EXPECT_EQ(uris(), (std::vector<std::string>{"movie.mp4", "second.mp4", "third.mp4"}));
}

// Near the end of an item, a renderer whose profile takes SetNextAVTransportURI (Kodi here) is
// handed the next item as its next track, served already; once its position answer names that
// track, the queue follows it there without a new start: the item, its position and a skip are
// the next one's, and the first item's subscription is closed without a Stop. A renderer that
// accepts the next track and ignores it reports the end, and the served item starts then as any
// item does; one whose profile does not take it (gmediarender's, or a renderer of no known
// family) never hears of a next track.
TEST_F(PlaybackTest, AQueueHandsItsNextItemOverWhereTheRendererTakesIt) {
    struct Case {
        std::string name;
        velza::testing::FamilyDevice device;
        bool takes_next = false;
        bool plays_next = false;  // the renderer goes on to the next track by itself
    };
    const velza::testing::FamilyDevice kodi{.manufacturer = "XBMC Foundation",
                                            .model_name = "Kodi"};
    const velza::testing::FamilyDevice gmediarender{.manufacturer = "Ivo Clarysse",
                                                    .model_name = "gmediarender"};
    const Case cases[] = {
        {"Kodi plays the next track", kodi, true, true},
        {"a renderer that ignores the next track", kodi, true, false},
        {"gmediarender", gmediarender, false, false},
        {"a renderer of no known family", {.model_name = "Some TV"}, false, false},
    };
    // The renderer's report of the first item's end, after the one of its playing.
    const auto ended = [&](const std::shared_ptr<CastSession>& s) {
        report(s, "PLAYING");
        report(s, "STOPPED");
    };
    const std::string second = dir_.write("second.mp4", kMp4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard_ = std::make_shared<Heard>();
        seq_ = 0;  // a subscription of its own for each run
        FakeRenderer renderer;
        renderer.set_description(velza::testing::family_description(c.device));
        // Near the end of the first item: its next one is due.
        renderer.on("GetPositionInfo", {position("0:00:40", "0:00:45")});
        auto first_req = request();
        auto second_req = request(second);
        first_req.renderer.description_url = renderer.description_url();
        second_req.renderer.description_url = renderer.description_url();
        auto q = CastQueue::prepare({first_req, second_req});
        ASSERT_TRUE(q) << q.error().message();
        ASSERT_TRUE((*q)->serve(heard_));
        ASSERT_TRUE((*q)->play());
        auto first = (*q)->current();
        ASSERT_TRUE(heard_->wait("position 0:00:40 / 0:00:45")) << heard_->dump();
        if (!c.takes_next) {
            // A few rounds of the poll near the end, and no word of a next track.
            const auto asked = renderer.requests("GetPositionInfo").size();
            ASSERT_TRUE(eventually(
                [&] { return renderer.requests("GetPositionInfo").size() >= asked + 3; }, 10s));
            EXPECT_TRUE(renderer.requests("SetNextAVTransportURI").empty());
            ended(first);
            ASSERT_TRUE(heard_->wait("item 1/2 second.mp4")) << heard_->dump();
            ASSERT_TRUE(eventually(
                [&] { return renderer.requests("SetAVTransportURI").size() == 2; }, 10s));
            (void)(*q)->stop();
            continue;
        }
        ASSERT_TRUE(
            eventually([&] { return renderer.requests("SetNextAVTransportURI").size() == 1; }, 10s))
            << heard_->dump();
        const std::string next_uri = velza::testing::element_of(
            renderer.requests("SetNextAVTransportURI")[0].body, "NextURI");
        EXPECT_TRUE(next_uri.ends_with("/second.mp4")) << next_uri;
        EXPECT_FALSE(heard_->has("item 1/2 second.mp4")) << "not before the renderer plays it";
        // The next item is served already: the renderer may look at it now.
        EXPECT_EQ(
            velza::testing::shell("curl -s -o /dev/null -w '%{http_code}' -I '" + next_uri + "'")
                .out,
            "200");
        if (c.plays_next) {
            renderer.on("GetPositionInfo",
                        {FakeRenderer::action_answer(
                            "GetPositionInfo", "<TrackDuration>0:00:45</TrackDuration><TrackURI>" +
                                                   next_uri +
                                                   "</TrackURI><RelTime>0:00:01"
                                                   "</RelTime>")});
            ASSERT_TRUE(heard_->wait("item 1/2 second.mp4")) << heard_->dump();
            EXPECT_EQ((*q)->index(), 1u);
            EXPECT_NE((*q)->current(), first);
            // The next item's own poll shows where it is; the first is left without a Stop,
            // its subscription closed, and the second's subscribed.
            EXPECT_TRUE(heard_->wait("position 0:00:01 / 0:00:45")) << heard_->dump();
            EXPECT_TRUE(eventually([&] { return renderer.requests("SUBSCRIBE").size() == 2; }, 5s));
            EXPECT_TRUE(
                eventually([&] { return renderer.requests("UNSUBSCRIBE").size() == 1; }, 5s));
            EXPECT_TRUE(renderer.requests("Stop").empty());
            EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u) << "no second start";
            EXPECT_EQ(renderer.requests("Play").size(), 1u);
            EXPECT_FALSE(heard_->has("end media")) << heard_->dump();
            // "n" skips the item that plays: past the last, the queue ends.
            (*q)->skip();
            EXPECT_TRUE(heard_->wait("end media")) << heard_->dump();
        } else {
            // The end comes as from any renderer: the served item starts as any item does, at
            // the URL the renderer was told of as its next track.
            ended(first);
            ASSERT_TRUE(heard_->wait("item 1/2 second.mp4")) << heard_->dump();
            ASSERT_TRUE(eventually(
                [&] { return renderer.requests("SetAVTransportURI").size() == 2; }, 10s));
            EXPECT_EQ(velza::testing::element_of(renderer.requests("SetAVTransportURI")[1].body,
                                                 "CurrentURI"),
                      next_uri);
            (void)(*q)->stop();
            EXPECT_TRUE(heard_->wait("end stopped")) << heard_->dump();
        }
        auto all = heard_->all();
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [](const std::string& h) { return h.starts_with("end "); }),
                  1)
            << heard_->dump();
    }
}

// A queue that asks for each next item (the desktop's folder play) peeks at the next one near
// the end of an item and hands it to a renderer that takes a next track (Kodi here), choosing
// nothing yet; only once the renderer plays it is the item chosen (take). When take then gives
// that item, the hand-over stands; when it gives another, or none (the front end's choice or
// rules changed meanwhile), the hand-over is dropped: the renderer is stopped and the chosen
// item starts without being asked for again, or the queue ends.
TEST_F(PlaybackTest, AFollowingQueueChoosesTheItemHandedOverOnlyWhenTheRendererPlaysIt) {
    struct Case {
        std::string name;
        std::string taken;  // the file take gives; "" for none
    };
    const Case cases[] = {
        {"the item handed over", "second.mp4"},
        {"another item", "third.mp4"},
        {"nothing more", ""},
    };
    const velza::testing::FamilyDevice kodi{.manufacturer = "XBMC Foundation",
                                            .model_name = "Kodi"};
    dir_.write("second.mp4", kMp4);
    dir_.write("third.mp4", kMp4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard_ = std::make_shared<Heard>();
        seq_ = 0;
        FakeRenderer renderer;
        renderer.set_description(velza::testing::family_description(kodi));
        renderer.on("GetPositionInfo", {position("0:00:40", "0:00:45")});
        const auto for_file = [&](const std::string& name) {
            auto r = request(dir_.path() + "/" + name);
            r.renderer.description_url = renderer.description_url();
            return r;
        };
        auto first_req = request();
        first_req.renderer.description_url = renderer.description_url();
        std::atomic<int> peeks{0}, takes{0}, asked{0};
        const auto chosen = [&]() -> std::optional<CastRequest> {
            if (c.taken.empty()) {
                return std::nullopt;
            }
            return for_file(c.taken);
        };
        auto q = CastQueue::prepare_following(
            first_req,
            [&]() -> std::optional<CastRequest> {
                ++asked;
                return chosen();
            },
            CastQueue::Peek{.peek = [&]() -> std::optional<CastRequest> {
                                ++peeks;
                                return for_file("second.mp4");
                            },
                            .take = [&]() -> std::optional<CastRequest> {
                                ++takes;
                                return chosen();
                            }});
        ASSERT_TRUE(q) << q.error().message();
        ASSERT_TRUE((*q)->serve(heard_));
        ASSERT_TRUE((*q)->play());
        ASSERT_TRUE(
            eventually([&] { return renderer.requests("SetNextAVTransportURI").size() == 1; }, 10s))
            << heard_->dump();
        const std::string next_uri = velza::testing::element_of(
            renderer.requests("SetNextAVTransportURI")[0].body, "NextURI");
        EXPECT_TRUE(next_uri.ends_with("/second.mp4")) << next_uri;
        EXPECT_GE(peeks.load(), 1);
        EXPECT_EQ(takes.load(), 0) << "nothing is chosen before the renderer plays it";
        EXPECT_FALSE(heard_->has("item 1/2 second.mp4"));

        renderer.on(
            "GetPositionInfo",
            {FakeRenderer::action_answer(
                "GetPositionInfo", "<TrackDuration>0:00:45</TrackDuration><TrackURI>" + next_uri +
                                       "</TrackURI><RelTime>0:00:01</RelTime>")});
        if (c.taken == "second.mp4") {
            ASSERT_TRUE(heard_->wait("item 1/2 second.mp4")) << heard_->dump();
            EXPECT_TRUE(heard_->wait("position 0:00:01 / 0:00:45")) << heard_->dump();
            EXPECT_TRUE(renderer.requests("Stop").empty());
            EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u) << "no second start";
        } else if (!c.taken.empty()) {
            ASSERT_TRUE(heard_->wait("item 1/2 " + c.taken)) << heard_->dump();
            EXPECT_EQ(renderer.requests("Stop").size(), 1u);
            ASSERT_TRUE(eventually(
                [&] { return renderer.requests("SetAVTransportURI").size() == 2; }, 10s));
            EXPECT_TRUE(velza::testing::element_of(renderer.requests("SetAVTransportURI")[1].body,
                                                   "CurrentURI")
                            .ends_with("/" + c.taken));
            EXPECT_FALSE(heard_->has("item 1/2 second.mp4")) << heard_->dump();
        } else {
            ASSERT_TRUE(heard_->wait("end media")) << heard_->dump();
            EXPECT_EQ(renderer.requests("Stop").size(), 1u);
            EXPECT_EQ(renderer.requests("SetAVTransportURI").size(), 1u);
        }
        EXPECT_EQ(takes.load(), 1);
        EXPECT_EQ(asked.load(), 0) << "the item taken is not asked for again";
        (void)(*q)->stop();
        if (!c.taken.empty()) {
            EXPECT_TRUE(heard_->wait("end stopped")) << heard_->dump();
        }
        auto all = heard_->all();
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [](const std::string& h) { return h.starts_with("end "); }),
                  1)
            << heard_->dump();
    }
}

TEST_F(PlaybackTest, ASeekPastTheEndInAQueueMovesToTheNextItem) {
    renderer_.on("GetPositionInfo", {position("0:00:40", "0:00:45")});
    const std::string second = dir_.write("second.mp4", kMp4);
    auto q = CastQueue::prepare({request(), request(second)});
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE((*q)->serve(heard_));
    ASSERT_TRUE((*q)->play());
    ASSERT_TRUE(heard_->wait("position 0:00:40 / 0:00:45")) << heard_->dump();
    // Up at 0:40 of 0:45 (+60 s), and a seek to 0:44: both past the last place a seek may go
    // (0:43), so the first item is left for the second without a Seek.
    ASSERT_TRUE((*q)->current()->seek_to(44s));
    ASSERT_TRUE(heard_->wait("item 1/2 second.mp4")) << heard_->dump();
    EXPECT_TRUE(renderer_.requests("Seek").empty());
    EXPECT_FALSE(heard_->has("end media")) << heard_->dump();
    // The last item has none after it: the seek stops 2 s before its end.
    auto last = (*q)->current();
    ASSERT_TRUE(eventually([&] { return last->position().duration == 45s; }, 10s));
    ASSERT_TRUE(last->seek_by(60s));
    auto seeks = renderer_.requests("Seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NE(seeks.back().body.find("<Unit>REL_TIME</Unit><Target>0:00:43</Target>"),
              std::string::npos)
        << seeks.back().body;
    EXPECT_EQ((*q)->index(), 1u);
    (void)(*q)->stop();
}

// gmediarender and Kodi report STOPPED once a still image is shown; taken for the end of the
// media, the cast closed its server before Kodi had fetched the picture (it showed black).
// A picture stays until it is stopped, or for its slide time in a queue.
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29) +
    "\x90\x77\x53\xde";

TEST_F(PlaybackTest, APictureStaysPastTheRenderersStoppedUntilStoppedOrItsSlideIsOver) {
    const std::string picture = dir_.write("picture.png", kPng);
    for (bool slide : {false, true}) {
        SCOPED_TRACE(slide ? "with a slide time" : "alone");
        heard_ = std::make_shared<Heard>();
        auto clock = std::make_shared<ManualClock>();
        CastTiming timing = quick();
        timing.clock = clock;
        FakeRenderer renderer;  // a subscription of its own for each run
        seq_ = 0;
        auto req = request(picture);
        req.renderer.description_url = renderer.description_url();
        auto prepared = CastSession::prepare(req);
        ASSERT_TRUE(prepared) << prepared.error().message();
        auto s = *prepared;
        ASSERT_EQ(s->record()->media_type, "image/png");
        s->set_timing(timing);
        if (slide) {
            s->end_picture_after(5s);
        }
        ASSERT_TRUE(s->start(heard_));
        report(s, "PLAYING");
        report(s, "STOPPED");
        ASSERT_TRUE(eventually(
            [&] {
                auto a = heard_->all();
                return std::count(a.begin(), a.end(), "status Showing") == 2;
            },
            10s))
            << heard_->dump();
        EXPECT_FALSE(heard_->has("status Stopped")) << heard_->dump();
        if (slide) {
            // Nothing ends it before its time; then it ends as its media had. The poll and the
            // slide wait on the clock.
            ASSERT_TRUE(clock->await_sleepers(2, 10s));
            clock->advance(4s);
            EXPECT_FALSE(heard_->has("end media")) << heard_->dump();
            clock->advance(1s);
            ASSERT_TRUE(heard_->wait("end media")) << heard_->dump();
        }
        if (!slide) {
            // Still served: a renderer that fetches late gets the picture.
            const std::string url = s->media_url();
            const auto colon = url.rfind(':');
            const auto slash = url.find('/', colon);
            auto got = velza::testing::request(std::stoi(url.substr(colon + 1, slash - colon - 1)),
                                               "GET", url.substr(slash));
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, kPng);
        }
        (void)s->stop();
        ASSERT_TRUE(heard_->wait(slide ? "end media" : "end stopped")) << heard_->dump();
        auto a = heard_->all();
        EXPECT_EQ(std::count_if(a.begin(), a.end(),
                                [](const std::string& h) { return h.starts_with("end "); }),
                  1)
            << heard_->dump();
    }
}

// In a queue the picture's slide time moves on to the next item.
TEST_F(PlaybackTest, AQueueShowsAPictureForItsSlideTimeThenGoesOn) {
    const std::string picture = dir_.write("picture.png", kPng);
    auto q = CastQueue::prepare({request(picture), request()});
    ASSERT_TRUE(q) << q.error().message();
    (*q)->set_slide_time(1ms);
    ASSERT_TRUE((*q)->serve(heard_));
    ASSERT_TRUE((*q)->play());
    report((*q)->current(), "STOPPED");
    ASSERT_TRUE(heard_->wait("item 1/2 movie.mp4")) << heard_->dump();
    EXPECT_FALSE(heard_->has("end media")) << heard_->dump();
    (void)(*q)->stop();
}

}  // namespace
}  // namespace velza::cast
