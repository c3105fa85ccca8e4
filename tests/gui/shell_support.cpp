// Fixture and readers shared by the desktop shell tests.

#include "tests/gui/shell_support.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QWidget>

#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"

namespace velza::gui::testing {

void ShellTest::SetUp() {
    app();
    settings_dir = std::make_unique<velza::testing::TempDir>();
    // Every test starts as a first start: an empty settings folder, the system's variant.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(settings_dir->path()));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(settings_dir->path()));
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
}

void ShellTest::TearDown() {
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
}

std::string ShellTest::preferences_file() const {
    return settings_dir->path() + "/" + kAppID + "/preferences.conf";
}

std::vector<QMessageBox*> dialogs_of(QWidget* win) {
    std::vector<QMessageBox*> out;
    if (win == nullptr) {
        return out;
    }
    for (auto* box : win->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
        out.push_back(box);
    }
    return out;
}

void close_dialogs(QWidget* win) {
    for (auto* box : dialogs_of(win)) {
        delete box;
    }
}

bool same_icon(const QIcon& a, const QIcon& b) {
    if (a.isNull() || b.isNull()) {
        return a.isNull() == b.isNull();
    }
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

}  // namespace velza::gui::testing

// Fontconfig keeps a cache for the life of the process that LeakSanitizer reports as lost when
// Qt first lays out text, and on a real X display Qt's session-bus connection leaves libdbus's
// buffers behind at exit; both are the libraries', not ours, so the sanitizer builds are told so.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
