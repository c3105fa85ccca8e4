// The status display on the in-memory grid, driven through its real event loop against a fake
// renderer on loopback: layout, styles, the mute marker, the keys and the ways out.

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cast/session.h"
#include "internal/interactive/terminal_view.h"
#include "soapcalls/cast_record.h"
#include "tests/support/clock_driver.h"
#include "tests/support/fake_renderer.h"

namespace velza::interactive {
namespace {

using namespace std::chrono_literals;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::RecordedRequest;

FixtureReply mute_answer(const std::string& v) {
    return FakeRenderer::action_answer("GetMute", "<CurrentMute>" + v + "</CurrentMute>");
}
FixtureReply volume_answer(int v) {
    return FakeRenderer::action_answer("GetVolume",
                                       "<CurrentVolume>" + std::to_string(v) + "</CurrentVolume>");
}

// Requests other than the one-second poll's queries, by key.
std::vector<std::string> keys_without_poll_queries(const FakeRenderer& record) {
    std::vector<std::string> out;
    for (const auto& r : record.requests()) {
        if (auto k = FakeRenderer::key_of(r); k != "GetMute" && k != "GetVolume" &&
                                              k != "GetPositionInfo" &&
                                              k != "GetCurrentTransportActions") {
            out.push_back(k);
        }
    }
    return out;
}

class ScreenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        tv_ = soapcalls::make_cast_record();
        tv_->av_transport_control_url = renderer_.control_url();
        tv_->av_transport_event_url = renderer_.event_url();
        tv_->rendering_control_url = renderer_.rendering_control_url();
        tv_->callback_url = "http://127.0.0.1:9/cb";
        tv_->media_url = "http://127.0.0.1:3500/My%20Film.mp4";
        tv_->subtitles_url = "http://127.0.0.1:3500/My%20Film.srt";
        tv_->media_type = "video/mp4";
        auto g = std::make_unique<CellGrid>(80, 24);
        grid_ = g.get();
        screen_ = std::make_unique<TerminalView>(std::move(g), [this](int status) {
            std::lock_guard lk(exit_mu_);
            exits_.push_back(status);
        });
    }

    void TearDown() override {
        if (loop_.joinable()) {
            if (exit_codes().empty()) {
                // Leave through the front door so the loop ends.
                grid_->push_event(Event{.kind = Event::Kind::Key, .key = Key::Escape});
            }
            loop_.join();
        }
        screen_.reset();
    }

    // Runs the display's own event loop, as the casting start-up does, and waits for the cast
    // to have started.
    void start(std::shared_ptr<cast::CastSession> session = nullptr) {
        if (!session) {
            session = cast::CastSession::over(tv_);
        }
        loop_ = std::thread([this, session] { screen_->play_and_run_event_loop(session); });
        ASSERT_TRUE(wait_for_key("Play"));
        ASSERT_TRUE(wait_shown([](const CellGrid& g) { return g.shows() > 0; }));
    }

    bool wait_shown(const std::function<bool(const CellGrid&)>& pred) {
        return grid_->wait_for(pred, 10s);
    }

    void press(Key k, char32_t rune = 0) {
        grid_->push_event(Event{.kind = Event::Kind::Key, .key = k, .rune = rune});
    }

    // Waits until a request of this key was recorded.
    bool wait_for_key(const std::string& key, std::size_t count = 1) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (renderer_.requests(key).size() >= count) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<int> exit_codes() {
        std::lock_guard lk(exit_mu_);
        return exits_;
    }

    bool wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (exit_codes().empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    FakeRenderer renderer_;
    std::shared_ptr<soapcalls::CastRecord> tv_;
    CellGrid* grid_ = nullptr;
    std::unique_ptr<TerminalView> screen_;
    std::thread loop_;
    std::mutex exit_mu_;
    std::vector<int> exits_;
};

TEST_F(ScreenTest, FirstFrameLaysOutTheEightyByTwentyFourExample) {
    start();
    ASSERT_TRUE(wait_shown(
        [](const CellGrid& g) { return g.text_at(30, 12, 21) == "Waiting for status..."; }));
    struct Placed {
        int col, row;
        std::string text;
        Style style;
    };
    const Placed placed[] = {
        {1, 1, "Press ESC to stop and exit.", kScreenStyle},
        {31, 10, "Title: My Film.mp4", kScreenStyle},
        {30, 12, "Waiting for status...", kAlertStyle},
        {32, 16, "\"p\" (Play/Pause)", kScreenStyle},
        {32, 18, "\"m\" (Mute/Unmute)", kScreenStyle},
        {21, 20, "\"Page Up\" \"Page Down\" (Volume Up/Down)", kScreenStyle},
    };
    for (const auto& p : placed) {
        SCOPED_TRACE(p.text);
        int len = static_cast<int>(p.text.size());
        EXPECT_EQ(grid_->text_at(p.col, p.row, len), p.text);
        // Nothing spills to the left of the computed column.
        EXPECT_EQ(grid_->cell_at(p.col - 1, p.row).ch, U' ');
        for (int i = 0; i < len; ++i) {
            EXPECT_EQ(grid_->cell_at(p.col + i, p.row).style, p.style) << "cell " << i;
        }
    }
    // Every other row stays blank, white on black: the not-muted renderer leaves row 14 empty.
    for (int row : {0, 2, 11, 13, 14, 15, 17, 19, 21, 23}) {
        EXPECT_EQ(grid_->row_text(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(grid_->cell_at(0, row).style, kScreenStyle);
    }
    // The cast started in the order of a first play.
    EXPECT_EQ(keys_without_poll_queries(renderer_),
              (std::vector<std::string>{"SUBSCRIBE", "SetAVTransportURI", "Play"}));
}

TEST_F(ScreenTest, StatusReportsAreCentredAndBold) {
    start();
    struct Case {
        std::string status;
        int col;
    };
    for (const Case& c : {Case{"Playing", 37}, Case{"Paused", 37}, Case{"Stopped", 37},
                          Case{"Waiting for status...", 30}}) {
        SCOPED_TRACE(c.status);
        screen_->show_status(c.status);
        std::string want = c.status + std::string(80 - c.col - c.status.size(), ' ');
        ASSERT_TRUE(wait_shown([&](const CellGrid& g) {
            return g.text_at(c.col, 12, 80 - c.col) == want && g.cell_at(c.col - 1, 12).ch == U' ';
        }));
        Style s = c.status == "Waiting for status..." ? kAlertStyle : kStatusStyle;
        for (int i = 0; i < static_cast<int>(c.status.size()); ++i) {
            EXPECT_EQ(grid_->cell_at(c.col + i, 12).style, s);
        }
        EXPECT_EQ(screen_->last_action(), c.status);
    }
}

TEST_F(ScreenTest, TickerRedrawsWithTheLastStatusAndNeverWritesItBack) {
    start();
    screen_->show_status("Playing");
    int before = grid_->shows();
    // The ticker keeps drawing (once a second) with the last status.
    ASSERT_TRUE(wait_shown([&](const CellGrid& g) { return g.shows() >= before + 2; }));
    EXPECT_EQ(grid_->text_at(37, 12, 7), "Playing");
    EXPECT_EQ(screen_->last_action(), "Playing");
}

// The marker comes from the one-second poll of the renderer's mute state; drawing itself never
// asks the renderer anything.
TEST_F(ScreenTest, MuteMarkerFollowsThePoll) {
    struct Case {
        std::string name;
        FixtureReply reply;
        bool muted;
    };
    FixtureReply broken;
    broken.status = 500;
    broken.body = "not xml at all <";
    FixtureReply hang_up;
    hang_up.hang_up = true;
    const Case cases[] = {
        {"muted", mute_answer("1"), true},
        {"not muted", mute_answer("0"), false},
        // Anything but "0" counts as muted.
        {"odd answer", mute_answer("true"), true},
        {"query fails", broken, false},
        {"muted again", mute_answer("1"), true},
        {"renderer hangs up", hang_up, false},
    };
    // The poll's rounds come as the test moves the session's clock on.
    auto clock = std::make_shared<ManualClock>();
    cast::CastTiming timing;
    timing.clock = clock;
    auto session = cast::CastSession::over(tv_);
    session->set_timing(timing);
    velza::testing::ClockDriver rounds(*clock, timing.poll);
    start(session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_.on("GetMute", {c.reply});
        const std::string want =
            c.muted ? std::string(38, ' ') + "MUTED" + std::string(37, ' ') : std::string(80, ' ');
        ASSERT_TRUE(rounds.until([&] { return grid_->row_text(14) == want; }))
            << grid_->row_text(14);
        if (c.muted) {
            EXPECT_EQ(grid_->cell_at(38, 14).style, kAlertStyle);
        }
    }
}

TEST_F(ScreenTest, DrawingNeverAsksTheRenderer) {
    start();
    renderer_.on("GetMute", {mute_answer("1")});
    ASSERT_TRUE(wait_shown([](const CellGrid& g) { return g.text_at(38, 14, 5) == "MUTED"; }));
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t before = renderer_.requests("GetMute").size();
    // Reports as a flood of notifications would bring them.
    for (int i = 0; i < 300; ++i) {
        screen_->show_status(i % 2 ? "Playing" : "Paused");
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // Only the poll asks, once a second.
    EXPECT_LE(renderer_.requests("GetMute").size() - before, static_cast<std::size_t>(seconds + 2));
    EXPECT_EQ(grid_->text_at(38, 14, 5), "MUTED") << "the marker stays without asking";
}

// Page Up and Page Down step inside the renderer's range; at its ends nothing is sent. The level
// read back afterwards shows as a note.
TEST_F(ScreenTest, VolumeKeysStepInsideTheRangeAndShowTheLevel) {
    struct Case {
        Key key;
        int current;
        std::string asked;  // "" when nothing is to be sent
        std::string shown;
    };
    const Case cases[] = {
        {Key::PageUp, 35, "36", "Volume 35"},
        {Key::PageDown, 35, "34", "Volume 35"},
        {Key::PageDown, 0, "", "Volume 0"},
        {Key::PageUp, 100, "", "Volume 100"},
        {Key::PageUp, 0, "1", "Volume 0"},
        // A renderer's largest int must not overflow the step: read as the top of the range.
        {Key::PageUp, 2147483647, "", "Volume 100"},
        {Key::PageDown, 2147483647, "99", "Volume 100"},
    };
    start();
    std::size_t sets = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown + " " + c.asked);
        renderer_.on("GetVolume", {volume_answer(c.current)});
        // The note row is cleared first, so each case's note is its own.
        screen_->show_note("-");
        press(c.key);
        ASSERT_TRUE(wait_shown([&](const CellGrid& g) {
            return g.row_text(15).find(c.shown + " ") != std::string::npos &&
                   g.text_at(40 - static_cast<int>(c.shown.size()) / 2, 15,
                             static_cast<int>(c.shown.size())) == c.shown;
        }));
        if (c.asked.empty()) {
            EXPECT_EQ(renderer_.requests("SetVolume").size(), sets);
            continue;
        }
        ASSERT_TRUE(wait_for_key("SetVolume", ++sets));
        const RecordedRequest r = renderer_.requests("SetVolume").back();
        EXPECT_NE(r.body.find("<DesiredVolume>" + c.asked + "</DesiredVolume>"), std::string::npos)
            << r.body;
        EXPECT_EQ(r.header("SOAPAction"),
                  "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"");
    }
}

TEST_F(ScreenTest, VolumeKeyGivesUpWhenTheVolumeCannotBeRead) {
    start();
    renderer_.on("GetVolume", {FakeRenderer::action_answer("GetVolume", "")});
    press(Key::PageUp);
    ASSERT_TRUE(wait_for_key("GetVolume"));
    // A later key that does reach the renderer proves the first one was fully handled.
    renderer_.on("GetVolume", {volume_answer(7)});
    press(Key::PageDown);
    ASSERT_TRUE(wait_for_key("SetVolume"));
    ASSERT_EQ(renderer_.requests("SetVolume").size(), 1u);
    EXPECT_NE(renderer_.requests("SetVolume")[0].body.find("<DesiredVolume>6</DesiredVolume>"),
              std::string::npos);
}

TEST_F(ScreenTest, MuteKeyTogglesAndRedraws) {
    start();
    renderer_.on("GetMute", {mute_answer("0")});
    press(Key::Rune, U'm');
    ASSERT_TRUE(wait_for_key("SetMute"));
    EXPECT_NE(renderer_.requests("SetMute")[0].body.find("<DesiredMute>1</DesiredMute>"),
              std::string::npos);
    renderer_.on("GetMute", {mute_answer("1")});
    press(Key::Rune, U'm');
    ASSERT_TRUE(wait_for_key("SetMute", 2));
    EXPECT_NE(renderer_.requests("SetMute")[1].body.find("<DesiredMute>0</DesiredMute>"),
              std::string::npos);
    // The renderer says muted: the redraw after the set shows the marker.
    ASSERT_TRUE(wait_shown([](const CellGrid& g) { return g.text_at(38, 14, 5) == "MUTED"; }));

    // An answer that is neither "0" nor "1" sets nothing.
    renderer_.on("GetMute", {mute_answer("")});
    press(Key::Rune, U'm');
    renderer_.on("GetVolume", {volume_answer(3)});
    press(Key::PageUp);  // a marker: handled after the "m"
    ASSERT_TRUE(wait_for_key("SetVolume"));
    EXPECT_EQ(renderer_.requests("SetMute").size(), 2u);
}

TEST_F(ScreenTest, PlayPauseToggleAndKeysThatDoNothing) {
    start();
    const std::string av = "\"urn:schemas-upnp-org:service:AVTransport:1#";
    press(Key::Rune, U'p');
    ASSERT_TRUE(wait_for_key("Pause"));
    press(Key::Rune, U'p');
    ASSERT_TRUE(wait_for_key("Play", 2));  // the first Play came with the start of the cast
    press(Key::Rune, U'p');
    ASSERT_TRUE(wait_for_key("Pause", 2));
    EXPECT_EQ(renderer_.requests("Pause")[0].header("SOAPAction"), av + "Pause\"");

    renderer_.clear();
    // Capital letters, other letters and other special keys reach nothing.
    // "r" resumes only after the renderer restarted.
    for (char32_t c : {U'P', U'M', U'x', U'q', U' ', U'é', U'r'}) {
        press(Key::Rune, c);
    }
    press(Key::Other);
    renderer_.on("GetVolume", {volume_answer(10)});
    press(Key::PageUp);  // a marker: handled after all of the above
    ASSERT_TRUE(wait_for_key("SetVolume"));
    // The GetVolume of the key is among the poll's, which reads the level each round too.
    EXPECT_EQ(keys_without_poll_queries(renderer_), (std::vector<std::string>{"SetVolume"}));
    EXPECT_TRUE(exit_codes().empty());
}

// A renderer that restarted: the word stays where notes stand (above a note that comes meanwhile),
// the state says "Stopped", and the last row offers "r" with the position, until the cast plays
// again.
TEST_F(ScreenTest, ARestartedRendererIsToldWithTheResumeKeyUntilResumed) {
    start();
    screen_->show_restarted(83s);
    screen_->show_note("Volume 12");
    ASSERT_TRUE(wait_shown([](const CellGrid& g) {
        return g.row_text(15).find("The renderer restarted") != std::string::npos &&
               g.row_text(23).find("\"r\" (Resume at 0:01:23)") != std::string::npos &&
               g.row_text(12).find("Stopped") != std::string::npos;
    })) << grid_->row_text(12)
        << "|" << grid_->row_text(15) << "|" << grid_->row_text(23);
    EXPECT_EQ(grid_->cell_at(40 - 11, 15).style, kAlertStyle);
    screen_->show_resumed();
    ASSERT_TRUE(wait_shown([](const CellGrid& g) {
        return g.row_text(15).find("The renderer restarted") == std::string::npos &&
               g.row_text(23).find("Resume") == std::string::npos;
    })) << grid_->row_text(15)
        << "|" << grid_->row_text(23);
}

TEST_F(ScreenTest, EscapeSendsStopRestoresTheTerminalAndExitsZero) {
    start();
    // Pressed once the start is over: one during the start ends it, and the start that the
    // renderer then completes is followed by a Stop of its own.
    ASSERT_TRUE(wait_for_key("GetMute")) << "the poll of a started cast";
    press(Key::Escape);
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(grid_->finished());
    // The subscription of the start is closed before the Stop.
    auto keys = keys_without_poll_queries(renderer_);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "UNSUBSCRIBE");
    EXPECT_EQ(keys.back(), "Stop");
}

TEST_F(ScreenTest, EscapeEndsWithZeroEvenWhenTheRendererIsGone) {
    start();
    FixtureReply gone;
    gone.hang_up = true;
    for (const char* k : {"UNSUBSCRIBE", "Stop", "GetMute"}) {
        renderer_.on(k, {gone});
    }
    press(Key::Escape);
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(grid_->finished());
}

// Escape and Ctrl-C stop the same way: "Stopping..." where the state stands while the Stop and
// its retries run, as long as the renderer answers; a second press ends the program at once.
class StopWaitTest : public ScreenTest, public ::testing::WithParamInterface<Event> {
  protected:
    // Once the start is over: a Stop pressed during the start ends it, and the start that the
    // renderer then completes is followed by a Stop of its own.
    void press_stop() {
        ASSERT_TRUE(wait_for_key("GetMute")) << "the poll of a started cast";
        grid_->push_event(GetParam());
    }
    bool stopping_shown() {
        return wait_shown([](const CellGrid& g) {
            return g.text_at(35, 12, 11) == kStopping && g.cell_at(35, 12).style == kAlertStyle;
        });
    }
};

// Stop is tried again after an error answer (1 s, then 2 s later): the third try is taken. The
// renderer answers the poll meanwhile, as a renderer that refuses a Stop for a moment does; the
// poll asks five times a second here, so that a machine slow to run it cannot make the renderer
// look silent.
TEST_P(StopWaitTest, TheRetriesOfAnAnsweringRendererRun) {
    auto session = cast::CastSession::over(tv_);
    cast::CastTiming timing;
    timing.poll = 200ms;
    session->set_timing(timing);
    start(session);
    FixtureReply failed;
    failed.status = 500;
    renderer_.on("Stop", {failed, failed, FixtureReply{}});
    press_stop();
    EXPECT_TRUE(stopping_shown()) << grid_->row_text(12);
    // A report that comes meanwhile does not take its place.
    screen_->show_status("Playing");
    EXPECT_EQ(screen_->last_action(), kStopping);
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(grid_->finished());
    EXPECT_EQ(renderer_.requests("Stop").size(), 3u);
}

TEST_P(StopWaitTest, ASecondPressEndsAtOnce) {
    start();
    // The renderer asks for a wait of a minute before the next try.
    FixtureReply busy;
    busy.status = 503;
    busy.headers = {{"Retry-After", "60"}};
    renderer_.on("Stop", {busy});
    press_stop();
    ASSERT_TRUE(wait_for_key("Stop"));
    ASSERT_TRUE(stopping_shown());
    press_stop();
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(grid_->finished());
    EXPECT_EQ(renderer_.requests("Stop").size(), 1u);
}

// A renderer that answers nothing any more holds the program kStopWait, not the length of its
// time-outs nor the whole kStopBound.
TEST_P(StopWaitTest, ARendererThatAnswersNothingHoldsItBriefly) {
    start();
    ASSERT_TRUE(wait_for_key("GetMute")) << "the poll of a started cast";
    FixtureReply silent;
    silent.delay = std::chrono::minutes(10);
    for (const char* k :
         {"UNSUBSCRIBE", "Stop", "GetMute", "GetPositionInfo", "GetCurrentTransportActions"}) {
        renderer_.on(k, {silent});
    }
    const auto pressed = std::chrono::steady_clock::now();
    grid_->push_event(GetParam());
    ASSERT_TRUE(wait_exit());
    const auto held = std::chrono::steady_clock::now() - pressed;
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    // Not a speed figure: kStopWait against kStopBound is the behaviour under test.
    EXPECT_GE(held, kStopWait);
    EXPECT_LT(held, kStopBound / 2);
}

INSTANTIATE_TEST_SUITE_P(EscapeAndCtrlC, StopWaitTest,
                         ::testing::Values(Event{.kind = Event::Kind::Key, .key = Key::Escape},
                                           Event{.kind = Event::Kind::Interrupt, .signal = SIGINT}),
                         [](const auto& info) {
                             return info.param.kind == Event::Kind::Key ? "Escape" : "CtrlC";
                         });

TEST_F(ScreenTest, RendererStopReportEndsTheProgram) {
    start();
    // The event callback runs on a server thread: "Stopped", then playback_ended.
    std::thread server([this] {
        screen_->show_status("Stopped");
        screen_->playback_ended();
    });
    server.join();
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{0});
    EXPECT_TRUE(grid_->finished());
    EXPECT_EQ(screen_->last_action(), "Stopped");
}

TEST_F(ScreenTest, InterruptRestoresTheTerminal) {
    start();
    grid_->push_event(Event{.kind = Event::Kind::Interrupt, .signal = SIGTERM});
    ASSERT_TRUE(wait_exit());
    loop_.join();
    EXPECT_EQ(exit_codes(), std::vector<int>{128 + SIGTERM});
    EXPECT_TRUE(grid_->finished());
}

TEST_F(ScreenTest, ResizeRedrawsAroundTheNewCentre) {
    start();
    screen_->show_status("Paused");
    ASSERT_TRUE(wait_shown([](const CellGrid& g) { return g.text_at(37, 12, 6) == "Paused"; }));
    grid_->resize(101, 31);  // cx 50, cy 15
    ASSERT_TRUE(wait_shown([](const CellGrid& g) { return g.text_at(47, 15, 6) == "Paused"; }));
    EXPECT_GE(grid_->syncs(), 1);
    EXPECT_EQ(grid_->text_at(41, 13, 18), "Title: My Film.mp4");
    EXPECT_EQ(grid_->text_at(31, 23, 38), "\"Page Up\" \"Page Down\" (Volume Up/Down)");
    EXPECT_EQ(grid_->text_at(1, 1, 27), "Press ESC to stop and exit.");
    EXPECT_EQ(grid_->cell_at(47, 15).style, kStatusStyle);
}

TEST_F(ScreenTest, TitleIsTheDecodedPathAndCentredByBytes) {
    struct Case {
        std::string media_url;
        std::string title;
        int col;  // 40 - bytes / 2
    };
    const Case cases[] = {
        // Non-ASCII: 17 bytes, 16 cells, so it sits left of the exact centre.
        {"http://10.0.0.2:3500/Caf%C3%A9%20Noir.mp4", "Title: Café Noir.mp4", 40 - 21 / 2},
        {"http://10.0.0.2:3500///lead.mp4", "Title: lead.mp4", 40 - 15 / 2},
        // A text that does not parse as a URL is shown as it stands.
        {"http://h/%zz", "Title: http://h/%zz", 40 - 19 / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media_url);
        tv_->media_url = c.media_url;
        auto g = std::make_unique<CellGrid>(80, 24);
        CellGrid* grid = g.get();
        std::vector<int> exits;
        auto screen =
            std::make_unique<TerminalView>(std::move(g), [&](int s) { exits.push_back(s); });
        std::thread loop([&] { screen->play_and_run_event_loop(cast::CastSession::over(tv_)); });
        std::string want = c.title;
        ASSERT_TRUE(grid->wait_for(
            [&](const CellGrid& gr) { return gr.text_at(c.col, 10, 40).starts_with(want); }, 10s));
        EXPECT_EQ(grid->cell_at(c.col - 1, 10).ch, U' ');
        grid->push_event(Event{.kind = Event::Kind::Key, .key = Key::Escape});
        loop.join();
        EXPECT_EQ(exits, std::vector<int>{0});
    }
}

// The line on standard error and the note: a file of no known kind is cast as "/", which the
// line does not name.
TEST(UnlistedTypeLine, Texts) {
    struct Case {
        std::string type;
        bool transcodable;
        std::string want;
    };
    const Case cases[] = {
        {"video/x-matroska", true,
         "the renderer does not list video/x-matroska as playable; try -tc to transcode"},
        {"audio/flac", false, "the renderer does not list audio/flac as playable"},
        {"/", false, "the type of the media is unknown; the renderer may not play it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unlisted_type_line(c.type, c.transcodable), c.want) << c.type;
    }
}

TEST(EmitStr, WidthsAndCombiningMarks) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    auto g = std::make_unique<CellGrid>(20, 3);
    CellGrid* grid = g.get();
    ASSERT_TRUE(grid->take_over_terminal());
    TerminalView screen(std::move(g), [](int) {});
    struct Case {
        std::string text;
        std::vector<Cell> cells;  // from column 2 of row 1
    };
    const Case cases[] = {
        {"ab", {{U'a', 0, kStatusStyle}, {U'b', 0, kStatusStyle}}},
        // A combining accent takes a blank cell of its own.
        {"e\u0301x",
         {{U'e', 0, kStatusStyle}, {U' ', U'\u0301', kStatusStyle}, {U'x', 0, kStatusStyle}}},
        // A wide character advances two cells.
        {"漢x", {{U'漢', 0, kStatusStyle}, {U' ', 0, kScreenStyle}, {U'x', 0, kStatusStyle}}},
        // A broken byte still takes one cell.
        {"\xff"
         "z",
         {{U'\uFFFD', 0, kStatusStyle}, {U'z', 0, kStatusStyle}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        grid->set_default_style(kScreenStyle);
        grid->clear();
        screen.draw_text(2, 1, kStatusStyle, c.text);
        grid->show();
        for (std::size_t i = 0; i < c.cells.size(); ++i) {
            EXPECT_EQ(grid->cell_at(2 + static_cast<int>(i), 1), c.cells[i]) << "cell " << i;
        }
    }
    // No clipping here: what falls off the grid is simply not drawn.
    grid->clear();
    screen.draw_text(-2, 0, kStatusStyle, "abcd");
    screen.draw_text(18, 2, kStatusStyle, "xyz");
    grid->show();
    EXPECT_EQ(grid->text_at(0, 0, 3), "cd ");
    EXPECT_EQ(grid->text_at(17, 2, 3), " xy");
}

TEST(ScreenFailures, TerminalThatCannotStartEndsWithStatusOne) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    auto renderer = std::make_unique<FakeRenderer>();
    auto record = soapcalls::make_cast_record();
    record->av_transport_control_url = renderer->control_url();
    record->av_transport_event_url = renderer->event_url();
    auto g = std::make_unique<CellGrid>(80, 24);
    g->fail_next_take_over("terminal entry not found");
    std::vector<int> exits;
    TerminalView screen(std::move(g), [&](int s) { exits.push_back(s); });
    ::testing::internal::CaptureStderr();
    screen.play_and_run_event_loop(cast::CastSession::over(record));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "terminal entry not found\n");
    EXPECT_EQ(exits, std::vector<int>{1});
    // Nothing was sent to the renderer.
    EXPECT_TRUE(renderer->requests().empty());
}

TEST(ScreenFailures, FirstPlayThatFailsRestoresTheTerminalAndEndsWithStatusOne) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    auto record = soapcalls::make_cast_record();
    record->media_url = "http://127.0.0.1:3500/a.mp4";
    record->callback_url = "http://127.0.0.1:3500/cb";
    // An event URL that does not parse fails the subscription at once.
    record->av_transport_event_url = "http://h/%zz";
    record->av_transport_control_url = record->av_transport_event_url;
    auto g = std::make_unique<CellGrid>(80, 24);
    CellGrid* grid = g.get();
    std::vector<int> exits;
    TerminalView screen(std::move(g), [&](int s) { exits.push_back(s); });
    ::testing::internal::CaptureStderr();
    screen.play_and_run_event_loop(cast::CastSession::over(record));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("SendtoTV subscribe call error: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_TRUE(grid->finished());
}

TEST(ScreenFailures, NoTerminalGivesTheCreationError) {
    // Without a terminal description the real screen cannot even be created.
    const char* saved = std::getenv("TERM");
    std::string keep = saved ? saved : "";
    setenv("TERM", "velza-no-such-terminal", 1);
    auto s = make_terminal_view();
    if (saved) {
        setenv("TERM", keep.c_str(), 1);
    } else {
        unsetenv("TERM");
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "can't start new interactive screen");
}

}  // namespace
}  // namespace velza::interactive
