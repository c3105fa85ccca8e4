#include "internal/gui/device_list.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "devices/devices.h"
#include "internal/gui/ui_thread.h"
#include "soapcalls/description.h"
#include "utils/ip_tools.h"

namespace velza::gui {

bool operator==(const DeviceChoice& a, const DeviceChoice& b) {
    return a.name == b.name && a.addr == b.addr;
}

namespace {

void sort_by_name(std::vector<DeviceChoice>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const DeviceChoice& a, const DeviceChoice& b) { return a.name < b.name; });
}

// Host and port of a URL, empty when it has none or does not parse.
std::string host_part(const std::string& raw) {
    if (raw.empty()) {
        return {};
    }
    auto u = parse_url(raw);
    return u ? u->host : std::string();
}

}  // namespace

Result<std::vector<DeviceChoice>> get_devices(int wait, const Discovery& discover_fn) {
    Result<std::map<std::string, std::string>> found =
        discover_fn ? discover_fn(wait) : [&]() -> Result<std::map<std::string, std::string>> {
        auto r = devices::discover_renderers(wait);
        if (!r) {
            return std::unexpected(r.error());
        }
        return std::map<std::string, std::string>(r->begin(), r->end());
    }();
    if (!found) {
        return fail_wrap("getDevices error", found.error());
    }
    // std::map walks its keys in ascending byte order already.
    std::vector<DeviceChoice> out;
    out.reserve(found->size());
    for (const auto& [name, addr] : *found) {
        out.push_back({name, addr});
    }
    return out;
}

void DeviceEntries::replace(std::vector<DeviceChoice> entries) {
    std::lock_guard lk(mu_);
    entries_ = std::move(entries);
}

void DeviceEntries::append_sorted(const DeviceChoice& entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(entry);
    sort_by_name(entries_);
}

std::vector<DeviceChoice> DeviceEntries::snapshot() const {
    std::lock_guard lk(mu_);
    return entries_;
}

std::size_t DeviceEntries::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

DeviceListModel::DeviceListModel(std::shared_ptr<DeviceEntries> entries, QObject* parent)
    : QAbstractListModel(parent), entries_(std::move(entries)) {
    if (QStyle* st = QApplication::style()) {
        icon_ = st->standardIcon(QStyle::SP_ArrowForward);
    }
}

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            // The renderer's own text: control characters must not reach the widget.
            return QString::fromStdString(
                printable_text(shown_[static_cast<std::size_t>(index.row())].name));
        case Qt::DecorationRole:
            return icon_;
        default:
            return {};
    }
}

void DeviceListModel::sync(QListView* view) {
    int selected = -1;
    if (view && view->selectionModel()) {
        const auto rows = view->selectionModel()->selectedRows();
        if (!rows.isEmpty()) {
            selected = rows.first().row();
        }
    }
    quiet = true;
    beginResetModel();
    shown_ = entries_->snapshot();
    endResetModel();
    if (view && selected >= 0 && selected < rowCount()) {
        view->selectionModel()->select(index(selected), QItemSelectionModel::ClearAndSelect);
    }
    quiet = false;
}

DeviceChoice DeviceListModel::entry_at(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    return shown_[static_cast<std::size_t>(row)];
}

QListView* new_device_list(DeviceListContext& ctx, QWidget* parent) {
    if (!ctx.entries) {
        ctx.entries = std::make_shared<DeviceEntries>();
    }
    auto* view = new QListView(parent);
    auto* model = new DeviceListModel(ctx.entries, view);
    view->setModel(model);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setUniformItemSizes(true);
    view->setIconSize(QSize(16, 16));
    view->setSpacing(2);
    ctx.view = view;
    ctx.model = model;
    return view;
}

void install_device_selection(const std::shared_ptr<DeviceListContext>& ctx) {
    std::weak_ptr<DeviceListContext> weak = ctx;
    QObject::connect(ctx->view->selectionModel(), &QItemSelectionModel::selectionChanged, ctx->view,
                     [weak](const QItemSelection& selected, const QItemSelection&) {
                         auto c = weak.lock();
                         if (!c || c->model->quiet || selected.indexes().isEmpty()) {
                             return;
                         }
                         on_device_selected(c, selected.indexes().first().row());
                     });
}

void startup_fill(const std::shared_ptr<DeviceListContext>& ctx) {
    auto found = get_devices(1, ctx->discover);
    ctx->entries->replace(found ? std::move(*found) : std::vector<DeviceChoice>{});
    post([ctx] { ctx->model->sync(ctx->view); }, ctx->view);
}

void refresh_tick(const std::shared_ptr<DeviceListContext>& ctx) {
    DesktopState& s = *ctx->screen;
    auto found = get_devices(2, ctx->discover);
    std::vector<DeviceChoice> fresh = found ? std::move(*found) : std::vector<DeviceChoice>{};
    const std::size_t before = ctx->entries->size();

    std::string control_host;
    DeviceChoice chosen;
    {
        std::lock_guard lk(s.fields_mu);
        control_host = host_part(s.av_transport_control_url);
        chosen = s.selected_device;
    }
    bool present = false;
    for (const auto& e : fresh) {
        // Every entry is looked at; the comparison is of the host and port alone.
        if (host_part(e.addr) == control_host) {
            present = true;
        }
    }
    ctx->entries->replace(std::move(fresh));

    bool clear_selection = false;
    if (!present) {
        const AliveProbe& alive = ctx->alive;
        const bool up = !control_host.empty() &&
                        (alive ? alive(control_host) : utils::host_port_is_alive(control_host));
        if (up) {
            ctx->entries->append_sorted(chosen);
        } else {
            {
                std::lock_guard lk(s.fields_mu);
                s.av_transport_control_url.clear();
            }
            clear_selection = true;
        }
    }
    const std::size_t after = ctx->entries->size();
    const bool follow = after != before && after != 0;

    post(
        [ctx, clear_selection, follow, chosen] {
            DeviceListModel& model = *ctx->model;
            model.sync(ctx->view);
            model.quiet = true;
            if (clear_selection) {
                ctx->view->selectionModel()->clearSelection();
            }
            if (follow) {
                for (int row = 0; row < model.rowCount(); ++row) {
                    if (model.entry_at(row) == chosen) {
                        ctx->view->selectionModel()->select(model.index(row),
                                                            QItemSelectionModel::ClearAndSelect);
                    }
                }
            }
            model.quiet = false;
        },
        ctx->view);
}

std::unique_ptr<Ticker> refresh_device_list(const std::shared_ptr<DeviceListContext>& ctx) {
    auto ticker = std::make_unique<Ticker>(std::chrono::seconds(5), [ctx] { refresh_tick(ctx); });
    spawn([ctx] {
        auto first = get_devices(2, ctx->discover);
        if (!first && !is(first.error(), devices::kErrNoRenderers)) {
            report_error(ctx->screen->window, first.error());
        }
    });
    return ticker;
}

void on_device_selected(const std::shared_ptr<DeviceListContext>& ctx, int row) {
    DesktopState& s = *ctx->screen;
    if (s.play_pause_button) {
        s.play_pause_button->setEnabled(true);
    }
    const DeviceChoice entry = ctx->model->entry_at(row);
    // The one network wait on the GUI thread: the description request, bounded to 5 seconds.
    auto dmr = soapcalls::fetch_renderer_services(entry.addr);
    if (!dmr) {
        report_error(s.window, dmr.error());
        return;
    }
    std::lock_guard lk(s.fields_mu);
    s.selected_device = entry;
    s.av_transport_control_url = dmr->av_transport_control_url;
    s.av_transport_event_url = dmr->av_transport_event_url;
    s.rendering_control_url = dmr->rendering_control_url;
    if (s.cast_record) {
        s.cast_record->rendering_control_url = dmr->rendering_control_url;
    }
}

}  // namespace velza::gui
