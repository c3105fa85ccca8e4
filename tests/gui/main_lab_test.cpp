// The desktop window against the real gmediarender renderer in a network lab (scripts/lab.sh):
// discovery fills the list, a chosen clip plays and stops, and "Loop Selected" with
// "Auto-Select Next File" casts the clips of a folder one after the other. Discovery must run
// inside the lab, so the test runs its own body again inside the control point's namespace.

#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>

#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"
#include "tests/support/http_fixture.h"

namespace velza::gui {
namespace {

using testing::dialog_texts;
using testing::wait_until;

constexpr char kInner[] = "VELZA_GUI_LAB_INNER";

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

std::shared_ptr<const soapcalls::CastRecord> cast_of(DesktopState& s) {
    std::lock_guard lk(s.fields_mu);
    return s.session ? s.session->record() : nullptr;
}

// The test body, inside the control point's namespace.
void cast_in_the_lab() {
    auto [s, tab] = testing::build_main({.discover = {}, .alive = {}, .background_tasks = true});
    s->window->resize(700, 500);
    s->window->show();
    QElapsedTimer started;
    started.start();
    auto* model = tab->devices->model;
    ASSERT_TRUE(wait_until(
        [&] {
            return model->rowCount() == 1 &&
                   model->data(model->index(0), Qt::DisplayRole).toString() == "Lab TV";
        },
        3000))
        << "the start-up fill lists the renderer";
    std::printf("renderer listed %lld ms after start\n", static_cast<long long>(started.elapsed()));

    s->device_list->selectionModel()->select(model->index(0), QItemSelectionModel::ClearAndSelect);
    {
        std::lock_guard lk(s->fields_mu);
        ASSERT_EQ(s->av_transport_control_url.rfind("http://10.77.0.1:", 0), 0u)
            << s->av_transport_control_url;
    }
    ASSERT_TRUE(dialog_texts(s->window).empty());

    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::make_clip(dir.path() + "/a.mp4", 3));
    ASSERT_TRUE(testing::make_clip(dir.path() + "/b.mp4", 3));
    media_chosen(*s, dir.path() + "/a.mp4");

    // Play as the button does: on a thread of its own; the renderer's report turns the button.
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->play_pause_button->text() == "Pause"; }, 20000))
        << "the renderer reports PLAYING";
    EXPECT_EQ(s->state_under_lock(), "Playing");
    EXPECT_TRUE(cast_of(*s)->media_url.ends_with("/a.mp4"));

    s->stop_button->click();
    ASSERT_TRUE(
        wait_until([&] { return !cast_of(*s) && s->play_pause_button->text() == "Play"; }, 20000));
    EXPECT_EQ(s->state_under_lock(), "Stopped");
    EXPECT_TRUE(s->play_pause_button->isEnabled());

    // Both boxes: at the end of a.mp4 the next file of the folder plays, then round again.
    tab->loop_selected->setChecked(true);
    tab->auto_next->setChecked(true);
    s->play_pause_button->click();
    ASSERT_TRUE(wait_until([&] { return s->state_under_lock() == "Playing"; }, 20000));
    ASSERT_TRUE(wait_until(
        [&] {
            auto c = cast_of(*s);
            return c && c->media_url.ends_with("/b.mp4") && s->state_under_lock() == "Playing";
        },
        30000))
        << "b.mp4 is cast after a.mp4";
    EXPECT_EQ(s->media_text->text(), "b.mp4");
    tab->loop_selected->setChecked(false);
    s->stop_button->click();
    ASSERT_TRUE(
        wait_until([&] { return !cast_of(*s) && s->play_pause_button->text() == "Play"; }, 20000));
    EXPECT_TRUE(dialog_texts(s->window).empty());
    s->window->hide();
}

TEST(MainLab, CastsToTheRealRenderer) {
    if (std::getenv(kInner) != nullptr) {
        cast_in_the_lab();
        return;
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (std::system("command -v gmediarender >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gmediarender is not installed";
    }
    const std::string lab = std::string(VELZA_SOURCE_DIR) + "/scripts/lab.sh";
    const std::string id = "gui" + std::to_string(getpid());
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
    const std::string out = run("ip netns exec " + ns + " env " + kInner + "=1 " + self +
                                    " --gtest_filter=MainLab.CastsToTheRealRenderer 2>&1",
                                &rc);
    std::printf("%s", out.c_str());
    EXPECT_EQ(rc, 0) << "the run inside the lab failed";
}

}  // namespace
}  // namespace velza::gui
