// The desktop's position row against the real gmediarender renderer in a network lab: the slider
// follows the clip as it plays, and a seek from the slider (its arrow key) moves the renderer,
// as a GetPositionInfo of the test's own tells. The body runs again inside the control point's
// namespace, where discovery and the renderer are.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/position_bar.h"
#include "soapcalls/cast_record.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr char kInner[] = "VELZA_GUI_POSITION_LAB_INNER";

// Where the renderer itself says it is, asked by the test on its own.
std::optional<std::chrono::seconds> renderer_position(const std::string& control_url) {
    auto probe = soapcalls::make_cast_record();
    probe->av_transport_control_url = control_url;
    auto p = probe->get_position_info();
    return p ? p->rel_time : std::nullopt;
}

void slider_in_the_lab() {
    auto [s, tab] = testing::show_lab_window();
    ASSERT_TRUE(testing::lab_renderer_listed(tab, "Lab TV", 5000)) << "renderer listed";
    ASSERT_TRUE(testing::select_device_row(tab, 0));
    std::string control;
    {
        std::lock_guard lk(s->fields_mu);
        control = s->av_transport_control_url;
    }
    ASSERT_FALSE(control.empty());

    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/long.mp4", 40));
    media_chosen(*s, dir.path() + "/long.mp4");
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->state_under_lock() == "Playing"; }, 20000));

    PositionBar* bar = s->position_bar;
    ASSERT_NE(bar, nullptr);
    // The slider follows the clip: its total, and an elapsed time that grows.
    ASSERT_TRUE(wait_until([&] { return bar->total_label()->text() == "0:00:40"; }, 10000))
        << bar->total_label()->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return bar->slider()->value() >= 3; }, 10000));
    EXPECT_TRUE(bar->slider()->isEnabled());
    EXPECT_EQ(bar->slider()->maximum(), 40);

    // A seek from the slider, as the user's arrow key makes it: 10 s on.
    const int before = bar->slider()->value();
    bar->slider()->setFocus();
    QTest::keyClick(bar->slider(), Qt::Key_Right);
    ASSERT_TRUE(wait_until(
        [&] {
            auto at = renderer_position(control);
            return at && at->count() >= before + 9;
        },
        10000))
        << "the renderer moved about 10 s on";
    auto at = renderer_position(control);
    ASSERT_TRUE(at);
    EXPECT_LE(at->count(), before + 14);
    EXPECT_TRUE(wait_until([&] { return bar->slider()->value() >= before + 9; }, 5000));

    s->stop_button->click();
    ASSERT_TRUE(wait_until([&] { return bar->elapsed_label()->text().isEmpty(); }, 20000))
        << "the row clears when the cast ends";
    s->window->hide();
}

TEST(MainPositionLab, SliderFollowsTheRendererAndSeeks) {
    testing::in_renderer_lab(kInner, "guipos", slider_in_the_lab);
}

}  // namespace
}  // namespace velza::gui
