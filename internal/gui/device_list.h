#pragma once
// The renderer list of the main tab. Discovery fills it once at start (1-second search) and then
// every 5 seconds (2-second searches) on threads of their own. The chosen renderer stays listed
// and selected while its control host still accepts TCP connections, even when discovery misses
// it, and loses the selection once it has gone. Choosing a row reads that renderer's description
// and stores its three service URLs in the screen record.
//
// Threads: the entries are replaced by the background tasks and read by the list's model; one
// mutex makes the two never interleave. The model keeps its own copy, taken on the GUI thread
// whenever the list is refreshed, so the view never sees the rows change under it. The screen's
// renderer fields are guarded by DesktopState::fields_mu, held for the field access only.

#include <QAbstractListModel>
#include <QIcon>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "internal/gui/desktop_state.h"

class QListView;

namespace velza::gui {

[[nodiscard]] bool operator==(const DeviceChoice& a, const DeviceChoice& b);

// What a discovery gives: friendly name -> description URL. The list asks discover_renderers;
// tests put their own in.
using Discovery = std::function<Result<std::map<std::string, std::string>>(int waitSeconds)>;
// Whether "host:port" accepts a TCP connection (host_port_is_alive).
using AliveProbe = std::function<bool(const std::string& host_port)>;

// The entries in ascending byte order of their names, or "getDevices error: %w".
[[nodiscard]] Result<std::vector<DeviceChoice>> get_devices(int wait,
                                                            const Discovery& discover = {});

// The shared device entries.
class DeviceEntries {
  public:
    void replace(std::vector<DeviceChoice> entries);
    // Adds the entry and sorts the entries by name.
    void append_sorted(const DeviceChoice& entry);
    [[nodiscard]] std::vector<DeviceChoice> snapshot() const;
    [[nodiscard]] std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::vector<DeviceChoice> entries_;
};

// The list's data: one row per entry, the name beside the arrow-forward icon.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    explicit DeviceListModel(std::shared_ptr<DeviceEntries> entries, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;

    // Takes a fresh copy of the shared entries (GUI thread). The selected row index stays where
    // it was, as long as there is still such a row.
    void sync(QListView* view);
    // The entry shown at a row (GUI thread); an empty entry outside the rows.
    [[nodiscard]] DeviceChoice entry_at(int row) const;
    [[nodiscard]] const std::shared_ptr<DeviceEntries>& entries() const { return entries_; }

    // Set while the list itself moves the selection, so the selection handler does not run.
    bool quiet = false;

  private:
    std::shared_ptr<DeviceEntries> entries_;
    std::vector<DeviceChoice> shown_;
    QIcon icon_;
};

// Everything the list's tasks need, shared by the tasks and the main tab.
struct DeviceListContext {
    DesktopState* screen = nullptr;
    QListView* view = nullptr;
    DeviceListModel* model = nullptr;
    std::shared_ptr<DeviceEntries> entries;
    Discovery discover;  // empty: discover_renderers
    AliveProbe alive;    // empty: host_port_is_alive
};

// Makes the list view with its model on the screen's window (GUI thread).
[[nodiscard]] QListView* new_device_list(DeviceListContext& ctx, QWidget* parent);
// Installs the selection handler on the view (GUI thread).
void install_device_selection(const std::shared_ptr<DeviceListContext>& ctx);

// The start-up fill: a 1-second discovery, the entries stored, the list refreshed. Blocks; run it
// on a thread of its own.
void startup_fill(const std::shared_ptr<DeviceListContext>& ctx);

// Starts the refresh: a ticker of 5 seconds that runs refresh_tick, and on a thread of its own the
// first discovery, whose error is shown unless it is kErrNoRenderers. The caller keeps the ticker
// for as long as the list is to refresh.
[[nodiscard]] std::unique_ptr<Ticker> refresh_device_list(
    const std::shared_ptr<DeviceListContext>& ctx);
// One refresh: discovery (2 s), the chosen renderer kept or dropped, the list refreshed.
void refresh_tick(const std::shared_ptr<DeviceListContext>& ctx);

// The selection handler for a row (GUI thread): enables Play, reads the description and stores
// the renderer and its service URLs.
void on_device_selected(const std::shared_ptr<DeviceListContext>& ctx, int row);

}  // namespace velza::gui
