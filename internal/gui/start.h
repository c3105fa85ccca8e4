#pragma once
// The desktop mode: the application and its window titled "Velza" with the main, Settings and
// About tabs, sized to its content and centred. Closing the window ends the process.

#include <string>

class QTabWidget;

namespace velza::gui {

class DesktopState;
struct MainWindowOptions;

// Builds the window content on the record's window: the three tabs in a tab container, the
// window sized to the content with 30 percent more height and centred (not shown).
QTabWidget* build_window(DesktopState& screen, const MainWindowOptions& options);

// Makes the record, shows the window and runs the event loop; the process ends with status 0
// when the window closes.
[[noreturn]] void run_desktop_window(const std::string& version);

}  // namespace velza::gui
