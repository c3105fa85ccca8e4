// The theme switch and the file dialog on a real X server (Xvfb) under a window manager
// (openbox), driven by clicks through the X server (xdotool) as a user's: from the Settings tab
// Light -> Dark -> Light, the main tab looked at after each switch on the screen itself; then the
// file dialog, framed by the window manager, inside the screen. At scale 2 on a 1600x1000 screen
// and at scale 1 on an 800x600 one. The window searches for nothing here, yet runs in a network
// namespace of its own all the same.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/main_window.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace velza::gui {
namespace {

using testing::wait_until;

// at is in the window's coordinates; the X server counts device pixels (twice as many at
// scale 2).
bool click_at(QPoint at) {
    at *= QGuiApplication::primaryScreen()->devicePixelRatio();
    return velza::testing::shell("xdotool mousemove --sync " + std::to_string(at.x()) + " " +
                                 std::to_string(at.y()) + " click 1")
               .status == 0;
}

bool click_on_screen(QWidget* w) {
    return click_at(w->mapToGlobal(w->rect().center()));
}

bool keys(const std::string& names) {
    return velza::testing::shell("xdotool key --delay 100 " + names).status == 0;
}

// The check box's label as the X server shows it: the lightness of the drawn pixel farthest
// from the window colour, right of the square.
int label_lightness_on_screen(QCheckBox* box) {
    wait_until([] { return false; }, 300);  // let the window finish drawing
    const QPoint at = box->mapToGlobal(QPoint(0, 0));
    const QImage shot =
        box->screen()->grabWindow(0, at.x(), at.y(), box->width(), box->height()).toImage();
    const int window = QApplication::palette().color(QPalette::Window).lightness();
    const int from = static_cast<int>(shot.width() * 0.3);
    int best = window;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = from; x < shot.width(); ++x) {
            const int l = shot.pixelColor(x, y).lightness();
            if (std::abs(l - window) > std::abs(best - window)) {
                best = l;
            }
        }
    }
    return best;
}

TEST(XvfbThemeInner, SwitchAndDialog) {
    testing::app();
    // A start in the light theme: the selector shows it, one item above "Dark".
    preferences()->setValue(kThemeKey, QStringLiteral("Light"));
    preferences()->sync();
    set_app_theme(ThemeChoice{QStringLiteral("Light")});
    DesktopState& s = testing::make_test_desktop_state();
    QTabWidget* tabs = build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
    s.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window));
    auto* tab = s.window->findChild<MainTab*>();
    auto* selector = s.window->findChild<QComboBox*>(QStringLiteral("themeSelector"));
    ASSERT_TRUE(tab && selector);
    const QList<QCheckBox*> boxes = {tab->media_from_url, tab->custom_subs, tab->loop_selected,
                                     tab->auto_next, tab->transcode};
    QTabBar* bar = tabs->tabBar();
    struct Step {
        const char* key;  // in the open selector, from the item in force
        const char* theme;
        bool dark;
    };
    for (const Step& step : {Step{"Down", "Dark", true}, Step{"Up", "Light", false}}) {
        SCOPED_TRACE(step.theme);
        ASSERT_TRUE(click_at(bar->mapToGlobal(bar->tabRect(1).center())));
        ASSERT_TRUE(wait_until([&] { return tabs->currentIndex() == 1; }));
        ASSERT_TRUE(click_on_screen(selector));
        ASSERT_TRUE(wait_until([&] { return selector->view()->isVisible(); }));
        ASSERT_TRUE(keys(std::string(step.key) + " Return"));
        ASSERT_TRUE(wait_until([&] { return stored_theme() == step.theme; }));
        // The open list holds the pointer until it is hidden: a click before that closes the
        // list instead of reaching the tab (seen on a busy machine).
        ASSERT_TRUE(wait_until([&] { return !selector->view()->isVisible(); }));
        ASSERT_TRUE(click_at(bar->mapToGlobal(bar->tabRect(0).center())));
        ASSERT_TRUE(wait_until([&] { return tabs->currentIndex() == 0; }));
        for (QCheckBox* box : boxes) {
            const int text = label_lightness_on_screen(box);
            if (step.dark) {
                EXPECT_GT(text, 160) << box->text().toStdString() << ": light on the dark window";
            } else {
                EXPECT_LT(text, 100) << box->text().toStdString() << ": dark on the light window";
            }
        }
    }

    QPushButton* chooser = nullptr;
    for (QPushButton* b : tab->findChildren<QPushButton*>()) {
        if (b->text() == "Select Media File") {
            chooser = b;
        }
    }
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(click_on_screen(chooser));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
        dialog = s.window->findChild<QFileDialog*>();
        return dialog != nullptr && dialog->isVisible();
    }));
    wait_until([] { return false; }, 500);  // the window manager frames it
    const QRect area = dialog->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(dialog->frameGeometry()))
        << "frame " << dialog->frameGeometry().y() << "+" << dialog->frameGeometry().height()
        << " in " << area.height();
    for (const char* piece : {"fileNameEdit", "buttonBox"}) {
        auto* w = dialog->findChild<QWidget*>(QString::fromLatin1(piece));
        ASSERT_NE(w, nullptr) << piece;
        EXPECT_TRUE(area.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()))) << piece;
    }
    dialog->close();
    s.window->hide();
}

TEST(XvfbTheme, SwitchAndDialogUnderAWindowManager) {
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: a network namespace keeps the window private";
    }
    if (const std::string tool = velza::testing::missing_tool({"Xvfb", "openbox", "xdotool"});
        !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    struct Case {
        const char* name;
        const char* screen;
        const char* scale;
    };
    for (const Case& c :
         {Case{"scale 2 on 1600x1000", "1600x1000", "2"}, Case{"800x600", "800x600", "1"}}) {
        SCOPED_TRACE(c.name);
        velza::testing::TempDir run;
        // The X server picks a free display itself (-displayfd); the window manager and the test
        // run on it; both are ended by their own pids.
        const std::string inner =
            "ip link set lo up; D=" + run.path() + "; Xvfb -displayfd 3 -screen 0 " + c.screen +
            "x24 -nolisten tcp 3>$D/display 2>$D/xvfb.log & x=$!;"
            " for i in $(seq 1 100); do [ -s $D/display ] && break; sleep 0.1; done;"
            " export DISPLAY=:$(cat $D/display);"
            " openbox >$D/openbox.log 2>&1 & o=$!; sleep 1;"
            " env VELZA_GUI_TEST_X=1 QT_SCALE_FACTOR=" +
            c.scale + " TMPDIR=" + run.path() + " " + velza::testing::self_path() +
            " --gtest_filter=XvfbThemeInner.SwitchAndDialog 2>&1; r=$?;"
            " kill $o; kill $x; wait $o $x 2>/dev/null; exit $r";
        const auto r = velza::testing::shell("unshare -n sh -c '" + inner + "'");
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace
}  // namespace velza::gui
