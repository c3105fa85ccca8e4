#pragma once
// The desktop actions on the screen record: media and subtitle choice with the preview, volume
// and mute on the chosen renderer with the mute poll, and the playback actions that start, pause
// and stop a cast. Button and key actions run on threads of their own (never on the GUI thread,
// so no renderer request holds up the window); they reach widgets through ui_thread.h only, and
// the shared texts of the record under DesktopState::fields_mu, never held across a network call.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/timer.h"
#include "internal/gui/desktop_state.h"

namespace velza::gui {

// Media and subtitle choice.
void media_action(DesktopState& s);
void subs_action(DesktopState& s);
// The dialogs' outcomes: the chosen file's path (GUI thread).
void media_chosen(DesktopState& s, const std::string& path);
void subs_chosen(DesktopState& s, const std::string& path);
// Picks the .srt file beside media_path, or none when there is no such file.
void select_subs(const std::string& media_path, DesktopState& s);
void clear_media_action(DesktopState& s);
void clear_subs_action(DesktopState& s);
// Shows the chosen media: pictures in a window of their own, anything else with the system's
// default application.
void previewmedia(DesktopState& s);
// Moves the choice to the next media file of the folder (the first after the last). True when
// the file chosen before was the folder's last media file (the choice went round); false also
// when nothing changed.
bool select_next_media(DesktopState& s);
// Whether the chosen media file is the last media file of its folder.
[[nodiscard]] bool last_media_of_folder(DesktopState& s);
// What select_next_media would choose, choosing nothing: the next media file of the folder and
// the subtitles file the window would take with it (the custom one stays; else the file beside
// it, as offer_subtitles takes it at once). Nothing when the chosen file is not one of the
// folder's media files. Any thread but the GUI thread.
struct MediaChoice {
    std::string media_file;
    std::string subtitles_file{};
    bool went_round = false;  // the file chosen now is the folder's last media file
};
[[nodiscard]] std::optional<MediaChoice> peek_next_media(DesktopState& s);

// Volume and mute on the chosen renderer's RenderingControl service.
// One step (5 percent of the renderer's range) up or down; the level shown is the one read back.
void volume_action(DesktopState& s, bool up);
// The level asked for (the volume slider), kept inside the renderer's range.
void set_volume_action(DesktopState& s, int level);
// The chosen renderer's cast/ face, over the record's rendering_control_url; none while that is
// empty.
[[nodiscard]] std::shared_ptr<cast::ChosenRenderer> chosen_renderer(DesktopState& s);
void mute_action(DesktopState& s);
void unmute_action(DesktopState& s);
// The mute poll, one tick; failures counts the failed queries in a row.
void mute_poll_tick(DesktopState& s, int& failures);
// Starts the one-second mute poll; the caller keeps the ticker for as long as it is to run.
[[nodiscard]] std::unique_ptr<Ticker> poll_mute_state(DesktopState& s);
// The mute button's view as last set ("Mute", "Unmute" or empty) (GUI thread).
[[nodiscard]] std::string mute_view_shown(DesktopState& s);

// Playback.
void play_action(DesktopState& s);
void pause_action(DesktopState& s);
void stop_action(DesktopState& s);
// The renderer reported that it stopped: the item now playing is stopped (Stop, its server
// closed), and the queue goes on to what follows it, if anything.
void end_item_action(DesktopState& s);
// Whether a cast is in progress (a record with an AVTransport control URL).
[[nodiscard]] bool cast_active(DesktopState& s);
// Ends the cast on this side when its renderer has gone: the server stops, the record forgets the
// cast, the controls are back to Play. The renderer is not waited for.
void drop_cast(DesktopState& s);
// The window is closing: the cast in progress, if any, is stopped on the renderer (UNSUBSCRIBE,
// Stop) and its server ends. No dialog; blocks for as long as the renderer takes.
void stop_for_exit(DesktopState& s);

// Runs work after every piece handed over before it, one at a time, on a thread that is not the
// media server's: the status reports hand their follow-ups (stop, next file, loop) to it, so a
// request thread never stops its own server and the casts of a loop never overlap.
void run_in_order(std::function<void()> work);

}  // namespace velza::gui
