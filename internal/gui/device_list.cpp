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
#include "utils/iptools.h"

namespace velza::gui {

bool operator==(const devType& a, const devType& b) {
    return a.name == b.name && a.addr == b.addr;
}

namespace {

void sortByName(std::vector<devType>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const devType& a, const devType& b) { return a.name < b.name; });
}

// Host and port of a URL, empty when it has none or does not parse.
std::string hostPart(const std::string& raw) {
    if (raw.empty()) {
        return {};
    }
    auto u = parse_url(raw);
    return u ? u->host : std::string();
}

}  // namespace

Result<std::vector<devType>> getDevices(int wait, const Discovery& discoverFn) {
    Result<std::map<std::string, std::string>> found =
        discoverFn ? discoverFn(wait) : [&]() -> Result<std::map<std::string, std::string>> {
        auto r = devices::LoadSSDPservices(wait);
        if (!r) {
            return std::unexpected(r.error());
        }
        return std::map<std::string, std::string>(r->begin(), r->end());
    }();
    if (!found) {
        return fail_wrap("getDevices error", found.error());
    }
    // std::map walks its keys in ascending byte order already.
    std::vector<devType> out;
    out.reserve(found->size());
    for (const auto& [name, addr] : *found) {
        out.push_back({name, addr});
    }
    return out;
}

void DeviceEntries::replace(std::vector<devType> entries) {
    std::lock_guard lk(mu_);
    entries_ = std::move(entries);
}

void DeviceEntries::appendSorted(const devType& entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(entry);
    sortByName(entries_);
}

std::vector<devType> DeviceEntries::snapshot() const {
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

devType DeviceListModel::entryAt(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    return shown_[static_cast<std::size_t>(row)];
}

QListView* newDeviceList(DeviceListContext& ctx, QWidget* parent) {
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

void installDeviceSelection(const std::shared_ptr<DeviceListContext>& ctx) {
    std::weak_ptr<DeviceListContext> weak = ctx;
    QObject::connect(ctx->view->selectionModel(), &QItemSelectionModel::selectionChanged, ctx->view,
                     [weak](const QItemSelection& selected, const QItemSelection&) {
                         auto c = weak.lock();
                         if (!c || c->model->quiet || selected.indexes().isEmpty()) {
                             return;
                         }
                         onDeviceSelected(c, selected.indexes().first().row());
                     });
}

void startupFill(const std::shared_ptr<DeviceListContext>& ctx) {
    auto found = getDevices(1, ctx->discover);
    ctx->entries->replace(found ? std::move(*found) : std::vector<devType>{});
    post([ctx] { ctx->model->sync(ctx->view); }, ctx->view);
}

void refreshTick(const std::shared_ptr<DeviceListContext>& ctx) {
    NewScreen& s = *ctx->screen;
    auto found = getDevices(2, ctx->discover);
    std::vector<devType> fresh = found ? std::move(*found) : std::vector<devType>{};
    const std::size_t before = ctx->entries->size();

    std::string controlHost;
    devType chosen;
    {
        std::lock_guard lk(s.fieldsMu);
        controlHost = hostPart(s.controlURL);
        chosen = s.selectedDevice;
    }
    bool present = false;
    for (const auto& e : fresh) {
        // Every entry is looked at; the comparison is of the host and port alone.
        if (hostPart(e.addr) == controlHost) {
            present = true;
        }
    }
    ctx->entries->replace(std::move(fresh));

    bool clearSelection = false;
    if (!present) {
        const AliveProbe& alive = ctx->alive;
        const bool up = !controlHost.empty() &&
                        (alive ? alive(controlHost) : utils::HostPortIsAlive(controlHost));
        if (up) {
            ctx->entries->appendSorted(chosen);
        } else {
            {
                std::lock_guard lk(s.fieldsMu);
                s.controlURL.clear();
            }
            clearSelection = true;
        }
    }
    const std::size_t after = ctx->entries->size();
    const bool follow = after != before && after != 0;

    post(
        [ctx, clearSelection, follow, chosen] {
            DeviceListModel& model = *ctx->model;
            model.sync(ctx->view);
            model.quiet = true;
            if (clearSelection) {
                ctx->view->selectionModel()->clearSelection();
            }
            if (follow) {
                for (int row = 0; row < model.rowCount(); ++row) {
                    if (model.entryAt(row) == chosen) {
                        ctx->view->selectionModel()->select(model.index(row),
                                                            QItemSelectionModel::ClearAndSelect);
                    }
                }
            }
            model.quiet = false;
        },
        ctx->view);
}

std::unique_ptr<Ticker> refreshDevList(const std::shared_ptr<DeviceListContext>& ctx) {
    auto ticker = std::make_unique<Ticker>(std::chrono::seconds(5), [ctx] { refreshTick(ctx); });
    spawn([ctx] {
        auto first = getDevices(2, ctx->discover);
        if (!first && !is(first.error(), devices::ErrNoRenderers)) {
            check(ctx->screen->Current, first.error());
        }
    });
    return ticker;
}

void onDeviceSelected(const std::shared_ptr<DeviceListContext>& ctx, int row) {
    NewScreen& s = *ctx->screen;
    if (s.PlayPause) {
        s.PlayPause->setEnabled(true);
    }
    const devType entry = ctx->model->entryAt(row);
    // The one network wait on the GUI thread: the description request, bounded to 5 seconds.
    auto dmr = soapcalls::DMRextractor(entry.addr);
    if (!dmr) {
        check(s.Current, dmr.error());
        return;
    }
    std::lock_guard lk(s.fieldsMu);
    s.selectedDevice = entry;
    s.controlURL = dmr->AvtransportControlURL;
    s.eventlURL = dmr->AvtransportEventSubURL;
    s.renderingControlURL = dmr->RenderingControlURL;
    if (s.tvdata) {
        s.tvdata->RenderingControlURL = dmr->RenderingControlURL;
    }
}

}  // namespace velza::gui
