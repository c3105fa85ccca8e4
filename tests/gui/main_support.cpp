/*
 * Builds the main window for tests and runs test bodies in the renderer lab. A window comes from a
 * chain: show_lab_window calls build_main, which takes its record from make_test_desktop_state,
 * where app() is called before the record is made. A lab test enters through in_renderer_lab, and
 * its body then opens the window and waits for the renderer's row.
 */
#include "tests/gui/main_support.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QMessageBox>
#include <cstdlib>

#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"

namespace velza::gui::testing {

DesktopState& make_test_desktop_state() {
    app();
    // Held by a pointer so that no destructor runs at exit. The reference returned is to the
    // record, not to a vector element, so later push_backs leave it valid.
    static auto* keep = new std::vector<std::shared_ptr<DesktopState>>;
    keep->push_back(make_desktop_state("test"));
    return *keep->back();
}

Built build_main(MainWindowOptions options) {
    DesktopState& s = make_test_desktop_state();
    MainTab* tab = main_window(s, options);
    s.window->setCentralWidget(tab);
    return {&s, tab};
}

void in_renderer_lab(const char* inner_env, const std::string& lab_prefix,
                     const std::function<void()>& body) {
    // This check must come first: without it the inner run would bring up a lab of its own instead
    // of running the body.
    if (std::getenv(inner_env) != nullptr) {
        body();
        return;
    }
    if (!velza::testing::running_as_root()) {
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool = velza::testing::missing_tool({"gmediarender"}); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    velza::testing::RendererLab lab(lab_prefix, "Lab TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test name, joined by a dot, pick just the calling test for the inner run.
    EXPECT_EQ(velza::testing::run_self_in_lab(
                  lab, std::string(test->test_suite_name()) + "." + test->name(),
                  std::string(inner_env) + "=1"),
              0)
        << "the run inside the lab failed";
}

Built show_lab_window() {
    Built built = build_main({.discover = {}, .alive = {}, .background_tasks = true});
    built.screen->window->resize(700, 500);
    built.screen->window->show();
    return built;
}

bool lab_renderer_listed(MainTab* tab, const QString& name, int timeout_ms) {
    auto* model = tab->devices->model;
    return wait_until(
        [&] {
            // The row count is tested first, so row 0 is read only when it exists; a second device
            // makes this false.
            return model->rowCount() == 1 &&
                   model->data(model->index(0), Qt::DisplayRole).toString() == name;
        },
        timeout_ms);
}

std::vector<std::string> dialog_texts(QWidget* win) {
    std::vector<std::string> out;
    for (QMessageBox* box : dialogs_of(win)) {
        out.push_back(box->text().toStdString());
    }
    return out;
}

std::vector<std::string> dialog_details(QWidget* win) {
    std::vector<std::string> out;
    for (QMessageBox* box : dialogs_of(win)) {
        out.push_back(box->detailedText().toStdString());
    }
    return out;
}

void drop_dialogs(QWidget* win) {
    close_dialogs(win);
}

}  // namespace velza::gui::testing
