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
#include "internal/gui/device_list.h"
#include "internal/gui/gui.h"
#include "internal/gui/limiter.h"

class QCheckBox;
class QPushButton;

namespace velza::gui {

// What the tab needs from outside; the defaults are the real ones.
struct MainWindowOptions {
    Discovery discover;           // empty: LoadSSDPservices
    AliveProbe alive;             // empty: HostPortIsAlive
    bool backgroundTasks = true;  // the list refresh and the mute poll
};

class MainTab : public QWidget {
    Q_OBJECT
  public:
    MainTab(NewScreen& screen, const MainWindowOptions& options);
    ~MainTab() override;

    NewScreen& screen;
    std::shared_ptr<DeviceListContext> devices;
    Limiter previewLimiter{1.0 / 3.0, 1};

    QPushButton* mediaChooser = nullptr;
    QPushButton* subsChooser = nullptr;
    QPushButton* volumeUp = nullptr;
    QPushButton* volumeDown = nullptr;
    QPushButton* clearMedia = nullptr;
    QPushButton* clearSubs = nullptr;
    QPushButton* preview = nullptr;
    QCheckBox* customSubs = nullptr;
    QCheckBox* mediaFromURL = nullptr;
    QCheckBox* loopSelected = nullptr;
    QCheckBox* autoNext = nullptr;
    QCheckBox* transcode = nullptr;
    QLabel* fileLabel = nullptr;
    QLabel* subsLabel = nullptr;
    QLabel* deviceLabel = nullptr;

    // The typed keys: "Space" or "P" pauses or resumes, "S" stops. True when the key was one of
    // them.
    bool typedKey(int key);
    // Starts the preview when the limiter has a token; false when the press was ignored.
    bool pressPreview();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void setURLMode(bool on);
    std::unique_ptr<Ticker> refresh_;
    std::unique_ptr<Ticker> mutePoll_;
};

// Builds the main tab on the screen record and starts its background tasks.
[[nodiscard]] MainTab* mainWindow(NewScreen& screen, const MainWindowOptions& options = {});

}  // namespace velza::gui
