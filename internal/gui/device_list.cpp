#include "internal/gui/device_list.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <thread>

#include "base/text.h"
#include "base/url.h"
#include "devices/devices.h"
#include "internal/gui/actions.h"
#include "internal/gui/ui_thread.h"
#include "utils/ip_tools.h"

namespace velza::gui {

bool operator==(const DeviceChoice& a, const DeviceChoice& b) {
    if (!a.udn.empty() && !b.udn.empty()) {
        return a.udn == b.udn;
    }
    return a.name == b.name && a.addr == b.addr;
}

std::string row_text(const DeviceChoice& entry) {
    return entry.detail.empty() ? entry.name : entry.name + " (" + entry.detail + ")";
}

namespace {

void sort_by_name(std::vector<DeviceChoice>& v) {
    // Compares names byte by byte, the same order std::map gives get_devices, so an appended entry
    // lands where discovery would have put it. Stable, so entries with equal names keep their
    // order.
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

namespace {

// Renderers that share a friendly name carry their host, or host and port where the host is
// shared as well, so that the rows can be told apart.
void tell_apart(std::vector<DeviceChoice>& entries) {
    for (auto& e : entries) {
        e.detail.clear();
    }
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].name == entries[i].name) {
            ++j;
        }
        if (j - i > 1) {
            std::vector<std::string> hosts;
            for (std::size_t k = i; k < j; ++k) {
                auto u = parse_url(entries[k].addr);
                hosts.push_back(u ? u->hostname() : std::string());
            }
            const bool hosts_differ =
                std::all_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
                    return std::count(hosts.begin(), hosts.end(), h) == 1;
                });
            for (std::size_t k = i; k < j; ++k) {
                entries[k].detail = hosts_differ ? hosts[k - i] : host_part(entries[k].addr);
            }
        }
        i = j;
    }
}

}  // namespace

Result<std::vector<DeviceChoice>> get_devices(int wait, const Discovery& discover_fn) {
    auto found = discover_fn ? discover_fn(wait) : devices::discover_renderers(wait);
    if (!found) {
        return fail_wrap("getDevices error", found.error());
    }
    // The list walks names in ascending byte order already, same names by location.
    std::vector<DeviceChoice> out;
    out.reserve(found->size());
    for (const auto& r : *found) {
        out.push_back(
            {.name = r.name, .addr = r.location, .udn = r.udn, .detail = {}, .profile = r.profile});
    }
    tell_apart(out);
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
    tell_apart(entries_);
}

// Returns a copy, so the caller can walk it without holding mu_ while a refresh replaces the
// entries.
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
    // A flat list: only the invisible root has rows, so a valid parent has to report none.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const DeviceChoice& entry = shown_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            // The renderer's own text: control characters must not reach the widget.
            return QString::fromStdString(printable_text(row_text(entry)));
        case Qt::ToolTipRole:
            return QString::fromStdString(
                printable_text(row_text(entry)) +
                (entry.profile.empty() ? "" : "\nProfile: " + entry.profile));
        case Qt::DecorationRole:
            return icon_;
        default:
            return {};
    }
}

void DeviceListModel::sync(QListView* view) {
    // The old value is restored instead of false because show_choice, called below, does the same;
    // the flag thus stays true until the outermost call ends.
    const bool was_quiet = quiet;
    quiet = true;
    // A model reset drops the view's selection, which is why show_choice has to follow it.
    beginResetModel();
    shown_ = entries_->snapshot();
    endResetModel();
    show_choice(view);
    quiet = was_quiet;
}

void DeviceListModel::show_choice(QListView* view) {
    if (view == nullptr || view->selectionModel() == nullptr) {
        return;
    }
    DeviceChoice chosen;
    bool live = false;
    if (state != nullptr) {
        std::lock_guard lk(state->fields_mu);
        chosen = state->selected_device;
        // selected_device keeps its value after the renderer is lost, so the control URL decides
        // whether the choice is live. Without this a row could look selected with no renderer
        // behind it.
        live = !state->av_transport_control_url.empty();
    }
    int row = -1;
    // Without a live choice the loop never runs and row stays -1, which clears the selection
    // below. A match needs both the name and the address, so two renderers called "TV" are told
    // apart.
    for (int r = 0; live && r < rowCount(); ++r) {
        if (shown_[static_cast<std::size_t>(r)] == chosen) {
            row = r;
            break;
        }
    }
    const bool was_quiet = quiet;
    quiet = true;
    if (row >= 0) {
        view->selectionModel()->setCurrentIndex(index(row), QItemSelectionModel::ClearAndSelect);
    } else {
        view->selectionModel()->clearSelection();
    }
    quiet = was_quiet;
}

DeviceChoice DeviceListModel::entry_at(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    return shown_[static_cast<std::size_t>(row)];
}

DeviceListView::DeviceListView(QWidget* parent) : QListView(parent) {}

void DeviceListView::set_placeholder(const QString& text) {
    if (placeholder_ == text) {
        return;
    }
    placeholder_ = text;
    setAccessibleDescription(model() != nullptr && model()->rowCount() == 0 ? text : QString());
    viewport()->update();
}

void DeviceListView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    viewport()->update();
}

void DeviceListView::focusOutEvent(QFocusEvent* event) {
    QListView::focusOutEvent(event);
    viewport()->update();
}

void DeviceListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    // The style shows focus only on the current row, which a selected row covers: a frame of the
    // highlight colour says the list has it.
    if (hasFocus()) {
        QPainter frame(viewport());
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidth(2);
        frame.setPen(pen);
        frame.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
    }
    if (model() == nullptr || model()->rowCount() != 0 || placeholder_.isEmpty()) {
        return;
    }
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::PlaceholderText));
    const int m = 2 * fontMetrics().height();
    p.drawText(viewport()->rect().adjusted(m, m, -m, -m),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, placeholder_);
}

namespace {

QString placeholder_of(const DeviceListContext& ctx) {
    // Only a rescan raises searches in this code, so the 5-second ticks do not flip the text back
    // to "Searching" each time. Before the first search ends, searches may be 0, but searched is
    // still false and the text stays "Searching".
    if (ctx.searches.load() > 0 || !ctx.searched.load()) {
        return QString::fromUtf8(kSearchingText);
    }
    return QString::fromUtf8(kNoRenderersText) + QStringLiteral("\n\n") +
           QString::fromUtf8(kNoRenderersHint);
}

// The rows, the selection and the placeholder as they now stand (GUI thread).
void show_list(const std::shared_ptr<DeviceListContext>& ctx) {
    // The rows come before the placeholder, because set_placeholder reads the model's row count
    // for the accessible description.
    ctx->model->sync(ctx->view);
    ctx->view->set_placeholder(placeholder_of(*ctx));
    if (ctx->rescan != nullptr) {
        ctx->rescan->setEnabled(ctx->searches.load() == 0);
    }
}

void post_show_list(const std::shared_ptr<DeviceListContext>& ctx) {
    // The task holds ctx, so the context outlives the wait for the GUI thread.
    post([ctx] { show_list(ctx); }, ctx->view);
}

}  // namespace

QListView* new_device_list(DeviceListContext& ctx, QWidget* parent) {
    if (!ctx.entries) {
        ctx.entries = std::make_shared<DeviceEntries>();
    }
    auto* view = new DeviceListView(parent);
    // The view is the model's parent and deletes it with itself. The entries are shared, so
    // background tasks may still write to them afterwards.
    auto* model = new DeviceListModel(ctx.entries, view);
    // Copied once, so ctx.screen has to be set before this call; otherwise the list never selects
    // a row by itself.
    model->state = ctx.screen;
    view->setModel(model);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setUniformItemSizes(true);
    view->setIconSize(QSize(16, 16));
    view->setSpacing(2);
    view->setAccessibleName(QStringLiteral("Renderers"));
    view->set_placeholder(placeholder_of(ctx));
    ctx.view = view;
    ctx.model = model;
    return view;
}

void install_device_selection(const std::shared_ptr<DeviceListContext>& ctx) {
    // The connection lasts as long as the view; a strong pointer in it would keep the context
    // alive just as long.
    std::weak_ptr<DeviceListContext> weak = ctx;
    QObject::connect(ctx->view->selectionModel(), &QItemSelectionModel::selectionChanged, ctx->view,
                     [weak](const QItemSelection& selected, const QItemSelection&) {
                         auto c = weak.lock();
                         // A change that only deselects rows arrives with an empty selection and
                         // is no choice.
                         if (!c || c->model->quiet || selected.indexes().isEmpty()) {
                             return;
                         }
                         on_device_selected(c, selected.indexes().first().row());
                     });
}

void startup_fill(const std::shared_ptr<DeviceListContext>& ctx) {
    auto found = get_devices(1, ctx->discover);
    // A failed search empties the list without a message; refresh_device_list reports the error of
    // its own first search.
    ctx->entries->replace(found ? std::move(*found) : std::vector<DeviceChoice>{});
    // Set before the post, so that show_list already sees it and can change the placeholder to "No
    // renderers found".
    ctx->searched = true;
    post_show_list(ctx);
}

namespace {

// The chosen renderer is gone: a cast to it ends on this side and the window says so; the
// renderer is remembered so that it is chosen again when it comes back.
void lose_renderer(const std::shared_ptr<DeviceListContext>& ctx, const DeviceChoice& gone) {
    DesktopState& s = *ctx->screen;
    {
        std::lock_guard lk(ctx->lost_mu);
        ctx->lost = gone;
    }
    const bool casting = cast_active(s);
    bool begun = false;
    {
        std::lock_guard lk(s.fields_mu);
        begun = s.cast_begun;
    }
    if (casting) {
        drop_cast(s);
    }
    const std::string message = "Lost contact with " + gone.name;
    if (QLabel* line = s.now_playing_label) {
        post([line, text = QString::fromStdString(message)] { line->setText(text); }, line);
    }
    // One dialog, the one that fits: a cast that had begun has ended; one still starting never
    // began (its start is given up here and says nothing more).
    if (casting) {
        show_warning(s.window, message,
                     (begun ? "The cast has ended. Velza chooses "
                            : "The cast could not start. Velza chooses ") +
                         gone.name + " again when it is back.");
    }
}

// The lost renderer among the fresh entries: the same description URL, or the same name and
// the same UDN at another address. Gives the entry and its description.
std::optional<std::pair<DeviceChoice, cast::RendererServices>> find_lost(
    const std::shared_ptr<DeviceListContext>& ctx, const std::vector<DeviceChoice>& fresh) {
    DeviceChoice lost;
    std::string udn;
    {
        std::lock_guard lk(ctx->lost_mu);
        if (!ctx->lost) {
            return std::nullopt;
        }
        lost = *ctx->lost;
        udn = ctx->lost_udn;
    }
    for (const DeviceChoice& e : fresh) {
        const bool same_url = e.addr == lost.addr;
        if (!same_url && (udn.empty() || e.name != lost.name)) {
            continue;
        }
        auto dmr = cast::read_renderer_services(e.addr);
        if (dmr && (same_url || dmr->udn == udn)) {
            return std::make_pair(e, std::move(*dmr));
        }
    }
    return std::nullopt;
}

}  // namespace

void refresh_tick(const std::shared_ptr<DeviceListContext>& ctx) {
    std::lock_guard one(ctx->refresh_mu);
    DesktopState& s = *ctx->screen;
    auto found = get_devices(2, ctx->discover);
    std::vector<DeviceChoice> fresh = found ? std::move(*found) : std::vector<DeviceChoice>{};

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
    // A renderer that is back is chosen again before the entries hold it: whatever shows the
    // rows from then on shows it chosen, so a Play pressed as soon as it is listed casts to it.
    if (control_host.empty()) {
        if (auto back = find_lost(ctx, fresh)) {
            adopt_renderer(ctx, back->first, back->second);
        }
    }
    ctx->entries->replace(fresh);

    if (!present && !control_host.empty()) {
        const AliveProbe& alive = ctx->alive;
        if (alive ? alive(control_host) : utils::host_port_is_alive(control_host)) {
            ctx->entries->append_sorted(chosen);
        } else {
            {
                std::lock_guard lk(s.fields_mu);
                s.av_transport_control_url.clear();
            }
            lose_renderer(ctx, chosen);
        }
    }
    post_show_list(ctx);
}

std::unique_ptr<Ticker> refresh_device_list(const std::shared_ptr<DeviceListContext>& ctx) {
    auto ticker = std::make_unique<Ticker>(std::chrono::seconds(5), [ctx] { refresh_tick(ctx); });
    spawn([ctx] {
        // Only the error of this search is used; its entries are discarded, since startup_fill and
        // refresh_tick fill the list.
        auto first = get_devices(2, ctx->discover);
        if (!first && !is(first.error(), devices::kErrNoRenderers)) {
            report_error(ctx->screen->window, first.error());
        }
    });
    return ticker;
}

void rescan_devices(const std::shared_ptr<DeviceListContext>& ctx) {
    // Counted before show_list, which then disables Rescan and shows the searching text at once.
    ++ctx->searches;
    show_list(ctx);
    spawn([ctx] {
        refresh_tick(ctx);
        // Set before the count drops, so no reader sees zero searches with none finished; both
        // precede the post, which enables Rescan again.
        ctx->searched = true;
        --ctx->searches;
        post_show_list(ctx);
    });
}

namespace {

// Where the cast was: the position to start the other renderer at.
std::optional<std::chrono::seconds> cast_position(DesktopState& s) {
    std::shared_ptr<cast::CastSession> cast;
    {
        std::lock_guard lk(s.fields_mu);
        cast = s.session;
    }
    return cast ? cast->position().elapsed : std::nullopt;
}

// Moves the cast to `entry`: stopped here, chosen there, started there, and once it plays there,
// moved to where it was. Runs on a thread of its own.
void move_cast(const std::shared_ptr<DeviceListContext>& ctx, const DeviceChoice& entry) {
    DesktopState& s = *ctx->screen;
    auto services = cast::read_renderer_services(entry.addr);
    if (!services) {
        report_error(s.window, services.error());
        post([ctx] { ctx->model->show_choice(ctx->view); }, ctx->view);
        return;
    }
    const auto at = cast_position(s);
    stop_action(s);
    adopt_renderer(ctx, entry, *services);
    play_action(s);
    if (!at || *at <= std::chrono::seconds::zero()) {
        return;
    }
    // The renderer seeks once it plays; a start that never gets there is left as it is.
    for (int i = 0; i < 200 && s.state_under_lock() != "Playing"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::shared_ptr<cast::CastSession> cast;
    {
        std::lock_guard lk(s.fields_mu);
        cast = s.session;
    }
    if (cast && s.state_under_lock() == "Playing") {
        (void)cast->seek_to(*at);
    }
}

// A cast plays on one renderer and the user chose another: move the cast there, or keep it
// where it is (and the list's choice with it). GUI thread.
void offer_move(const std::shared_ptr<DeviceListContext>& ctx, const DeviceChoice& entry,
                const std::string& playing_on) {
    DesktopState& s = *ctx->screen;
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Velza"),
        QStringLiteral("Move the cast to %1?").arg(QString::fromStdString(row_text(entry))),
        QMessageBox::NoButton, s.window);
    box->setInformativeText(
        QStringLiteral("It stops on %1 and starts on %2 at the same place.")
            .arg(QString::fromStdString(playing_on), QString::fromStdString(entry.name)));
    QPushButton* move = box->addButton(QStringLiteral("Move"), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(move);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::weak_ptr<DeviceListContext> weak = ctx;
    QObject::connect(box, &QMessageBox::finished, ctx->view, [weak, box, move, entry](int) {
        auto c = weak.lock();
        if (!c) {
            return;
        }
        if (box->clickedButton() == move) {
            spawn([c, entry] { move_cast(c, entry); });
        } else {
            // The cast stays, and so does the choice of its renderer.
            c->model->show_choice(c->view);
        }
    });
    box->open();
}

}  // namespace

void on_device_selected(const std::shared_ptr<DeviceListContext>& ctx, int row) {
    DesktopState& s = *ctx->screen;
    if (s.play_pause_button) {
        set_play_pause_enabled(s.play_pause_button, true);
    }
    const DeviceChoice entry = ctx->model->entry_at(row);
    // During a cast the controls act on the renderer that plays: another one is not chosen
    // without asking whether the cast is to go with it.
    std::string playing_on;
    bool elsewhere = false;
    {
        std::lock_guard lk(s.fields_mu);
        elsewhere = s.session && !(s.selected_device == entry);
        playing_on = s.cast_renderer;
    }
    if (elsewhere) {
        offer_move(ctx, entry, playing_on);
        return;
    }
    const std::uint64_t ticket = ++ctx->selection_ticket;
    std::weak_ptr<DeviceListContext> weak = ctx;
    // The description request (bounded to 5 seconds) runs off the GUI thread.
    spawn([weak, entry, ticket] {
        auto c = weak.lock();
        if (!c) {
            return;
        }
        auto dmr = cast::read_renderer_services(entry.addr);
        if (c->selection_ticket.load() == ticket) {
            if (dmr) {
                adopt_renderer(c, entry, *dmr);
            } else {
                report_error(c->screen->window, dmr.error());
                // The previous choice stands, and so does its row.
                post(
                    [weak] {
                        if (auto c2 = weak.lock()) {
                            c2->model->show_choice(c2->view);
                        }
                    },
                    c->view);
            }
        }  // else the user has clicked another row since
        c->selection_answered = ticket;
    });
}

void adopt_renderer(const std::shared_ptr<DeviceListContext>& ctx, const DeviceChoice& entry,
                    const cast::RendererServices& dmr) {
    DesktopState& s = *ctx->screen;
    bool other_renderer = false;
    {
        std::lock_guard lk(s.fields_mu);
        other_renderer = s.selected_device.addr != entry.addr;
        s.selected_device = entry;
        s.av_transport_control_url = dmr.av_transport_control_url;
        s.av_transport_event_url = dmr.av_transport_event_url;
        s.rendering_control_url = dmr.rendering_control_url;
        s.rendering_control_scpd_url = dmr.rendering_control_scpd_url;
        s.rendering_control_event_url = dmr.rendering_control_event_url;
        s.chosen = std::make_shared<cast::ChosenRenderer>(dmr);
        s.connection_manager_url = dmr.connection_manager_url;
    }
    {
        std::lock_guard lk(ctx->lost_mu);
        ctx->lost.reset();
        ctx->lost_udn = dmr.udn;
    }
    if (other_renderer) {
        // What the last renderer plays says nothing about this one.
        show_transcode_note(QString(), s);
    }
    // "Lost contact with ..." is over once the renderer is chosen again.
    clear_stale_line(s);
    if (QPushButton* play = s.play_pause_button) {
        post([play] { set_play_pause_enabled(play, true); }, play);
    }
    // The volume from the start, over the renderer's own range.
    spawn([sp = &s] {
        if (auto renderer = chosen_renderer(*sp)) {
            show_volume_range(renderer->volume_range(), *sp);
            if (auto level = renderer->volume()) {
                show_volume_level(*level, *sp);
            }
        }
    });
    std::weak_ptr<DeviceListContext> weak = ctx;
    post(
        [weak] {
            if (auto c = weak.lock()) {
                c->model->show_choice(c->view);
            }
        },
        ctx->view);
}

}  // namespace velza::gui
