// The main tab's controls: the URL mode switch, the subtitle chooser, Transcode without ffmpeg,
// the media and subtitle choice on a real folder, the preview limiter, the typed keys.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using testing::buildMain;
using testing::dialogTexts;
using testing::waitUntil;

std::string mediafileOf(NewScreen& s) {
    std::lock_guard lk(s.fieldsMu);
    return s.mediafile;
}
std::string subsfileOf(NewScreen& s) {
    std::lock_guard lk(s.fieldsMu);
    return s.subsfile;
}

TEST(MainTab, WidgetsAndLabels) {
    auto [s, tab] = buildMain();
    EXPECT_EQ(s->PlayPause->text(), "Play");
    EXPECT_EQ(s->Stop->text(), "Stop");
    EXPECT_TRUE(s->MuteUnmute->text().isEmpty());
    EXPECT_EQ(tab->mediaChooser->text(), "Select Media File");
    EXPECT_EQ(tab->subsChooser->text(), "Select Subtitles File");
    EXPECT_EQ(tab->fileLabel->text(), "File:");
    EXPECT_EQ(tab->subsLabel->text(), "Subtitles:");
    EXPECT_EQ(tab->deviceLabel->text(), "Select Device:");
    EXPECT_FALSE(s->MediaText->isEnabled());
    EXPECT_FALSE(s->SubsText->isEnabled());
    for (QCheckBox* c :
         {tab->customSubs, tab->mediaFromURL, tab->loopSelected, tab->autoNext, tab->transcode}) {
        EXPECT_FALSE(c->isChecked()) << c->text().toStdString();
    }
    EXPECT_EQ(tab->customSubs->text(), "Custom Subtitles");
    EXPECT_EQ(tab->mediaFromURL->text(), "Media from URL");
    EXPECT_EQ(tab->loopSelected->text(), "Loop Selected");
    EXPECT_EQ(tab->autoNext->text(), "Auto-Select Next File");
    EXPECT_EQ(tab->transcode->text(), "Transcode");
}

TEST(MainTab, CheckBoxesSetTheFlags) {
    auto [s, tab] = buildMain();
    struct Case {
        QCheckBox* box;
        std::atomic<bool>* flag;
    };
    for (const Case& c :
         {Case{tab->loopSelected, &s->Medialoop}, Case{tab->autoNext, &s->NextMedia},
          Case{tab->transcode, &s->Transcode}}) {
        c.box->setEnabled(true);
        c.box->setChecked(true);
        EXPECT_TRUE(c.flag->load()) << c.box->text().toStdString();
        c.box->setChecked(false);
        EXPECT_FALSE(c.flag->load()) << c.box->text().toStdString();
    }
}

TEST(MainTab, URLModeSwitch) {
    auto [s, tab] = buildMain();
    velza::testing::TempDir dir;
    const std::string clip = dir.write("film.mp4", "x");
    mediaChosen(*s, clip);
    tab->autoNext->setChecked(true);
    ASSERT_EQ(s->MediaText->text(), "film.mp4");

    tab->mediaFromURL->setChecked(true);
    EXPECT_EQ(tab->fileLabel->text(), "URL:");
    EXPECT_TRUE(s->MediaText->text().isEmpty());
    EXPECT_EQ(mediafileOf(*s), "");
    EXPECT_EQ(s->MediaText->placeholderText(), "Enter URL here");
    EXPECT_TRUE(s->MediaText->isEnabled());
    EXPECT_FALSE(tab->autoNext->isChecked());
    EXPECT_FALSE(tab->autoNext->isEnabled());
    EXPECT_FALSE(s->NextMedia.load());
    EXPECT_FALSE(tab->mediaChooser->isEnabled());
    EXPECT_FALSE(tab->preview->isEnabled());
    EXPECT_TRUE(tab->loopSelected->isEnabled()) << "a loop casts the same URL again";

    s->MediaText->setText("http://example.invalid/stream");
    tab->mediaFromURL->setChecked(false);
    EXPECT_EQ(tab->fileLabel->text(), "File:");
    EXPECT_TRUE(s->MediaText->text().isEmpty());
    EXPECT_TRUE(s->MediaText->placeholderText().isEmpty());
    EXPECT_FALSE(s->MediaText->isEnabled());
    EXPECT_EQ(mediafileOf(*s), "") << "no media stays chosen";
    EXPECT_TRUE(tab->autoNext->isEnabled());
    EXPECT_TRUE(tab->mediaChooser->isEnabled());
    EXPECT_TRUE(tab->preview->isEnabled());
}

TEST(MainTab, SubtitleChooserOnlyWithCustomSubtitles) {
    auto [s, tab] = buildMain();
    velza::testing::TempDir dir;
    const std::string subs = dir.write("mine.srt", "1\n");
    EXPECT_FALSE(tab->subsChooser->isEnabled());
    tab->customSubs->setChecked(true);
    EXPECT_TRUE(tab->subsChooser->isEnabled());
    subsChosen(*s, subs);
    tab->customSubs->setChecked(false);
    EXPECT_FALSE(tab->subsChooser->isEnabled());
    EXPECT_EQ(subsfileOf(*s), subs) << "the choice does not change with the box";
    EXPECT_EQ(s->SubsText->text(), "mine.srt");
}

TEST(MainTab, TranscodeNeedsFfmpegOnThePath) {
    velza::testing::TempDir empty;
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", empty.path().c_str(), 1);
    auto without = buildMain();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(without.tab->transcode->isEnabled());
    without.tab->transcode->click();
    EXPECT_FALSE(without.tab->transcode->isChecked()) << "it can't be checked";
    EXPECT_FALSE(without.screen->Transcode.load());

    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        auto with = buildMain();
        EXPECT_TRUE(with.tab->transcode->isEnabled());
    }
}

TEST(MediaChoice, SubtitlesAndNextFileInAFolder) {
    auto [s, tab] = buildMain();
    velza::testing::TempDir dir;
    for (const char* name : {"a.mp4", "b.txt", "c.MP4", "d.avi", "a.srt"}) {
        dir.write(name, "x");
    }
    mediaChosen(*s, dir.path() + "/a.mp4");
    EXPECT_EQ(s->MediaText->text(), "a.mp4");
    EXPECT_EQ(mediafileOf(*s), dir.path() + "/a.mp4");
    EXPECT_EQ(s->SubsText->text(), "a.srt") << "the subtitles beside the media";
    EXPECT_EQ(subsfileOf(*s), dir.path() + "/a.srt");
    {
        std::lock_guard lk(s->fieldsMu);
        EXPECT_EQ(s->currentmfolder, dir.path());
    }

    selectNextMedia(*s);
    EXPECT_EQ(s->MediaText->text(), "d.avi") << "c.MP4 is no media entry: the case counts";
    EXPECT_EQ(mediafileOf(*s), dir.path() + "/d.avi");
    EXPECT_EQ(subsfileOf(*s), "") << "no d.srt: no subtitles";
    EXPECT_TRUE(s->SubsText->text().isEmpty());

    selectNextMedia(*s);
    EXPECT_EQ(s->MediaText->text(), "a.mp4") << "wrap-around";
    EXPECT_EQ(subsfileOf(*s), dir.path() + "/a.srt");

    // With custom subtitles the hand-picked file stays.
    tab->customSubs->setChecked(true);
    subsChosen(*s, dir.path() + "/b.txt");
    selectNextMedia(*s);
    EXPECT_EQ(s->MediaText->text(), "d.avi");
    EXPECT_EQ(subsfileOf(*s), dir.path() + "/b.txt");
    mediaChosen(*s, dir.path() + "/a.mp4");
    EXPECT_EQ(subsfileOf(*s), dir.path() + "/b.txt");

    clearmediaAction(*s);
    clearsubsAction(*s);
    EXPECT_EQ(mediafileOf(*s), "");
    EXPECT_EQ(subsfileOf(*s), "");
    EXPECT_TRUE(s->MediaText->text().isEmpty());
    EXPECT_TRUE(s->SubsText->text().isEmpty());
}

TEST(MediaChoice, SelectSubsTable) {
    auto [s, tab] = buildMain();
    velza::testing::TempDir dir;
    dir.write("movie.srt", "1\n");
    dir.write("clip.srt", "1\n");
    struct Case {
        std::string media;
        std::string wantSubs;
    };
    const std::vector<Case> cases = {
        {dir.path() + "/movie.mp4", dir.path() + "/movie.srt"},
        {dir.path() + "/clip", dir.path() + "/clip.srt"},
        {dir.path() + "/other.mkv", ""},
    };
    for (const auto& c : cases) {
        selectSubs(c.media, *s);
        EXPECT_EQ(subsfileOf(*s), c.wantSubs) << c.media;
        EXPECT_EQ(s->SubsText->text().toStdString(),
                  c.wantSubs.empty() ? "" : c.wantSubs.substr(dir.path().size() + 1));
    }
}

TEST(MediaChoice, PreviewTwiceWithinThreeSecondsOpensOne) {
    auto [s, tab] = buildMain();
    velza::testing::TempDir dir;
    const std::string png = dir.path() + "/pic.png";
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(png)));
    mediaChosen(*s, png);

    auto previews = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == "pic.png") {
                ++n;
            }
        }
        return n;
    };
    EXPECT_TRUE(tab->pressPreview());
    EXPECT_FALSE(tab->pressPreview()) << "the second press within 3 s is ignored";
    ASSERT_TRUE(waitUntil([&] { return previews() == 1; }));
    QApplication::processEvents();
    EXPECT_EQ(previews(), 1);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowTitle() == "pic.png") {
            EXPECT_EQ(w->size(), QSize(800, 600));
            w->close();
        }
    }
}

TEST(MediaChoice, PreviewWithoutMediaComplains) {
    auto [s, tab] = buildMain();
    previewmedia(*s);
    ASSERT_TRUE(waitUntil([&] { return !dialogTexts(s->Current).empty(); }));
    EXPECT_EQ(dialogTexts(s->Current).front(), "please select a media file");
}

TEST(MediaChoice, SubtitleDialogNeedsItsFolder) {
    auto [s, tab] = buildMain();
    {
        std::lock_guard lk(s->fieldsMu);
        s->currentmfolder = "/nonexistent/velza/folder";
    }
    subsAction(*s);
    ASSERT_TRUE(waitUntil([&] { return !dialogTexts(s->Current).empty(); }));
    EXPECT_TRUE(s->Current->findChildren<QWidget*>("QFileDialog").isEmpty());
    int dialogs = 0;
    for (QObject* o : s->Current->children()) {
        dialogs += o->inherits("QFileDialog") ? 1 : 0;
    }
    EXPECT_EQ(dialogs, 0) << "no subtitle dialog after the error";

    testing::dropDialogs(s->Current);
    mediaAction(*s);
    ASSERT_TRUE(waitUntil([&] { return !dialogTexts(s->Current).empty(); }));
    ASSERT_TRUE(waitUntil([&] {
        for (QObject* o : s->Current->children()) {
            if (o->inherits("QFileDialog")) {
                return true;
            }
        }
        return false;
    })) << "the media dialog opens after the error";
    for (QObject* o : s->Current->children()) {
        if (o->inherits("QFileDialog")) {
            static_cast<QWidget*>(o)->close();
        }
    }
}

TEST(MainTab, KeysWithNothingPlaying) {
    auto [s, tab] = buildMain();
    EXPECT_TRUE(tab->typedKey(Qt::Key_S));
    EXPECT_TRUE(tab->typedKey(Qt::Key_Space));
    EXPECT_TRUE(tab->typedKey(Qt::Key_P));
    EXPECT_FALSE(tab->typedKey(Qt::Key_Q));
    QThread::msleep(200);
    QApplication::processEvents();
    EXPECT_TRUE(s->PlayPause->isEnabled());
    EXPECT_EQ(s->PlayPause->text(), "Play");
    EXPECT_TRUE(dialogTexts(s->Current).empty());
}

// The keys are the window's: they act also while the Settings or About tab is showing, but not
// while the URL is being typed.
TEST(StartWindow, KeysActOnEveryTab) {
    NewScreen& s = testing::newScreen();
    QTabWidget* tabs = buildWindow(s, {.discover = {}, .alive = {}, .backgroundTasks = false});
    s.Current->show();
    auto typeS = [](QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, QStringLiteral("s"));
        QApplication::sendEvent(target, &press);
    };
    for (int index : {0, 1, 2}) {
        tabs->setCurrentIndex(index);
        s.PlayPause->setEnabled(false);
        typeS(tabs->currentWidget());
        // "S" runs stopAction, whose first step enables Play.
        EXPECT_TRUE(waitUntil([&] { return s.PlayPause->isEnabled(); }))
            << "tab " << tabs->tabText(index).toStdString();
    }
    tabs->setCurrentIndex(0);
    s.ExternalMediaURL->setChecked(true);
    s.MediaText->setFocus();
    s.PlayPause->setEnabled(false);
    if (QApplication::focusWidget() == s.MediaText) {
        typeS(s.MediaText);
        QThread::msleep(200);
        QApplication::processEvents();
        EXPECT_FALSE(s.PlayPause->isEnabled()) << "a letter of the URL is no shortcut";
    }
    s.PlayPause->setEnabled(true);
    s.Current->hide();
}

TEST(StartWindow, ThreeTabsSizedToContent) {
    NewScreen& s = testing::newScreen();
    QTabWidget* tabs = buildWindow(s, {.discover = {}, .alive = {}, .backgroundTasks = false});
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "Velza");
    EXPECT_EQ(tabs->tabText(1), "Settings");
    EXPECT_EQ(tabs->tabText(2), "About");
    EXPECT_EQ(s.Current->windowTitle(), "Velza");
    const QSize hint = s.Current->sizeHint();
    EXPECT_EQ(s.Current->width(), hint.width());
    EXPECT_EQ(s.Current->height(), static_cast<int>(hint.height() * 1.3));
}

}  // namespace
}  // namespace velza::gui

namespace velza::gui {
namespace {

TEST(MainTab, DisplayEntriesStayLegibleInEveryTheme) {
    auto [s, tab] = testing::buildMain();
    s->MediaText->setText("film.mp4");
    for (const char* theme : {"Dark", "Light", "Default"}) {
        setAppTheme(velzaTheme{QString::fromLatin1(theme)});
        QApplication::processEvents();
        const QColor text = QApplication::palette().color(QPalette::Active, QPalette::Text);
        for (QLineEdit* e : {s->MediaText, s->SubsText}) {
            EXPECT_FALSE(e->isEnabled());
            EXPECT_EQ(e->palette().color(QPalette::Disabled, QPalette::Text), text) << theme;
            EXPECT_EQ(e->palette().color(QPalette::Disabled, QPalette::Base),
                      QApplication::palette().color(QPalette::Disabled, QPalette::Base))
                << theme << ": the rest follows the theme";
        }
    }
}

}  // namespace
}  // namespace velza::gui

namespace velza::gui {
namespace {

// Start runs the event loop and ends the process, so it runs in a process of its own: this test
// binary once more, in a network namespace of its own (the window's discovery must not reach the
// machine's interfaces), where a timer closes the window once it is shown.
TEST(StartWindow, ClosingTheWindowEndsTheProcessWithStatusZero) {
    if (std::getenv("VELZA_GUI_START_CHILD") != nullptr) {
        testing::app();
        QTimer::singleShot(1500, [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->windowTitle() == "Velza" && w->isVisible()) {
                    std::printf("window shown: %dx%d\n", w->width(), w->height());
                    std::fflush(stdout);
                    w->close();
                }
            }
        });
        Start("test");
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace keeps the window's discovery private";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The window ends the child with _exit(), which runs no destructors, so the child's own
    // temporary folders go inside one that this side removes.
    velza::testing::TempDir childTmp;
    const std::string cmd =
        "unshare -n env VELZA_GUI_START_CHILD=1 TMPDIR=" + childTmp.path() + " " + self +
        " --gtest_filter=StartWindow.ClosingTheWindowEndsTheProcessWithStatusZero"
        " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("window shown"), std::string::npos) << out;
}

}  // namespace
}  // namespace velza::gui
