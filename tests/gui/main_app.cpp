#include "tests/gui/main_app.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>
#include <cstdlib>
#include <string>

namespace velza::gui::testing {

QApplication& app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    static std::string settingsDir = [] {
        std::string tmpl = "/tmp/velza-gui-settings-XXXXXX";
        char* made = mkdtemp(tmpl.data());
        return std::string(made ? made : "/tmp");
    }();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", settingsDir.c_str(), 1);
    QStandardPaths::setTestModeEnabled(true);
    static int argc = 1;
    static char name[] = "velza_gui_tests";
    static char* argv[] = {name, nullptr};
    static auto* made = new QApplication(argc, argv);
    return *made;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) {
            return pred();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace velza::gui::testing
