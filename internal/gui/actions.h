#pragma once
// The desktop actions on the screen record: media and subtitle choice with the preview, volume
// and mute on the chosen renderer with the mute poll, and the playback actions that start, pause
// and stop a cast. Button and key actions run on threads of their own (never on the GUI thread,
// so no renderer request holds up the window); they reach widgets through ui_thread.h only, and
// the shared texts of the record under NewScreen::fieldsMu, never held across a network call.

#include <functional>
#include <memory>
#include <string>

#include "base/timer.h"
#include "internal/gui/gui.h"

namespace velza::gui {

// Media and subtitle choice.
void mediaAction(NewScreen& s);
void subsAction(NewScreen& s);
// The dialogs' outcomes: the chosen file's path (GUI thread).
void mediaChosen(NewScreen& s, const std::string& path);
void subsChosen(NewScreen& s, const std::string& path);
// Picks the .srt file beside mediaPath, or none when there is no such file.
void selectSubs(const std::string& mediaPath, NewScreen& s);
void clearmediaAction(NewScreen& s);
void clearsubsAction(NewScreen& s);
// Shows the chosen media: pictures in a window of their own, anything else with the system's
// default application.
void previewmedia(NewScreen& s);
// Moves the choice to the next media file of the folder (the first after the last).
void selectNextMedia(NewScreen& s);

// Volume and mute on the chosen renderer's RenderingControl service.
void volumeAction(NewScreen& s, bool up);
void muteAction(NewScreen& s);
void unmuteAction(NewScreen& s);
// The mute poll, one tick; failures counts the failed queries in a row.
void checkMuteTick(NewScreen& s, int& failures);
// Starts the one-second mute poll; the caller keeps the ticker for as long as it is to run.
[[nodiscard]] std::unique_ptr<Ticker> checkMutefunc(NewScreen& s);
// The mute button's view as last set ("Mute", "Unmute" or empty) (GUI thread).
[[nodiscard]] std::string muteViewShown(NewScreen& s);

// Playback.
void playAction(NewScreen& s);
void pauseAction(NewScreen& s);
void stopAction(NewScreen& s);

// Runs work after every piece handed over before it, one at a time, on a thread that is not the
// media server's: the status reports hand their follow-ups (stop, next file, loop) to it, so a
// request thread never stops its own server and the casts of a loop never overlap.
void runInOrder(std::function<void()> work);

}  // namespace velza::gui
