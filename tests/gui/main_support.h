#pragma once
// Pieces shared by the main-window tests: screen records that outlive every thread that may still
// use them, the texts of the error dialogs shown on a window, and generated media.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;

#include "internal/gui/desktop_state.h"
#include "internal/gui/main_window.h"
#include "tests/support/media_clip.h"

namespace velza::gui::testing {

// A new record with its main window (never freed: detached action threads may outlive a test).
[[nodiscard]] DesktopState& make_test_desktop_state();
// A record with the main tab built on it, the background tasks off unless asked for.
struct Built {
    DesktopState* screen;
    MainTab* tab;
};
[[nodiscard]] Built build_main(MainWindowOptions options = {
                                   .discover = {}, .alive = {}, .background_tasks = false});

// A desktop test against gmediarender in the renderer lab (scripts/lab.sh). Discovery must run
// inside the lab, so the test runs twice: outside, it brings up a lab named after `lab_prefix` and
// runs itself again inside the control point's namespace with the variable `inner_env` set; there
// `body` runs. Skips when not root or when gmediarender is not installed.
void in_renderer_lab(const char* inner_env, const std::string& lab_prefix,
                     const std::function<void()>& body);
// Inside in_renderer_lab's body: runs "lab.sh WHAT ID" on the lab (renderer-stop,
// renderer-start); its exit status, -1 outside a lab.
int lab_command(const std::string& what);
// The CurrentURI and NextURI of a renderer's AVTransport at control_url, as it answers
// GetMediaInfo (asked with curl from where the test runs); empty where it names none.
struct MediaInfo {
    std::string current;
    std::string next;
};
[[nodiscard]] MediaInfo media_info(const std::string& control_url);
// The window of a run inside the renderer lab: the main tab with its background tasks (the start-up
// search among them), shown at a size where every control is laid out.
[[nodiscard]] Built show_lab_window();
// True once the device list of `tab` holds one row, the lab's renderer `name`; false when that
// does not come within timeout_ms.
[[nodiscard]] bool lab_renderer_listed(MainTab* tab, const QString& name, int timeout_ms);

// Selects `row` of the tab's device list as a click does, and waits until the description read
// that the click starts (off the GUI thread) has ended; false when it did not end in time.
[[nodiscard]] bool select_device_row(MainTab* tab, int row);

// The row the device list shows selected; -1 for none.
[[nodiscard]] int selected_row(DesktopState* s);

// How plainly a check box's square stands out as drawn: the largest difference in lightness
// between a pixel of its indicator and the application's window colour.
[[nodiscard]] int drawn_square_contrast(QCheckBox* box);

// The texts of the message boxes of win, oldest first; and closing them all.
[[nodiscard]] std::vector<std::string> dialog_texts(QWidget* win);
// Their "Show details" texts (the whole error chain; empty for a plain message), oldest first.
[[nodiscard]] std::vector<std::string> dialog_details(QWidget* win);
void drop_dialogs(QWidget* win);

// A clip made by ffmpeg (testsrc video with a sine, H.264/AAC); false when it failed.
using velza::testing::make_clip;

}  // namespace velza::gui::testing
