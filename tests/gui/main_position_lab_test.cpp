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

std::string run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        const int status = pclose(p);
        if (rc) {
            *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    return out;
}

std::string field(const std::string& assignments, const std::string& key) {
    const auto at = assignments.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto end = assignments.find('\n', at);
    return assignments.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// Where the renderer itself says it is, asked by the test on its own.
std::optional<std::chrono::seconds> renderer_position(const std::string& control_url) {
    auto probe = soapcalls::make_cast_record();
    probe->av_transport_control_url = control_url;
    auto p = probe->get_position_info();
    return p ? p->rel_time : std::nullopt;
}

void slider_in_the_lab() {
    auto [s, tab] = testing::build_main({.discover = {}, .alive = {}, .background_tasks = true});
    s->window->resize(700, 500);
    s->window->show();
    auto* model = tab->devices->model;
    ASSERT_TRUE(wait_until([&] { return model->rowCount() == 1; }, 5000)) << "renderer listed";
    s->device_list->selectionModel()->select(model->index(0), QItemSelectionModel::ClearAndSelect);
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
    if (std::getenv(kInner) != nullptr) {
        slider_in_the_lab();
        return;
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (std::system("command -v gmediarender >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gmediarender is not installed";
    }
    const std::string lab = std::string(VELZA_SOURCE_DIR) + "/scripts/lab.sh";
    const std::string id = "guipos" + std::to_string(getpid());
    struct Down {
        std::string cmd;
        ~Down() { (void)std::system(cmd.c_str()); }
    } down{lab + " down " + id + " >/dev/null 2>&1"};
    int rc = -1;
    const std::string vars = run(lab + " up " + id + " 'Lab TV'", &rc);
    ASSERT_EQ(rc, 0) << vars;
    const std::string ns = field(vars, "LAB_CP_NS");
    ASSERT_FALSE(ns.empty()) << vars;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string out =
        run("ip netns exec " + ns + " env " + kInner + "=1 " + self +
                " --gtest_filter=MainPositionLab.SliderFollowsTheRendererAndSeeks 2>&1",
            &rc);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0) << "the run inside the lab failed";
}

}  // namespace
}  // namespace velza::gui
