// The whole window on a real X server (Xvfb) under a window manager (openbox), against the real
// gmediarender in the network lab (scripts/lab.sh): the renderer is switched off in the middle of
// a cast, the window says so and offers Play again; switched on again, it is chosen again and one
// click on Play casts to it. The clicks go through the X server (xdotool), as a user's do.
// Discovery must run inside the lab, so the X server, the window manager and this test's body run
// inside the control point's namespace. With VELZA_SHOTS_DIR set, screenshots of the light and the
// dark theme are left there.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;

constexpr char kLabScript[] = "VELZA_GUI_XLAB_SCRIPT";
constexpr char kLabId[] = "VELZA_GUI_XLAB_ID";

int shell(const std::string& cmd) {
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lab(const std::string& command) {
    return std::string(std::getenv(kLabScript)) + " " + command + " " + std::getenv(kLabId);
}

// A click where the widget stands on the screen, through the X server.
void click_on_screen(QWidget* w) {
    const QPoint at = w->mapToGlobal(w->rect().center());
    const std::string cmd = "xdotool mousemove --sync " + std::to_string(at.x()) + " " +
                            std::to_string(at.y()) + " click 1";
    ASSERT_EQ(shell(cmd), 0) << cmd;
}

void shot(const std::string& name) {
    const char* dir = std::getenv("VELZA_SHOTS_DIR");
    if (dir == nullptr) {
        return;
    }
    // Let the window finish drawing before the picture is taken.
    wait_until([] { return false; }, 400);
    (void)shell(std::string("import -window root '") + dir + "/" + name + ".png'");
}

int selected_row(DesktopState& s) {
    const auto rows = s.device_list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

TEST(XvfbLabInner, RendererLostAndBack) {
    ASSERT_NE(std::getenv(kLabScript), nullptr);
    testing::app();
    DesktopState& s = testing::make_test_desktop_state();
    QTabWidget* tabs = build_window(s, MainWindowOptions{});
    s.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window));
    auto* tab = s.window->findChild<MainTab*>();
    auto* model = tab->devices->model;
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Living Room TV", 10000))
        << "the start-up fill lists the renderer";

    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/clip.mp4", 40));
    const QRect row = s.device_list->visualRect(model->index(0));
    const QPoint at = s.device_list->viewport()->mapToGlobal(row.center());
    ASSERT_EQ(shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " +
                    std::to_string(at.y()) + " click 1"),
              0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(s.fields_mu);
        return selected_row(s) == 0 && !s.av_transport_control_url.empty();
    }));
    media_chosen(s, dir.path() + "/clip.mp4");

    click_on_screen(s.play_pause_button);
    ASSERT_TRUE(wait_until([&] { return s.play_pause_button->text() == "Pause"; }, 20000))
        << "the renderer reports PLAYING";
    EXPECT_EQ(s.now_playing_label->text(), "clip.mp4 on Living Room TV - Playing");
    EXPECT_TRUE(s.stop_button->isEnabled());
    shot("light-playing");

    // The TV is switched off in the middle of the cast.
    ASSERT_EQ(shell(lab("renderer-stop")), 0);
    ASSERT_TRUE(wait_until([&] { return !dialog_texts(s.window).empty(); }, 25000))
        << "the refresh notices within a few seconds";
    EXPECT_EQ(dialog_texts(s.window).front(), "Lost contact with Living Room TV");
    EXPECT_TRUE(wait_until(
        [&] { return s.play_pause_button->text() == "Play" && s.play_pause_button->isEnabled(); }));
    EXPECT_FALSE(s.stop_button->isEnabled());
    EXPECT_EQ(s.now_playing_label->text(), "Lost contact with Living Room TV");
    EXPECT_EQ(selected_row(s), -1);
    EXPECT_FALSE(cast_active(s));
    shot("light-lost");
    testing::drop_dialogs(s.window);

    // Switched on again: chosen again for real, one click casts.
    ASSERT_EQ(shell(lab("renderer-start")), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lk(s.fields_mu);
            return selected_row(s) == 0 && !s.av_transport_control_url.empty();
        },
        25000))
        << "the renderer is chosen again when it is back";
    shot("light-back");
    click_on_screen(s.play_pause_button);
    ASSERT_TRUE(wait_until([&] { return s.play_pause_button->text() == "Pause"; }, 20000))
        << "one click casts again";
    EXPECT_TRUE(dialog_texts(s.window).empty());

    set_app_theme(ThemeChoice{QStringLiteral("Dark")});
    shot("dark-playing");
    tabs->setCurrentIndex(1);
    shot("dark-settings");
    tabs->setCurrentIndex(2);
    shot("dark-about");
    tabs->setCurrentIndex(0);
    set_app_theme(ThemeChoice{QStringLiteral("Light")});
    tabs->setCurrentIndex(1);
    shot("light-settings");
    tabs->setCurrentIndex(0);

    click_on_screen(s.stop_button);
    EXPECT_TRUE(wait_until([&] { return !cast_active(s); }, 20000));
    EXPECT_TRUE(wait_until([&] { return s.play_pause_button->text() == "Play"; }, 20000));
    s.window->hide();
}

TEST(XvfbLab, RendererLostAndBackUnderAWindowManager) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool =
            velza::testing::missing_tool({"gmediarender", "Xvfb", "openbox", "xdotool"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    velza::testing::RendererLab lab("xgui", "Living Room TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();

    velza::testing::TempDir run;
    const char* shots = std::getenv("VELZA_SHOTS_DIR");
    // The X server picks a free display itself (-displayfd); the window manager and the test run
    // on it; both are ended by their own pids.
    const std::string inner =
        "D=" + run.path() +
        "; Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>$D/display 2>$D/xvfb.log &"
        " x=$!; for i in $(seq 1 100); do [ -s $D/display ] && break; sleep 0.1; done;"
        " export DISPLAY=:$(cat $D/display);"
        " openbox >$D/openbox.log 2>&1 & o=$!; sleep 1;"
        " env VELZA_GUI_TEST_X=1 " +
        std::string(kLabScript) + "=" + velza::testing::RendererLab::script() + " " + kLabId + "=" +
        lab.id() + (shots ? std::string(" VELZA_SHOTS_DIR=") + shots : std::string()) + " " +
        velza::testing::self_path() +
        " --gtest_filter=XvfbLabInner.RendererLostAndBack 2>&1; r=$?;"
        " kill $o; kill $x; wait $o $x 2>/dev/null; exit $r";
    const auto r = velza::testing::shell(lab.command("cp") + " sh -c '" + inner + "'");
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.status, 0) << "the run under Xvfb failed";
}

}  // namespace
}  // namespace velza::gui
