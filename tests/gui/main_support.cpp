#include "tests/gui/main_support.h"

#include <QMainWindow>
#include <QMessageBox>
#include <cstdlib>

#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"

namespace velza::gui::testing {

NewScreen& newScreen() {
    app();
    static auto* keep = new std::vector<std::shared_ptr<NewScreen>>;
    keep->push_back(InitDesktopNewScreen("test"));
    return *keep->back();
}

Built buildMain(MainWindowOptions options) {
    NewScreen& s = newScreen();
    MainTab* tab = mainWindow(s, options);
    s.Current->setCentralWidget(tab);
    return {&s, tab};
}

std::vector<std::string> dialogTexts(QWidget* win) {
    std::vector<std::string> out;
    for (QMessageBox* box : dialogsOf(win)) {
        out.push_back(box->text().toStdString());
    }
    return out;
}

void dropDialogs(QWidget* win) {
    closeDialogs(win);
}

bool makeClip(const std::string& path, int seconds) {
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=" +
        std::to_string(seconds) +
        ":size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
        " -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace velza::gui::testing
