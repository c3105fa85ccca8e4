// The note about "Transcode" (offscreen, a fake renderer with the real cast session): shown when
// the chosen renderer's list of what it plays lacks the chosen file's type, under the check
// boxes, and gone once it no longer applies (Transcode checked, another file, another renderer, a
// cast whose type is listed).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "internal/gui/actions.h"
#include "internal/gui/device_list.h"
#include "soapcalls/cast_record.h"
#include "soapcalls/description.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/media_bytes.h"
#include "tests/support/media_clip.h"

namespace velza::gui {
namespace {

using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::TempDir;

const QString kNote =
    QStringLiteral("The renderer does not list video/x-matroska as playable; try Transcode.");

class TranscodeNote : public ::testing::Test {
  protected:
    void SetUp() override {
        auto built = testing::build_main();
        s = built.screen;
        tab = built.tab;
        // The EBML header of a Matroska file, which is all the sniffer reads.
        film = media.write("film.mkv", std::string("\x1A\x45\xDF\xA3\x8B\x42\x82\x88matroska") +
                                           std::string(300, 'm'));
        clip = media.write("clip.mp4", velza::testing::kMp4);
        renderer.set_sink_protocols("http-get:*:video/mp4:*,http-get:*:video/mpeg:*");
        s->window->resize(1200, 700);
        s->window->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        stop_action(*s);
        testing::drop_dialogs(s->window);
        s->window->hide();
    }

    // As a click in the list does once the description is read.
    void choose(const FakeRenderer& r, const std::string& name) {
        auto services = soapcalls::fetch_renderer_services(r.description_url());
        ASSERT_TRUE(services) << services.error().message();
        adopt_renderer(tab->devices, DeviceChoice{.name = name, .addr = r.description_url()},
                       *services);
        QApplication::processEvents();
    }

    [[nodiscard]] bool note_shown() const {
        return wait_until([&] { return s->transcode_note->isVisible(); }, 5000);
    }
    [[nodiscard]] bool note_gone() const {
        return wait_until([&] { return !s->transcode_note->isVisible(); }, 5000);
    }

    TempDir media;
    std::string film, clip;
    FakeRenderer renderer{"Note TV"};
    DesktopState* s = nullptr;
    MainTab* tab = nullptr;
};

TEST_F(TranscodeNote, ShownForAnUnlistedTypeAndClearedWhenItNoLongerApplies) {
    EXPECT_FALSE(s->transcode_note->isVisible()) << "nothing to say before a cast";
    choose(renderer, "Note TV");

    // Cast anyway: the renderer is told to play, and the note stands under the check boxes.
    media_chosen(*s, film);
    play_action(*s);
    ASSERT_TRUE(note_shown());
    EXPECT_EQ(s->transcode_note->text(), kNote);
    EXPECT_EQ(renderer.requests("GetProtocolInfo").size(), 1u);
    EXPECT_EQ(renderer.requests("Play").size(), 1u);
    // The window opens as narrow as the row of check boxes: the note has the line under it,
    // wrapped where it must be, never cut.
    s->window->resize(s->window->minimumSizeHint().width(), 600);
    EXPECT_TRUE(wait_until([&] {
        const QRect box = tab->transcode->geometry();
        const QRect note = s->transcode_note->geometry();
        return note.top() >= box.bottom() && note.top() - box.bottom() < 20 &&
               note.left() <= box.left() &&
               note.height() >= s->transcode_note->heightForWidth(note.width());
    })) << "box "
        << tab->transcode->geometry().y() << ", note " << s->transcode_note->geometry().y();

    // The hint taken: Transcode checked.
    tab->transcode->setChecked(true);
    EXPECT_TRUE(note_gone());
    tab->transcode->setChecked(false);
    QApplication::processEvents();
    EXPECT_FALSE(s->transcode_note->isVisible()) << "unchecking says nothing new";

    // Another file.
    stop_action(*s);
    play_action(*s);
    ASSERT_TRUE(note_shown());
    media_chosen(*s, clip);
    EXPECT_TRUE(note_gone());

    // The next cast of the file, to a renderer that now lists its type: nothing to say.
    media_chosen(*s, film);
    stop_action(*s);
    play_action(*s);
    ASSERT_TRUE(note_shown());
    stop_action(*s);
    renderer.set_sink_protocols("http-get:*:video/x-matroska:*");
    const std::size_t plays = renderer.requests("Play").size();
    play_action(*s);
    EXPECT_TRUE(wait_until([&] { return renderer.requests("Play").size() == plays + 1; }));
    EXPECT_TRUE(note_gone());
    stop_action(*s);
    renderer.set_sink_protocols("http-get:*:video/mp4:*");

    // Another renderer; the same one chosen again keeps the note.
    media_chosen(*s, film);
    play_action(*s);
    ASSERT_TRUE(note_shown());
    choose(renderer, "Note TV");
    EXPECT_TRUE(s->transcode_note->isVisible()) << "the same renderer";
    FakeRenderer other{"Other TV"};
    choose(other, "Other TV");
    EXPECT_TRUE(note_gone());
}

// A renderer that tells nothing of what it plays, or lists the file's type, gets no note.
TEST_F(TranscodeNote, NoNoteWithoutAListOrWithTheTypeListed) {
    struct Case {
        const char* name;
        std::string sink;
        bool transcode;
        std::string type;
    };
    const Case cases[] = {
        {"an unknown list", "", false, "video/x-matroska"},
        {"listed", "http-get:*:video/x-matroska:*", false, "video/x-matroska"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer r{"Quiet TV"};
        r.set_sink_protocols(c.sink);
        choose(r, "Quiet TV");
        tab->transcode->setChecked(c.transcode);
        media_chosen(*s, film);
        play_action(*s);
        ASSERT_TRUE(wait_until([&] { return !r.requests("Play").empty(); }));
        {
            std::lock_guard lk(s->fields_mu);
            ASSERT_TRUE(s->session);
            EXPECT_EQ(s->session->record()->media_type, c.type);
        }
        QApplication::processEvents();
        EXPECT_FALSE(s->transcode_note->isVisible());
        stop_action(*s);
    }
    tab->transcode->setChecked(false);
}

// The note's words: a file of no known kind is cast as "/", which the note does not name.
TEST(UnlistedTypeNote, Texts) {
    struct Case {
        std::string type;
        bool transcodable;
        QString want;
    };
    const Case cases[] = {
        {"video/x-matroska", true, kNote},
        {"audio/flac", false, QStringLiteral("The renderer does not list audio/flac as playable.")},
        {"/", false,
         QStringLiteral("The type of the media is unknown; the renderer may not play it.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unlisted_type_note(c.type, c.transcodable), c.want) << c.type;
    }
}

// With Transcode, the note says what is copied and what converted, and the media type is the
// true container: the streams of a real clip are read first.
TEST_F(TranscodeNote, TheTranscodeChoiceIsShownWithTheContainersType) {
    const std::string real = media.path() + "/real.mkv";
    ASSERT_TRUE(velza::testing::make_clip(real, 2));
    FakeRenderer r{"TS TV"};
    r.set_sink_protocols("http-get:*:video/mpeg:*");
    choose(r, "TS TV");
    tab->transcode->setChecked(true);
    media_chosen(*s, real);
    play_action(*s);
    ASSERT_TRUE(wait_until([&] { return !r.requests("Play").empty(); }));
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_TRUE(s->session);
        EXPECT_EQ(s->session->record()->media_type, "video/mpeg");
    }
    ASSERT_TRUE(note_shown());
    EXPECT_EQ(s->transcode_note->text(),
              QStringLiteral("remuxing to MPEG-TS (H.264 copied, AAC copied)"));
    stop_action(*s);
    tab->transcode->setChecked(false);
}

}  // namespace
}  // namespace velza::gui
