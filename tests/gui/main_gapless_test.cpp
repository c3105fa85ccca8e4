// The desktop's folder play ("Auto-Select Next File") handing the next file over to a renderer
// that takes a next track (a fake Kodi: SetNextAVTransportURI), offscreen with the real cast
// session and media server: the window's choice, its now-playing line and the subtitles move
// only once the renderer plays the next file; a renderer that ignores it gets the usual start;
// a choice changed meanwhile wins over the hand-over; gmediarender never hears of a next track.
// And the real rygel in the lab (tests/support/renderer_lab.h) with a folder of two clips.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>

#include <cstdlib>
#include <functional>

#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/family_renderers.h"
#include "tests/support/media_bytes.h"
#include "tests/support/renderer_documents.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace velza::gui {
namespace {

using testing::wait_until;
using velza::testing::current_uri_of;
using velza::testing::FakeRenderer;
using velza::testing::FamilyDevice;
using velza::testing::TempDir;

const FamilyDevice kKodi{.manufacturer = "XBMC Foundation", .model_name = "Kodi"};
const FamilyDevice kGmediarender{.manufacturer = "Ivo Clarysse", .model_name = "gmediarender"};

// A position answer of the renderer: where it is in the track at `uri` ("" names none).
velza::testing::FixtureReply position(const std::string& rel, const std::string& duration,
                                      const std::string& uri = {}) {
    return FakeRenderer::action_answer(
        "GetPositionInfo", "<TrackDuration>" + duration + "</TrackDuration><TrackURI>" + uri +
                               "</TrackURI><RelTime>" + rel + "</RelTime>");
}

class GaplessFolder : public ::testing::Test {
  public:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        tab = built.tab;
        // a.mp4, then b.mp4 with its subtitles beside it, then c.mp4.
        a = media.write("a.mp4", velza::testing::kMp4);
        media.write("b.mp4", velza::testing::kMp4);
        media.write("b.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
        media.write("c.mp4", velza::testing::kMp4);
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
    }

    // As a click in the list does once the description is read.
    void choose(const FakeRenderer& r) {
        auto services = soapcalls::fetch_renderer_services(r.description_url());
        ASSERT_TRUE(services) << services.error().message();
        adopt_renderer(tab->devices,
                       DeviceChoice{.name = "Living room", .addr = r.description_url()}, *services);
        QApplication::processEvents();
    }
    std::shared_ptr<const soapcalls::CastRecord> cast() {
        std::lock_guard lk(s->fields_mu);
        return s->session ? s->session->record() : nullptr;
    }
    // A notification of the renderer's state, as Kodi and gmediarender send them.
    void report(const std::string& state) {
        auto tvd = cast();
        ASSERT_TRUE(tvd);
        (void)FakeRenderer::notify(tvd->callback_url, "uuid:fake-sid-1",
                                   FakeRenderer::last_change_body(state), seq++);
    }
    // The folder play of a.mp4 has begun, near the end of a.mp4 ("Auto-Select Next File", or
    // "Loop Selected" alone).
    void play_a_near_its_end(FakeRenderer& tv, const FamilyDevice& family, bool loop = false) {
        tv.set_description(velza::testing::family_description(family));
        tv.on("GetPositionInfo", {position("0:00:40", "0:00:45")});
        choose(tv);
        media_chosen(*s, a);
        (loop ? tab->loop_selected : tab->auto_next)->setChecked(true);
        play_action(*s);
        ASSERT_TRUE(wait_until([&] { return cast() != nullptr; }, 10000));
        report("PLAYING");
        ASSERT_TRUE(wait_until([&] { return s->media_text->text() == "a.mp4"; }));
    }
    // The SetNextAVTransportURI the renderer got: its NextURI.
    std::string handed_over(const FakeRenderer& tv) {
        EXPECT_TRUE(
            wait_until([&] { return tv.requests("SetNextAVTransportURI").size() == 1; }, 15000));
        const auto sets = tv.requests("SetNextAVTransportURI");
        return sets.empty() ? std::string()
                            : velza::testing::element_of(sets.front().body, "NextURI");
    }
    QString now_playing() { return s->now_playing_label->text(); }

    TempDir media;
    std::string a;
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
    int seq = 0;
};

// Kodi plays the file handed over: the window follows it there, with no second start and no
// Stop; until then it said a.mp4 and its subtitles were a.mp4's (none).
TEST_F(GaplessFolder, TheWindowMovesOnOnlyWhenTheRendererPlaysTheNextFile) {
    FakeRenderer tv("Kodi");
    ASSERT_NO_FATAL_FAILURE(play_a_near_its_end(tv, kKodi));
    const std::string next_uri = handed_over(tv);
    EXPECT_TRUE(next_uri.ends_with("/b.mp4")) << next_uri;
    const std::string next_body = tv.requests("SetNextAVTransportURI").front().body;
    EXPECT_NE(next_body.find("b.srt"), std::string::npos) << "b.mp4's subtitles go with it";
    // Handed over, not chosen: the window still says a.mp4.
    QThread::msleep(1500);
    QApplication::processEvents();
    EXPECT_EQ(s->media_text->text(), "a.mp4");
    EXPECT_EQ(s->subs_text->text(), "");
    EXPECT_TRUE(now_playing().contains("a.mp4")) << now_playing().toStdString();
    EXPECT_FALSE(now_playing().contains("b.mp4")) << now_playing().toStdString();

    tv.on("GetPositionInfo", {position("0:00:01", "0:00:45", next_uri)});
    ASSERT_TRUE(wait_until([&] { return s->media_text->text() == "b.mp4"; }, 10000));
    EXPECT_TRUE(wait_until([&] { return s->subs_text->text() == "b.srt"; }));
    EXPECT_TRUE(wait_until([&] { return now_playing().contains("b.mp4"); }))
        << now_playing().toStdString();
    ASSERT_TRUE(wait_until([&] { return cast() && cast()->media_url == next_uri; }, 10000));
    EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << "no second start";
    EXPECT_TRUE(tv.requests("Stop").empty());
    EXPECT_EQ(tv.requests("Play").size(), 1u);
    // The next hand-over peeks from b.mp4: c.mp4 follows it.
    tv.on("GetPositionInfo", {position("0:00:40", "0:00:45", next_uri)});
    ASSERT_TRUE(
        wait_until([&] { return tv.requests("SetNextAVTransportURI").size() == 2; }, 15000));
    EXPECT_TRUE(velza::testing::element_of(tv.requests("SetNextAVTransportURI")[1].body, "NextURI")
                    .ends_with("/c.mp4"));
    EXPECT_EQ(s->media_text->text(), "b.mp4");
}

// "Loop Selected" alone: the same file is handed over again, served apart at a URL of its own
// (the renderer's TrackURI tells the two apart), and followed there without a new start.
TEST_F(GaplessFolder, LoopSelectedAloneHandsTheSameFileOverAgain) {
    FakeRenderer tv("Kodi");
    ASSERT_NO_FATAL_FAILURE(play_a_near_its_end(tv, kKodi, true));
    const std::string first_uri = cast()->media_url;
    const std::string next_uri = handed_over(tv);
    EXPECT_TRUE(next_uri.ends_with("/a.mp4")) << next_uri;
    EXPECT_NE(next_uri, first_uri);
    tv.on("GetPositionInfo", {position("0:00:01", "0:00:45", next_uri)});
    ASSERT_TRUE(wait_until([&] { return cast() && cast()->media_url == next_uri; }, 10000));
    EXPECT_EQ(s->media_text->text(), "a.mp4");
    EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << "no second start";
    EXPECT_TRUE(tv.requests("Stop").empty());
    tab->loop_selected->setChecked(false);
}

// A renderer that takes the next track and ignores it reports the end: the file handed over
// starts then as any next file does, at the URL the renderer was told of.
TEST_F(GaplessFolder, ARendererThatIgnoresTheNextFileGetsTheUsualStart) {
    FakeRenderer tv("Kodi");
    ASSERT_NO_FATAL_FAILURE(play_a_near_its_end(tv, kKodi));
    const std::string next_uri = handed_over(tv);
    report("STOPPED");
    ASSERT_TRUE(wait_until([&] { return tv.requests("SetAVTransportURI").size() == 2; }, 10000));
    EXPECT_EQ(current_uri_of(tv.requests("SetAVTransportURI")[1].body), next_uri);
    EXPECT_TRUE(wait_until([&] { return s->media_text->text() == "b.mp4"; }));
    EXPECT_TRUE(wait_until([&] { return s->subs_text->text() == "b.srt"; }));
}

// The user changes the window's choice or its rules after the hand-over: when the renderer
// plays the file handed over, what the window says then wins. The renderer is stopped and the
// window's next file starts, or, with nothing to follow, the cast ends there.
TEST_F(GaplessFolder, AChoiceChangedAfterTheHandOverWins) {
    struct Case {
        std::string name;
        std::function<void(GaplessFolder&)> change;
        std::string started;  // the file of the second SetAVTransportURI; "" for none
        QString shown;        // the media entry afterwards
    };
    const Case cases[] = {
        {"b.mp4 chosen by hand: c.mp4 follows it",
         [](GaplessFolder& t) { media_chosen(*t.s, t.media.path() + "/b.mp4"); }, "/c.mp4",
         "c.mp4"},
        {"Auto-Select Next File unchecked: nothing follows",
         [](GaplessFolder& t) { t.tab->auto_next->setChecked(false); }, "", "a.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seq = 0;
        FakeRenderer tv("Kodi");
        ASSERT_NO_FATAL_FAILURE(play_a_near_its_end(tv, kKodi));
        const std::string next_uri = handed_over(tv);
        ASSERT_TRUE(next_uri.ends_with("/b.mp4")) << next_uri;
        c.change(*this);
        QApplication::processEvents();
        tv.on("GetPositionInfo", {position("0:00:01", "0:00:45", next_uri)});
        ASSERT_TRUE(wait_until([&] { return !tv.requests("Stop").empty(); }, 10000));
        if (c.started.empty()) {
            ASSERT_TRUE(wait_until([&] { return cast() == nullptr; }, 10000));
            ASSERT_TRUE(wait_until([&] {
                return s->play_pause_button->text() == "Play" && s->play_pause_button->isEnabled();
            }));
            QThread::msleep(500);
            EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << "nothing more starts";
        } else {
            ASSERT_TRUE(
                wait_until([&] { return tv.requests("SetAVTransportURI").size() == 2; }, 10000));
            EXPECT_TRUE(
                current_uri_of(tv.requests("SetAVTransportURI")[1].body).ends_with(c.started));
        }
        EXPECT_TRUE(wait_until([&] { return s->media_text->text() == c.shown; }))
            << s->media_text->text().toStdString();
        stop_action(*s);
        tab->auto_next->setChecked(false);
    }
}

// gmediarender stops answering after a next track: it never hears of one, and the next file
// starts at the end as before.
TEST_F(GaplessFolder, GmediarenderNeverHearsOfANextTrack) {
    FakeRenderer tv("gmediarender");
    ASSERT_NO_FATAL_FAILURE(play_a_near_its_end(tv, kGmediarender));
    const auto asked = tv.requests("GetPositionInfo").size();
    ASSERT_TRUE(
        wait_until([&] { return tv.requests("GetPositionInfo").size() >= asked + 3; }, 15000));
    EXPECT_TRUE(tv.requests("SetNextAVTransportURI").empty());
    EXPECT_EQ(s->media_text->text(), "a.mp4");
    report("STOPPED");
    ASSERT_TRUE(wait_until([&] { return tv.requests("SetAVTransportURI").size() == 2; }, 10000));
    EXPECT_TRUE(current_uri_of(tv.requests("SetAVTransportURI")[1].body).ends_with("/b.mp4"));
    EXPECT_TRUE(wait_until([&] { return s->media_text->text() == "b.mp4"; }));
    EXPECT_TRUE(tv.requests("SetNextAVTransportURI").empty());
}

constexpr char kRygelDescription[] = "VELZA_GAPLESS_RYGEL_DESCRIPTION";

// rygel-playbin takes the next track: the folder play of a.mp4 tells it b.mp4 as its next
// track while the window still says a.mp4, rygel goes on to b.mp4 by itself, and the window
// follows it there (the media entry, the now-playing line, the state word b.mp4's own).
TEST(GaplessRygel, TheFolderPlayHandsTheNextClipToRygelAndTheWindowFollowsIt) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool = velza::testing::missing_tool({"rygel", "ffmpeg", "curl"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    velza::testing::RendererLab lab("gapgui", "Rygel Lab", "rygel");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    EXPECT_EQ(
        velza::testing::run_self_in_lab(lab, "GaplessRygelInner.*",
                                        std::string(kRygelDescription) + "=" + lab.desc_url()),
        0)
        << lab.renderer_log();
}

TEST(GaplessRygelInner, FolderOfTwoClips) {
    const char* description = std::getenv(kRygelDescription);
    if (description == nullptr) {
        GTEST_SKIP() << "runs inside the lab only";
    }
    auto built = testing::build_main();
    DesktopState* s = built.screen;
    MainTab* tab = built.tab;
    const auto cast = [s] {
        std::lock_guard lk(s->fields_mu);
        return s->session ? s->session->record() : nullptr;
    };
    auto services = soapcalls::fetch_renderer_services(description);
    ASSERT_TRUE(services) << services.error().message();
    adopt_renderer(tab->devices, DeviceChoice{.name = "Rygel Lab", .addr = description}, *services);
    QApplication::processEvents();
    const std::string control = services->av_transport_control_url;
    // Of two lengths: the first long enough to be handed over from well before its end.
    TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/a.mp4", 14));
    ASSERT_TRUE(testing::make_clip(dir.path() + "/b.mp4", 6));
    media_chosen(*s, dir.path() + "/a.mp4");
    tab->auto_next->setChecked(true);
    play_action(*s);
    ASSERT_TRUE(wait_until([&] { return s->state_under_lock() == "Playing"; }, 20000));
    EXPECT_TRUE(cast()->media_url.ends_with("/a.mp4"));

    bool told_next = false;
    bool window_waited = true;  // the window said a.mp4 while rygel had b.mp4 as its next
    std::string seen;
    testing::MediaInfo now;
    ASSERT_TRUE(wait_until(
        [&] {
            // The window first, then the renderer: a window that has moved on is checked
            // against what the renderer plays by then.
            const QString shown = s->media_text->text();
            now = testing::media_info(control);
            if (now.next.ends_with("/b.mp4") && !now.current.ends_with("/b.mp4")) {
                told_next = true;
                window_waited = window_waited && shown == "a.mp4";
            }
            seen += now.current.substr(now.current.rfind('/') + 1) + "+" +
                    now.next.substr(now.next.rfind('/') + 1) + " ";
            return shown == "b.mp4";
        },
        40000))
        << seen;
    EXPECT_TRUE(told_next) << seen;
    EXPECT_TRUE(window_waited) << seen;
    EXPECT_TRUE(now.current.ends_with("/b.mp4")) << "rygel went on by itself: " << seen;
    ASSERT_TRUE(wait_until([&] { return cast() && cast()->media_url.ends_with("/b.mp4"); }));
    EXPECT_TRUE(wait_until([&] {
        return s->state_under_lock() == "Playing" && s->now_playing_label->text().contains("b.mp4");
    })) << s->now_playing_label->text().toStdString();
    tab->auto_next->setChecked(false);
    stop_action(*s);
    EXPECT_TRUE(testing::dialog_texts(s->window).empty());
}

}  // namespace
}  // namespace velza::gui
