#include "internal/gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "base/process.h"
#include "internal/gui/actions.h"
#include "internal/gui/layouts.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

// Simple line icons that the style has no standard picture for (plus, minus, cancel, eye). They
// are drawn when painted, in the palette's current button text colour, so they follow a change
// of theme like the style's own icons do.
class GlyphEngine : public QIconEngine {
  public:
    enum class Glyph { Plus, Minus, Cancel, Eye };
    explicit GlyphEngine(Glyph g) : glyph_(g) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette pal = QApplication::palette();
        QColor c = pal.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                             QPalette::ButtonText);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const qreal s = std::min(rect.width(), rect.height());
        const QPointF o(rect.x() + (rect.width() - s) / 2.0, rect.y() + (rect.height() - s) / 2.0);
        QPen pen(c, std::max<qreal>(1.5, s / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p->setPen(pen);
        auto at = [&](qreal x, qreal y) { return o + QPointF(x * s, y * s); };
        switch (glyph_) {
            case Glyph::Plus:
                p->drawLine(at(0.2, 0.5), at(0.8, 0.5));
                p->drawLine(at(0.5, 0.2), at(0.5, 0.8));
                break;
            case Glyph::Minus:
                p->drawLine(at(0.2, 0.5), at(0.8, 0.5));
                break;
            case Glyph::Cancel:
                p->drawEllipse(QRectF(at(0.12, 0.12), at(0.88, 0.88)));
                p->drawLine(at(0.36, 0.36), at(0.64, 0.64));
                p->drawLine(at(0.64, 0.36), at(0.36, 0.64));
                break;
            case Glyph::Eye: {
                QPainterPath lid;
                lid.moveTo(at(0.08, 0.5));
                lid.quadTo(at(0.5, 0.08), at(0.92, 0.5));
                lid.quadTo(at(0.5, 0.92), at(0.08, 0.5));
                p->drawPath(lid);
                p->setBrush(c);
                p->drawEllipse(at(0.5, 0.5), s * 0.12, s * 0.12);
                break;
            }
        }
        p->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new GlyphEngine(glyph_); }

  private:
    Glyph glyph_;
};

QIcon glyph(GlyphEngine::Glyph g) {
    return QIcon(new GlyphEngine(g));
}

// A display-only entry: disabled for typing, yet its text as legible as an editable one's, in
// whichever palette is in force.
class DisplayEntry : public QLineEdit {
  public:
    explicit DisplayEntry(QWidget* parent) : QLineEdit(parent) { follow(); }

  protected:
    void changeEvent(QEvent* e) override {
        QLineEdit::changeEvent(e);
        if (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::PaletteChange) {
            follow();
        }
    }

  private:
    // Only the disabled text colour is set here; every other role keeps following the palette
    // of the window, and so the theme.
    void follow() {
        const QColor text = QApplication::palette().color(QPalette::Active, QPalette::Text);
        if (palette().color(QPalette::Disabled, QPalette::Text) == text) {
            return;
        }
        QPalette own = palette();
        own.setColor(QPalette::Disabled, QPalette::Text, text);
        setPalette(own);
    }
};

QPushButton* icon_button(const QIcon& icon, const QString& tip, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setIcon(icon);
    b->setIconSize(QSize(18, 18));
    b->setMinimumWidth(40);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

// Every press starts its action on a thread of its own.
template <typename F>
void on_press(QPushButton* b, F action) {
    QObject::connect(b, &QPushButton::clicked, b, [action] { spawn(action); });
}

}  // namespace

MainTab::MainTab(DesktopState& s, const MainWindowOptions& options) : screen(s) {
    QWidget* window = s.window ? static_cast<QWidget*>(s.window) : this;
    QStyle* st = style();

    // 1. The typed keys, on the whole window.
    qApp->installEventFilter(this);

    // 2. The start-up fill of the renderer list, on a thread of its own.
    devices = std::make_shared<DeviceListContext>();
    devices->screen = &s;
    devices->discover = options.discover;
    devices->alive = options.alive;
    devices->entries = std::make_shared<DeviceEntries>();

    // 3. The two entries, display only.
    auto* media_text = new DisplayEntry(this);
    media_text->setEnabled(false);
    auto* subs_text = new DisplayEntry(this);
    subs_text->setEnabled(false);

    // 4. The buttons.
    media_chooser = new QPushButton(QStringLiteral("Select Media File"), this);
    subs_chooser = new QPushButton(QStringLiteral("Select Subtitles File"), this);
    subs_chooser->setEnabled(false);
    auto* play = new QPushButton(media_icon(QStyle::SP_MediaPlay), QStringLiteral("Play"), this);
    auto* stop = new QPushButton(media_icon(QStyle::SP_MediaStop), QStringLiteral("Stop"), this);
    volume_up = icon_button(glyph(GlyphEngine::Glyph::Plus), QStringLiteral("Volume up"), this);
    auto* mute =
        icon_button(st->standardIcon(QStyle::SP_MediaVolumeMuted), QStringLiteral("Mute"), this);
    volume_down =
        icon_button(glyph(GlyphEngine::Glyph::Minus), QStringLiteral("Volume down"), this);
    clear_media =
        icon_button(glyph(GlyphEngine::Glyph::Cancel), QStringLiteral("Clear media"), this);
    clear_subs =
        icon_button(glyph(GlyphEngine::Glyph::Cancel), QStringLiteral("Clear subtitles"), this);
    preview = icon_button(glyph(GlyphEngine::Glyph::Eye), QStringLiteral("Preview"), this);

    DesktopState* sp = &s;
    on_press(media_chooser, [sp] { media_action(*sp); });
    on_press(subs_chooser, [sp] { subs_action(*sp); });
    on_press(play, [sp] { play_action(*sp); });
    on_press(stop, [sp] { stop_action(*sp); });
    on_press(volume_up, [sp] { volume_action(*sp, true); });
    on_press(mute, [sp] { mute_action(*sp); });
    on_press(volume_down, [sp] { volume_action(*sp, false); });
    on_press(clear_media, [sp] { clear_media_action(*sp); });
    on_press(clear_subs, [sp] { clear_subs_action(*sp); });
    connect(preview, &QPushButton::clicked, this, [this] { (void)press_preview(); });

    // 5. The option check boxes; Transcode needs ffmpeg on the search path.
    custom_subs = new QCheckBox(QStringLiteral("Custom Subtitles"), this);
    media_from_url = new QCheckBox(QStringLiteral("Media from URL"), this);
    loop_selected = new QCheckBox(QStringLiteral("Loop Selected"), this);
    auto_next = new QCheckBox(QStringLiteral("Auto-Select Next File"), this);
    transcode = new QCheckBox(QStringLiteral("Transcode"), this);
    if (!find_executable("ffmpeg")) {
        transcode->setEnabled(false);
        transcode->setToolTip(QStringLiteral("ffmpeg was not found on the search path"));
    }

    // 6. The labels.
    file_label = new QLabel(QStringLiteral("File:"), this);
    subs_label = new QLabel(QStringLiteral("Subtitles:"), this);
    device_label = new QLabel(QStringLiteral("Select Device:"), this);

    // 7. The renderer list.
    QListView* list = new_device_list(*devices, this);

    // 8. The record's widgets.
    s.play_pause_button = play;
    s.stop_button = stop;
    s.mute_button = mute;
    s.custom_subs = custom_subs;
    s.media_from_url = media_from_url;
    s.media_text = media_text;
    s.subs_text = subs_text;
    s.device_list = list;

    // 9. The layout.
    auto* button_row = new QWidget(this);
    auto* row_layout = new MainButtonsLayout(1, button_row);
    for (QWidget* w : {static_cast<QWidget*>(play), static_cast<QWidget*>(volume_down),
                       static_cast<QWidget*>(mute), static_cast<QWidget*>(volume_up),
                       static_cast<QWidget*>(stop)}) {
        row_layout->addWidget(w);
    }
    button_row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* preview_box = new QHBoxLayout;
    preview_box->setContentsMargins(0, 0, 0, 0);
    preview_box->addWidget(preview);
    preview_box->addWidget(clear_media);

    auto* check_row = new QHBoxLayout;
    for (QCheckBox* c : {media_from_url, custom_subs, loop_selected, auto_next, transcode}) {
        check_row->addWidget(c);
    }
    check_row->addStretch(1);

    auto* chooser_grid = new QGridLayout;
    chooser_grid->addWidget(media_chooser, 0, 0);
    chooser_grid->addWidget(subs_chooser, 0, 1);

    auto* media_row = new QHBoxLayout;
    media_row->setContentsMargins(0, 0, 0, 0);
    media_row->addWidget(media_text, 1);
    media_row->addLayout(preview_box);

    auto* subs_row = new QHBoxLayout;
    subs_row->setContentsMargins(0, 0, 0, 0);
    subs_row->addWidget(subs_text, 1);
    subs_row->addWidget(clear_subs);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(file_label, media_row);
    form->addRow(subs_label, subs_row);

    auto* device_box = new QVBoxLayout;
    const int pad = st->pixelMetric(QStyle::PM_LayoutTopMargin);
    device_box->setContentsMargins(pad, pad, pad, pad);
    device_box->addWidget(device_label);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addLayout(chooser_grid);
    top->addLayout(form);
    top->addLayout(check_row);
    top->addWidget(button_row);
    top->addLayout(device_box);

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addLayout(top);
    whole->addWidget(list, 1);

    // 10. The list's selection handler and the check box handlers.
    install_device_selection(devices);
    connect(transcode, &QCheckBox::toggled, this, [sp](bool on) { sp->transcode = on; });
    connect(loop_selected, &QCheckBox::toggled, this, [sp](bool on) { sp->loop_selected = on; });
    connect(auto_next, &QCheckBox::toggled, this, [sp](bool on) { sp->auto_next = on; });
    connect(custom_subs, &QCheckBox::toggled, subs_chooser, &QPushButton::setEnabled);
    connect(media_from_url, &QCheckBox::toggled, this, [this](bool on) { set_url_mode(on); });

    // 2 and 11. The background tasks.
    if (options.background_tasks) {
        auto ctx = devices;
        spawn([ctx] { startup_fill(ctx); });
        refresh_ = refresh_device_list(devices);
        mute_poll_ = poll_mute_state(s);
    }
    (void)window;
}

MainTab::~MainTab() {
    qApp->removeEventFilter(this);
    if (refresh_) {
        refresh_->stop();
    }
    if (mute_poll_) {
        mute_poll_->stop();
    }
}

void MainTab::set_url_mode(bool on) {
    QLineEdit* media_text = screen.media_text;
    if (on) {
        auto_next->setChecked(false);  // its handler clears auto_next
        auto_next->setEnabled(false);
        media_chooser->setEnabled(false);
        preview->setEnabled(false);
        file_label->setText(QStringLiteral("URL:"));
        media_text->setText(QString());
        {
            std::lock_guard lk(screen.fields_mu);
            screen.media_file.clear();
        }
        media_text->setPlaceholderText(QStringLiteral("Enter URL here"));
        media_text->setEnabled(true);
        media_text->setFocus();
    } else {
        auto_next->setEnabled(true);
        media_chooser->setEnabled(true);
        preview->setEnabled(true);
        file_label->setText(QStringLiteral("File:"));
        media_text->setPlaceholderText(QString());
        media_text->setText(QString());
        {
            std::lock_guard lk(screen.fields_mu);
            screen.media_file.clear();
        }
        media_text->setEnabled(false);
    }
}

bool MainTab::press_preview() {
    if (!preview_limiter.allow()) {
        return false;
    }
    DesktopState* sp = &screen;
    spawn([sp] { previewmedia(*sp); });
    return true;
}

bool MainTab::typed_key(int key) {
    DesktopState* sp = &screen;
    if (key == Qt::Key_Space || key == Qt::Key_P) {
        const std::string state = screen.state_under_lock();
        if (state == "Paused") {
            spawn([sp] { play_action(*sp); });
        } else if (state == "Playing") {
            spawn([sp] { pause_action(*sp); });
        }
        return true;
    }
    if (key == Qt::Key_S) {
        spawn([sp] { stop_action(*sp); });
        return true;
    }
    return false;
}

bool MainTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* w = qobject_cast<QWidget*>(watched);
    QWidget* top = screen.window ? static_cast<QWidget*>(screen.window) : window();
    // The keys belong to the whole window, whichever tab is showing.
    if (w == nullptr || w->window() != top || !top->isVisible()) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return false;
    }
    // Keys typed into a text entry (the URL) are text, not shortcuts.
    if (auto* edit = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        edit != nullptr && edit->isEnabled() && !edit->isReadOnly()) {
        return false;
    }
    return typed_key(key->key());
}

MainTab* main_window(DesktopState& screen, const MainWindowOptions& options) {
    return new MainTab(screen, options);
}

}  // namespace velza::gui
