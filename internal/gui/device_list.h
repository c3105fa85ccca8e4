#pragma once
// The renderer list of the main tab. Discovery fills it once at start (1-second search) and then
// every 5 seconds (2-second searches) on threads of their own; Rescan runs one more at once.
// While the list is empty it says why: "Searching for renderers..." until the first search ends,
// then "No renderers found" with a hint. The chosen renderer stays listed and selected while its
// control host still accepts TCP connections, even when discovery misses it, and loses the
// selection once it has gone; a cast to it then ends on this side with "Lost contact with
// <name>". When it comes back (the same description URL, or its name with the same UDN) it is
// chosen again, as if the user had clicked it. Choosing a row reads that renderer's description
// and stores its three service URLs in the screen record.
//
// A row looks selected only while it is the live choice (the record's selected_device with a
// control URL): every refresh of the rows selects that entry, wherever it moved, or none.
//
// Threads: the entries are replaced by the background tasks and read by the list's model; one
// mutex makes the two never interleave. The model keeps its own copy, taken on the GUI thread
// whenever the list is refreshed, so the view never sees the rows change under it. The screen's
// renderer fields are guarded by DesktopState::fields_mu, held for the field access only.

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "cast/chosen_renderer.h"
#include "devices/devices.h"
#include "internal/gui/desktop_state.h"

class QPushButton;

namespace velza::gui {

// The same renderer: the same UDN, or without UDNs the same description URL. Two renderers of one
// friendly name are two entries.
[[nodiscard]] bool operator==(const DeviceChoice& a, const DeviceChoice& b);

// What a discovery gives: one entry per renderer (by UDN), in the order of names, then
// locations. The list asks discover_renderers; tests put their own in.
using Discovery = std::function<Result<devices::RendererList>(int waitSeconds)>;

// The text of a row: the name, and after it in brackets what tells it apart from a renderer of
// the same name. Its tooltip adds a line with the renderer's profile ("Profile: Kodi").
[[nodiscard]] std::string row_text(const DeviceChoice& entry);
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

    // Takes a fresh copy of the shared entries and selects the live choice's row, or none
    // (GUI thread).
    void sync(QListView* view);
    // Selects the live choice's row, or none, without running the selection handler (GUI
    // thread).
    void show_choice(QListView* view);
    // The entry shown at a row (GUI thread); an empty entry outside the rows.
    [[nodiscard]] DeviceChoice entry_at(int row) const;
    [[nodiscard]] const std::shared_ptr<DeviceEntries>& entries() const { return entries_; }

    // Set while the list itself moves the selection, so the selection handler does not run.
    bool quiet = false;

    // The record whose selected_device and av_transport_control_url make the live choice; none: no
    // row is ever selected by the list itself.
    DesktopState* state = nullptr;

  private:
    std::shared_ptr<DeviceEntries> entries_;
    std::vector<DeviceChoice> shown_;
    QIcon icon_;
};

// The list view: while it has no rows it says so in its middle (the placeholder text).
class DeviceListView : public QListView {
    Q_OBJECT
  public:
    explicit DeviceListView(QWidget* parent = nullptr);
    void set_placeholder(const QString& text);
    [[nodiscard]] const QString& placeholder() const { return placeholder_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The focus frame (paintEvent) comes and goes with the focus.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QString placeholder_;
};

inline constexpr char kSearchingText[] = "Searching for renderers...";
inline constexpr char kNoRenderersText[] = "No renderers found";
inline constexpr char kNoRenderersHint[] =
    "Check that the TV or renderer is on and on the same network as this computer, then press "
    "Rescan.";

// Everything the list's tasks need, shared by the tasks and the main tab.
struct DeviceListContext {
    DesktopState* screen = nullptr;
    DeviceListView* view = nullptr;
    DeviceListModel* model = nullptr;
    std::shared_ptr<DeviceEntries> entries;
    Discovery discover;             // empty: discover_renderers
    AliveProbe alive;               // empty: host_port_is_alive
    QPushButton* rescan = nullptr;  // disabled while its search runs

    // Searches under way (the start-up fill, a rescan); the placeholder says "Searching" while
    // there is one or none has ended yet.
    std::atomic<int> searches{0};
    std::atomic<bool> searched{false};
    // One refresh at a time: the ticker's and a rescan's would otherwise interleave their
    // replacements of the entries.
    std::mutex refresh_mu;
    // The renderer that went away while chosen, to be chosen again when it comes back; its UDN
    // when its description gave one. Guarded by lost_mu.
    std::mutex lost_mu;
    std::optional<DeviceChoice> lost;
    std::string lost_udn;  // of the chosen renderer while it lives, of the lost one after
    // Counts the clicks on rows: a description read for an earlier click is thrown away.
    std::atomic<std::uint64_t> selection_ticket{0};
    // The last click whose description read has ended (adopted, refused or overtaken).
    std::atomic<std::uint64_t> selection_answered{0};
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

// Rescan: one refresh at once on a thread of its own, the list saying "Searching for
// renderers..." while it runs (GUI thread).
void rescan_devices(const std::shared_ptr<DeviceListContext>& ctx);

// The selection handler for a row (GUI thread): enables Play, and on a thread of its own reads
// the description and stores the renderer and its service URLs (the window never waits for a
// renderer). When the description can't be read the error is shown and the previous choice
// stays, its row selected again. Of several clicks in quick succession the last one wins.
void on_device_selected(const std::shared_ptr<DeviceListContext>& ctx, int row);

// Makes entry the chosen renderer with the service URLs of its description, its row selected
// (any thread).
void adopt_renderer(const std::shared_ptr<DeviceListContext>& ctx, const DeviceChoice& entry,
                    const cast::RendererServices& dmr);

}  // namespace velza::gui
