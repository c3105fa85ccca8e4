#pragma once
// The desktop state: one DesktopState per process, shared by every desktop action. It is also the
// observer through which the cast session reports the renderer's state. Its fields fall in three
// parts, each with its own thread rule:
//
// - DesktopWidgets: the main window and the widgets the actions read and change. Only the GUI
//   thread touches them; any other thread goes through the door of ui_thread.h (post,
//   post_and_wait, read_on_gui, with the widget as the context), never through the pointer.
// - DesktopSelection: the chosen renderer with its service URLs, the chosen files and the current
//   cast, which the GUI thread, the action threads, the list refresh and the mute poll share.
//   Every field is guarded by DesktopSelection::fields_mu, held for the field access only (never
//   across a network call).
// - the rest of DesktopState: the status word under mu (state_under_lock), the three option flags
//   (atomic: the check boxes write them on the GUI thread while casting threads read them), and
//   the version and media extensions, set once before any other thread starts.
//
// The operations below that change widgets (report_error, set_play_pause_view, ...) may be called
// from any thread: they hand the change to the GUI thread themselves.

#include <QIcon>
#include <QString>
#include <QStyle>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "cast/chosen_renderer.h"
#include "cast/observer.h"
#include "cast/queue.h"
#include "cast/session.h"

class QCheckBox;
namespace velza::gui {

class SubtitlesPicker;
class PositionBar;
}  // namespace velza::gui
class QLabel;
class QLineEdit;
class QListView;
class QMainWindow;
class QMessageBox;
class QPushButton;
class QSlider;
class QWidget;

namespace velza::gui {

// The renderer selected in the device list.
struct DeviceChoice {
    std::string name{};  // friendly name
    std::string addr{};  // device description URL
    std::string udn{};   // the description's UDN; "" when it gave none (then known by addr)
    // What tells it apart from a renderer of the same name in the list (its host, or host and
    // port when they share the host); "" when its name is its own.
    std::string detail{};
    // The label of the renderer's profile, shown in its tooltip; "" when discovery gave none.
    std::string profile{};
};

// What only the GUI thread touches (see the top of this file).
struct DesktopWidgets {
    QMainWindow* window = nullptr;             // the main window, owner of every dialog; owned here
    QCheckBox* media_from_url = nullptr;       // "Media from URL"
    QCheckBox* custom_subs = nullptr;          // "Custom Subtitles"
    QLineEdit* media_text = nullptr;           // media base name, or the URL typed in URL mode
    QLineEdit* subs_text = nullptr;            // subtitles base name
    SubtitlesPicker* subs_picker = nullptr;    // what was found for the media, or "None"
    QPushButton* play_pause_button = nullptr;  // "Play" / "Pause"
    QPushButton* stop_button = nullptr;        // usable while a cast is in progress
    QPushButton* mute_button = nullptr;        // icon only
    QPushButton* check_version_button = nullptr;  // About's "Check version"
    QListView* device_list = nullptr;             // the renderers found (a QListWidget is one too)
    QLabel* now_playing_label = nullptr;          // "clip.mp4 on Living Room TV - Playing"
    QLabel* volume_level_label = nullptr;         // the renderer's volume as last read back
    QSlider* volume_slider = nullptr;             // the volume over the renderer's range
    QLabel* muted_label = nullptr;                // "Muted" beside the mute button while muted
    PositionBar* position_bar = nullptr;          // the times and the seek slider
    // Under the check boxes: the renderer does not list the media's type (show_transcode_note).
    QLabel* transcode_note = nullptr;
    // "The renderer restarted" with its Resume button, while it stands (restart_offer.h).
    QMessageBox* resume_box = nullptr;
};

// What the threads share: each field guarded by fields_mu (see the top of this file).
struct DesktopSelection {
    mutable std::mutex fields_mu;
    DeviceChoice selected_device;          // guarded by fields_mu
    std::string av_transport_control_url;  // guarded by fields_mu; empty: no renderer chosen
    std::string av_transport_event_url;    // guarded by fields_mu
    std::string rendering_control_url;     // guarded by fields_mu
    // guarded by fields_mu: the RenderingControl service description, where the renderer states
    // its volume range
    std::string rendering_control_scpd_url;
    // guarded by fields_mu: where its RenderingControl's events are subscribed to ("" for none)
    std::string rendering_control_event_url;
    // guarded by fields_mu: the chosen renderer's cast/ face, which the volume and mute controls
    // ask (actions.h chosen_renderer keeps it on rendering_control_url); absent before a choice
    std::shared_ptr<cast::ChosenRenderer> chosen;
    std::string connection_manager_url;  // guarded by fields_mu; asked what the renderer plays
    // guarded by fields_mu: where the file dialogs open and the next file is looked for
    std::string media_folder;
    std::string media_file;      // guarded by fields_mu: the chosen file's path, or the URL
    std::string subtitles_file;  // guarded by fields_mu: the subtitles file's path; empty: none
    // guarded by fields_mu: a subtitle track of the media chosen in the picker (its number, as
    // cast::SubtitlesChoice::track); empty: none
    std::string subtitles_track;
    bool burn_subtitles = false;  // guarded by fields_mu: "Burn in subtitles"
    // guarded by fields_mu: the cast in progress, the queue of the chosen file and what follows
    // it (cast/queue.h), and its item now playing; both absent: no cast
    std::shared_ptr<cast::CastQueue> queue;
    std::shared_ptr<cast::CastSession> session;
    // guarded by fields_mu: what the now-playing line names while a cast lasts, the media's base
    // name (or URL) and the renderer's friendly name, set when a cast starts
    std::string cast_media;
    std::string cast_renderer;
    // guarded by fields_mu: the volume service of the renderer the cast plays on, set when it
    // starts; the volume and mute controls follow the session only while that renderer is chosen
    std::string cast_rendering_control_url;
    // guarded by fields_mu: the session's play has succeeded (the renderer was told to play); a
    // cast still starting has not begun, and its end is told by the start's failure alone
    bool cast_begun = false;
};

// Made by make_desktop_state, always held by a shared pointer: work started on other threads
// keeps the record alive through shared_from_this.
class DesktopState : public cast::CastObserver,
                     public DesktopWidgets,
                     public DesktopSelection,
                     public std::enable_shared_from_this<DesktopState> {
  public:
    DesktopState();
    ~DesktopState() override;
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    // The cast session's status reports ("Playing", "Paused", "Stopped") and the end of the
    // cast (the queue's last item, or a stop), on the session's event thread. They belong to the
    // playback actions and are defined with them (desktop_screen.cpp). What plays after the
    // end of a file's media is the queue's to start (actions_play.cpp).
    void show_status(const std::string& status) override;
    void cast_ended(cast::EndReason why) override;
    // Where the renderer is, and whether it can seek: the position row under the buttons.
    void show_position(const cast::PlaybackPosition& position) override;
    void show_seekable(bool seekable) override;
    // The renderer's list lacks the media's type: the note that suggests "Transcode".
    void show_unlisted_type(const std::string& media_type, bool transcodable) override;
    // A transcoded cast's choice (and a change of it, or why ffmpeg gave up): the same note.
    void show_transcode_choice(const std::string& text) override;
    // A step of the start's fallback: the status line says it in place of "Starting" until the
    // renderer reports (or the start fails).
    void show_offer_step(const std::string& text) override;
    // The session's mute poll stands in for the window's own while a cast runs (one GetMute a
    // second, not two), and the level a step read back shows beside the buttons.
    void show_mute(bool muted) override;
    void show_volume(int level) override;

    // last_status under the read lock / the write lock.
    [[nodiscard]] std::string state_under_lock() const;
    void set_state_under_lock(const std::string& state);

    mutable std::shared_mutex mu;  // guards last_status
    std::string last_status;       // guarded by mu: the last status word; empty before the first
    std::string version;           // set once, before any other thread starts
    std::vector<std::string> media_extensions;  // set once: extensions that count as media
    std::atomic<bool> auto_next{false};         // "Auto-Select Next File"
    std::atomic<bool> loop_selected{false};     // "Loop Selected"
    std::atomic<bool> transcode{false};         // "Transcode"
};

// Creates the desktop application (once per process; an existing one is reused) with the
// identifier "com.norvane.velza", the main window titled "Velza" (not shown), applies the stored
// theme before any content exists, and gives the record with the working folder, the media
// formats and the version. Call on the thread that is to be the GUI thread.
[[nodiscard]] std::shared_ptr<DesktopState> make_desktop_state(const std::string& version);

// Shows the error in an error dialog on window: one plain sentence of what failed and what to do,
// the whole chain under "Show details" (error_dialog.h). Nothing when there is no error. Any
// thread.
void report_error(QWidget* window, const std::optional<Error>& err);
void report_error(QWidget* window, const Error& err);
void report_error(QWidget* window, const Status& st);
template <typename T>
void report_error(QWidget* window, const Result<T>& r) {
    if (!r) {
        report_error(window, r.error());
    }
}
// The sentence check opens its dialog with.
[[nodiscard]] QString error_dialog_text(const Error& err);

// The style's media-play, media-pause or media-stop picture. The style draws them black, which
// vanishes on a dark button; under a dark palette they take the button text colour instead, as
// the other glyphs of the window do. GUI thread.
[[nodiscard]] QIcon media_icon(QStyle::StandardPixmap name);

// Enables the Play/Pause button; "Play" and "Pause" also set its text, media icon, tooltip and
// accessible name. Any thread.
void set_play_pause_view(const std::string& word, DesktopState& screen);
// Enables or disables the Play/Pause button (GUI thread). A button disabled while it has the
// focus hands it to its row, which passes keys on to the window's shortcuts, and takes it back
// when enabled again: Qt would otherwise move the focus to the next button ("-"), where Space
// would act on the volume.
void set_play_pause_enabled(QPushButton* button, bool on);
// The Play/Pause button's tooltip for the word it shows.
[[nodiscard]] QString play_pause_tip(const std::string& word);
// "Mute" shows the crossed-out speaker, "Unmute" the plain speaker (the action the button offers
// next), and the tooltip and accessible name say that action; the text is never set. Any other
// word changes nothing. Any thread.
void set_mute_unmute_view(const std::string& word, DesktopState& screen);

// The line under the buttons: "<media> on <renderer> - <state>"; empty without a media name.
[[nodiscard]] QString now_playing_line(const std::string& media, const std::string& renderer,
                                       const std::string& state);
// Empties that line when no cast is in progress: what it said (the last file's name, "Lost
// contact with ...") is no longer the present state once another file or renderer is chosen.
// Any thread.
void clear_stale_line(DesktopState& screen);
// Shows the cast's state ("Playing", "Paused", "Stopped") in that line, and enables Stop while
// a cast is in progress ("Starting" too) and disables it otherwise. Any thread.
void show_cast_state(const std::string& state, DesktopState& screen);
// The note under the check boxes when the renderer's list of what it plays lacks the media's
// type; only a video, which Transcode converts, is worth the hint.
[[nodiscard]] QString unlisted_type_note(const std::string& media_type, bool transcodable);
// Shows that note; an empty text hides it. The window clears it once it is about another file
// or renderer, or Transcode is checked. Any thread.
void show_transcode_note(const QString& text, DesktopState& screen);
// Shows the renderer's volume level beside the buttons ("Volume 42") and on the volume slider
// (left alone while the user drags it); a negative level hides the words. Any thread.
void show_volume_level(int level, DesktopState& screen);
// Spans the volume slider over the renderer's range, in steps of 5 percent of it. Any thread.
void show_volume_range(const cast::VolumeRange& range, DesktopState& screen);

}  // namespace velza::gui
