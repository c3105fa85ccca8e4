// The desktop screen record: its constructor, the locked status word, the error dialog and the
// two button views, also when they are called from threads other than the GUI thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/icons.h"
#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"

namespace velza::gui {
namespace {

using testing::ShellTest;

// Checks the screen record and the functions that act on it. A test builds a record with
// make_desktop_state, gives it the buttons or stored settings it needs, calls report_error or one
// of the two view setters, and reads the widgets back. Calls from a worker thread are only queued,
// so those tests join the worker, check that nothing has changed yet, and then let the GUI thread
// run its events. The application palette, the stored settings and the working folder belong to
// the whole process, so what a test changes there can reach the next one.
QIcon style_icon(QStyle::StandardPixmap sp) {
    return QApplication::style()->standardIcon(sp);
}

// A new record holds no widgets, session or device: pointers are null and strings are empty until
// other code fills them. Only the window, the version, the media folder and the extension list
// have values from the start.
TEST_F(ShellTest, InitDesktopNewScreenMakesAnUnshownVelzaWindowAndAnEmptyRecord) {
    auto screen = make_desktop_state("1.2.3");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->window, nullptr);
    EXPECT_EQ(screen->window->windowTitle(), "Velza");
    EXPECT_FALSE(screen->window->isVisible());
    EXPECT_EQ(screen->window->centralWidget(), nullptr);
    EXPECT_EQ(screen->version, "1.2.3");
    EXPECT_EQ(screen->media_folder, std::filesystem::current_path().string());
    // Vectors compare by order as well as content, so adding, removing or moving an extension in
    // the record needs the same edit here.
    const std::vector<std::string> formats = {".mp4",  ".avi", ".mkv",  ".mpeg", ".mov",
                                              ".webm", ".m4v", ".mpv",  ".mp3",  ".flac",
                                              ".wav",  ".jpg", ".jpeg", ".png"};
    EXPECT_EQ(screen->media_extensions, formats);

    EXPECT_EQ(screen->state_under_lock(), "");
    EXPECT_EQ(screen->session, nullptr);
    // The casts give the braced list a single element type, which the loop needs in order to
    // deduce it, whatever widget class each member points to.
    for (const void* w :
         {static_cast<const void*>(screen->media_from_url),
          static_cast<const void*>(screen->stop_button),
          static_cast<const void*>(screen->mute_button),
          static_cast<const void*>(screen->check_version_button),
          static_cast<const void*>(screen->custom_subs),
          static_cast<const void*>(screen->media_text), static_cast<const void*>(screen->subs_text),
          static_cast<const void*>(screen->device_list),
          static_cast<const void*>(screen->play_pause_button)}) {
        EXPECT_EQ(w, nullptr);
    }
    for (const auto* text :
         {&screen->selected_device.name, &screen->selected_device.addr,
          &screen->av_transport_control_url, &screen->av_transport_event_url,
          &screen->rendering_control_url, &screen->media_file, &screen->subtitles_file}) {
        EXPECT_EQ(*text, "");
    }
    EXPECT_FALSE(screen->auto_next);
    EXPECT_FALSE(screen->loop_selected);
    EXPECT_FALSE(screen->transcode);
    EXPECT_EQ(QCoreApplication::instance(), qApp) << "the test's application is reused";
}

// The theme has to be in the store before the record is made, because the palettes are checked
// right after that one call. The null central widget shows that the theme came first and the
// content is still to follow.
TEST_F(ShellTest, StoredThemeIsInForceBeforeTheWindowHasContent) {
    preferences()->setValue(kThemeKey, "Dark");
    preferences()->sync();
    auto screen = make_desktop_state("devel");
    EXPECT_EQ(screen->window->centralWidget(), nullptr);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              dark_palette().color(QPalette::Window));
    // The window itself, not shown yet, wears the stored variant too: what it gets as content
    // inherits the window's palette.
    EXPECT_EQ(screen->window->palette().color(QPalette::Window),
              dark_palette().color(QPalette::Window));
    EXPECT_EQ(screen->window->palette().color(QPalette::WindowText),
              dark_palette().color(QPalette::WindowText));
}

// The process enters a folder and then removes it, so its working folder no longer has a path. The
// constructor must cope with that failed lookup and still deliver a usable window.
TEST_F(ShellTest, UnreadableWorkingFolderLeavesTheFolderEmpty) {
    // Read while the working folder still exists; the overload without an error code throws once
    // it is gone.
    const auto saved = std::filesystem::current_path();
    std::string gone;
    {
        velza::testing::TempDir dir;
        gone = dir.path() + "/gone";
        std::filesystem::create_directory(gone);
        ASSERT_EQ(chdir(gone.c_str()), 0);
        std::filesystem::remove(gone);
    }
    // This overload reports the failure in ec instead of throwing, which tells whether this system
    // really fails the lookup. Where it does not, the expectation of an empty folder would have no
    // basis.
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    const bool unreadable = static_cast<bool>(ec);
    auto screen = make_desktop_state("devel");
    // Goes back before the skip and the expectations, since both can end or fail the test and a
    // removed working folder would otherwise stay in force for the tests that follow.
    ASSERT_EQ(chdir(saved.c_str()), 0);
    if (!unreadable) {
        GTEST_SKIP() << "this system still reports the removed working folder";
    }
    EXPECT_EQ(screen->media_folder, "");
    EXPECT_EQ(screen->window->windowTitle(), "Velza");
}

TEST_F(ShellTest, ScreenStateIsReadAndWrittenWholeUnderTheLock) {
    auto screen = make_desktop_state("devel");
    // The word must be set before the threads start: a new record holds "", which is not among the
    // three words, so a reader that ran ahead of every writer would report a false failure.
    screen->set_state_under_lock("Paused");
    EXPECT_EQ(screen->state_under_lock(), "Paused");

    // Writers and readers at once: a reader only ever sees a word that was written whole.
    const std::set<std::string> words = {"Paused", "Playing", "Stopped"};
    // Three readers may set the flag at the same time, hence the atomic. The expectation itself
    // waits until all threads have ended.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (const auto& w : words) {
        // One writer and one reader start per word, six threads in all with 2000 rounds each, so
        // 6000 writes run against 6000 reads. The writer takes its own copy of the word; the
        // screen is shared by reference.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                screen->set_state_under_lock(w);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (words.count(screen->state_under_lock()) == 0) {
                    bad = true;
                }
            }
        });
    }
    // Each thread must be joined before the vector goes, since destroying a joinable std::thread
    // ends the program. The threads also use the screen and the flag, which live in this function.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad);
}

// A chain opens with one plain sentence of what failed and what to do; the chain itself, as it
// is, stands behind "Show details". A message without a chain is its own sentence.
TEST_F(ShellTest, CheckOpensWithAPlainSentenceAndKeepsTheChainInTheDetails) {
    struct Case {
        const char* name;
        std::optional<Error> err;
        const char* shown;    // nullptr: no dialog
        const char* details;  // "": none
    };
    const Case cases[] = {
        {"absent", std::nullopt, nullptr, ""},
        {"refused",
         wrap("SendtoTV subscribe call error",
              wrap("SubscribeSoapCall Do SUBSCRIBE error",
                   Error("dial tcp 10.77.0.1:49494: connect: connection refused"))),
         "The renderer refused the connection. Check that it is on.",
         "SendtoTV subscribe call error: SubscribeSoapCall Do SUBSCRIBE error: dial tcp "
         "10.77.0.1:49494: connect: connection refused"},
        {"timed out", wrap("DMRextractor Do GET error", Error("dial tcp 10.0.0.9:1: i/o timeout")),
         "The renderer did not answer in time. Check that it is on and on the same network as "
         "this computer.",
         "DMRextractor Do GET error: dial tcp 10.0.0.9:1: i/o timeout"},
        {"file gone", Error("open /m/a.mp4: no such file or directory"),
         "The file could not be read. Check that it still exists and that you may read it.",
         "open /m/a.mp4: no such file or directory"},
        {"description", wrap("DMRextractor GET error", wrap("Get \"http://h/\"", Error("EOF"))),
         "The renderer's description could not be read. Press Rescan or choose another renderer.",
         "DMRextractor GET error: Get \"http://h/\": EOF"},
        {"unknown chain", Error("x: y: z"), "The action failed. The details tell why.", "x: y: z"},
        {"colon without blank stays", Error("http://h:80/x"), "http://h:80/x", ""},
        {"plain", Error("please select a device"), "please select a device", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own window, so a dialog from an earlier case cannot be counted in
        // this one.
        auto screen = make_desktop_state("devel");
        report_error(screen->window, c.err);
        const auto boxes = testing::dialogs_of(screen->window);
        if (c.shown == nullptr) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        // On the GUI thread the dialog is there as soon as report_error returns, so no events are
        // run first. A failed ASSERT leaves the whole test, which also protects the boxes[0]
        // accesses below.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text().toStdString(), c.shown);
        EXPECT_EQ(boxes[0]->detailedText().toStdString(), c.details);
        EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
        EXPECT_EQ(boxes[0]->windowTitle(), "Error");
        EXPECT_TRUE(boxes[0]->isVisible()) << "shown without blocking the caller";
        EXPECT_FALSE(boxes[0]->text().contains('\n')) << "one sentence, not the chain";
        // Qt's own "Show Details..." reads as ours.
        int detail_buttons = 0;
        // The button is looked up by its exact text, because its label doubles as its state: one
        // click turns it into "Hide details" and the next turns it back. The waits allow the label
        // to change a little after click() has returned.
        for (QPushButton* b : boxes[0]->findChildren<QPushButton*>()) {
            EXPECT_FALSE(b->text().startsWith("Show Details"));
            if (b->text() == "Show details") {
                ++detail_buttons;
                b->click();
                EXPECT_TRUE(testing::wait_until([&] { return b->text() == "Hide details"; }));
                b->click();
                EXPECT_TRUE(testing::wait_until([&] { return b->text() == "Show details"; }));
            }
        }
        // The first character tells whether details are expected: "x: y: z" needs exactly one
        // button, while "" starts with the terminator and needs none.
        EXPECT_EQ(detail_buttons, *c.details != '\0' ? 1 : 0);
    }
}

// Success values, an empty Status or a Result that holds a value, must open nothing. A failed
// Result and a failed Status open a dialog just as a plain Error does.
TEST_F(ShellTest, CheckTakesStatusValuesAndWorksFromAnyThread) {
    auto screen = make_desktop_state("devel");
    report_error(screen->window, Status{});
    report_error(screen->window, Result<int>(5));
    EXPECT_TRUE(testing::dialogs_of(screen->window).empty());
    report_error(screen->window, Result<std::string>(fail("p: q")));
    ASSERT_EQ(testing::dialogs_of(screen->window).size(), 1u);
    EXPECT_EQ(testing::dialogs_of(screen->window)[0]->detailedText(), "p: q");
    // Clears the first dialog so that the counts of zero and one below speak only of the worker's
    // call.
    testing::close_dialogs(screen->window);

    // The Status is a temporary that dies inside the worker, before the dialog is built. The
    // queued work therefore needs its own copy of the text, and "a: b: c" must still arrive
    // complete.
    std::thread worker(
        [&] { report_error(screen->window, Status(fail_wrap("a", Error("b: c")))); });
    worker.join();
    // Queued for the GUI thread, so it appears only once that thread runs its events.
    EXPECT_TRUE(testing::dialogs_of(screen->window).empty());
    ASSERT_TRUE(
        testing::wait_until([&] { return testing::dialogs_of(screen->window).size() == 1; }));
    EXPECT_EQ(testing::dialogs_of(screen->window)[0]->detailedText(), "a: b: c");
}

// One word given to the play/pause view and its expected effect. The text and icon are compared
// only if changes is true; in the other rows they are mere fillers.
struct ViewCase {
    const char* word;
    bool changes;
    const char* text;
    QStyle::StandardPixmap icon;
};

// Words are matched exactly: "play" in lower case, "Stop" and "" leave the text and icon alone.
// Enabling does not depend on the word, so the button ends up enabled in all ten runs.
TEST_F(ShellTest, PlayPauseViewEnablesAlwaysAndSetsOnlyPlayAndPause) {
    const ViewCase cases[] = {
        {"Play", true, "Play", QStyle::SP_MediaPlay},
        {"Pause", true, "Pause", QStyle::SP_MediaPause},
        {"Stop", false, "", {}},
        {"play", false, "", {}},
        {"", false, "", {}},
    };
    for (bool fromWorker : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.word) +
                         (fromWorker ? " from a worker" : " on the GUI thread"));
            auto screen = make_desktop_state("devel");
            // The button starts disabled, without an icon and with a text that no word produces,
            // so each effect shows up and so does each property that should have been left alone.
            screen->play_pause_button = new QPushButton("Something", screen->window);
            screen->play_pause_button->setEnabled(false);
            if (fromWorker) {
                // Joining at once means the call has returned while the GUI thread has run no
                // events, so the button must still be disabled here.
                std::thread([&] { set_play_pause_view(c.word, *screen); }).join();
                EXPECT_FALSE(screen->play_pause_button->isEnabled())
                    << "not touched off the GUI thread";
                // Enabling is the one effect common to all words, so it can serve as the signal
                // that the queued change has run, even for words that set nothing else.
                ASSERT_TRUE(
                    testing::wait_until([&] { return screen->play_pause_button->isEnabled(); }));
            } else {
                set_play_pause_view(c.word, *screen);
            }
            EXPECT_TRUE(screen->play_pause_button->isEnabled());
            if (c.changes) {
                EXPECT_EQ(screen->play_pause_button->text(), c.text);
                EXPECT_TRUE(
                    testing::same_icon(screen->play_pause_button->icon(), style_icon(c.icon)));
            } else {
                EXPECT_EQ(screen->play_pause_button->text(), "Something");
                EXPECT_TRUE(screen->play_pause_button->icon().isNull());
            }
        }
    }
}

// The mean lightness of the opaque pixels of an icon at 16x16.
int ink_lightness(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
    // The conversion gives every icon the same pixel format with an alpha channel, whatever format
    // its pixmap came in.
    const QImage img = icon.pixmap(16, 16, mode).toImage().convertToFormat(QImage::Format_ARGB32);
    long sum = 0;
    long n = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Only pixels more than about half opaque count, so that faint edge pixels do not pull
            // the mean towards a colour that is hardly seen.
            if (c.alpha() > 128) {
                sum += c.lightness();
                ++n;
            }
        }
    }
    // An icon without opaque pixels yields -1, below any real lightness, so a check for "lighter
    // than the button" fails instead of dividing by zero. Otherwise the mean is cut to a whole
    // number: 200, 210 and 221 give 631 / 3 = 210.
    return n == 0 ? -1 : static_cast<int>(sum / n);
}

// The media pictures stay the style's own on a light window, and stand out from the button on a
// dark one, the way the button's text does.
TEST_F(ShellTest, MediaIconsStandOutInEveryTheme) {
    for (auto sp : {QStyle::SP_MediaPlay, QStyle::SP_MediaPause, QStyle::SP_MediaStop}) {
        for (const char* theme : {"Light", "Dark", "Default"}) {
            SCOPED_TRACE(std::string(theme) + " " + std::to_string(static_cast<int>(sp)));
            set_app_theme(ThemeChoice{QString::fromLatin1(theme)});
            // The palette and the icon are both taken after the theme is set, since both depend on
            // it.
            const QPalette pal = QApplication::palette();
            const QIcon icon = media_icon(sp);
            // The palette decides, not the theme's name, because "Default" follows the system and
            // may be either variant. Text lighter than its button means a dark button.
            const bool dark_buttons = pal.color(QPalette::ButtonText).lightness() >
                                      pal.color(QPalette::Button).lightness();
            if (!dark_buttons) {
                EXPECT_TRUE(testing::same_icon(icon, style_icon(sp)));
                continue;
            }
            const int button = pal.color(QPalette::Button).lightness();
            // Lightness runs from 0 to 255. On a button of lightness 50 the normal picture must
            // average above 110 and the disabled one above 70, yet the disabled one must stay
            // darker than the normal one so that the two states can be told apart.
            EXPECT_GT(ink_lightness(icon), button + 60);
            EXPECT_GT(ink_lightness(icon, QIcon::Disabled), button + 20);
            EXPECT_LT(ink_lightness(icon, QIcon::Disabled), ink_lightness(icon));
        }
    }
    // The theme applies to the whole application, so it is put back for the tests that follow.
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
}

// At scale 2 an icon is drawn from a picture of twice the pixels, not blown up from the small one.
TEST_F(ShellTest, IconsAreDrawnAtTheDevicePixelRatio) {
    struct Case {
        const char* name;
        QIcon icon;
    };
    const Case cases[] = {
        {"play", media_icon(QStyle::SP_MediaPlay)},
        {"stop", media_icon(QStyle::SP_MediaStop)},
        {"speaker", line_icon(Glyph::Speaker)},
        {"muted speaker", line_icon(Glyph::SpeakerMuted)},
        {"plus", line_icon(Glyph::Plus)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is in logical pixels: 16 by 16 at ratio 2.0 must come back as 32 by 32 device
        // pixels.
        const QPixmap twice = c.icon.pixmap(QSize(16, 16), 2.0);
        EXPECT_EQ(twice.size(), QSize(32, 32)) << "device pixels";
        EXPECT_EQ(twice.devicePixelRatio(), 2.0);
        // The reference is the same icon asked for at 32 pixels and ratio 1.0. A picture enlarged
        // from 16 pixels would have different edges and fail the comparison. Both sides are
        // converted to one format because images of different formats do not compare equal; their
        // different ratios play no part.
        const QImage sharp = c.icon.pixmap(QSize(32, 32), 1.0)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(twice.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), sharp)
            << "the same picture as one drawn at 32 pixels";
    }
}

// The button shows only an icon, so the word goes into the tooltip and the accessible name instead
// of the text. Unknown words, "mute" in lower case included, change nothing, and unlike the
// play/pause view this one leaves a disabled button disabled.
TEST_F(ShellTest, MuteUnmuteViewSetsTheIconAndTheName) {
    struct MuteCase {
        const char* word;
        bool changes;
        Glyph icon;
    };
    const MuteCase cases[] = {
        {"Mute", true, Glyph::SpeakerMuted},
        {"Unmute", true, Glyph::Speaker},
        {"mute", false, {}},
        {"Play", false, {}},
    };
    for (bool fromWorker : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.word) +
                         (fromWorker ? " from a worker" : " on the GUI thread"));
            auto screen = make_desktop_state("devel");
            screen->mute_button = new QPushButton(screen->window);
            screen->mute_button->setEnabled(false);
            if (fromWorker) {
                std::thread([&] { set_mute_unmute_view(c.word, *screen); }).join();
                EXPECT_TRUE(screen->mute_button->icon().isNull())
                    << "not touched off the GUI thread";
                // The result is not checked here because the icon is compared below. For a word
                // that changes nothing the condition cannot come true, so the wait merely gives
                // queued work a short time to run, and the shorter limit of 100 keeps those cases
                // quick.
                testing::wait_until([&] { return !screen->mute_button->icon().isNull(); },
                                    c.changes ? 5000 : 100);
            } else {
                set_mute_unmute_view(c.word, *screen);
            }
            EXPECT_EQ(screen->mute_button->text(), "") << "the text is never set";
            EXPECT_FALSE(screen->mute_button->isEnabled()) << "enabling is not this view's job";
            if (c.changes) {
                EXPECT_TRUE(testing::same_icon(screen->mute_button->icon(), line_icon(c.icon)));
                EXPECT_EQ(screen->mute_button->toolTip(), c.word);
                EXPECT_EQ(screen->mute_button->accessibleName(), c.word);
            } else {
                EXPECT_TRUE(screen->mute_button->icon().isNull());
            }
        }
    }
    // The two icons differ, or the view would say nothing.
    EXPECT_FALSE(testing::same_icon(line_icon(Glyph::SpeakerMuted), line_icon(Glyph::Speaker)));
}

// Changes are queued for two buttons that are deleted before the GUI thread gets to them. A queued
// change must therefore notice that its button is gone and not rely on a pointer taken at the time
// of the call.
TEST_F(ShellTest, ViewChangeForAButtonThatIsGoneIsDropped) {
    auto screen = make_desktop_state("devel");
    screen->play_pause_button = new QPushButton("Play", screen->window);
    screen->mute_button = new QPushButton(screen->window);
    // The join puts both changes in the queue before the buttons are deleted; no events run in
    // between, so neither can have been carried out yet.
    std::thread([&] {
        set_play_pause_view("Pause", *screen);
        set_mute_unmute_view("Mute", *screen);
    }).join();
    // Deleting a child widget also takes it off its parent's list, so the window will not delete
    // it a second time. The record's pointers are then cleared by hand, which gives the direct
    // calls at the end a record without buttons.
    delete screen->play_pause_button;
    delete screen->mute_button;
    screen->play_pause_button = nullptr;
    screen->mute_button = nullptr;
    // Runs the queued changes (they must be dropped, not run on freed buttons).
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    set_play_pause_view("Play", *screen);  // no button at all: nothing happens
    set_mute_unmute_view("Unmute", *screen);
    // There is no value left to compare: the test passes by getting here without a crash.
    SUCCEED();
}

}  // namespace
}  // namespace velza::gui
