#pragma once
// The main tab: the file and subtitle choosers, the option check boxes, the playback button row,
// the renderer list, the typed-key shortcuts and the list's and the mute poll's background tasks.
// Every control hands its work to an action (actions.h, device_list.h) on a thread of its own.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "base/timer.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/device_list.h"
#include "internal/gui/limiter.h"

class QCheckBox;
class QPushButton;

namespace velza::gui {

// What the tab needs from outside; the defaults are the real ones.
struct MainWindowOptions {
    Discovery discover;            // empty: discover_renderers
    AliveProbe alive;              // empty: host_port_is_alive
    bool background_tasks = true;  // the list refresh and the mute poll
};

class MainTab : public QWidget {
    Q_OBJECT
  public:
    MainTab(DesktopState& screen, const MainWindowOptions& options);
    ~MainTab() override;

    DesktopState& screen;
    std::shared_ptr<DeviceListContext> devices;
    Limiter preview_limiter{1.0 / 3.0, 1};

    QPushButton* media_chooser = nullptr;
    QPushButton* subs_chooser = nullptr;
    QPushButton* volume_up = nullptr;
    QPushButton* volume_down = nullptr;
    QPushButton* clear_media = nullptr;
    QPushButton* clear_subs = nullptr;
    QPushButton* preview = nullptr;
    QCheckBox* custom_subs = nullptr;
    QCheckBox* media_from_url = nullptr;
    QCheckBox* loop_selected = nullptr;
    QCheckBox* auto_next = nullptr;
    QCheckBox* transcode = nullptr;
    QLabel* file_label = nullptr;
    QLabel* subs_label = nullptr;
    QLabel* device_label = nullptr;

    // The typed keys: "Space" or "P" pauses or resumes, "S" stops. True when the key was one of
    // them.
    bool typed_key(int key);
    // Starts the preview when the limiter has a token; false when the press was ignored.
    bool press_preview();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void set_url_mode(bool on);
    std::unique_ptr<Ticker> refresh_;
    std::unique_ptr<Ticker> mute_poll_;
};

// Builds the main tab on the screen record and starts its background tasks.
[[nodiscard]] MainTab* main_window(DesktopState& screen, const MainWindowOptions& options = {});

}  // namespace velza::gui
