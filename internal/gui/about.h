#pragma once
// The About tab: what Velza is, who wrote it, its licence and version, a button to the project's
// web page and the check for a newer release. The check asks the latest-release page, which
// redirects to the newest release's page; the version is read from that redirect's target and
// compared with ours after removing the dots (1.9.1 -> 191 is older than 1.10.0 -> 1100).

#include <QString>
#include <string>

class QWidget;

namespace velza::gui {

class DesktopState;

// The About text in Markdown, the version text at its end.
[[nodiscard]] QString about_markdown(const std::string& version);

// The About tab; stores its "Check version" button in screen.check_version_button.
[[nodiscard]] QWidget* about_window(DesktopState& screen);

// Runs the version check against the latest-release page and shows the outcome in a dialog on
// screen.Current. Blocks on the network for up to 3 seconds, so it runs off the GUI thread; the
// button is disabled meanwhile and enabled again however the check ends.
void check_version(DesktopState& screen);
// The same against another latest-release page (for tests).
void check_version(DesktopState& screen, const std::string& releases_url);

}  // namespace velza::gui
