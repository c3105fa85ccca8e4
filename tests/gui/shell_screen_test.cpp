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
#include "internal/gui/gui.h"
#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"

namespace velza::gui {
namespace {

using testing::ShellTest;

QIcon styleIcon(QStyle::StandardPixmap sp) {
    return QApplication::style()->standardIcon(sp);
}

TEST_F(ShellTest, InitDesktopNewScreenMakesAnUnshownVelzaWindowAndAnEmptyRecord) {
    auto screen = InitDesktopNewScreen("1.2.3");
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->Current, nullptr);
    EXPECT_EQ(screen->Current->windowTitle(), "Velza");
    EXPECT_FALSE(screen->Current->isVisible());
    EXPECT_EQ(screen->Current->centralWidget(), nullptr);
    EXPECT_EQ(screen->version, "1.2.3");
    EXPECT_EQ(screen->currentmfolder, std::filesystem::current_path().string());
    const std::vector<std::string> formats = {".mp4",  ".avi", ".mkv",  ".mpeg", ".mov",
                                              ".webm", ".m4v", ".mpv",  ".mp3",  ".flac",
                                              ".wav",  ".jpg", ".jpeg", ".png"};
    EXPECT_EQ(screen->mediaFormats, formats);

    EXPECT_EQ(screen->getScreenState(), "");
    EXPECT_EQ(screen->tvdata, nullptr);
    EXPECT_EQ(screen->httpserver, nullptr);
    for (const void* w :
         {static_cast<const void*>(screen->ExternalMediaURL),
          static_cast<const void*>(screen->Stop), static_cast<const void*>(screen->MuteUnmute),
          static_cast<const void*>(screen->CheckVersion),
          static_cast<const void*>(screen->CustomSubsCheck),
          static_cast<const void*>(screen->MediaText), static_cast<const void*>(screen->SubsText),
          static_cast<const void*>(screen->DeviceList),
          static_cast<const void*>(screen->PlayPause)}) {
        EXPECT_EQ(w, nullptr);
    }
    for (const auto* text : {&screen->selectedDevice.name, &screen->selectedDevice.addr,
                             &screen->controlURL, &screen->eventlURL, &screen->renderingControlURL,
                             &screen->mediafile, &screen->subsfile}) {
        EXPECT_EQ(*text, "");
    }
    EXPECT_FALSE(screen->NextMedia);
    EXPECT_FALSE(screen->Medialoop);
    EXPECT_FALSE(screen->Transcode);
    EXPECT_EQ(QCoreApplication::instance(), qApp) << "the test's application is reused";
}

TEST_F(ShellTest, StoredThemeIsInForceBeforeTheWindowHasContent) {
    preferences()->setValue(kThemeKey, "Dark");
    preferences()->sync();
    auto screen = InitDesktopNewScreen("devel");
    EXPECT_EQ(screen->Current->centralWidget(), nullptr);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              darkPalette().color(QPalette::Window));
}

TEST_F(ShellTest, UnreadableWorkingFolderLeavesTheFolderEmpty) {
    const auto saved = std::filesystem::current_path();
    std::string gone;
    {
        velza::testing::TempDir dir;
        gone = dir.path() + "/gone";
        std::filesystem::create_directory(gone);
        ASSERT_EQ(chdir(gone.c_str()), 0);
        std::filesystem::remove(gone);
    }
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    const bool unreadable = static_cast<bool>(ec);
    auto screen = InitDesktopNewScreen("devel");
    ASSERT_EQ(chdir(saved.c_str()), 0);
    if (!unreadable) {
        GTEST_SKIP() << "this system still reports the removed working folder";
    }
    EXPECT_EQ(screen->currentmfolder, "");
    EXPECT_EQ(screen->Current->windowTitle(), "Velza");
}

TEST_F(ShellTest, ScreenStateIsReadAndWrittenWholeUnderTheLock) {
    auto screen = InitDesktopNewScreen("devel");
    screen->updateScreenState("Paused");
    EXPECT_EQ(screen->getScreenState(), "Paused");

    // Writers and readers at once: a reader only ever sees a word that was written whole.
    const std::set<std::string> words = {"Paused", "Playing", "Stopped"};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (const auto& w : words) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                screen->updateScreenState(w);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (words.count(screen->getScreenState()) == 0) {
                    bad = true;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(bad);
}

TEST_F(ShellTest, CheckShowsEveryColonBlankAsALineFeed) {
    struct Case {
        const char* name;
        std::optional<Error> err;
        const char* shown;  // nullptr: no dialog
    };
    const Case cases[] = {
        {"absent", std::nullopt, nullptr},
        {"three parts", Error("x: y: z"), "x\ny\nz"},
        {"wrapped chain", wrap("DMRextractor GET error", wrap("Get \"http://h/\"", Error("EOF"))),
         "DMRextractor GET error\nGet \"http://h/\"\nEOF"},
        {"colon without blank stays", Error("http://h:80/x"), "http://h:80/x"},
        {"plain", Error("please select a device"), "please select a device"},
        {"trailing", Error("a: "), "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = InitDesktopNewScreen("devel");
        check(screen->Current, c.err);
        const auto boxes = testing::dialogsOf(screen->Current);
        if (c.shown == nullptr) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text().toStdString(), c.shown);
        EXPECT_EQ(boxes[0]->icon(), QMessageBox::Critical);
        EXPECT_EQ(boxes[0]->windowTitle(), "Error");
        EXPECT_TRUE(boxes[0]->isVisible()) << "shown without blocking the caller";
        EXPECT_EQ(boxes[0]->text().count('\n') + 1, QString::fromUtf8(c.shown).split('\n').size());
    }
}

TEST_F(ShellTest, CheckTakesStatusValuesAndWorksFromAnyThread) {
    auto screen = InitDesktopNewScreen("devel");
    check(screen->Current, Status{});
    check(screen->Current, Result<int>(5));
    EXPECT_TRUE(testing::dialogsOf(screen->Current).empty());
    check(screen->Current, Result<std::string>(fail("p: q")));
    ASSERT_EQ(testing::dialogsOf(screen->Current).size(), 1u);
    EXPECT_EQ(testing::dialogsOf(screen->Current)[0]->text(), "p\nq");
    testing::closeDialogs(screen->Current);

    std::thread worker([&] { check(screen->Current, Status(fail_wrap("a", Error("b: c")))); });
    worker.join();
    // Queued for the GUI thread, so it appears only once that thread runs its events.
    EXPECT_TRUE(testing::dialogsOf(screen->Current).empty());
    ASSERT_TRUE(
        testing::waitUntil([&] { return testing::dialogsOf(screen->Current).size() == 1; }));
    EXPECT_EQ(testing::dialogsOf(screen->Current)[0]->text(), "a\nb\nc");
}

struct ViewCase {
    const char* word;
    bool changes;
    const char* text;
    QStyle::StandardPixmap icon;
};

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
            auto screen = InitDesktopNewScreen("devel");
            screen->PlayPause = new QPushButton("Something", screen->Current);
            screen->PlayPause->setEnabled(false);
            if (fromWorker) {
                std::thread([&] { setPlayPauseView(c.word, *screen); }).join();
                EXPECT_FALSE(screen->PlayPause->isEnabled()) << "not touched off the GUI thread";
                ASSERT_TRUE(testing::waitUntil([&] { return screen->PlayPause->isEnabled(); }));
            } else {
                setPlayPauseView(c.word, *screen);
            }
            EXPECT_TRUE(screen->PlayPause->isEnabled());
            if (c.changes) {
                EXPECT_EQ(screen->PlayPause->text(), c.text);
                EXPECT_TRUE(testing::sameIcon(screen->PlayPause->icon(), styleIcon(c.icon)));
            } else {
                EXPECT_EQ(screen->PlayPause->text(), "Something");
                EXPECT_TRUE(screen->PlayPause->icon().isNull());
            }
        }
    }
}

// The mean lightness of the opaque pixels of an icon at 16x16.
int inkLightness(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
    const QImage img = icon.pixmap(16, 16, mode).toImage().convertToFormat(QImage::Format_ARGB32);
    long sum = 0;
    long n = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.alpha() > 128) {
                sum += c.lightness();
                ++n;
            }
        }
    }
    return n == 0 ? -1 : static_cast<int>(sum / n);
}

// The media pictures stay the style's own on a light window, and stand out from the button on a
// dark one, the way the button's text does.
TEST_F(ShellTest, MediaIconsStandOutInEveryTheme) {
    for (auto sp : {QStyle::SP_MediaPlay, QStyle::SP_MediaPause, QStyle::SP_MediaStop}) {
        for (const char* theme : {"Light", "Dark", "Default"}) {
            SCOPED_TRACE(std::string(theme) + " " + std::to_string(static_cast<int>(sp)));
            setAppTheme(velzaTheme{QString::fromLatin1(theme)});
            const QPalette pal = QApplication::palette();
            const QIcon icon = mediaIcon(sp);
            const bool darkButtons = pal.color(QPalette::ButtonText).lightness() >
                                     pal.color(QPalette::Button).lightness();
            if (!darkButtons) {
                EXPECT_TRUE(testing::sameIcon(icon, styleIcon(sp)));
                continue;
            }
            const int button = pal.color(QPalette::Button).lightness();
            EXPECT_GT(inkLightness(icon), button + 60);
            EXPECT_GT(inkLightness(icon, QIcon::Disabled), button + 20);
            EXPECT_LT(inkLightness(icon, QIcon::Disabled), inkLightness(icon));
        }
    }
    setAppTheme(velzaTheme{QStringLiteral("Default")});
}

TEST_F(ShellTest, MuteUnmuteViewSetsOnlyTheIcon) {
    const ViewCase cases[] = {
        {"Mute", true, "", QStyle::SP_MediaVolumeMuted},
        {"Unmute", true, "", QStyle::SP_MediaVolume},
        {"mute", false, "", {}},
        {"Play", false, "", {}},
    };
    for (bool fromWorker : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.word) +
                         (fromWorker ? " from a worker" : " on the GUI thread"));
            auto screen = InitDesktopNewScreen("devel");
            screen->MuteUnmute = new QPushButton(screen->Current);
            screen->MuteUnmute->setEnabled(false);
            if (fromWorker) {
                std::thread([&] { setMuteUnmuteView(c.word, *screen); }).join();
                EXPECT_TRUE(screen->MuteUnmute->icon().isNull())
                    << "not touched off the GUI thread";
                testing::waitUntil([&] { return !screen->MuteUnmute->icon().isNull(); },
                                   c.changes ? 5000 : 100);
            } else {
                setMuteUnmuteView(c.word, *screen);
            }
            EXPECT_EQ(screen->MuteUnmute->text(), "") << "the text is never set";
            EXPECT_FALSE(screen->MuteUnmute->isEnabled()) << "enabling is not this view's job";
            if (c.changes) {
                EXPECT_TRUE(testing::sameIcon(screen->MuteUnmute->icon(), styleIcon(c.icon)));
            } else {
                EXPECT_TRUE(screen->MuteUnmute->icon().isNull());
            }
        }
    }
    // The two icons differ, or the view would say nothing.
    EXPECT_FALSE(testing::sameIcon(styleIcon(QStyle::SP_MediaVolumeMuted),
                                   styleIcon(QStyle::SP_MediaVolume)));
}

TEST_F(ShellTest, ViewChangeForAButtonThatIsGoneIsDropped) {
    auto screen = InitDesktopNewScreen("devel");
    screen->PlayPause = new QPushButton("Play", screen->Current);
    screen->MuteUnmute = new QPushButton(screen->Current);
    std::thread([&] {
        setPlayPauseView("Pause", *screen);
        setMuteUnmuteView("Mute", *screen);
    }).join();
    delete screen->PlayPause;
    delete screen->MuteUnmute;
    screen->PlayPause = nullptr;
    screen->MuteUnmute = nullptr;
    // Runs the queued changes (they must be dropped, not run on freed buttons).
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    setPlayPauseView("Play", *screen);  // no button at all: nothing happens
    setMuteUnmuteView("Unmute", *screen);
    SUCCEED();
}

}  // namespace
}  // namespace velza::gui
