// The ends of the desktop: the window placed inside the screen at any scale, the program without a
// display, and closing the window during a cast (the renderer is told to stop first, within a
// bound when it does not answer).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QMainWindow>
#include <QScreen>
#include <QTabWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "internal/gui/actions.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/fake_renderer.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using testing::wait_until;
using velza::testing::FakeRenderer;
using velza::testing::FixtureReply;

struct ChildRun {
    int status = -1;
    std::string out;
};

// Runs cmd through the shell; its standard output (and whatever the command redirects there).
ChildRun run(const std::string& cmd) {
    ChildRun r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            r.out.append(buf, n);
        }
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

std::string self() {
    char path[4096] = {};
    return readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}

TEST(WindowPlacement, InsideTheAvailableArea) {
    const QRect area(0, 0, 800, 500);  // a 1600x1000 screen at scale 2
    const QSize frame(8, 30);
    struct Case {
        const char* name;
        QSize wanted, minimum;
        QRect want;
    };
    const Case cases[] = {
        {"fits: as wanted, centred", {600, 400}, {300, 200}, {96, 35, 600, 400}},
        {"too tall: cut to the area", {611, 568}, {500, 300}, {90, 0, 611, 470}},
        {"too wide and tall", {1200, 900}, {500, 300}, {0, 0, 792, 470}},
        {"minimum too tall: opens at the top", {611, 700}, {500, 520}, {90, 0, 611, 520}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_placement(c.wanted, c.minimum, area, frame), c.want) << c.name;
    }
    // An area that does not start at the origin (a panel above it, a second screen).
    EXPECT_EQ(window_placement({611, 568}, {500, 300}, QRect(1600, 40, 800, 460), frame),
              QRect(1690, 40, 611, 430));
}

// The window at scale 2 on a 1600x1000 screen, in a process of its own (the scale is read when
// the application starts): it lies inside the available area, title and tabs reachable.
TEST(WindowPlacement, ScaleTwoOnA1600x1000Screen) {
    if (std::getenv("VELZA_GUI_SCALE_CHILD") != nullptr) {
        testing::app();
        DesktopState& s = testing::make_test_desktop_state();
        build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
        s.window->show();
        QApplication::processEvents();
        const QRect area = s.window->screen()->availableGeometry();
        const QRect frame = s.window->frameGeometry();
        std::printf("area %d %d %d %d window %d %d %d %d scale %.1f\n", area.x(), area.y(),
                    area.width(), area.height(), frame.x(), frame.y(), frame.width(),
                    frame.height(), s.window->devicePixelRatioF());
        std::fflush(stdout);
        std::_Exit(0);
    }
    velza::testing::TempDir dir;
    const std::string config = dir.write(
        "screen.json",
        R"({"screens":[{"name":"wide","x":0,"y":0,"width":1600,"height":1000,"logicalDpi":96}]})");
    // The child ends with _Exit, past the removal of its own temporary folders: they go inside
    // this one.
    const ChildRun r =
        run("env VELZA_GUI_SCALE_CHILD=1 QT_SCALE_FACTOR=2 TMPDIR=" + dir.path() +
            " QT_QPA_PLATFORM=offscreen:configfile=" + config + " " + self() +
            " --gtest_filter=WindowPlacement.ScaleTwoOnA1600x1000Screen 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    int ax, ay, aw, ah, wx, wy, ww, wh;
    double scale;
    const auto at = r.out.find("area ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "area %d %d %d %d window %d %d %d %d scale %lf", &ax,
                          &ay, &aw, &ah, &wx, &wy, &ww, &wh, &scale),
              9)
        << r.out;
    EXPECT_EQ(scale, 2.0);
    EXPECT_EQ(QRect(ax, ay, aw, ah), QRect(0, 0, 800, 500)) << "the screen as the window sees it";
    EXPECT_TRUE(QRect(ax, ay, aw, ah).contains(QRect(wx, wy, ww, wh))) << r.out;
    EXPECT_GE(wy, ay) << "the title bar stays on the screen";
}

// A screen of the offscreen platform, as a file the platform reads at start.
std::string screen_config(velza::testing::TempDir& dir, int width, int height) {
    return dir.write("screen.json", R"({"screens":[{"name":"s","x":0,"y":0,"width":)" +
                                        std::to_string(width) + R"(,"height":)" +
                                        std::to_string(height) + R"(,"logicalDpi":96}]})");
}

// Runs this test binary's test once more, with env (VAR=value) set, on an offscreen screen of
// width x height at scale, its temporary folders inside dir (the child ends with _Exit, past
// the removal of its own).
ChildRun run_on_screen(velza::testing::TempDir& dir, const std::string& env, int width, int height,
                       const char* scale, const char* test) {
    return run("env " + env + " QT_SCALE_FACTOR=" + scale + " TMPDIR=" + dir.path() +
               " QT_QPA_PLATFORM=offscreen:configfile=" + screen_config(dir, width, height) + " " +
               self() + " --gtest_filter=" + test + " 2>/dev/null");
}

// Prints "NAME x y w h" for the frame of w on the screen, or for its piece named child.
void print_rect(const char* name, const QWidget* w, const char* child = nullptr) {
    QRect r = w->frameGeometry();
    if (child != nullptr) {
        const auto* piece = w->findChild<QWidget*>(QString::fromLatin1(child));
        r = piece ? QRect(piece->mapToGlobal(QPoint(0, 0)), piece->size()) : QRect();
    }
    std::printf("%s %d %d %d %d\n", name, r.x(), r.y(), r.width(), r.height());
}

// Reads the rectangle printed as "NAME x y w h" from out.
std::optional<QRect> printed_rect(const std::string& out, const std::string& name) {
    const auto at = out.find(name + " ");
    int x, y, w, h;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at + name.size(), " %d %d %d %d", &x, &y, &w, &h) != 4) {
        return std::nullopt;
    }
    return QRect(x, y, w, h);
}

// The file dialog on a screen where the main window already fills the height: at scale 2 on a
// 1600x1000 screen and on an 800x600 one. It opens inside the screen's free area, its name field
// and its Open and Cancel buttons with it. Each screen in a process of its own, since the scale
// and the screen are read when the application starts.
TEST(WindowPlacement, FileDialogFitsTheScreen) {
    if (std::getenv("VELZA_GUI_DIALOG_CHILD") != nullptr) {
        testing::app();
        DesktopState& s = testing::make_test_desktop_state();
        build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
        s.window->show();
        QApplication::processEvents();
        media_action(s);
        QApplication::processEvents();
        const QRect area = s.window->screen()->availableGeometry();
        std::printf("area %d %d %d %d\n", area.x(), area.y(), area.width(), area.height());
        if (auto* dialog = s.window->findChild<QFileDialog*>()) {
            print_rect("dialog", dialog);
            print_rect("name", dialog, "fileNameEdit");
            print_rect("buttons", dialog, "buttonBox");
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
    struct Case {
        const char* name;
        int width, height;
        const char* scale;
    };
    const Case cases[] = {{"scale 2 on 1600x1000", 1600, 1000, "2"}, {"800x600", 800, 600, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velza::testing::TempDir dir;
        const ChildRun r = run_on_screen(dir, "VELZA_GUI_DIALOG_CHILD=1", c.width, c.height,
                                         c.scale, "WindowPlacement.FileDialogFitsTheScreen");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto area = printed_rect(r.out, "area");
        ASSERT_TRUE(area) << r.out;
        for (const char* piece : {"dialog", "name", "buttons"}) {
            const auto rect = printed_rect(r.out, piece);
            ASSERT_TRUE(rect && !rect->isEmpty()) << piece << " not shown: " << r.out;
            EXPECT_TRUE(area->contains(*rect)) << piece << " leaves the screen: " << r.out;
        }
    }
}

// The preview of a picture: 800x600 and centred where that fits, as on a 1600x1000 screen; on
// an 800x600 one, and at scale 2 on 1600x1000, cut to the free area so its bottom stays on the
// screen. Each screen in a process of its own.
TEST(WindowPlacement, ImagePreviewFitsTheScreen) {
    if (std::getenv("VELZA_GUI_PREVIEW_CHILD") != nullptr) {
        testing::app();
        auto [s, tab] = testing::build_main();
        s->window->show();
        const std::string png = std::string(std::getenv("VELZA_GUI_PREVIEW_CHILD")) + "/pic.png";
        QImage img(1600, 1000, QImage::Format_RGB32);
        img.fill(Qt::red);
        img.save(QString::fromStdString(png));
        media_chosen(*s, png);
        previewmedia(*s);
        QApplication::processEvents();
        const QRect area = s->window->screen()->availableGeometry();
        std::printf("area %d %d %d %d\n", area.x(), area.y(), area.width(), area.height());
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == "pic.png") {
                print_rect("preview", w);
                std::printf("content %d %d\n", w->width(), w->height());
            }
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
    struct Case {
        const char* name;
        int width, height;
        const char* scale;
        bool whole;  // 800x600 fits
    };
    const Case cases[] = {{"1600x1000", 1600, 1000, "1", true},
                          {"800x600", 800, 600, "1", false},
                          {"scale 2 on 1600x1000", 1600, 1000, "2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velza::testing::TempDir dir;
        const ChildRun r =
            run_on_screen(dir, "VELZA_GUI_PREVIEW_CHILD=" + dir.path(), c.width, c.height, c.scale,
                          "WindowPlacement.ImagePreviewFitsTheScreen");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto area = printed_rect(r.out, "area");
        const auto preview = printed_rect(r.out, "preview");
        ASSERT_TRUE(area && preview) << r.out;
        EXPECT_TRUE(area->contains(*preview)) << r.out;
        if (c.whole) {
            int w = 0, h = 0;
            const auto at = r.out.find("content ");
            ASSERT_NE(at, std::string::npos) << r.out;
            ASSERT_EQ(std::sscanf(r.out.c_str() + at, "content %d %d", &w, &h), 2) << r.out;
            EXPECT_EQ(QSize(w, h), QSize(800, 600)) << r.out;
            // Centred as the frame was foreseen before the window was shown.
            const QPoint off = preview->center() - area->center();
            EXPECT_LE(off.manhattanLength(), 30) << r.out;
        }
    }
}

TEST(DesktopStart, NoDisplayIsOneLineAndStatusOne) {
    const std::string velza = std::string(VELZA_BINARY_DIR) + "/velza";
    if (access(velza.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "the velza program is not built";
    }
    // A display number nobody serves on this machine.
    int free = 4711;
    struct stat st {};
    while (stat(("/tmp/.X11-unix/X" + std::to_string(free)).c_str(), &st) == 0) {
        ++free;
    }
    struct Case {
        std::string env;
        std::string want;
    };
    const Case cases[] = {
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM",
         "Encountered error(s): cannot open the desktop window: no display (neither DISPLAY nor "
         "WAYLAND_DISPLAY is set)\n"},
        {"env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:" + std::to_string(free),
         "Encountered error(s): cannot open the desktop window: could not connect to display :" +
             std::to_string(free) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        // Standard error only; the discovery a window would start never runs.
        const ChildRun r = run(c.env + " " + velza + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, c.want);
    }
}

// A cast that plays on a fake renderer, started the way the Play button does.
class CloseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 2));
        auto built = testing::build_main();
        s = built.screen;
        {
            std::lock_guard lk(s->fields_mu);
            s->av_transport_control_url = renderer.control_url();
            s->av_transport_event_url = renderer.event_url();
            s->rendering_control_url = renderer.rendering_control_url();
        }
        media_chosen(*s, dir.path() + "/clip.mp4");
        install_close_handler(*s, s->window, [this] { quit = true; });
        s->window->show();
    }
    void TearDown() override { testing::drop_dialogs(s->window); }

    void start_cast() {
        play_action(*s);
        ASSERT_TRUE(cast_active(*s));
        ASSERT_TRUE(wait_until([&] { return !renderer.requests("Play").empty(); }));
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& r : renderer.requests()) {
            out.push_back(FakeRenderer::key_of(r));
        }
        return out;
    }

    velza::testing::TempDir dir;
    FakeRenderer renderer{"Close TV"};
    DesktopState* s = nullptr;
    std::atomic<bool> quit{false};
};

TEST_F(CloseTest, WithoutACastTheWindowEndsAtOnce) {
    s->window->close();
    EXPECT_TRUE(quit.load());
    EXPECT_TRUE(renderer.requests().empty());
}

TEST_F(CloseTest, ClosingDuringACastStopsItOnTheRendererFirst) {
    start_cast();
    renderer.clear();
    s->window->close();
    EXPECT_FALSE(s->window->isVisible()) << "the window goes at once";
    ASSERT_TRUE(wait_until([&] { return quit.load(); }, 10000));
    const auto seen = keys();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "UNSUBSCRIBE");
    EXPECT_EQ(seen[1], "Stop");
    EXPECT_FALSE(cast_active(*s));
    EXPECT_TRUE(testing::dialog_texts(s->window).empty()) << "no dialog on the way out";
}

// Stop is tried again after an error answer, 1, 2 and 4 s apart: the fourth try is taken before
// the process ends.
TEST_F(CloseTest, TheStopRetriesOfAnAnsweringRendererRunBeforeTheEnd) {
    start_cast();
    FixtureReply failed;
    failed.status = 500;
    renderer.on("Stop", {failed, failed, failed, FixtureReply{}});
    s->window->close();
    EXPECT_FALSE(s->window->isVisible()) << "the window goes at once";
    ASSERT_TRUE(wait_until([&] { return quit.load(); }, 3 * kCloseStopBound.count()));
    EXPECT_EQ(renderer.requests("Stop").size(), 4u);
}

TEST_F(CloseTest, ARendererThatDoesNotAnswerHoldsTheEndOnlyForTheBound) {
    start_cast();
    FixtureReply slow;
    slow.delay = std::chrono::minutes(2);
    renderer.on("Stop", {slow});
    s->window->close();
    // Not a speed figure: the bound is what lets the process end at all.
    ASSERT_TRUE(wait_until([&] { return quit.load(); }, 3 * kCloseStopBound.count()));
    EXPECT_FALSE(renderer.requests("Stop").empty()) << "the Stop was sent";
}

}  // namespace
}  // namespace velza::gui
