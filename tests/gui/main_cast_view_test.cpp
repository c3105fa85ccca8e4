// What the window tells about a cast against a fake renderer with the real media server: the line
// "<media> on <renderer> - <state>", Stop usable only while a cast is in progress, the volume level
// read back from the renderer; and the renderer that goes away mid-cast and comes back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "base/http_client.h"
#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "internal/gui/position_bar.h"
#include "soapcalls/cast_record.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/gui/shell_support.h"
#include "tests/support/fake_renderer.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::TempDir;

// One clip for all the tests of the file, removed with the folder when the process exits.
const TempDir& clips() {
    static const TempDir dir;
    static const bool made = testing::make_clip(dir.path() + "/clip.mp4", 1);
    EXPECT_TRUE(made);
    return dir;
}

TEST(NowPlayingLine, Texts) {
    struct Case {
        std::string media, renderer, state, want;
    };
    const Case cases[] = {
        {"clip.mp4", "Living Room TV", "Playing", "clip.mp4 on Living Room TV - Playing"},
        {"clip.mp4", "Living Room TV", "Paused", "clip.mp4 on Living Room TV - Paused"},
        {"clip.mp4", "Living Room TV", "Stopped", "clip.mp4 on Living Room TV - Stopped"},
        {"http://host/live.ts", "Kitchen", "Playing", "http://host/live.ts on Kitchen - Playing"},
        {"clip.mp4", "", "Playing", "clip.mp4 - Playing"},
        {"", "Living Room TV", "Playing", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(now_playing_line(c.media, c.renderer, c.state).toStdString(), c.want);
    }
}

// A renderer the list has found, chosen as the user would, with a discovery the test controls.
class CastViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main({.discover =
                                              [this](int) {
                                                  std::lock_guard lk(mu);
                                                  return Result<devices::RendererList>(found);
                                              },
                                          .alive =
                                              [this](const std::string&) {
                                                  std::lock_guard lk(mu);
                                                  return reachable;
                                              },
                                          .background_tasks = false});
        s = built.screen;
        tab = built.tab;
        ctx = tab->devices;
        discover({{"Living Room TV", renderer->description_url()}}, true);
        startup_fill(ctx);
        ASSERT_TRUE(testing::select_device_row(tab, 0));
        media_chosen(*s, clips().path() + "/clip.mp4");
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
    }
    void discover(devices::RendererList m, bool up) {
        std::lock_guard lk(mu);
        found = std::move(m);
        reachable = up;
    }
    std::shared_ptr<const soapcalls::CastRecord> cast() {
        std::lock_guard lk(s->fields_mu);
        return s->session ? s->session->record() : nullptr;
    }
    void report(const std::string& state) {
        auto record = cast();
        ASSERT_TRUE(record);
        (void)FakeRenderer::notify(record->callback_url, "uuid:fake-sid-" + std::to_string(sid),
                                   FakeRenderer::last_change_body(state), seq++);
    }
    QString line() { return s->now_playing_label->text(); }
    int selected_row() {
        auto rows = s->device_list->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.first().row();
    }

    std::unique_ptr<FakeRenderer> renderer = std::make_unique<FakeRenderer>("Living Room TV");
    std::mutex mu;
    devices::RendererList found;  // guarded by mu
    bool reachable = true;        // guarded by mu
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
    std::shared_ptr<DeviceListContext> ctx;
    int sid = 1;
    int seq = 0;
};

TEST_F(CastViewTest, LineAndStopFollowTheCast) {
    EXPECT_FALSE(s->stop_button->isEnabled()) << "nothing plays: nothing to stop";
    EXPECT_TRUE(line().isEmpty());

    play_action(*s);
    EXPECT_TRUE(s->stop_button->isEnabled()) << "a start under way can be stopped";
    report("PLAYING");
    ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Playing"; }));
    EXPECT_TRUE(s->stop_button->isEnabled());
    report("PAUSED_PLAYBACK");
    ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Paused"; }));
    EXPECT_TRUE(s->stop_button->isEnabled());

    s->stop_button->click();
    ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Stopped"; }));
    EXPECT_TRUE(wait_until([&] { return !s->stop_button->isEnabled(); }));
    EXPECT_EQ(s->play_pause_button->text(), "Play");
    EXPECT_TRUE(dialog_texts(s->window).empty());
}

// The renderer's own events, as gmediarender and Kodi send them (Kodi: only what changed, its
// initial event before the SUBSCRIBE answer), move the line to "Playing", and the end of the
// media gives Play back.
TEST_F(CastViewTest, RenderersOwnEventsDriveTheLineToTheEnd) {
    using namespace std::chrono_literals;
    // Long enough that a window starved of CPU by a loaded machine still shows "Playing" to the
    // poll below before the end arrives.
    const auto plays_for = 3s;
    auto kodi_slow_answer = FakeRenderer::kodi_events(plays_for);
    kodi_slow_answer[0].delay = 150ms;
    const std::pair<const char*, std::vector<velza::testing::EventRow>> styles[] = {
        {"gmediarender", FakeRenderer::gmediarender_events(plays_for)},
        {"Kodi", FakeRenderer::kodi_events(plays_for)},
        {"Kodi answering its SUBSCRIBE late", kodi_slow_answer},
    };
    for (const auto& [name, rows] : styles) {
        SCOPED_TRACE(name);
        renderer->on_events(rows);
        play_action(*s);
        ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Playing"; }))
            << line().toStdString();
        ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Stopped"; }))
            << line().toStdString();
        EXPECT_TRUE(wait_until([&] { return !s->stop_button->isEnabled(); }));
        EXPECT_EQ(s->play_pause_button->text(), "Play");
        for (const auto& e : renderer->sent_events()) {
            // The stop that the end sets off closes the server, and may cut the end's own answer.
            const bool the_end = e.state == "STOPPED" && e.seq > 0;
            EXPECT_TRUE(e.status == 200 || (the_end && e.status == 0))
                << "SEQ " << e.seq << " " << e.state << ": " << e.status << " " << e.answer;
        }
        EXPECT_TRUE(dialog_texts(s->window).empty());
    }
}

TEST_F(CastViewTest, VolumeLevelIsReadBackFromTheRenderer) {
    // Shown from the choice on, before any press: the fake renderer starts at 50.
    EXPECT_TRUE(wait_until([&] { return s->volume_level_label->text() == "Volume 50"; }));
    // The renderer stays at 30 when 35 is asked: the level shown is the renderer's.
    renderer->on("GetVolume",
                 {FakeRenderer::action_answer("GetVolume", "<CurrentVolume>30</CurrentVolume>")});
    volume_action(*s, true);
    EXPECT_TRUE(wait_until([&] { return s->volume_level_label->text() == "Volume 30"; }));
}

// The renderer goes away mid-cast: the window says so, the cast ends on this side, Play is
// usable; when it comes back at the same description URL it is chosen again for real, and one
// Play casts to it.
TEST_F(CastViewTest, LostRendererEndsTheCastAndIsChosenAgainWhenBack) {
    play_action(*s);
    report("PLAYING");
    ASSERT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Pause"; }));
    const std::string media = cast()->media_url;

    discover({}, false);
    refresh_tick(ctx);
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    EXPECT_EQ(dialog_texts(s->window).front(), "Lost contact with Living Room TV");
    testing::drop_dialogs(s->window);
    EXPECT_TRUE(wait_until([&] { return line() == "Lost contact with Living Room TV"; }));
    EXPECT_FALSE(cast_active(*s));
    EXPECT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Play"; }));
    EXPECT_TRUE(s->play_pause_button->isEnabled());
    EXPECT_FALSE(s->stop_button->isEnabled());
    EXPECT_EQ(selected_row(), -1) << "no row looks chosen while nothing is";
    EXPECT_EQ(ctx->model->rowCount(), 0);
    EXPECT_EQ(s->state_under_lock(), "Stopped");
    // The media server has stopped with the cast.
    EXPECT_FALSE(http_do({.method = "GET", .url = media, .headers = {}, .body = {}}));

    // Back at the same address: chosen again, its row selected, and one Play casts.
    discover({{"Living Room TV", renderer->description_url()}}, true);
    refresh_tick(ctx);
    ASSERT_TRUE(wait_until([&] { return selected_row() == 0; }));
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->av_transport_control_url, renderer->control_url());
        EXPECT_EQ(s->selected_device.name, "Living Room TV");
    }
    EXPECT_TRUE(wait_until([&] { return line().isEmpty(); })) << "the loss is over";
    const std::size_t before = renderer->requests("Play").size();
    play_action(*s);
    EXPECT_TRUE(dialog_texts(s->window).empty());
    EXPECT_TRUE(wait_until([&] { return renderer->requests("Play").size() == before + 1; }));
}

// The renderer restarts under the cast (switched off and on between two rounds of the poll) and
// comes back STOPPED without our media: the window says "The renderer restarted" as it tells a
// lost renderer, with a Resume button that plays the cast again where it was.
TEST_F(CastViewTest, ARestartedRendererIsOfferedAResumeWhereTheCastWas) {
    auto answer = [](const std::string& action, const std::string& inner) {
        return std::vector<FixtureReply>{FakeRenderer::action_answer(action, inner)};
    };
    auto position = [&](const std::string& track, const std::string& rel) {
        return answer("GetPositionInfo", "<TrackURI>" + track +
                                             "</TrackURI><TrackDuration>0:01:00</TrackDuration>"
                                             "<RelTime>" +
                                             rel + "</RelTime>");
    };
    renderer->on("GetCurrentTransportActions",
                 answer("GetCurrentTransportActions", "<Actions>Play,Stop,Pause,Seek</Actions>"));
    play_action(*s);
    report("PLAYING");
    ASSERT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Playing"; }));
    renderer->on("GetPositionInfo", position(cast()->media_url, "0:00:20"));
    ASSERT_TRUE(
        wait_until([&] { return s->position_bar->elapsed_label()->text() == "0:00:20"; }, 10000));

    // Off for a round of the poll, then back with nothing.
    const std::size_t asked = renderer->requests("GetPositionInfo").size();
    FixtureReply gone;
    gone.hang_up = true;
    renderer->on("GetPositionInfo", {gone});
    ASSERT_TRUE(wait_until([&] { return renderer->requests("GetPositionInfo").size() > asked + 1; },
                           10000));
    renderer->on("GetTransportInfo", answer("GetTransportInfo",
                                            "<CurrentTransportState>STOPPED</"
                                            "CurrentTransportState>"));
    renderer->on("GetPositionInfo", position("", "0:00:00"));
    FixtureReply forgotten;  // the renewal that tells it restarted
    forgotten.status = 412;
    renderer->on("SUBSCRIBE", {forgotten, FakeRenderer::subscribed("uuid:fake-sid-2")});
    ASSERT_TRUE(wait_until([&] { return !testing::dialogs_of(s->window).empty(); }, 10000));
    auto boxes = testing::dialogs_of(s->window);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front()->text().toStdString(), "The renderer restarted");
    EXPECT_EQ(boxes.front()->informativeText().toStdString(), "The cast can go on from 0:00:20.");
    EXPECT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Stopped"; }));
    QPushButton* resume = nullptr;
    for (QPushButton* b : boxes.front()->findChildren<QPushButton*>()) {
        if (b->text() == "Resume") {
            resume = b;
        }
    }
    ASSERT_NE(resume, nullptr);

    renderer->on("GetTransportInfo", answer("GetTransportInfo",
                                            "<CurrentTransportState>PLAYING</"
                                            "CurrentTransportState>"));
    const std::size_t uris = renderer->requests("SetAVTransportURI").size();
    resume->click();
    ASSERT_TRUE(wait_until([&] { return !renderer->requests("Seek").empty(); }, 10000));
    EXPECT_EQ(renderer->requests("SetAVTransportURI").size(), uris + 1);
    EXPECT_NE(renderer->requests("Seek").back().body.find("<Target>0:00:20</Target>"),
              std::string::npos);
    // The renderer's word that it plays again, on the subscription made anew, closes the offer.
    sid = 2;
    seq = 0;
    report("PLAYING");
    EXPECT_TRUE(wait_until([&] { return testing::dialogs_of(s->window).empty(); }));
    EXPECT_TRUE(wait_until([&] { return line() == "clip.mp4 on Living Room TV - Playing"; }));
}

// The renderer vanishes before Play. Whichever notices first, the start or the list's refresh,
// the user sees one dialog about it: the refused start, or "Lost contact" saying the cast could
// not start (no cast had begun, so none "has ended").
TEST_F(CastViewTest, ARendererGoneBeforePlayGivesOneDialog) {
    for (bool refresh_first : {false, true}) {
        SCOPED_TRACE(refresh_first ? "the refresh notices first" : "the start notices first");
        testing::drop_dialogs(s->window);
        discover({{"Living Room TV", renderer->description_url()}}, true);
        refresh_tick(ctx);
        ASSERT_TRUE(wait_until([&] { return ctx->model->rowCount() == 1; }));
        ASSERT_TRUE(testing::select_device_row(tab, 0));
        {
            std::lock_guard lk(s->fields_mu);
            ASSERT_EQ(s->av_transport_control_url, renderer->control_url());
        }
        if (refresh_first) {
            // The renderer takes the subscription and then goes silent; the list sees it gone.
            FixtureReply held = FakeRenderer::subscribed("uuid:held");
            held.delay = std::chrono::milliseconds(1500);
            renderer->on("SUBSCRIBE", {held});
        } else {
            FixtureReply refused;
            refused.status = 503;
            renderer->on("SUBSCRIBE", {refused});
        }
        const std::size_t subscribed = renderer->requests("SUBSCRIBE").size();
        std::atomic<bool> played{false};
        std::thread press([&] {
            play_action(*s);
            played = true;
        });
        if (refresh_first) {
            ASSERT_TRUE(
                wait_until([&] { return renderer->requests("SUBSCRIBE").size() > subscribed; }));
            discover({}, false);
            refresh_tick(ctx);
        }
        ASSERT_TRUE(wait_until([&] { return played.load(); }, 10000));
        press.join();
        if (!refresh_first) {
            discover({}, false);
            refresh_tick(ctx);
        }
        wait_until([] { return false; }, 300);
        const auto boxes = testing::dialogs_of(s->window);
        ASSERT_EQ(boxes.size(), 1u) << (boxes.empty() ? "" : boxes.front()->text().toStdString());
        if (refresh_first) {
            EXPECT_EQ(boxes.front()->text().toStdString(), "Lost contact with Living Room TV");
            EXPECT_EQ(boxes.front()->informativeText().toStdString(),
                      "The cast could not start. Velza chooses Living Room TV again when it is "
                      "back.");
        } else {
            EXPECT_EQ(boxes.front()->windowTitle().toStdString(), "Error");
        }
        EXPECT_FALSE(cast_active(*s));
        EXPECT_TRUE(wait_until([&] { return s->play_pause_button->isEnabled(); }));
        renderer->on("SUBSCRIBE", {FakeRenderer::subscribed("uuid:fake-sid-1")});
    }
}

// The line says what is now: a long name is cut in its middle (the end of the file name and the
// state stay in view) with the whole line as tooltip, and a new file chosen after a cast empties
// it.
TEST_F(CastViewTest, TheLineIsCutInTheMiddleAndTellsThePresentState) {
    const std::string long_name = std::string(120, 'x') + "-end.mp4";
    ASSERT_TRUE(testing::make_clip(clips().path() + "/" + long_name, 1));
    media_chosen(*s, clips().path() + "/" + long_name);
    s->window->resize(500, 500);
    s->window->show();
    play_action(*s);
    report("PLAYING");
    const QString full = QString::fromStdString(long_name + " on Living Room TV - Playing");
    ASSERT_TRUE(wait_until([&] { return line() == full; }));
    (void)s->now_playing_label->grab();  // drawn: the cut text, the tooltip
    EXPECT_EQ(s->now_playing_label->toolTip(), full);
    EXPECT_LT(s->now_playing_label->width(),
              s->now_playing_label->fontMetrics().horizontalAdvance(full));
    stop_action(*s);
    ASSERT_TRUE(wait_until([&] { return line().endsWith(" - Stopped"); }));
    media_chosen(*s, clips().path() + "/clip.mp4");
    EXPECT_TRUE(wait_until([&] { return line().isEmpty(); }))
        << "the last file's name does not stay once another is chosen";
    s->window->hide();
}

// Another renderer chosen while a cast plays: the window asks whether to move the cast there.
// Cancel keeps the cast and the choice where they are (the volume and mute controls still act on
// the renderer that plays); Move stops it here and starts it there at the same place.
TEST_F(CastViewTest, ChoosingAnotherRendererMidCastOffersToMoveTheCast) {
    FakeRenderer kitchen("Kitchen");
    renderer->on("GetPositionInfo",
                 {FakeRenderer::action_answer(
                     "GetPositionInfo",
                     "<RelTime>0:00:12</RelTime><TrackDuration>0:01:00</TrackDuration>")});
    discover(
        {{"Kitchen", kitchen.description_url()}, {"Living Room TV", renderer->description_url()}},
        true);
    refresh_tick(ctx);
    ASSERT_TRUE(wait_until([&] { return ctx->model->rowCount() == 2; }));
    play_action(*s);
    report("PLAYING");
    ASSERT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Pause"; }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(s->fields_mu);
        return s->session && s->session->position().elapsed == std::chrono::seconds(12);
    })) << "the poll has read where the cast is";

    auto offer = [&]() -> QMessageBox* {
        s->device_list->selectionModel()->select(ctx->model->index(0),
                                                 QItemSelectionModel::ClearAndSelect);
        if (!wait_until([&] { return !testing::dialogs_of(s->window).empty(); })) {
            return nullptr;
        }
        return testing::dialogs_of(s->window).front();
    };
    QMessageBox* box = offer();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), "Move the cast to Kitchen?");
    EXPECT_EQ(box->informativeText().toStdString(),
              "It stops on Living Room TV and starts on Kitchen at the same place.");
    box->button(QMessageBox::Cancel)->click();
    EXPECT_TRUE(wait_until([&] { return selected_row() == 1; })) << "the choice stays";
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->rendering_control_url, renderer->rendering_control_url());
    }
    volume_action(*s, true);
    EXPECT_TRUE(kitchen.requests("SetVolume").empty()) << "the volume goes to the one that plays";
    EXPECT_FALSE(renderer->requests("SetVolume").empty());
    EXPECT_TRUE(cast_active(*s));

    box = offer();
    ASSERT_TRUE(box);
    QAbstractButton* move = nullptr;
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == "Move") {
            move = b;
        }
    }
    ASSERT_TRUE(move);
    move->click();
    ASSERT_TRUE(wait_until([&] { return !kitchen.requests("Play").empty(); }, 10000));
    EXPECT_FALSE(renderer->requests("Stop").empty()) << "stopped where it played";
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->av_transport_control_url, kitchen.control_url());
        ASSERT_TRUE(s->session);
    }
    // Kitchen reports playing: the cast moves to where it was.
    auto record = cast();
    ASSERT_TRUE(record);
    (void)FakeRenderer::notify(record->callback_url, "uuid:fake-sid-1",
                               FakeRenderer::last_change_body("PLAYING"), 0);
    ASSERT_TRUE(wait_until([&] { return !kitchen.requests("Seek").empty(); }, 10000));
    EXPECT_NE(kitchen.requests("Seek").front().body.find("0:00:12"), std::string::npos);
    EXPECT_EQ(selected_row(), 0);
}

// A renderer that comes back on another port keeps its UDN: it is known by that and its name.
TEST_F(CastViewTest, LostRendererIsKnownByItsUDNAtAnotherAddress) {
    discover({}, false);
    refresh_tick(ctx);
    ASSERT_TRUE(wait_until([&] { return selected_row() == -1; }));

    FakeRenderer elsewhere("Living Room TV");  // the fakes share one UDN
    FakeRenderer stranger("Hall TV");
    discover({{"Hall TV", stranger.description_url()}}, true);
    refresh_tick(ctx);
    QApplication::processEvents();
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->av_transport_control_url, "") << "another name is another renderer";
    }
    discover(
        {{"Hall TV", stranger.description_url()}, {"Living Room TV", elsewhere.description_url()}},
        true);
    refresh_tick(ctx);
    ASSERT_TRUE(wait_until([&] { return selected_row() == 1; }));
    std::lock_guard lk(s->fields_mu);
    EXPECT_EQ(s->av_transport_control_url, elsewhere.control_url());
}

}  // namespace
}  // namespace velza::gui
