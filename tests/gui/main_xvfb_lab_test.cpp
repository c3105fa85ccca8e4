// The whole window on a real X server (Xvfb) under a window manager (openbox), against the real
// gmediarender in the network lab (scripts/lab.sh): the renderer is switched off in the middle of
// a cast, the window says so and offers Play again; switched on again, it is chosen again and one
// click on Play casts to it. Two renderers of one friendly name are two rows told apart, and a
// click on each chooses that one. The clicks go through the X server (xdotool), as a user's do.
// Discovery must run inside the lab, so the X server, the window manager and this test's body run
// inside the control point's namespace. With VELZA_SHOTS_DIR set, screenshots of the light and the
// dark theme are left there.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "soapcalls/rendering_control.h"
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

constexpr char kTwinName[] = "Living Room TV";
constexpr char kTwinPort[] = "49520";
constexpr char kLabAddr[] = "VELZA_GUI_XLAB_ADDR";

// The texts of the device list's rows, in their order.
QStringList row_texts(DesktopState& s) {
    QStringList out;
    auto* model = s.device_list->model();
    for (int i = 0; i < model->rowCount(); ++i) {
        out << model->data(model->index(i, 0), Qt::DisplayRole).toString();
    }
    return out;
}

// Clicks row `row` of the device list through the X server and waits until it is chosen: the
// row selected and the chosen renderer's control URL that of `host_port`.
bool choose_row_on_screen(DesktopState& s, int row, const std::string& host_port) {
    const QRect at_row = s.device_list->visualRect(s.device_list->model()->index(row, 0));
    const QPoint at = s.device_list->viewport()->mapToGlobal(at_row.center());
    if (shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
              " click 1") != 0) {
        return false;
    }
    return wait_until([&] {
        std::lock_guard lk(s.fields_mu);
        return selected_row(s) == row &&
               s.av_transport_control_url.find("//" + host_port + "/") != std::string::npos &&
               s.rendering_control_url.find("//" + host_port + "/") != std::string::npos;
    });
}

// Two renderers of one friendly name on one host: two rows, each with host and port, and a click
// on each chooses that one. Their volumes are set apart from outside, and the level the window
// reads after each choice is the chosen renderer's.
TEST(XvfbLabInner, SameNamedRenderers) {
    ASSERT_NE(std::getenv(kLabAddr), nullptr);
    testing::app();
    DesktopState& s = testing::make_test_desktop_state();
    build_window(s, MainWindowOptions{});
    s.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window));
    const std::string addr = std::getenv(kLabAddr);
    const std::string hosts[] = {addr + ":49494", addr + ":" + kTwinPort};
    QStringList want;
    for (const std::string& h : hosts) {
        want << QString::fromStdString(std::string(kTwinName) + " (" + h + ")");
    }
    auto listed = [&] {
        QStringList rows = row_texts(s);
        rows.sort();
        return rows == want;
    };
    ASSERT_TRUE(wait_until(listed, 15000))
        << "two rows told apart: " << row_texts(s).join(QStringLiteral(" | ")).toStdString();
    shot("light-twins");

    const int levels[] = {23, 67};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(hosts[i]);
        const int row = static_cast<int>(row_texts(s).indexOf(want[i]));
        ASSERT_TRUE(choose_row_on_screen(s, row, hosts[i])) << "the click chooses this renderer";
        std::string control;
        {
            std::lock_guard lk(s.fields_mu);
            control = s.rendering_control_url;
        }
        ASSERT_TRUE(soapcalls::set_volume(control, std::to_string(levels[i])));
        EXPECT_TRUE(wait_until([&] { return s.volume_slider->value() == levels[i]; }, 5000))
            << s.volume_slider->value();
    }
    // Chosen again in turn, each shows its own level, read from it.
    for (int i : {0, 1, 0}) {
        SCOPED_TRACE(hosts[i]);
        const int row = static_cast<int>(row_texts(s).indexOf(want[i]));
        ASSERT_TRUE(choose_row_on_screen(s, row, hosts[i])) << "the click chooses this renderer";
        EXPECT_TRUE(wait_until([&] { return s.volume_slider->value() == levels[i]; }, 5000))
            << s.volume_slider->value();
        EXPECT_EQ(s.volume_level_label->text().toStdString(),
                  "Volume " + std::to_string(levels[i]));
    }
    EXPECT_TRUE(listed()) << "still two rows after the refreshes: "
                          << row_texts(s).join(QStringLiteral(" | ")).toStdString();
    s.window->hide();
}

// Why this machine cannot run the lab under an X server (root for the namespaces, and the
// renderer, the X server, the window manager and the X clicker installed); "" when it can.
std::string xvfb_lab_missing() {
    if (!velza::testing::running_as_root()) {
        return "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool =
            velza::testing::missing_tool({"gmediarender", "Xvfb", "openbox", "xdotool"});
        !tool.empty()) {
        return tool + " is not installed";
    }
    return "";
}

// Runs the test `inner_test` of this binary again inside the lab's control point namespace, on an
// X server of its own (Xvfb) under openbox, with the lab's script and id (and `env`, "NAME=VALUE
// ...") set; prints what the inner run printed and gives its exit status.
int run_under_xvfb(const velza::testing::RendererLab& lab, const std::string& inner_test,
                   const std::string& env) {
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
        lab.id() + (shots ? std::string(" VELZA_SHOTS_DIR=") + shots : std::string()) + " " + env +
        " " + velza::testing::self_path() + " --gtest_filter=" + inner_test +
        " 2>&1; r=$?;"
        " kill $o; kill $x; wait $o $x 2>/dev/null; exit $r";
    const auto r = velza::testing::shell(lab.command("cp") + " sh -c '" + inner + "'");
    std::printf("%s", r.out.c_str());
    return r.status;
}

TEST(XvfbLab, RendererLostAndBackUnderAWindowManager) {
    if (const std::string why = xvfb_lab_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    velza::testing::RendererLab lab("xgui", "Living Room TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    EXPECT_EQ(run_under_xvfb(lab, "XvfbLabInner.RendererLostAndBack", ""), 0)
        << "the run under Xvfb failed";
}

// A second gmediarender in the lab's renderer namespace under the same friendly name, on a port
// and a UUID of its own; ended by its own pid before the lab goes down.
class TwinRenderer {
  public:
    TwinRenderer(const velza::testing::RendererLab& lab, const std::string& name) {
        const std::string pid_file = dir_.path() + "/twin.pid";
        const std::string line =
            "ip netns exec " + lab.var("LAB_TV_NS") + " gmediarender -I tv0 -p " + kTwinPort +
            " -u velza-twin-" + std::to_string(getpid()) + " -f " +
            velza::testing::shell_quote(name) +
            " -o gst --gstout-videosink=fakevideosink --gstout-audiosink=fakeaudiosink --logfile " +
            dir_.path() + "/twin.log </dev/null >" + dir_.path() + "/twin.out 2>&1 & echo $! >" +
            pid_file;
        if (shell(line) != 0) {
            return;
        }
        pid_ = std::atoi(velza::testing::shell("cat " + pid_file).out.c_str());
        const std::string probe =
            lab.command("cp") + " curl -fsS --max-time 1 -o /dev/null http://" +
            lab.var("LAB_TV_ADDR") + ":" + kTwinPort + "/description.xml 2>/dev/null";
        up_ = pid_ > 0 && velza::testing::eventually([&] { return shell(probe) == 0; },
                                                     std::chrono::seconds(20));
    }
    ~TwinRenderer() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!velza::testing::eventually([&] { return ::kill(pid_, 0) != 0; },
                                        std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
        }
    }
    TwinRenderer(const TwinRenderer&) = delete;
    TwinRenderer& operator=(const TwinRenderer&) = delete;

    [[nodiscard]] bool up() const { return up_; }
    [[nodiscard]] std::string log() const {
        return velza::testing::shell("tail -n 20 " + dir_.path() + "/twin.out " + dir_.path() +
                                     "/twin.log 2>&1")
            .out;
    }

  private:
    velza::testing::TempDir dir_;
    pid_t pid_ = -1;
    bool up_ = false;
};

TEST(XvfbLab, SameNamedRenderersAreTwoRowsEachChosenByItsClick) {
    if (const std::string why = xvfb_lab_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    velza::testing::RendererLab lab("xtwin", kTwinName);
    ASSERT_TRUE(lab.up()) << lab.up_output();
    TwinRenderer twin(lab, kTwinName);
    ASSERT_TRUE(twin.up()) << "the second renderer did not answer: " << twin.log();
    EXPECT_EQ(run_under_xvfb(lab, "XvfbLabInner.SameNamedRenderers",
                             std::string(kLabAddr) + "=" + lab.var("LAB_TV_ADDR")),
              0)
        << "the run under Xvfb failed";
}

}  // namespace
}  // namespace velza::gui
