#pragma once
// The main tab: the file and subtitle choosers, the option check boxes, the playback button row
// with the volume level and the line that says what plays where, the renderer list with its
// Rescan button, the typed-key shortcuts and the list's and the mute poll's background tasks.
// Every control hands its work to an action (actions.h, device_list.h) on a thread of its own.
//
// Keys: Space and Enter act on the focused button or check box. Space, P and S reach playback
// only when the focused control has no use for them (a key the control ignores travels up to the
// window, where the tab picks it up), so a letter typed into the URL, a list search or a space on
// a check box never pauses the cast.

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
class QHBoxLayout;
class QLayout;
class QLineEdit;
class QPushButton;
class QSlider;

namespace velza::gui {

class PositionBar;
class SubtitlesPicker;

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
    QPushButton* rescan_button = nullptr;
    QCheckBox* custom_subs = nullptr;
    QCheckBox* media_from_url = nullptr;
    QCheckBox* loop_selected = nullptr;
    QCheckBox* auto_next = nullptr;
    QCheckBox* transcode = nullptr;
    QCheckBox* burn_subs = nullptr;  // "Burn in subtitles"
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
    // The sections of the tab, in the order the constructor runs them.
    void make_entries();
    void make_buttons();
    void make_check_boxes();
    void make_labels();
    void make_device_list(const MainWindowOptions& options);
    void store_in_state();
    void lay_out();
    void set_keyboard_order();
    void connect_handlers();
    void start_background_tasks();

    [[nodiscard]] QLayout* media_rows();
    [[nodiscard]] QLayout* playback_rows();
    [[nodiscard]] QLayout* device_header();

    void set_url_mode(bool on);

    // Made by the sections and handed to the record by store_in_state.
    QLineEdit* media_text_ = nullptr;
    QLineEdit* subs_text_ = nullptr;
    SubtitlesPicker* subs_picker_ = nullptr;
    QPushButton* play_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* mute_ = nullptr;
    QLabel* volume_level_ = nullptr;
    QSlider* volume_slider_ = nullptr;
    QLabel* muted_ = nullptr;
    QLabel* now_playing_ = nullptr;
    QLabel* transcode_note_ = nullptr;
    PositionBar* position_bar_ = nullptr;
    QListView* list_ = nullptr;

    std::unique_ptr<Ticker> refresh_;
    std::unique_ptr<Ticker> mute_poll_;
};

// Builds the main tab on the screen record and starts its background tasks.
[[nodiscard]] MainTab* main_window(DesktopState& screen, const MainWindowOptions& options = {});

}  // namespace velza::gui
