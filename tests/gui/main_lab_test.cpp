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

using testing::dialogTexts;
using testing::waitUntil;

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

std::shared_ptr<soapcalls::TVPayload> castOf(NewScreen& s) {
    std::lock_guard lk(s.fieldsMu);
    return s.tvdata;
}

// The test body, inside the control point's namespace.
void castInTheLab() {
    auto [s, tab] = testing::buildMain({.discover = {}, .alive = {}, .backgroundTasks = true});
    s->Current->resize(700, 500);
    s->Current->show();
    QElapsedTimer started;
    started.start();
    auto* model = tab->devices->model;
    ASSERT_TRUE(waitUntil(
        [&] {
            return model->rowCount() == 1 &&
                   model->data(model->index(0), Qt::DisplayRole).toString() == "Lab TV";
        },
        3000))
        << "the start-up fill lists the renderer";
    std::printf("renderer listed %lld ms after start\n", static_cast<long long>(started.elapsed()));

    s->DeviceList->selectionModel()->select(model->index(0), QItemSelectionModel::ClearAndSelect);
    {
        std::lock_guard lk(s->fieldsMu);
        ASSERT_EQ(s->controlURL.rfind("http://10.77.0.1:", 0), 0u) << s->controlURL;
    }
    ASSERT_TRUE(dialogTexts(s->Current).empty());

    velza::testing::TempDir dir;
    ASSERT_TRUE(testing::makeClip(dir.path() + "/a.mp4", 3));
    ASSERT_TRUE(testing::makeClip(dir.path() + "/b.mp4", 3));
    mediaChosen(*s, dir.path() + "/a.mp4");

    // Play as the button does: on a thread of its own; the renderer's report turns the button.
    s->PlayPause->click();
    ASSERT_TRUE(waitUntil([&] { return s->PlayPause->text() == "Pause"; }, 20000))
        << "the renderer reports PLAYING";
    EXPECT_EQ(s->getScreenState(), "Playing");
    EXPECT_TRUE(castOf(*s)->MediaURL.ends_with("/a.mp4"));

    s->Stop->click();
    ASSERT_TRUE(waitUntil([&] { return !castOf(*s) && s->PlayPause->text() == "Play"; }, 20000));
    EXPECT_EQ(s->getScreenState(), "Stopped");
    EXPECT_TRUE(s->PlayPause->isEnabled());

    // Both boxes: at the end of a.mp4 the next file of the folder plays, then round again.
    tab->loopSelected->setChecked(true);
    tab->autoNext->setChecked(true);
    s->PlayPause->click();
    ASSERT_TRUE(waitUntil([&] { return s->getScreenState() == "Playing"; }, 20000));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto c = castOf(*s);
            return c && c->MediaURL.ends_with("/b.mp4") && s->getScreenState() == "Playing";
        },
        30000))
        << "b.mp4 is cast after a.mp4";
    EXPECT_EQ(s->MediaText->text(), "b.mp4");
    tab->loopSelected->setChecked(false);
    s->Stop->click();
    ASSERT_TRUE(waitUntil([&] { return !castOf(*s) && s->PlayPause->text() == "Play"; }, 20000));
    EXPECT_TRUE(dialogTexts(s->Current).empty());
    s->Current->hide();
}

TEST(MainLab, CastsToTheRealRenderer) {
    if (std::getenv(kInner) != nullptr) {
        castInTheLab();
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
