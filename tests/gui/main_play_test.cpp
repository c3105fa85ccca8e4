// Play, pause and stop against a scripted fake renderer with the real media server: the state
// table of the Play/Pause button, the errors before a cast, the failed start, the end of the
// media with next file and loop, and the status words.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <cstdio>

#include "base/http_client.h"
#include "cast/offer_ladder.h"
#include "internal/gui/actions.h"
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

// Clips made once for the whole suite.
const TempDir& media() {
    static const TempDir dir;
    static const bool made = [] {
        EXPECT_TRUE(testing::make_clip(dir.path() + "/a.mp4", 1));
        EXPECT_TRUE(testing::make_clip(dir.path() + "/b.mp4", 1));
        dir.write("notes.txt", "x");
        return true;
    }();
    (void)made;
    return dir;
}

class PlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        tab = built.tab;
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
    }

    void choose_renderer() {
        std::lock_guard lk(s->fields_mu);
        s->av_transport_control_url = record.control_url();
        s->av_transport_event_url = record.event_url();
        s->rendering_control_url = record.rendering_control_url();
    }
    std::shared_ptr<const soapcalls::CastRecord> cast() {
        std::lock_guard lk(s->fields_mu);
        return s->session ? s->session->record() : nullptr;
    }
    std::string av_transport_control_url() {
        std::lock_guard lk(s->fields_mu);
        return s->av_transport_control_url;
    }
    std::string last_dialog() {
        wait_until([&] { return !dialog_texts(s->window).empty(); }, 3000);
        auto all = dialog_texts(s->window);
        testing::drop_dialogs(s->window);
        return all.empty() ? "" : all.back();
    }
    // A notification from the renderer, as gmediarender sends them.
    void report(const std::string& state) {
        auto tvd = cast();
        ASSERT_TRUE(tvd);
        const int status =
            FakeRenderer::notify(tvd->callback_url, "uuid:fake-sid-" + std::to_string(sid),
                                 FakeRenderer::last_change_body(state), seq++);
        if (state == "STOPPED") {
            // The stop that this report starts closes the server, and may cut its own answer.
            EXPECT_TRUE(status == 200 || status == -1) << status;
        } else {
            EXPECT_EQ(status, 200) << state;
        }
    }
    bool button_is(const char* text, bool enabled) {
        return wait_until([&] {
            return s->play_pause_button->text() == text &&
                   s->play_pause_button->isEnabled() == enabled;
        });
    }

    FakeRenderer record{"Play TV"};
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
    int sid = 1;
    int seq = 0;
};

TEST_F(PlayTest, NothingToCastOrNowhereToCast) {
    struct Case {
        bool media;
        bool renderer;
        std::string want;
    };
    const Case cases[] = {
        {false, false, "please select a media file or enter a media URL"},
        {false, true, "please select a media file or enter a media URL"},
        {true, false, "please select a device"},
    };
    for (const auto& c : cases) {
        clear_media_action(*s);
        {
            std::lock_guard lk(s->fields_mu);
            s->av_transport_control_url.clear();
        }
        if (c.media) {
            media_chosen(*s, media().path() + "/a.mp4");
        }
        if (c.renderer) {
            choose_renderer();
        }
        play_action(*s);
        EXPECT_EQ(last_dialog(), c.want);
        EXPECT_TRUE(s->play_pause_button->isEnabled());
    }
    EXPECT_TRUE(record.requests().empty());
}

TEST_F(PlayTest, StateTable) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();

    // Idle -> Starting: the cast is set up and the button waits for the renderer.
    play_action(*s);
    EXPECT_TRUE(dialog_texts(s->window).empty());
    EXPECT_FALSE(s->play_pause_button->isEnabled());
    auto tvd = cast();
    ASSERT_TRUE(tvd);
    EXPECT_EQ(record.requests("SUBSCRIBE").size(), 1u);
    ASSERT_EQ(record.requests("SetAVTransportURI").size(), 1u);
    EXPECT_EQ(record.requests("Play").size(), 1u);
    EXPECT_TRUE(tvd->media_url.ends_with("/a.mp4")) << tvd->media_url;
    EXPECT_TRUE(tvd->media_type.starts_with("video/")) << tvd->media_type;
    EXPECT_TRUE(tvd->seekable) << "a file without Transcode is seekable";
    EXPECT_EQ(tvd->callback_url.size(), tvd->media_url.find("/a.mp4") + 1 + 32);
    auto got = http_do({.method = "GET", .url = tvd->media_url, .headers = {}, .body = {}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << "the server listens before the renderer is told";

    struct Step {
        const char* name;
        std::function<void()> act;
        const char* button;
        bool enabled;
        const char* state;
        std::size_t plays, pauses;
    };
    const std::vector<Step> steps = {
        {"renderer reports PLAYING", [&] { report("PLAYING"); }, "Pause", true, "Playing", 1, 0},
        {"Play while playing pauses", [&] { play_action(*s); }, "Pause", false, "Playing", 1, 1},
        {"renderer reports PAUSED", [&] { report("PAUSED_PLAYBACK"); }, "Play", true, "Paused", 1,
         1},
        {"Play while paused resumes", [&] { play_action(*s); }, "Play", false, "Paused", 2, 1},
        {"renderer reports PLAYING again", [&] { report("PLAYING"); }, "Pause", true, "Playing", 2,
         1},
        {"Space pauses", [&] { tab->typed_key(Qt::Key_Space); }, "Pause", true, "Playing", 2, 2},
    };
    for (const auto& st : steps) {
        st.act();
        EXPECT_TRUE(button_is(st.button, st.enabled)) << st.name;
        EXPECT_EQ(s->state_under_lock(), st.state) << st.name;
        EXPECT_TRUE(wait_until([&] {
            return record.requests("Play").size() == st.plays &&
                   record.requests("Pause").size() == st.pauses;
        })) << st.name;
        EXPECT_EQ(record.requests("SetAVTransportURI").size(), 1u) << st.name << ": no new cast";
    }

    // Stop ends it all: the renderer is told, the server goes, the record is emptied.
    stop_action(*s);
    EXPECT_TRUE(button_is("Play", true));
    EXPECT_EQ(s->state_under_lock(), "Stopped");
    EXPECT_EQ(record.requests("Stop").size(), 1u);
    EXPECT_FALSE(cast());
    EXPECT_FALSE(http_do({.method = "GET", .url = tvd->media_url, .headers = {}, .body = {}}))
        << "the media server is stopped";
    EXPECT_TRUE(dialog_texts(s->window).empty());

    // With nothing cast, pause and a second stop do nothing.
    pause_action(*s);
    stop_action(*s);
    EXPECT_EQ(record.requests("Pause").size(), 2u);
    EXPECT_EQ(record.requests("Stop").size(), 1u);
    EXPECT_TRUE(s->play_pause_button->isEnabled());
}

TEST_F(PlayTest, TranscodeIsNotSeekable) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();
    s->transcode = true;
    play_action(*s);
    auto tvd = cast();
    ASSERT_TRUE(tvd);
    EXPECT_TRUE(tvd->transcode);
    EXPECT_FALSE(tvd->seekable);
}

TEST_F(PlayTest, RendererRefusingTheMediaDropsTheChoice) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();
    FixtureReply hang_up;
    hang_up.hang_up = true;
    record.on("SetAVTransportURI", {hang_up});
    play_action(*s);
    ASSERT_TRUE(wait_until([&] { return !testing::dialog_details(s->window).empty(); }, 3000));
    EXPECT_TRUE(testing::dialog_details(s->window).back().starts_with("SendtoTV"));
    testing::drop_dialogs(s->window);
    EXPECT_EQ(av_transport_control_url(), "");
    EXPECT_FALSE(cast());
    EXPECT_TRUE(button_is("Play", true));
    EXPECT_TRUE(s->device_list->selectionModel()->selectedRows().isEmpty());
    play_action(*s);
    EXPECT_EQ(last_dialog(), "please select a device");
}

TEST_F(PlayTest, MediaThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO would hold the start for ever waiting for a writer; a folder is no media either.
    TempDir odd;
    const std::string fifo = odd.path() + "/pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, odd.path()}) {
        SCOPED_TRACE(path);
        media_chosen(*s, path);
        choose_renderer();
        play_action(*s);
        ASSERT_TRUE(wait_until([&] { return !testing::dialog_details(s->window).empty(); }));
        EXPECT_EQ(testing::dialog_details(s->window).back(), "not a regular file: " + path);
        EXPECT_EQ(last_dialog(),
                  "The media is not a file that can be sent. Choose a video, audio or picture "
                  "file.");
        EXPECT_FALSE(cast());
        EXPECT_TRUE(s->play_pause_button->isEnabled());
    }
    EXPECT_TRUE(record.requests().empty());
}

TEST_F(PlayTest, EndOfMediaWithNextFileAndLoop) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();
    s->auto_next = true;
    s->loop_selected = true;
    play_action(*s);
    report("PLAYING");
    ASSERT_TRUE(button_is("Pause", true));

    // The renderer ends the media: the stop, then the next file of the folder is cast.
    FixtureReply hang_up;
    hang_up.hang_up = true;
    record.on("Stop", {hang_up});  // with the loop on, a failed Stop is not shown
    report("STOPPED");
    ASSERT_TRUE(
        wait_until([&] { return record.requests("SetAVTransportURI").size() == 2; }, 10000));
    EXPECT_NE(record.requests("SetAVTransportURI")[1].body.find("b.mp4"), std::string::npos);
    EXPECT_EQ(s->media_text->text(), "b.mp4");
    ASSERT_TRUE(wait_until([&] { return cast() != nullptr; }));
    EXPECT_TRUE(cast()->media_url.ends_with("/b.mp4"));
    EXPECT_TRUE(dialog_texts(s->window).empty());
    record.on("Stop", {FixtureReply{}});

    // b.mp4 is the last media file: the loop goes round to a.mp4.
    sid = 2;
    report("PLAYING");
    report("STOPPED");
    ASSERT_TRUE(
        wait_until([&] { return record.requests("SetAVTransportURI").size() == 3; }, 10000));
    EXPECT_NE(record.requests("SetAVTransportURI")[2].body.find("a.mp4"), std::string::npos);
}

// "Auto-Select Next File" alone plays the folder to its end: b.mp4 after a.mp4, and nothing
// after b.mp4, the last.
TEST_F(PlayTest, NextFileAlonePlaysTheFolderToItsEnd) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();
    s->auto_next = true;
    play_action(*s);
    report("PLAYING");
    report("STOPPED");
    ASSERT_TRUE(
        wait_until([&] { return record.requests("SetAVTransportURI").size() == 2; }, 10000));
    EXPECT_NE(record.requests("SetAVTransportURI")[1].body.find("b.mp4"), std::string::npos);
    EXPECT_EQ(s->media_text->text(), "b.mp4");
    ASSERT_TRUE(wait_until([&] { return cast() != nullptr; }));

    sid = 2;
    report("PLAYING");
    report("STOPPED");
    ASSERT_TRUE(wait_until([&] { return cast() == nullptr && button_is("Play", true); }, 10000));
    QThread::msleep(300);
    EXPECT_EQ(record.requests("SetAVTransportURI").size(), 2u) << "nothing after the last file";
    EXPECT_EQ(s->media_text->text(), "b.mp4");
}

// With Loop Selected, a renderer that refuses the next start: the error once, the choice of the
// renderer dropped as after a failed first start, and no further try.
TEST_F(PlayTest, ALoopWhoseNextStartFailsStopsThere) {
    media_chosen(*s, media().path() + "/a.mp4");
    choose_renderer();
    s->loop_selected = true;
    play_action(*s);
    report("PLAYING");
    ASSERT_TRUE(button_is("Pause", true));
    record.on("SetAVTransportURI", {FakeRenderer::upnp_fault(714, "Illegal MIME-type")});
    report("STOPPED");
    // The next start offers the media in each of its other forms (no DLNA.ORG_PN, no
    // DLNA.ORG_FLAGS, minimal and no metadata, a remux) before it fails; the loop tries no more.
    ASSERT_TRUE(
        wait_until([&] { return record.requests("SetAVTransportURI").size() >= 5; }, 10000));
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    ASSERT_TRUE(wait_until([&] { return cast() == nullptr && button_is("Play", true); }, 10000));
    const std::size_t sent = record.requests("SetAVTransportURI").size();
    EXPECT_LE(sent, 1 + velza::cast::kMaxOffers);
    QThread::msleep(500);
    EXPECT_EQ(record.requests("SetAVTransportURI").size(), sent) << "no further try";
    EXPECT_EQ(dialog_texts(s->window).size(), 1u);
    std::lock_guard lk(s->fields_mu);
    EXPECT_EQ(s->av_transport_control_url, "");
}

TEST_F(PlayTest, UnknownStatusWord) {
    s->show_status("Rewinding");
    ASSERT_TRUE(wait_until([&] { return !testing::dialogs_of(s->window).empty(); }));
    QMessageBox* box = testing::dialogs_of(s->window).back();
    EXPECT_EQ(box->windowTitle(), "?");
    EXPECT_EQ(box->text(), "Unknown callback value");
    EXPECT_EQ(s->state_under_lock(), "");
}

TEST_F(PlayTest, ResumeWithoutACastDoesNothing) {
    s->set_state_under_lock("Paused");
    play_action(*s);
    EXPECT_TRUE(s->play_pause_button->isEnabled());
    EXPECT_TRUE(record.requests().empty());
    EXPECT_TRUE(dialog_texts(s->window).empty());
}

}  // namespace
}  // namespace velza::gui

namespace velza::gui {
namespace {

// URL mode: the URL is opened twice (once to classify, once to serve). A picture is read whole
// into memory, so every request gets all of it; a video is served from the open stream, which
// only its first reader gets.
// A picture is held in memory (fetched once for its type, once for its bytes); a video is looked
// at once and then fetched from its source anew for every request, so each GET has all of it.
TEST_F(PlayTest, URLModeServesPicturesFromMemoryAndVideosFromTheSource) {
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    jpeg += std::string("\x00\x10JFIF\x00", 7);
    jpeg += std::string(4000, 'j');
    std::string video;
    {
        FILE* f = std::fopen((media().path() + "/a.mp4").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[8192];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            video.append(buf, n);
        }
        std::fclose(f);
    }
    velza::testing::HttpFixture source([&](const velza::testing::RecordedRequest& r) {
        FixtureReply reply;
        reply.body = r.target == "/pic.jpg" ? jpeg : video;
        return reply;
    });

    struct Case {
        std::string path;
        std::string body;
        std::string type_prefix;
        std::size_t opened;  // before the renderer asks
    };
    const Case cases[] = {{"/pic.jpg", jpeg, "image/", 2}, {"/clip.mp4", video, "video/", 1}};
    choose_renderer();
    tab->media_from_url->setChecked(true);
    for (const auto& c : cases) {
        source.clear();
        s->media_text->setText(QString::fromStdString(source.base_url() + c.path));
        play_action(*s);
        ASSERT_TRUE(dialog_texts(s->window).empty()) << dialog_texts(s->window).front();
        auto tvd = cast();
        ASSERT_TRUE(tvd) << c.path;
        EXPECT_TRUE(tvd->media_type.starts_with(c.type_prefix)) << tvd->media_type;
        EXPECT_FALSE(tvd->seekable) << "a source that answers no ranges is not seekable";
        EXPECT_EQ(source.requests().size(), c.opened) << c.path;
        {
            std::lock_guard lk(s->fields_mu);
            EXPECT_EQ(s->media_file, source.base_url() + c.path);
        }
        auto first = http_do({.method = "GET", .url = tvd->media_url, .headers = {}, .body = {}});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, c.body) << c.path;
        auto second = http_do({.method = "GET", .url = tvd->media_url, .headers = {}, .body = {}});
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, c.body) << c.path;
        stop_action(*s);
    }
}

}  // namespace
}  // namespace velza::gui
