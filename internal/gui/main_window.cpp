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

QPushButton* iconButton(const QIcon& icon, const QString& tip, QWidget* parent) {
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
void onPress(QPushButton* b, F action) {
    QObject::connect(b, &QPushButton::clicked, b, [action] { spawn(action); });
}

}  // namespace

MainTab::MainTab(NewScreen& s, const MainWindowOptions& options) : screen(s) {
    QWidget* window = s.Current ? static_cast<QWidget*>(s.Current) : this;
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
    auto* mediaText = new DisplayEntry(this);
    mediaText->setEnabled(false);
    auto* subsText = new DisplayEntry(this);
    subsText->setEnabled(false);

    // 4. The buttons.
    mediaChooser = new QPushButton(QStringLiteral("Select Media File"), this);
    subsChooser = new QPushButton(QStringLiteral("Select Subtitles File"), this);
    subsChooser->setEnabled(false);
    auto* play = new QPushButton(mediaIcon(QStyle::SP_MediaPlay), QStringLiteral("Play"), this);
    auto* stop = new QPushButton(mediaIcon(QStyle::SP_MediaStop), QStringLiteral("Stop"), this);
    volumeUp = iconButton(glyph(GlyphEngine::Glyph::Plus), QStringLiteral("Volume up"), this);
    auto* mute =
        iconButton(st->standardIcon(QStyle::SP_MediaVolumeMuted), QStringLiteral("Mute"), this);
    volumeDown = iconButton(glyph(GlyphEngine::Glyph::Minus), QStringLiteral("Volume down"), this);
    clearMedia = iconButton(glyph(GlyphEngine::Glyph::Cancel), QStringLiteral("Clear media"), this);
    clearSubs =
        iconButton(glyph(GlyphEngine::Glyph::Cancel), QStringLiteral("Clear subtitles"), this);
    preview = iconButton(glyph(GlyphEngine::Glyph::Eye), QStringLiteral("Preview"), this);

    NewScreen* sp = &s;
    onPress(mediaChooser, [sp] { mediaAction(*sp); });
    onPress(subsChooser, [sp] { subsAction(*sp); });
    onPress(play, [sp] { playAction(*sp); });
    onPress(stop, [sp] { stopAction(*sp); });
    onPress(volumeUp, [sp] { volumeAction(*sp, true); });
    onPress(mute, [sp] { muteAction(*sp); });
    onPress(volumeDown, [sp] { volumeAction(*sp, false); });
    onPress(clearMedia, [sp] { clearmediaAction(*sp); });
    onPress(clearSubs, [sp] { clearsubsAction(*sp); });
    connect(preview, &QPushButton::clicked, this, [this] { (void)pressPreview(); });

    // 5. The option check boxes; Transcode needs ffmpeg on the search path.
    customSubs = new QCheckBox(QStringLiteral("Custom Subtitles"), this);
    mediaFromURL = new QCheckBox(QStringLiteral("Media from URL"), this);
    loopSelected = new QCheckBox(QStringLiteral("Loop Selected"), this);
    autoNext = new QCheckBox(QStringLiteral("Auto-Select Next File"), this);
    transcode = new QCheckBox(QStringLiteral("Transcode"), this);
    if (!find_executable("ffmpeg")) {
        transcode->setEnabled(false);
        transcode->setToolTip(QStringLiteral("ffmpeg was not found on the search path"));
    }

    // 6. The labels.
    fileLabel = new QLabel(QStringLiteral("File:"), this);
    subsLabel = new QLabel(QStringLiteral("Subtitles:"), this);
    deviceLabel = new QLabel(QStringLiteral("Select Device:"), this);

    // 7. The renderer list.
    QListView* list = newDeviceList(*devices, this);

    // 8. The record's widgets.
    s.PlayPause = play;
    s.Stop = stop;
    s.MuteUnmute = mute;
    s.CustomSubsCheck = customSubs;
    s.ExternalMediaURL = mediaFromURL;
    s.MediaText = mediaText;
    s.SubsText = subsText;
    s.DeviceList = list;

    // 9. The layout.
    auto* buttonRow = new QWidget(this);
    auto* rowLayout = new mainButtonsLayout(1, buttonRow);
    for (QWidget* w : {static_cast<QWidget*>(play), static_cast<QWidget*>(volumeDown),
                       static_cast<QWidget*>(mute), static_cast<QWidget*>(volumeUp),
                       static_cast<QWidget*>(stop)}) {
        rowLayout->addWidget(w);
    }
    buttonRow->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* previewBox = new QHBoxLayout;
    previewBox->setContentsMargins(0, 0, 0, 0);
    previewBox->addWidget(preview);
    previewBox->addWidget(clearMedia);

    auto* checkRow = new QHBoxLayout;
    for (QCheckBox* c : {mediaFromURL, customSubs, loopSelected, autoNext, transcode}) {
        checkRow->addWidget(c);
    }
    checkRow->addStretch(1);

    auto* chooserGrid = new QGridLayout;
    chooserGrid->addWidget(mediaChooser, 0, 0);
    chooserGrid->addWidget(subsChooser, 0, 1);

    auto* mediaRow = new QHBoxLayout;
    mediaRow->setContentsMargins(0, 0, 0, 0);
    mediaRow->addWidget(mediaText, 1);
    mediaRow->addLayout(previewBox);

    auto* subsRow = new QHBoxLayout;
    subsRow->setContentsMargins(0, 0, 0, 0);
    subsRow->addWidget(subsText, 1);
    subsRow->addWidget(clearSubs);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(fileLabel, mediaRow);
    form->addRow(subsLabel, subsRow);

    auto* deviceBox = new QVBoxLayout;
    const int pad = st->pixelMetric(QStyle::PM_LayoutTopMargin);
    deviceBox->setContentsMargins(pad, pad, pad, pad);
    deviceBox->addWidget(deviceLabel);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addLayout(chooserGrid);
    top->addLayout(form);
    top->addLayout(checkRow);
    top->addWidget(buttonRow);
    top->addLayout(deviceBox);

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addLayout(top);
    whole->addWidget(list, 1);

    // 10. The list's selection handler and the check box handlers.
    installDeviceSelection(devices);
    connect(transcode, &QCheckBox::toggled, this, [sp](bool on) { sp->Transcode = on; });
    connect(loopSelected, &QCheckBox::toggled, this, [sp](bool on) { sp->Medialoop = on; });
    connect(autoNext, &QCheckBox::toggled, this, [sp](bool on) { sp->NextMedia = on; });
    connect(customSubs, &QCheckBox::toggled, subsChooser, &QPushButton::setEnabled);
    connect(mediaFromURL, &QCheckBox::toggled, this, [this](bool on) { setURLMode(on); });

    // 2 and 11. The background tasks.
    if (options.backgroundTasks) {
        auto ctx = devices;
        spawn([ctx] { startupFill(ctx); });
        refresh_ = refreshDevList(devices);
        mutePoll_ = checkMutefunc(s);
    }
    (void)window;
}

MainTab::~MainTab() {
    qApp->removeEventFilter(this);
    if (refresh_) {
        refresh_->stop();
    }
    if (mutePoll_) {
        mutePoll_->stop();
    }
}

void MainTab::setURLMode(bool on) {
    QLineEdit* mediaText = screen.MediaText;
    if (on) {
        autoNext->setChecked(false);  // its handler clears NextMedia
        autoNext->setEnabled(false);
        mediaChooser->setEnabled(false);
        preview->setEnabled(false);
        fileLabel->setText(QStringLiteral("URL:"));
        mediaText->setText(QString());
        {
            std::lock_guard lk(screen.fieldsMu);
            screen.mediafile.clear();
        }
        mediaText->setPlaceholderText(QStringLiteral("Enter URL here"));
        mediaText->setEnabled(true);
        mediaText->setFocus();
    } else {
        autoNext->setEnabled(true);
        mediaChooser->setEnabled(true);
        preview->setEnabled(true);
        fileLabel->setText(QStringLiteral("File:"));
        mediaText->setPlaceholderText(QString());
        mediaText->setText(QString());
        {
            std::lock_guard lk(screen.fieldsMu);
            screen.mediafile.clear();
        }
        mediaText->setEnabled(false);
    }
}

bool MainTab::pressPreview() {
    if (!previewLimiter.Allow()) {
        return false;
    }
    NewScreen* sp = &screen;
    spawn([sp] { previewmedia(*sp); });
    return true;
}

bool MainTab::typedKey(int key) {
    NewScreen* sp = &screen;
    if (key == Qt::Key_Space || key == Qt::Key_P) {
        const std::string state = screen.getScreenState();
        if (state == "Paused") {
            spawn([sp] { playAction(*sp); });
        } else if (state == "Playing") {
            spawn([sp] { pauseAction(*sp); });
        }
        return true;
    }
    if (key == Qt::Key_S) {
        spawn([sp] { stopAction(*sp); });
        return true;
    }
    return false;
}

bool MainTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* w = qobject_cast<QWidget*>(watched);
    QWidget* top = screen.Current ? static_cast<QWidget*>(screen.Current) : window();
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
    return typedKey(key->key());
}

MainTab* mainWindow(NewScreen& screen, const MainWindowOptions& options) {
    return new MainTab(screen, options);
}

}  // namespace velza::gui
