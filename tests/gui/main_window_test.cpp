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
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <string_view>

#include "internal/gui/actions.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using testing::build_main;
using testing::dialog_texts;
using testing::wait_until;

// Takes fields_mu itself and returns a copy, which is complete before the lock is released. The
// tests use it in expectations outside their own locked blocks.
std::string media_file_of(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.media_file;
}
std::string subtitles_file_of(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.subtitles_file;
}

TEST(MainTab, WidgetsAndLabels) {
    auto [s, tab] = build_main();
    EXPECT_EQ(s->play_pause_button->text(), "Play");
    EXPECT_EQ(s->stop_button->text(), "Stop");
    // The mute button carries no words of its own, so its state can't be checked by label as for
    // Play and Stop.
    EXPECT_TRUE(s->mute_button->text().isEmpty());
    EXPECT_EQ(tab->media_chooser->text(), "Select Media File");
    EXPECT_EQ(tab->subs_chooser->text(), "Select Subtitles File");
    EXPECT_EQ(tab->file_label->text(), "File:");
    EXPECT_EQ(tab->subs_label->text(), "Subtitles:");
    EXPECT_EQ(tab->device_label->text(), "Select Device:");
    // Both entries only display the chosen names at first. The media entry becomes editable in URL
    // mode, as URLModeSwitch checks.
    EXPECT_FALSE(s->media_text->isEnabled());
    EXPECT_FALSE(s->subs_text->isEnabled());
    for (QCheckBox* c : {tab->custom_subs, tab->media_from_url, tab->loop_selected, tab->auto_next,
                         tab->transcode}) {
        EXPECT_FALSE(c->isChecked()) << c->text().toStdString();
    }
    EXPECT_EQ(tab->custom_subs->text(), "Custom Subtitles");
    EXPECT_EQ(tab->media_from_url->text(), "Media from URL");
    EXPECT_EQ(tab->loop_selected->text(), "Loop Selected");
    EXPECT_EQ(tab->auto_next->text(), "Auto-Select Next File");
    EXPECT_EQ(tab->transcode->text(), "Transcode");
}

TEST(MainTab, CheckBoxesSetTheFlags) {
    auto [s, tab] = build_main();
    struct Case {
        QCheckBox* box;
        std::atomic<bool>* flag;
    };
    // Each box goes on and then off, so a handler that only ever set its flag would fail the
    // second half. The flags are atomics and are read here without fields_mu.
    for (const Case& c :
         {Case{tab->loop_selected, &s->loop_selected}, Case{tab->auto_next, &s->auto_next},
          Case{tab->transcode, &s->transcode}}) {
        // Transcode starts disabled where no ffmpeg is found, so each box is enabled first and the
        // three cases run alike on every machine.
        c.box->setEnabled(true);
        c.box->setChecked(true);
        EXPECT_TRUE(c.flag->load()) << c.box->text().toStdString();
        c.box->setChecked(false);
        EXPECT_FALSE(c.flag->load()) << c.box->text().toStdString();
    }
}

TEST(MainTab, URLModeSwitch) {
    auto [s, tab] = build_main();
    velza::testing::TempDir dir;
    // One byte is enough for the clip: the test chooses the file and never plays it.
    const std::string clip = dir.write("film.mp4", "x");
    (void)dir.write("film.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    media_chosen(*s, clip);
    // Checked beforehand, so that the cleared box and flag below are the work of the mode switch
    // and not just the starting state.
    tab->auto_next->setChecked(true);
    ASSERT_EQ(s->media_text->text(), "film.mp4");
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_FALSE(s->subtitles_file.empty()) << "film.srt was found beside the file";
    }

    tab->media_from_url->setChecked(true);
    {
        // A URL cast carries only the subtitles chosen for it, not the last file's.
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->subtitles_file, "");
        EXPECT_EQ(s->subtitles_track, "");
    }
    // The stored paths above must be empty as soon as setChecked() returns, while the entry's text
    // is allowed a moment to follow.
    EXPECT_TRUE(wait_until([&] { return s->subs_text->text().isEmpty(); }));
    EXPECT_EQ(tab->file_label->text(), "URL:");
    EXPECT_TRUE(s->media_text->text().isEmpty());
    EXPECT_EQ(media_file_of(*s), "");
    EXPECT_EQ(s->media_text->placeholderText(), "Enter URL here");
    EXPECT_TRUE(s->media_text->isEnabled());
    EXPECT_FALSE(tab->auto_next->isChecked());
    EXPECT_FALSE(tab->auto_next->isEnabled());
    // The flag is checked besides the box, since a box that is cleared without its handler running
    // would leave the old value behind.
    EXPECT_FALSE(s->auto_next.load());
    EXPECT_FALSE(tab->media_chooser->isEnabled());
    EXPECT_FALSE(tab->preview->isEnabled());
    EXPECT_TRUE(tab->loop_selected->isEnabled()) << "a loop casts the same URL again";

    // Some text has to stand in the entry before the switch back, or the empty entry expected
    // below would prove nothing.
    s->media_text->setText("http://example.invalid/stream");
    tab->media_from_url->setChecked(false);
    EXPECT_EQ(tab->file_label->text(), "File:");
    EXPECT_TRUE(s->media_text->text().isEmpty());
    EXPECT_TRUE(s->media_text->placeholderText().isEmpty());
    EXPECT_FALSE(s->media_text->isEnabled());
    EXPECT_EQ(media_file_of(*s), "") << "no media stays chosen";
    EXPECT_TRUE(tab->auto_next->isEnabled());
    EXPECT_TRUE(tab->media_chooser->isEnabled());
    EXPECT_TRUE(tab->preview->isEnabled());
}

// The box governs only whether the chooser can be pressed. A file that was chosen while it was on
// outlives it, both in the stored path and in the entry.
TEST(MainTab, SubtitleChooserOnlyWithCustomSubtitles) {
    auto [s, tab] = build_main();
    velza::testing::TempDir dir;
    const std::string subs = dir.write("mine.srt", "1\n");
    EXPECT_FALSE(tab->subs_chooser->isEnabled());
    tab->custom_subs->setChecked(true);
    EXPECT_TRUE(tab->subs_chooser->isEnabled());
    subs_chosen(*s, subs);
    tab->custom_subs->setChecked(false);
    EXPECT_FALSE(tab->subs_chooser->isEnabled());
    EXPECT_EQ(subtitles_file_of(*s), subs) << "the choice does not change with the box";
    EXPECT_EQ(s->subs_text->text(), "mine.srt");
}

TEST(MainTab, TranscodeNeedsFfmpegOnThePath) {
    velza::testing::TempDir empty;
    const char* old = std::getenv("PATH");
    // Copied into a string before setenv() runs, because the pointer from getenv() may no longer
    // be valid once the variable is changed.
    const std::string saved = old ? old : "";
    setenv("PATH", empty.path().c_str(), 1);
    auto without = build_main();
    // PATH is put back as soon as the window is built. The box stays disabled after that, so
    // ffmpeg is looked for during the build and not at each press.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(without.tab->transcode->isEnabled());
    // click() acts as a user's press and does nothing on a disabled box. setChecked() would check
    // it even while disabled, so it would not test this.
    without.tab->transcode->click();
    EXPECT_FALSE(without.tab->transcode->isChecked()) << "it can't be checked";
    EXPECT_FALSE(without.screen->transcode.load());

    // Runs with the restored PATH. On a machine without ffmpeg only the first half of the test has
    // anything to check.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
        auto with = build_main();
        EXPECT_TRUE(with.tab->transcode->isEnabled());
    }
}

TEST(MediaChoice, SubtitlesAndNextFileInAFolder) {
    auto [s, tab] = build_main();
    velza::testing::TempDir dir;
    // In name order, only a.mp4 and d.avi count as media: b.txt and a.srt are of other kinds and
    // c.MP4 has its ending in capitals. Stepping on therefore alternates between the two.
    for (const char* name : {"a.mp4", "b.txt", "c.MP4", "d.avi", "a.srt"}) {
        dir.write(name, "x");
    }
    media_chosen(*s, dir.path() + "/a.mp4");
    EXPECT_EQ(s->media_text->text(), "a.mp4");
    EXPECT_EQ(media_file_of(*s), dir.path() + "/a.mp4");
    EXPECT_EQ(s->subs_text->text(), "a.srt") << "the subtitles beside the media";
    EXPECT_EQ(subtitles_file_of(*s), dir.path() + "/a.srt");
    {
        std::lock_guard lk(s->fields_mu);
        EXPECT_EQ(s->media_folder, dir.path());
    }

    select_next_media(*s);
    EXPECT_EQ(s->media_text->text(), "d.avi") << "c.MP4 is no media entry: the case counts";
    EXPECT_EQ(media_file_of(*s), dir.path() + "/d.avi");
    EXPECT_EQ(subtitles_file_of(*s), "") << "no d.srt: no subtitles";
    EXPECT_TRUE(s->subs_text->text().isEmpty());

    // d.avi is the last media entry, so the step goes round to the first one, and a.srt is found
    // again after having been dropped for d.avi.
    select_next_media(*s);
    EXPECT_EQ(s->media_text->text(), "a.mp4") << "wrap-around";
    EXPECT_EQ(subtitles_file_of(*s), dir.path() + "/a.srt");

    // With custom subtitles the hand-picked file stays.
    tab->custom_subs->setChecked(true);
    // A hand-picked file is taken as it is: its name matches no media file here and it does not
    // end in .srt.
    subs_chosen(*s, dir.path() + "/b.txt");
    // The step to d.avi would clear the subtitles and the choice of a.mp4 below would bring back
    // a.srt, as seen above. With the box checked neither happens.
    select_next_media(*s);
    EXPECT_EQ(s->media_text->text(), "d.avi");
    EXPECT_EQ(subtitles_file_of(*s), dir.path() + "/b.txt");
    media_chosen(*s, dir.path() + "/a.mp4");
    EXPECT_EQ(subtitles_file_of(*s), dir.path() + "/b.txt");

    // Clearing works with custom subtitles still checked: the box protects the choice from a
    // change of media, not from being cleared.
    clear_media_action(*s);
    clear_subs_action(*s);
    EXPECT_EQ(media_file_of(*s), "");
    EXPECT_EQ(subtitles_file_of(*s), "");
    EXPECT_TRUE(s->media_text->text().isEmpty());
    EXPECT_TRUE(s->subs_text->text().isEmpty());
}

TEST(MediaChoice, SelectSubsTable) {
    auto [s, tab] = build_main();
    velza::testing::TempDir dir;
    dir.write("movie.srt", "1\n");
    dir.write("clip.srt", "1\n");
    struct Case {
        std::string media;
        std::string want_subs;
    };
    // None of these media files exists on disk; only the subtitles do, so the match is made from
    // the media path alone. A name without an ending, such as clip, just gains .srt. The case
    // without subtitles comes last, so it also shows that clip.srt from the case before is
    // dropped.
    const std::vector<Case> cases = {
        {dir.path() + "/movie.mp4", dir.path() + "/movie.srt"},
        {dir.path() + "/clip", dir.path() + "/clip.srt"},
        {dir.path() + "/other.mkv", ""},
    };
    for (const auto& c : cases) {
        select_subs(c.media, *s);
        EXPECT_EQ(subtitles_file_of(*s), c.want_subs) << c.media;
        // The entry shows the bare name, so the folder and its slash are cut off. With a folder of
        // /tmp/x, 6 characters long, substr(7) of /tmp/x/movie.srt gives movie.srt.
        EXPECT_EQ(s->subs_text->text().toStdString(),
                  c.want_subs.empty() ? "" : c.want_subs.substr(dir.path().size() + 1));
    }
}

TEST(MediaChoice, PreviewTwiceWithinThreeSecondsOpensOne) {
    auto [s, tab] = build_main();
    velza::testing::TempDir dir;
    const std::string png = dir.path() + "/pic.png";
    // A real picture is written, unlike the one-byte files of the other tests, because the preview
    // has to open it.
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(png)));
    media_chosen(*s, png);

    // Counts the visible top-level windows whose title is the media file's name, which is how a
    // preview is told from the main window.
    auto previews = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == "pic.png") {
                ++n;
            }
        }
        return n;
    };
    EXPECT_TRUE(tab->press_preview());
    EXPECT_FALSE(tab->press_preview()) << "the second press within 3 s is ignored";
    ASSERT_TRUE(wait_until([&] { return previews() == 1; }));
    // The wait ends at the first window, so pending events are run once more to let a second one
    // appear if the ignored press had queued it.
    QApplication::processEvents();
    EXPECT_EQ(previews(), 1);
    // 800x600 where it fits; this test's screen is no larger, so it is cut to the free area
    // (WindowPlacement.ImagePreviewFitsTheScreen shows both).
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowTitle() == "pic.png") {
            // frameGeometry() includes the window's frame, so the title bar and borders must fit
            // in the free area too, while the 800x600 limit is on the content alone.
            EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()));
            EXPECT_LE(w->width(), 800);
            EXPECT_LE(w->height(), 600);
            // Closed here so that no preview stays on the screen for the tests that run after this
            // one in the same process.
            w->close();
        }
    }
}

TEST(MediaChoice, PreviewWithoutMediaComplains) {
    auto [s, tab] = build_main();
    // Calls the action directly, past the button and its three-second limit, with no media chosen
    // since the window was built.
    previewmedia(*s);
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    EXPECT_EQ(dialog_texts(s->window).front(), "please select a media file");
}

TEST(MediaChoice, SubtitleDialogNeedsItsFolder) {
    auto [s, tab] = build_main();
    {
        std::lock_guard lk(s->fields_mu);
        // A folder that can't be opened makes both choosers report an error. They differ in what
        // follows: the subtitle chooser stops there, while the media chooser still opens its
        // dialog.
        s->media_folder = "/nonexistent/velza/folder";
    }
    subs_action(*s);
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    EXPECT_TRUE(s->window->findChildren<QWidget*>("QFileDialog").isEmpty());
    int dialogs = 0;
    // inherits() goes by class and not by object name, so it finds a file dialog whatever it is
    // called. Only the window's direct children are looked at.
    for (QObject* o : s->window->children()) {
        dialogs += o->inherits("QFileDialog") ? 1 : 0;
    }
    EXPECT_EQ(dialogs, 0) << "no subtitle dialog after the error";

    // The first error is removed so that the next wait can end only on a dialog that
    // media_action() raised itself.
    testing::drop_dialogs(s->window);
    media_action(*s);
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s->window).empty(); }));
    ASSERT_TRUE(wait_until([&] {
        for (QObject* o : s->window->children()) {
            if (o->inherits("QFileDialog")) {
                return true;
            }
        }
        return false;
    })) << "the media dialog opens after the error";
    for (QObject* o : s->window->children()) {
        if (o->inherits("QFileDialog")) {
            // The cast from QObject holds because inherits() has just confirmed the class, and
            // QFileDialog is a QWidget.
            static_cast<QWidget*>(o)->close();
        }
    }
}

TEST(MainTab, KeysWithNothingPlaying) {
    auto [s, tab] = build_main();
    // typed_key() tells whether the key is one of the shortcuts, not whether it had an effect: S,
    // Space and P return true with nothing to stop or play, and Q returns false.
    EXPECT_TRUE(tab->typed_key(Qt::Key_S));
    EXPECT_TRUE(tab->typed_key(Qt::Key_Space));
    EXPECT_TRUE(tab->typed_key(Qt::Key_P));
    EXPECT_FALSE(tab->typed_key(Qt::Key_Q));
    // That nothing happens can't be waited for as a condition, so whatever the keys started gets
    // 200 ms, and its queued events are run before the checks.
    QThread::msleep(200);
    QApplication::processEvents();
    EXPECT_TRUE(s->play_pause_button->isEnabled());
    EXPECT_EQ(s->play_pause_button->text(), "Play");
    EXPECT_TRUE(dialog_texts(s->window).empty());
}

// The keys are the window's: they act also while the Settings or About tab is showing, but not
// while the URL is being typed.
TEST(StartWindow, KeysActOnEveryTab) {
    DesktopState& s = testing::make_test_desktop_state();
    // The window is built without discovery or background tasks, so nothing but the typed key
    // should enable the Play button during the test.
    QTabWidget* tabs = build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
    s.window->show();
    auto type_text = [](QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, QStringLiteral("s"));
        // sendEvent() delivers the event before it returns and does not take ownership, so an
        // event on the stack will do. postEvent() would need one on the heap.
        QApplication::sendEvent(target, &press);
    };
    for (int index : {0, 1, 2}) {
        tabs->setCurrentIndex(index);
        // Play is disabled by hand each time, so that its being enabled again is the sign that the
        // key reached stop_action() from this tab.
        s.play_pause_button->setEnabled(false);
        type_text(tabs->currentWidget());
        // "S" runs stop_action, whose first step enables Play.
        EXPECT_TRUE(wait_until([&] { return s.play_pause_button->isEnabled(); }))
            << "tab " << tabs->tabText(index).toStdString();
    }
    tabs->setCurrentIndex(0);
    // URL mode is what makes the media entry editable. In file mode it is disabled and could not
    // take the focus.
    s.media_from_url->setChecked(true);
    s.media_text->setFocus();
    s.play_pause_button->setEnabled(false);
    // Whether setFocus() takes hold depends on the window being active, which not every display
    // grants. Without the focus this part is passed over, as the key would then not count as
    // typing.
    if (QApplication::focusWidget() == s.media_text) {
        type_text(s.media_text);
        QThread::msleep(200);
        QApplication::processEvents();
        EXPECT_FALSE(s.play_pause_button->isEnabled()) << "a letter of the URL is no shortcut";
    }
    s.play_pause_button->setEnabled(true);
    s.window->hide();
}

TEST(StartWindow, ThreeTabsSizedToContent) {
    DesktopState& s = testing::make_test_desktop_state();
    QTabWidget* tabs = build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "Velza");
    EXPECT_EQ(tabs->tabText(1), "Settings");
    EXPECT_EQ(tabs->tabText(2), "About");
    EXPECT_EQ(s.window->windowTitle(), "Velza");
    const QSize hint = s.window->sizeHint();
    EXPECT_EQ(s.window->width(), hint.width());
    // The height is 1.3 times the hint with the fraction dropped: a hint of 401 gives 521.3 and so
    // 521. The width is the hint's own.
    EXPECT_EQ(s.window->height(), static_cast<int>(hint.height() * 1.3));
}

// The check box's square stands out from the window in the dark theme: somewhere in the
// indicator a pixel differs from the window colour at least as plainly as in the light theme,
// where the box keeps the style's own look (its outline some 50 steps of lightness off the
// window).
TEST(MainTab, CheckBoxesArePlainlyVisibleInEveryTheme) {
    auto [s, tab] = testing::build_main();
    s->window->resize(700, 500);
    s->window->show();
    int light_contrast = 0;
    // Light has to come first, since its contrast is the measure that Dark is held to.
    for (const char* theme : {"Light", "Dark"}) {
        SCOPED_TRACE(theme);
        set_app_theme(ThemeChoice{QString::fromLatin1(theme)});
        // The theme change reaches the widgets through events, so these are run before the box is
        // drawn and measured.
        QApplication::processEvents();
        const int contrast = testing::drawn_square_contrast(tab->loop_selected);
        EXPECT_GT(contrast, 40) << "the square's outline shows against the window";
        if (std::string_view(theme) == "Light") {
            light_contrast = contrast;
        } else {
            EXPECT_GE(contrast, light_contrast) << "as plain as in the light theme";
        }
    }
    // The theme belongs to the whole application and would otherwise stay dark for the tests that
    // follow.
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
    s->window->hide();
}

}  // namespace
}  // namespace velza::gui

namespace velza::gui {
namespace {

TEST(MainTab, DisplayEntriesStayLegibleInEveryTheme) {
    auto [s, tab] = testing::build_main();
    s->media_text->setText("film.mp4");
    // Ends with Default, which leaves the application in its usual theme for later tests.
    for (const char* theme : {"Dark", "Light", "Default"}) {
        set_app_theme(ThemeChoice{QString::fromLatin1(theme)});
        QApplication::processEvents();
        // Read afresh for each theme. The disabled entries must show their text in this active
        // colour, not in the dimmed one that disabled widgets normally get, so that the file names
        // stay readable.
        const QColor text = QApplication::palette().color(QPalette::Active, QPalette::Text);
        for (QLineEdit* e : {s->media_text, s->subs_text}) {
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
    // Only the command built below sets this variable, so this branch runs in the child alone. It
    // comes before the check for root and before the popen() call, or the child would start a
    // child of its own.
    if (std::getenv("VELZA_GUI_START_CHILD") != nullptr) {
        testing::app();
        // The timer has to be set before run_desktop_window(), which does not come back. It fires
        // inside that function's event loop, 1.5 seconds later.
        QTimer::singleShot(1500, [] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->windowTitle() == "Velza" && w->isVisible()) {
                    std::printf("window shown: %dx%d\n", w->width(), w->height());
                    // Needed because stdout is a pipe here and so is buffered, and _exit() does
                    // not flush it. Without this the line would be lost and the last check would
                    // fail.
                    std::fflush(stdout);
                    w->close();
                }
            }
        });
        run_desktop_window("test");
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace keeps the window's discovery private";
    }
    char self[4096] = {};
    // readlink() writes no terminating zero. The array starts out zeroed and the last byte is held
    // back, so the path ends properly even at full length.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The window ends the child with _exit(), which runs no destructors, so the child's own
    // temporary folders go inside one that this side removes.
    velza::testing::TempDir child_tmp;
    // The filter makes the child run this one test again, and 2>&1 puts its error output into the
    // same pipe, so that a failure here can print what the child said.
    const std::string cmd =
        "unshare -n env VELZA_GUI_START_CHILD=1 TMPDIR=" + child_tmp.path() + " " + self +
        " --gtest_filter=StartWindow.ClosingTheWindowEndsTheProcessWithStatusZero"
        " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::size_t n;
    // Reads until the child closes its end. Waiting for its exit first could hang, as a child that
    // fills the pipe stops until someone reads.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    // pclose() returns a wait status and not the exit code, so it must be seen to be a normal exit
    // before WEXITSTATUS() means anything.
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Status 0 alone could come from a run that never showed a window, so the line printed by the
    // timer is required as well.
    EXPECT_NE(out.find("window shown"), std::string::npos) << out;
}

}  // namespace
}  // namespace velza::gui
