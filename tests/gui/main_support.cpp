/*
 * Builds main-window state for tests, drives it as a user would, and reads back what the widgets
 * show. A record is made first, then its window and tab, and the helpers that follow poll or read
 * those widgets from the test's own thread. For tests against a real renderer, the test program
 * runs itself again inside a lab, and two environment variables carry the lab's script and id to
 * that inner run.
 */
#include "tests/gui/main_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QStyle>
#include <algorithm>
#include <cstdlib>

#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"
#include "tests/support/family_renderers.h"
#include "tests/support/http_fixture.h"
#include "tests/support/renderer_lab.h"
#include "tests/support/tmux_screen.h"

namespace velza::gui::testing {

DesktopState& make_test_desktop_state() {
    app();
    // The vector is on the heap and never deleted, so no destructor runs at exit. Growing it moves
    // only the shared pointers, so references handed out earlier stay valid.
    static auto* keep = new std::vector<std::shared_ptr<DesktopState>>;
    keep->push_back(make_desktop_state("test"));
    return *keep->back();
}

Built build_main(MainWindowOptions options) {
    DesktopState& s = make_test_desktop_state();
    MainTab* tab = main_window(s, options);
    // The window takes ownership of the tab here, so the pointer in Built is good for as long as
    // the window keeps it.
    s.window->setCentralWidget(tab);
    return {&s, tab};
}

bool select_device_row(MainTab* tab, int row) {
    auto& ctx = *tab->devices;
    tab->screen.device_list->selectionModel()->select(ctx.model->index(row),
                                                      QItemSelectionModel::ClearAndSelect);
    // Both counters are read anew at each poll, so a selection made meanwhile has to be answered
    // too.
    const bool done =
        wait_until([&] { return ctx.selection_answered.load() == ctx.selection_ticket.load(); });
    // Runs what is still queued for the GUI thread, so the caller sees its effects.
    QCoreApplication::processEvents();
    return done;
}

int selected_row(DesktopState* s) {
    const auto rows = s->device_list->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void in_renderer_lab(const char* inner_env, const std::string& lab_prefix,
                     const std::function<void()>& body) {
    // This check comes first: the inner run has the variable set and must run the body, not bring
    // up another lab.
    if (std::getenv(inner_env) != nullptr) {
        body();
        return;
    }
    if (!velza::testing::running_as_root()) {
        // A skip or a failed ASSERT returns from this helper only; statements after the call in
        // the test still run.
        GTEST_SKIP() << "needs root: network namespaces for the renderer lab";
    }
    if (const std::string tool = velza::testing::missing_tool({"gmediarender"}); !tool.empty()) {
        GTEST_SKIP() << tool << " is not installed";
    }
    velza::testing::RendererLab lab(lab_prefix, "Lab TV");
    ASSERT_TRUE(lab.up()) << lab.up_output();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_EQ(velza::testing::run_self_in_lab(
                  lab, std::string(test->test_suite_name()) + "." + test->name(),
                  std::string(inner_env) + "=1 VELZA_GUI_LAB_SCRIPT=" +
                      velza::testing::RendererLab::script() + " VELZA_GUI_LAB_ID=" + lab.id()),
              0)
        << "the run inside the lab failed";
}

int lab_command(const std::string& what) {
    const char* script = std::getenv("VELZA_GUI_LAB_SCRIPT");
    const char* id = std::getenv("VELZA_GUI_LAB_ID");
    if (script == nullptr || id == nullptr) {
        return -1;
    }
    const std::string line = std::string(script) + " " + what + " " + id;
    const int status = std::system(line.c_str());
    // system() gives a wait status, not the exit code: exit code 3 arrives as 768 on Linux. A
    // script ended by a signal gives -1, as does a run outside a lab.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MediaInfo media_info(const std::string& control_url) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:GetMediaInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
        "<InstanceID>0</InstanceID></u:GetMediaInfo></s:Body></s:Envelope>";
    // The SOAPAction value needs its own double quotes, hence the single quotes around the header.
    // curl gives up after 5 seconds.
    const auto r = velza::testing::shell(
        "curl -s -m 5 -H 'SOAPAction: \"urn:schemas-upnp-org:service:AVTransport:1#"
        "GetMediaInfo\"' -H 'content-type: text/xml' --data " +
        velza::testing::shell_quote(body) + " " + velza::testing::shell_quote(control_url));
    return {velza::testing::element_of(r.out, "CurrentURI"),
            velza::testing::element_of(r.out, "NextURI")};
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
            // The count is tested before row 0 is read; a second renderer in the list keeps the
            // wait going.
            return model->rowCount() == 1 &&
                   model->data(model->index(0), Qt::DisplayRole).toString() == name;
        },
        timeout_ms);
}

int drawn_square_contrast(QCheckBox* box) {
    const QImage shot = box->grab().toImage();
    const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box);
    const int window = QApplication::palette().color(QPalette::Window).lightness();
    int contrast = 0;
    for (int y = 0; y < shot.height(); ++y) {
        // Scans the indicator's columns plus two, clamped to the image. With a window lightness of
        // 240, a darkest pixel of 90 gives 150.
        for (int x = 0; x < std::min(indicator + 2, shot.width()); ++x) {
            contrast = std::max(contrast, std::abs(shot.pixelColor(x, y).lightness() - window));
        }
    }
    return contrast;
}

std::vector<std::string> dialog_texts(QWidget* win) {
    std::vector<std::string> out;
    for (QMessageBox* box : dialogs_of(win)) {
        out.push_back(box->text().toStdString());
    }
    return out;
}

// Walks the boxes as dialog_texts does, so equal positions match while no box opens or closes
// between the calls.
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
