// Play, pause and stop against a scripted fake renderer with the real media server: the state
// table of the Play/Pause button, the errors before a cast, the failed start, the end of the
// media with next file and loop, and the status words.

#include <gtest/gtest.h>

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
#include "internal/gui/actions.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/gui/shell_support.h"
#include "tests/support/fake_renderer.h"

namespace velza::gui {
namespace {

using testing::dialogTexts;
using testing::waitUntil;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;
using velza::testing::TempDir;

// Clips made once for the whole suite.
const TempDir& media() {
    static const TempDir dir;
    static const bool made = [] {
        EXPECT_TRUE(testing::makeClip(dir.path() + "/a.mp4", 1));
        EXPECT_TRUE(testing::makeClip(dir.path() + "/b.mp4", 1));
        dir.write("notes.txt", "x");
        return true;
    }();
    (void)made;
    return dir;
}

class PlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::buildMain();
        s = built.screen;
        tab = built.tab;
    }
    void TearDown() override {
        stopAction(*s);
        testing::dropDialogs(s->Current);
    }

    void chooseRenderer() {
        std::lock_guard lk(s->fieldsMu);
        s->controlURL = tv.control_url();
        s->eventlURL = tv.event_url();
        s->renderingControlURL = tv.rendering_control_url();
    }
    std::shared_ptr<soapcalls::TVPayload> cast() {
        std::lock_guard lk(s->fieldsMu);
        return s->tvdata;
    }
    std::string controlURL() {
        std::lock_guard lk(s->fieldsMu);
        return s->controlURL;
    }
    std::string lastDialog() {
        waitUntil([&] { return !dialogTexts(s->Current).empty(); }, 3000);
        auto all = dialogTexts(s->Current);
        testing::dropDialogs(s->Current);
        return all.empty() ? "" : all.back();
    }
    // A notification from the renderer, as gmediarender sends them.
    void report(const std::string& state) {
        auto tvd = cast();
        ASSERT_TRUE(tvd);
        const int status =
            FakeRenderer::notify(tvd->CallbackURL, "uuid:fake-sid-" + std::to_string(sid),
                                 FakeRenderer::last_change_body(state), seq++);
        if (state == "STOPPED") {
            // The stop that this report starts closes the server, and may cut its own answer.
            EXPECT_TRUE(status == 200 || status == -1) << status;
        } else {
            EXPECT_EQ(status, 200) << state;
        }
    }
    bool buttonIs(const char* text, bool enabled) {
        return waitUntil(
            [&] { return s->PlayPause->text() == text && s->PlayPause->isEnabled() == enabled; });
    }

    FakeRenderer tv{"Play TV"};
    NewScreen* s = nullptr;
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
        clearmediaAction(*s);
        {
            std::lock_guard lk(s->fieldsMu);
            s->controlURL.clear();
        }
        if (c.media) {
            mediaChosen(*s, media().path() + "/a.mp4");
        }
        if (c.renderer) {
            chooseRenderer();
        }
        playAction(*s);
        EXPECT_EQ(lastDialog(), c.want);
        EXPECT_TRUE(s->PlayPause->isEnabled());
    }
    EXPECT_TRUE(tv.requests().empty());
}

TEST_F(PlayTest, StateTable) {
    mediaChosen(*s, media().path() + "/a.mp4");
    chooseRenderer();

    // Idle -> Starting: the cast is set up and the button waits for the renderer.
    playAction(*s);
    EXPECT_TRUE(dialogTexts(s->Current).empty());
    EXPECT_FALSE(s->PlayPause->isEnabled());
    auto tvd = cast();
    ASSERT_TRUE(tvd);
    EXPECT_EQ(tv.requests("SUBSCRIBE").size(), 1u);
    ASSERT_EQ(tv.requests("SetAVTransportURI").size(), 1u);
    EXPECT_EQ(tv.requests("Play").size(), 1u);
    EXPECT_TRUE(tvd->MediaURL.ends_with("/a.mp4")) << tvd->MediaURL;
    EXPECT_TRUE(tvd->MediaType.starts_with("video/")) << tvd->MediaType;
    EXPECT_TRUE(tvd->Seekable) << "a file without Transcode is seekable";
    EXPECT_EQ(tvd->CallbackURL.size(), tvd->MediaURL.find("/a.mp4") + 1 + 32);
    auto got = http_do({.method = "GET", .url = tvd->MediaURL, .headers = {}, .body = {}});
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
        {"Play while playing pauses", [&] { playAction(*s); }, "Pause", false, "Playing", 1, 1},
        {"renderer reports PAUSED", [&] { report("PAUSED_PLAYBACK"); }, "Play", true, "Paused", 1,
         1},
        {"Play while paused resumes", [&] { playAction(*s); }, "Play", false, "Paused", 2, 1},
        {"renderer reports PLAYING again", [&] { report("PLAYING"); }, "Pause", true, "Playing", 2,
         1},
        {"Space pauses", [&] { tab->typedKey(Qt::Key_Space); }, "Pause", true, "Playing", 2, 2},
    };
    for (const auto& st : steps) {
        st.act();
        EXPECT_TRUE(buttonIs(st.button, st.enabled)) << st.name;
        EXPECT_EQ(s->getScreenState(), st.state) << st.name;
        EXPECT_TRUE(waitUntil([&] {
            return tv.requests("Play").size() == st.plays &&
                   tv.requests("Pause").size() == st.pauses;
        })) << st.name;
        EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u) << st.name << ": no new cast";
    }

    // Stop ends it all: the renderer is told, the server goes, the record is emptied.
    stopAction(*s);
    EXPECT_TRUE(buttonIs("Play", true));
    EXPECT_EQ(s->getScreenState(), "Stopped");
    EXPECT_EQ(tv.requests("Stop").size(), 1u);
    EXPECT_FALSE(cast());
    EXPECT_FALSE(http_do({.method = "GET", .url = tvd->MediaURL, .headers = {}, .body = {}}))
        << "the media server is stopped";
    EXPECT_TRUE(dialogTexts(s->Current).empty());

    // With nothing cast, pause and a second stop do nothing.
    pauseAction(*s);
    stopAction(*s);
    EXPECT_EQ(tv.requests("Pause").size(), 2u);
    EXPECT_EQ(tv.requests("Stop").size(), 1u);
    EXPECT_TRUE(s->PlayPause->isEnabled());
}

TEST_F(PlayTest, TranscodeIsNotSeekable) {
    mediaChosen(*s, media().path() + "/a.mp4");
    chooseRenderer();
    s->Transcode = true;
    playAction(*s);
    auto tvd = cast();
    ASSERT_TRUE(tvd);
    EXPECT_TRUE(tvd->Transcode);
    EXPECT_FALSE(tvd->Seekable);
}

TEST_F(PlayTest, RendererRefusingTheMediaDropsTheChoice) {
    mediaChosen(*s, media().path() + "/a.mp4");
    chooseRenderer();
    FixtureReply hangUp;
    hangUp.hang_up = true;
    tv.on("SetAVTransportURI", {hangUp});
    playAction(*s);
    EXPECT_TRUE(lastDialog().starts_with("SendtoTV"));
    EXPECT_EQ(controlURL(), "");
    EXPECT_FALSE(cast());
    EXPECT_TRUE(buttonIs("Play", true));
    EXPECT_TRUE(s->DeviceList->selectionModel()->selectedRows().isEmpty());
    playAction(*s);
    EXPECT_EQ(lastDialog(), "please select a device");
}

TEST_F(PlayTest, EndOfMediaWithNextFileAndLoop) {
    mediaChosen(*s, media().path() + "/a.mp4");
    chooseRenderer();
    s->NextMedia = true;
    s->Medialoop = true;
    playAction(*s);
    report("PLAYING");
    ASSERT_TRUE(buttonIs("Pause", true));

    // The renderer ends the media: the stop, then the next file of the folder is cast.
    FixtureReply hangUp;
    hangUp.hang_up = true;
    tv.on("Stop", {hangUp});  // with the loop on, a failed Stop is not shown
    report("STOPPED");
    ASSERT_TRUE(waitUntil([&] { return tv.requests("SetAVTransportURI").size() == 2; }, 10000));
    EXPECT_NE(tv.requests("SetAVTransportURI")[1].body.find("b.mp4"), std::string::npos);
    EXPECT_EQ(s->MediaText->text(), "b.mp4");
    ASSERT_TRUE(waitUntil([&] { return cast() != nullptr; }));
    EXPECT_TRUE(cast()->MediaURL.ends_with("/b.mp4"));
    EXPECT_TRUE(dialogTexts(s->Current).empty());
    tv.on("Stop", {FixtureReply{}});

    // b.mp4 is the last media file: the loop goes round to a.mp4.
    sid = 2;
    report("PLAYING");
    report("STOPPED");
    ASSERT_TRUE(waitUntil([&] { return tv.requests("SetAVTransportURI").size() == 3; }, 10000));
    EXPECT_NE(tv.requests("SetAVTransportURI")[2].body.find("a.mp4"), std::string::npos);
}

TEST_F(PlayTest, NextFileWithoutLoopIsChosenNotPlayed) {
    mediaChosen(*s, media().path() + "/a.mp4");
    chooseRenderer();
    s->NextMedia = true;
    playAction(*s);
    report("PLAYING");
    report("STOPPED");
    ASSERT_TRUE(waitUntil([&] { return s->MediaText->text() == "b.mp4"; }));
    QThread::msleep(300);
    EXPECT_EQ(tv.requests("SetAVTransportURI").size(), 1u);
    EXPECT_TRUE(buttonIs("Play", true));
}

TEST_F(PlayTest, UnknownStatusWord) {
    s->EmitMsg("Rewinding");
    ASSERT_TRUE(waitUntil([&] { return !testing::dialogsOf(s->Current).empty(); }));
    QMessageBox* box = testing::dialogsOf(s->Current).back();
    EXPECT_EQ(box->windowTitle(), "?");
    EXPECT_EQ(box->text(), "Unknown callback value");
    EXPECT_EQ(s->getScreenState(), "");
}

TEST_F(PlayTest, ResumeWithoutACastDoesNothing) {
    s->updateScreenState("Paused");
    playAction(*s);
    EXPECT_TRUE(s->PlayPause->isEnabled());
    EXPECT_TRUE(tv.requests().empty());
    EXPECT_TRUE(dialogTexts(s->Current).empty());
}

}  // namespace
}  // namespace velza::gui

namespace velza::gui {
namespace {

// URL mode: the URL is opened twice (once to classify, once to serve). A picture is read whole
// into memory, so every request gets all of it; a video is served from the open stream, which
// only its first reader gets.
TEST_F(PlayTest, URLModeServesPicturesFromMemoryAndVideosFromTheStream) {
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
        std::string typePrefix;
        bool secondGetHasAll;
    };
    const Case cases[] = {{"/pic.jpg", jpeg, "image/", true},
                          {"/clip.mp4", video, "video/", false}};
    chooseRenderer();
    tab->mediaFromURL->setChecked(true);
    for (const auto& c : cases) {
        source.clear();
        s->MediaText->setText(QString::fromStdString(source.base_url() + c.path));
        playAction(*s);
        ASSERT_TRUE(dialogTexts(s->Current).empty()) << dialogTexts(s->Current).front();
        auto tvd = cast();
        ASSERT_TRUE(tvd) << c.path;
        EXPECT_TRUE(tvd->MediaType.starts_with(c.typePrefix)) << tvd->MediaType;
        EXPECT_FALSE(tvd->Seekable) << "a URL is never seekable";
        EXPECT_EQ(source.requests().size(), 2u) << c.path << ": opened twice";
        {
            std::lock_guard lk(s->fieldsMu);
            EXPECT_EQ(s->mediafile, source.base_url() + c.path);
        }
        auto first = http_do({.method = "GET", .url = tvd->MediaURL, .headers = {}, .body = {}});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, c.body) << c.path;
        auto second = http_do({.method = "GET", .url = tvd->MediaURL, .headers = {}, .body = {}});
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body == c.body, c.secondGetHasAll) << c.path;
        stopAction(*s);
    }
}

}  // namespace
}  // namespace velza::gui
