#include "internal/gui/main_window.h"

#include <QAbstractButton>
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
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include "base/process.h"
#include "internal/gui/actions.h"
#include "internal/gui/icons.h"
#include "internal/gui/layouts.h"
#include "internal/gui/position_bar.h"
#include "internal/gui/subtitles_picker.h"
#include "internal/gui/ui_thread.h"
#include "internal/gui/visible_check_box.h"

namespace velza::gui {

namespace {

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

// A one-line label that, when its text is wider than it, cuts the middle out ("long…name.mp4 on
// TV - Playing"): the file's end and the state stay in view. The whole text is its tooltip.
class MiddleElidedLabel : public QLabel {
  public:
    explicit MiddleElidedLabel(QWidget* parent) : QLabel(parent) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
        if (toolTip() != text()) {
            setToolTip(text());
        }
        style()->drawItemText(&p, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                              shown, foregroundRole());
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

QPushButton* text_button(const QString& text, const QString& tip, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setToolTip(tip);
    b->setAccessibleName(text);
    return b;
}

// Every press starts its action on a thread of its own.
template <typename F>
void on_press(QPushButton* b, F action) {
    QObject::connect(b, &QPushButton::clicked, b, [action] { spawn(action); });
}

QHBoxLayout* flat_row() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    return row;
}

}  // namespace

MainTab::MainTab(DesktopState& s, const MainWindowOptions& options) : screen(s) {
    make_entries();
    make_buttons();
    make_check_boxes();
    make_labels();
    make_device_list(options);
    store_in_state();
    lay_out();
    set_keyboard_order();
    connect_handlers();
    // The typed keys belong to the whole window, whichever tab shows; they arrive here only
    // when the focused control passed them on.
    QWidget* window = s.window ? static_cast<QWidget*>(s.window) : this;
    window->installEventFilter(this);
    if (options.background_tasks) {
        start_background_tasks();
    }
}

MainTab::~MainTab() {
    if (screen.window) {
        screen.window->removeEventFilter(this);
    }
    if (refresh_) {
        refresh_->stop();
    }
    if (mute_poll_) {
        mute_poll_->stop();
    }
}

// The two entries are display only: the media entry takes typing in URL mode alone.
void MainTab::make_entries() {
    media_text_ = new DisplayEntry(this);
    media_text_->setEnabled(false);
    media_text_->setAccessibleName(QStringLiteral("Media"));
    subs_text_ = new DisplayEntry(this);
    subs_text_->setEnabled(false);
    subs_text_->setAccessibleName(QStringLiteral("Subtitles"));
    subs_picker_ = new SubtitlesPicker(screen, this);
}

void MainTab::make_buttons() {
    media_chooser = text_button(QStringLiteral("Select Media File"),
                                QStringLiteral("Choose the file to play"), this);
    subs_chooser =
        text_button(QStringLiteral("Select Subtitles File"),
                    QStringLiteral("Choose a subtitles file (with \"Custom Subtitles\")"), this);
    subs_chooser->setEnabled(false);
    play_ = new QPushButton(media_icon(QStyle::SP_MediaPlay), QStringLiteral("Play"), this);
    play_->setToolTip(play_pause_tip("Play"));
    play_->setAccessibleName(QStringLiteral("Play"));
    stop_ = new QPushButton(media_icon(QStyle::SP_MediaStop), QStringLiteral("Stop"), this);
    stop_->setToolTip(QStringLiteral("Stop the cast (S)"));
    stop_->setAccessibleName(QStringLiteral("Stop"));
    // Nothing plays yet: there is nothing to stop.
    stop_->setEnabled(false);
    volume_down = icon_button(line_icon(Glyph::Minus), QStringLiteral("Volume down"), this);
    mute_ = icon_button(line_icon(Glyph::SpeakerMuted), QStringLiteral("Mute"), this);
    volume_up = icon_button(line_icon(Glyph::Plus), QStringLiteral("Volume up"), this);
    preview = icon_button(line_icon(Glyph::Eye), QStringLiteral("Preview"), this);
    clear_media = icon_button(line_icon(Glyph::Cancel), QStringLiteral("Clear media"), this);
    clear_subs = icon_button(line_icon(Glyph::Cancel), QStringLiteral("Clear subtitles"), this);
    rescan_button = text_button(QStringLiteral("Rescan"),
                                QStringLiteral("Search the network for renderers again"), this);
}

// Transcode needs ffmpeg on the search path.
void MainTab::make_check_boxes() {
    media_from_url = new VisibleCheckBox(QStringLiteral("Media from URL"), this);
    media_from_url->setToolTip(QStringLiteral("Type the address of a media stream instead"));
    custom_subs = new VisibleCheckBox(QStringLiteral("Custom Subtitles"), this);
    custom_subs->setToolTip(
        QStringLiteral("Choose the subtitles file yourself instead of the one beside the media"));
    loop_selected = new VisibleCheckBox(QStringLiteral("Loop Selected"), this);
    loop_selected->setToolTip(QStringLiteral(
        "Play the media again when it ends; with \"Auto-Select Next File\" the whole folder"));
    auto_next = new VisibleCheckBox(QStringLiteral("Auto-Select Next File"), this);
    auto_next->setToolTip(
        QStringLiteral("When the media ends, play the next file of its folder, to the folder's "
                       "end; with \"Loop Selected\" round again"));
    burn_subs = make_burn_in_box(screen, this);
    transcode = new VisibleCheckBox(QStringLiteral("Transcode"), this);
    if (find_executable("ffmpeg")) {
        transcode->setToolTip(
            QStringLiteral("Convert the media with ffmpeg for renderers that can't play it"));
    } else {
        transcode->setEnabled(false);
        transcode->setToolTip(QStringLiteral("ffmpeg was not found on the search path"));
    }
}

void MainTab::make_labels() {
    file_label = new QLabel(QStringLiteral("File:"), this);
    subs_label = new QLabel(QStringLiteral("Subtitles:"), this);
    device_label = new QLabel(QStringLiteral("Select Device:"), this);
    file_label->setBuddy(media_text_);
    subs_label->setBuddy(subs_text_);
    volume_level_ = new QLabel(this);
    volume_level_->setAccessibleName(QStringLiteral("Volume level"));
    // Over the renderer's range once one is chosen (show_volume_range); usable once its level is
    // known.
    volume_slider_ = new QSlider(Qt::Horizontal, this);
    volume_slider_->setRange(0, 100);
    volume_slider_->setSingleStep(5);
    volume_slider_->setPageStep(5);
    volume_slider_->setMinimumWidth(100);
    volume_slider_->setEnabled(false);
    volume_slider_->setToolTip(QStringLiteral("Volume"));
    volume_slider_->setAccessibleName(QStringLiteral("Volume"));
    muted_ = new QLabel(this);
    muted_->setAccessibleName(QStringLiteral("Mute state"));
    now_playing_ = new MiddleElidedLabel(this);
    now_playing_->setAccessibleName(QStringLiteral("Now playing"));
    now_playing_->setTextFormat(Qt::PlainText);
    // A long file name is cut at the window's edge rather than widening the window.
    now_playing_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    now_playing_->setMinimumHeight(now_playing_->fontMetrics().height());
    // Told by the cast session. A line of its own right under the check boxes: the window opens
    // as narrow as that row, which leaves no room for a sentence beside Transcode; it wraps
    // rather than widening the window.
    transcode_note_ = new QLabel(this);
    transcode_note_->setAccessibleName(QStringLiteral("Transcode note"));
    transcode_note_->setTextFormat(Qt::PlainText);
    QSizePolicy note_policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    note_policy.setHeightForWidth(true);
    transcode_note_->setSizePolicy(note_policy);
    transcode_note_->setWordWrap(true);
    transcode_note_->hide();
    position_bar_ = new PositionBar(this);
    // A seek talks to the renderer: on a thread of its own, as every press does.
    DesktopState* sp = &screen;
    position_bar_->on_seek([sp](std::chrono::seconds target) {
        spawn([sp, target] {
            std::shared_ptr<cast::CastSession> cast;
            {
                std::lock_guard lk(sp->fields_mu);
                cast = sp->session;
            }
            if (cast) {
                (void)cast->seek_to(target);
            }
        });
    });
}

void MainTab::make_device_list(const MainWindowOptions& options) {
    devices = std::make_shared<DeviceListContext>();
    devices->screen = &screen;
    devices->discover = options.discover;
    devices->alive = options.alive;
    devices->entries = std::make_shared<DeviceEntries>();
    devices->rescan = rescan_button;
    list_ = new_device_list(*devices, this);
    device_label->setBuddy(list_);
}

void MainTab::store_in_state() {
    DesktopState& s = screen;
    s.play_pause_button = play_;
    s.stop_button = stop_;
    s.mute_button = mute_;
    s.custom_subs = custom_subs;
    s.media_from_url = media_from_url;
    s.media_text = media_text_;
    s.subs_text = subs_text_;
    s.subs_picker = subs_picker_;
    s.device_list = list_;
    s.now_playing_label = now_playing_;
    s.volume_level_label = volume_level_;
    s.volume_slider = volume_slider_;
    s.muted_label = muted_;
    s.position_bar = position_bar_;
    s.transcode_note = transcode_note_;
}

// The file row with its preview and clear buttons, the subtitle row, both under their labels.
QLayout* MainTab::media_rows() {
    auto* media_row = flat_row();
    media_row->addWidget(media_text_, 1);
    media_row->addWidget(preview);
    media_row->addWidget(clear_media);

    auto* subs_row = flat_row();
    subs_row->addWidget(subs_picker_, 1);
    subs_row->addWidget(subs_text_, 1);
    subs_row->addWidget(clear_subs);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(file_label, media_row);
    form->addRow(subs_label, subs_row);
    return form;
}

// The playback buttons with the volume level beside them, and under them the position row and
// the line that says what plays where.
QLayout* MainTab::playback_rows() {
    auto* button_row = new QWidget(this);
    auto* row_layout = new MainButtonsLayout(1, button_row);
    row_layout->max_edge_width = kPlaybackButtonWidth;
    for (QWidget* w : {static_cast<QWidget*>(play_), static_cast<QWidget*>(volume_down),
                       static_cast<QWidget*>(mute_), static_cast<QWidget*>(volume_up),
                       static_cast<QWidget*>(stop_)}) {
        row_layout->addWidget(w);
    }
    // Shrinks to the buttons' minimum, grows no further than Play and Stop at their widest.
    button_row->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);

    auto* buttons = flat_row();
    buttons->addWidget(button_row, 1);
    buttons->addSpacing(6);
    buttons->addWidget(muted_);
    buttons->addSpacing(6);
    buttons->addWidget(volume_slider_);
    buttons->addSpacing(6);
    buttons->addWidget(volume_level_);
    buttons->addStretch(1);

    auto* rows = new QVBoxLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(buttons);
    rows->addWidget(position_bar_);
    rows->addWidget(now_playing_);
    return rows;
}

// "Select Device:" with the theme's standard margin, the Rescan button at the right.
QLayout* MainTab::device_header() {
    auto* header = flat_row();
    const int pad = style()->pixelMetric(QStyle::PM_LayoutTopMargin);
    header->setContentsMargins(pad, pad, 0, pad);
    header->addWidget(device_label);
    header->addStretch(1);
    header->addWidget(rescan_button);
    return header;
}

void MainTab::lay_out() {
    auto* chooser_grid = new QGridLayout;
    chooser_grid->addWidget(media_chooser, 0, 0);
    chooser_grid->addWidget(subs_chooser, 0, 1);

    auto* check_row = new QHBoxLayout;
    for (QCheckBox* c :
         {media_from_url, custom_subs, loop_selected, auto_next, transcode, burn_subs}) {
        check_row->addWidget(c);
    }
    check_row->addStretch(1);

    auto* top = new QVBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addLayout(chooser_grid);
    top->addLayout(media_rows());
    top->addLayout(check_row);
    top->addWidget(transcode_note_);
    top->addLayout(playback_rows());
    top->addLayout(device_header());

    auto* whole = new QVBoxLayout(this);
    whole->setContentsMargins(0, 0, 0, 0);
    whole->addLayout(top);
    whole->addWidget(list_, 1);
}

// Tab walks the controls as they stand on the screen: row by row, left to right.
void MainTab::set_keyboard_order() {
    const std::vector<QWidget*> order = {
        media_chooser, subs_chooser,   media_text_,
        preview,       clear_media,    subs_picker_,
        subs_text_,    clear_subs,     media_from_url,
        custom_subs,   loop_selected,  auto_next,
        transcode,     burn_subs,      play_,
        volume_down,   mute_,          volume_up,
        stop_,         volume_slider_, position_bar_->slider(),
        rescan_button, list_,
    };
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
}

void MainTab::connect_handlers() {
    DesktopState* sp = &screen;
    on_press(media_chooser, [sp] { media_action(*sp); });
    on_press(subs_chooser, [sp] { subs_action(*sp); });
    on_press(play_, [sp] { play_action(*sp); });
    on_press(stop_, [sp] { stop_action(*sp); });
    on_press(volume_up, [sp] { volume_action(*sp, true); });
    on_press(mute_, [sp] { mute_action(*sp); });
    on_press(volume_down, [sp] { volume_action(*sp, false); });
    // A level asked for on the slider goes to the renderer when the handle is let go, or at once
    // for a key, a wheel turn or a click beside the handle.
    QSlider* slider = volume_slider_;
    auto send_level = [sp, slider] {
        const int level = slider->value();
        spawn([sp, level] { set_volume_action(*sp, level); });
    };
    connect(slider, &QSlider::valueChanged, this, [slider, send_level] {
        if (!slider->isSliderDown()) {
            send_level();
        }
    });
    connect(slider, &QSlider::sliderReleased, this, send_level);
    on_press(clear_media, [sp] { clear_media_action(*sp); });
    on_press(clear_subs, [sp] { clear_subs_action(*sp); });
    connect(preview, &QPushButton::clicked, this, [this] { (void)press_preview(); });
    auto ctx = devices;
    connect(rescan_button, &QPushButton::clicked, this, [ctx] { rescan_devices(ctx); });

    install_device_selection(devices);
    connect(transcode, &QCheckBox::toggled, this, [sp](bool on) {
        sp->transcode = on;
        // The hint is taken: the next cast converts the media.
        if (on) {
            show_transcode_note(QString(), *sp);
        }
    });
    // The note is about the file it was told for.
    connect(media_text_, &QLineEdit::textChanged, this,
            [sp] { show_transcode_note(QString(), *sp); });
    connect(loop_selected, &QCheckBox::toggled, this, [sp](bool on) { sp->loop_selected = on; });
    connect(auto_next, &QCheckBox::toggled, this, [sp](bool on) { sp->auto_next = on; });
    connect(custom_subs, &QCheckBox::toggled, subs_chooser, &QPushButton::setEnabled);
    subs_picker_->follow(custom_subs, subs_text_);
    connect(media_from_url, &QCheckBox::toggled, this, [this](bool on) { set_url_mode(on); });
    // Enter in the URL casts it, as Play does.
    connect(media_text_, &QLineEdit::returnPressed, this, [this, sp] {
        if (media_from_url->isChecked() && play_->isEnabled()) {
            spawn([sp] { play_action(*sp); });
        }
    });
}

void MainTab::start_background_tasks() {
    auto ctx = devices;
    spawn([ctx] { startup_fill(ctx); });
    refresh_ = refresh_device_list(devices);
    mute_poll_ = poll_mute_state(screen);
}

void MainTab::set_url_mode(bool on) {
    QLineEdit* media_text = screen.media_text;
    // The subtitles found for the last file are not the stream's: a URL cast carries only the
    // subtitles chosen for it, and a file chosen after the URL finds its own.
    clear_subs_action(screen);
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
    QWidget* top = screen.window ? static_cast<QWidget*>(screen.window) : window();
    if (watched != top || !top->isVisible()) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        return false;
    }
    // A push button ignores Enter outside dialogs; here it presses the focused button or check
    // box, as Space does.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if (button == nullptr || !button->isEnabled() || button->window() != top) {
            return false;
        }
        button->animateClick();
        return true;
    }
    // The focused control had its chance at the key and passed it on; an entry that takes text
    // may still pass a key it has no use for, which stays text all the same.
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
