#pragma once
// The desktop screen record: one NewScreen per process, shared by every desktop action. It holds
// the main window, the widgets that the actions read and change, the chosen renderer with its
// service URLs, the chosen files, the option flags and the current cast. It is also the Screen
// through which the media server reports the renderer's state.
//
// Threads: the widgets are created and changed on the GUI thread only; the operations below that
// change widgets (check, setPlayPauseView, setMuteUnmuteView) may be called from any thread and
// hand the change to the GUI thread (ui_thread.h). mu guards State and is held only for the read
// or the write. The three option flags are atomic because the check boxes write them on the GUI
// thread while casting threads read them. The texts, tvdata and httpserver are shared between the
// action threads; fieldsMu is there for the actions to guard them (never across a network call).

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
#include "httphandlers/screen.h"
#include "soapcalls/tvpayload.h"

class QCheckBox;
class QLineEdit;
class QListView;
class QMainWindow;
class QPushButton;
class QWidget;

namespace velza::httphandlers {
class HTTPserver;
}

namespace velza::gui {

// The renderer selected in the device list.
struct devType {
    std::string name;  // friendly name
    std::string addr;  // device description URL
};

// Made by InitDesktopNewScreen, always held by a shared pointer: work started on other threads
// keeps the record alive through shared_from_this.
class NewScreen : public httphandlers::Screen, public std::enable_shared_from_this<NewScreen> {
  public:
    NewScreen();
    ~NewScreen() override;
    NewScreen(const NewScreen&) = delete;
    NewScreen& operator=(const NewScreen&) = delete;

    // The media server's status reports ("Playing", "Paused", "Stopped") and the end of
    // playback. They belong to the playback actions and are defined with them (actions.cpp);
    // both arrive on the media server's request threads.
    void EmitMsg(const std::string& status) override;
    void Fini() override;

    // State under the read lock / the write lock.
    [[nodiscard]] std::string getScreenState() const;
    void updateScreenState(const std::string& state);

    mutable std::shared_mutex mu;           // guards State
    QMainWindow* Current = nullptr;         // the main window, owner of every dialog; owned here
    QCheckBox* ExternalMediaURL = nullptr;  // "Media from URL"
    QPushButton* Stop = nullptr;
    QPushButton* MuteUnmute = nullptr;    // icon only
    QPushButton* CheckVersion = nullptr;  // About's "Check version"
    // The current cast; for mute and volume without a cast a record with only the
    // RenderingControl URL. Absent at start.
    std::shared_ptr<soapcalls::TVPayload> tvdata;
    QCheckBox* CustomSubsCheck = nullptr;  // "Custom Subtitles"
    QLineEdit* MediaText = nullptr;        // media base name, or the URL typed in URL mode
    QLineEdit* SubsText = nullptr;         // subtitles base name
    QListView* DeviceList = nullptr;       // the renderers found (a QListWidget is one too)
    std::shared_ptr<httphandlers::HTTPserver> httpserver;  // server of the current cast
    QPushButton* PlayPause = nullptr;                      // "Play" / "Pause"
    devType selectedDevice;
    std::string State;  // last status word shown; empty before the first report
    std::string controlURL;
    std::string eventlURL;
    std::string renderingControlURL;
    std::string currentmfolder;  // where the file dialogs open and the next file is looked for
    std::string mediafile;       // absolute path of the chosen file, or the URL
    std::string subsfile;        // absolute path of the subtitles file; empty for none
    std::string version;
    std::vector<std::string> mediaFormats;  // extensions that count as media, with the dot
    std::atomic<bool> NextMedia{false};     // "Auto-Select Next File"
    std::atomic<bool> Medialoop{false};     // "Loop Selected"
    std::atomic<bool> Transcode{false};     // "Transcode"

    // For the action threads' shared fields (see the top of this file).
    mutable std::mutex fieldsMu;
};

// Creates the desktop application (once per process; an existing one is reused) with the
// identifier "com.norvane.velza", the main window titled "Velza" (not shown), applies the stored
// theme before any content exists, and gives the record with the working folder, the media
// formats and the version. Call on the thread that is to be the GUI thread.
[[nodiscard]] std::shared_ptr<NewScreen> InitDesktopNewScreen(const std::string& version);

// Shows the error in an error dialog on window, every ": " turned into a line feed, so a chain
// a: b: c reads as three lines. Nothing when there is no error. Any thread.
void check(QWidget* window, const std::optional<Error>& err);
void check(QWidget* window, const Error& err);
void check(QWidget* window, const Status& st);
template <typename T>
void check(QWidget* window, const Result<T>& r) {
    if (!r) {
        check(window, r.error());
    }
}
// The message as check shows it.
[[nodiscard]] QString checkText(const Error& err);

// The style's media-play, media-pause or media-stop picture. The style draws them black, which
// vanishes on a dark button; under a dark palette they take the button text colour instead, as
// the other glyphs of the window do. GUI thread.
[[nodiscard]] QIcon mediaIcon(QStyle::StandardPixmap name);

// Enables the Play/Pause button; "Play" and "Pause" also set its text and media icon. Any thread.
void setPlayPauseView(const std::string& word, NewScreen& screen);
// "Mute" shows the volume-muted icon, "Unmute" the volume-up icon (the action the button offers
// next); the text is never set. Any other word changes nothing. Any thread.
void setMuteUnmuteView(const std::string& word, NewScreen& screen);

}  // namespace velza::gui
