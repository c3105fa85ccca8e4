// The desktop mode: the entry hands over the version text, the desktop never comes back.

#include "cmd/velza/desktop.h"

#include <cstdlib>

#include "base/error.h"
#include "cmd/velza/flags.h"

#if defined(VELZA_HAVE_GUI) && __has_include("internal/gui/start.h")
#include "internal/gui/start.h"
#define VELZA_DESKTOP_READY 1
#endif

namespace velza::cmd {

void run_desktop(const std::string& version) {
#ifdef VELZA_DESKTOP_READY
    velza::gui::run_desktop_window(version, [](const Error& err) { fatal(err); });
    // Start ends the process when the window closes; should it ever come back, that is the
    // same closing.
    std::exit(0);
#else
    // A build without the desktop says so plainly rather than ending as if the window had closed.
    (void)version;
    fatal(Error("the desktop interface is not built yet"));
#endif
}

}  // namespace velza::cmd
