#include "tests/gui/main_app.h"

#include <sys/stat.h>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <string>

#include "tests/support/http_fixture.h"

namespace velza::gui::testing {

QApplication& app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    // The settings the windows save, and the runtime folder Qt wants (it makes /tmp/runtime-UID
    // when XDG_RUNTIME_DIR is unset, as under CI), go to a folder of this process, removed when
    // it exits.
    static const velza::testing::TempDir settings_dir;
    static const std::string runtime_dir = [] {
        std::string dir = settings_dir.path() + "/runtime";
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }();
    // A child run may ask for the offscreen platform with a screen of its own
    // ("offscreen:configfile=..."), or for a real X server (VELZA_GUI_TEST_X=1 with DISPLAY, as
    // the end-to-end run under Xvfb does); anything else becomes plain offscreen.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (std::getenv("VELZA_GUI_TEST_X") != nullptr) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else if (platform == nullptr || std::string(platform).rfind("offscreen", 0) != 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    setenv("XDG_CONFIG_HOME", settings_dir.path().c_str(), 1);
    // What the casts remember of a renderer stays with this process too.
    setenv("XDG_STATE_HOME", settings_dir.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    // No QStandardPaths test mode: it puts the settings under ~/.qttest whatever XDG_CONFIG_HOME
    // says, one folder for every test process on the machine, so a test storing "Dark" there
    // would be the stored theme of another test that starts meanwhile.
    static int argc = 1;
    static char name[] = "velza_gui_tests";
    static char* argv[] = {name, nullptr};
    static auto* made = new QApplication(argc, argv);
    return *made;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout_ms) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace velza::gui::testing
