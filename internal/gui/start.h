#pragma once
// The desktop mode: the application and its window titled "Velza" with the main, Settings and
// About tabs, sized to its content within the screen and centred. Closing the window ends a cast
// in progress on the renderer first, then the process.

#include <QRect>
#include <QSize>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

class QScreen;
class QTabWidget;
class QWidget;

namespace velza::gui {

class DesktopState;
struct MainWindowOptions;

// Builds the window content on the record's window: the three tabs in a tab container, the
// window sized to the content with 30 percent more height, kept inside the screen's available
// area, and centred there (not shown).
QTabWidget* build_window(DesktopState& screen, const MainWindowOptions& options);

// The window's size and place for content of the size wanted, on a screen whose free area is
// area, with frame the room the window manager's frame takes around it: the size wanted, cut
// to what fits (never below minimum, unless even that does not fit), centred in the area and
// never above or left of it, so the title bar stays reachable.
[[nodiscard]] QRect window_placement(QSize wanted, QSize minimum, const QRect& area, QSize frame);

// Sizes and places a top-level window (the main window, a dialog, a preview) by window_placement
// in the available area of screen, or of the window's own screen when screen is null. GUI
// thread.
void place_on_screen(QWidget* window, QSize wanted, QScreen* screen = nullptr);

// The desktop application can't come up: why. Checked before Qt is asked, since Qt ends the
// process (status 134) when its platform can't open a display.
[[nodiscard]] Status display_available();

// The close handling of Start on window: quit runs once, on the GUI thread, when the process may
// end: at once with no cast in progress; otherwise the window hides, the cast is stopped on the
// renderer (stop_for_exit), and quit runs when that is done or after kCloseStopBound.
void install_close_handler(DesktopState& screen, QWidget* window, std::function<void()> quit);

// How long closing the window waits for the renderer to take the Stop of a cast in progress: long
// enough for the Stop's retries after error answers (1, 2 and 4 s apart), as the terminal's
// Escape waits; the window is gone meanwhile.
inline constexpr std::chrono::milliseconds kCloseStopBound{10000};

// Called with the reason when the window can't open; it must end the process. The default
// prints "Encountered error(s): cannot open the desktop window: <reason>" and exits with 1.
using OpenFailure = std::function<void(const Error&)>;

// Makes the record, shows the window and runs the event loop; the process ends with status 0
// when the window closes (after the cast in progress has been stopped on the renderer).
[[noreturn]] void run_desktop_window(const std::string& version, const OpenFailure& failed = {});

}  // namespace velza::gui
