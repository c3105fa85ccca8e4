// The desktop screen record, its constructor, the error dialog and the two button views.

#include "internal/gui/desktop_state.h"

#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVariant>
#include <filesystem>
#include <system_error>

#include "internal/gui/error_dialog.h"
#include "internal/gui/icons.h"
#include "internal/gui/settings.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

DesktopState::DesktopState() = default;

DesktopState::~DesktopState() {
    // The window owns every widget of the record. Widgets die on the GUI thread only; with the
    // application already gone there is nothing left to free them safely, so they are left.
    if (window == nullptr || QCoreApplication::instance() == nullptr) {
        return;
    }
    if (on_gui_thread()) {
        delete window;
    } else {
        window->deleteLater();
    }
}

std::string DesktopState::state_under_lock() const {
    std::shared_lock lock(mu);
    return last_status;
}

void DesktopState::set_state_under_lock(const std::string& state) {
    std::unique_lock lock(mu);
    last_status = state;
}

namespace {

const std::vector<std::string>& media_format_list() {
    static const std::vector<std::string> formats = {
        ".mp4", ".avi", ".mkv",  ".mpeg", ".mov", ".webm", ".m4v",
        ".mpv", ".mp3", ".flac", ".wav",  ".jpg", ".jpeg", ".png",
    };
    return formats;
}

void ensure_application() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // QApplication keeps references to argc and argv for its whole life, and the application
    // lives as long as the process, so both are static and the object is never deleted.
    static int argc = 1;
    static char name[] = "velza";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

}  // namespace

std::shared_ptr<DesktopState> make_desktop_state(const std::string& version) {
    ensure_application();
    QCoreApplication::setApplicationName("velza");
    QGuiApplication::setDesktopFileName(kAppID);

    // Applied before any widget exists, the window among them, so nothing is ever drawn in the
    // wrong variant. A top-level widget that has never been shown has no native window yet, and
    // a palette set on the application then does not reach it: a window made first would keep
    // the system's variant until the next switch, and everything put into it would inherit it
    // (check boxes with the dark outline on a light window after a switch to "Light").
    set_app_theme(ThemeChoice{stored_theme()});

    auto* window = new QMainWindow;
    window->setWindowTitle("Velza");

    std::error_code ec;
    std::string folder = std::filesystem::current_path(ec).string();
    if (ec) {
        folder.clear();
    }

    auto screen = std::make_shared<DesktopState>();
    screen->window = window;
    screen->media_folder = folder;
    screen->media_extensions = media_format_list();
    screen->version = version;
    return screen;
}

QString error_dialog_text(const Error& err) {
    return explain_error(err).headline;
}

void report_error(QWidget* window, const Error& err) {
    const ErrorDialogText text = explain_error(err);
    show_error(window, text.headline.toStdString(), text.details.toStdString());
}

void report_error(QWidget* window, const std::optional<Error>& err) {
    if (err) {
        report_error(window, *err);
    }
}

void report_error(QWidget* window, const Status& st) {
    if (!st) {
        report_error(window, st.error());
    }
}

namespace {

// Asks the style for its picture each time one is drawn, so a change of theme shows at once. The
// picture is taken at the pixel size of the device it lands on: a 16-point icon on a screen of
// scale 2 is drawn from the style's 32-pixel picture, not blown up from the 16-pixel one.
class MediaIconEngine : public QIconEngine {
  public:
    explicit MediaIconEngine(QStyle::StandardPixmap name) : name_(name) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = p->device() != nullptr ? p->device()->devicePixelRatioF() : 1.0;
        QPixmap pm = scaledPixmap(rect.size() * scale, mode, state, scale);
        pm.setDevicePixelRatio(scale);
        p->drawPixmap(rect, pm);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // size is in device pixels.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal /*scale*/) override {
        // Asked at scale 1 for the device size, so the style hands its largest fitting picture.
        QPixmap pm =
            QApplication::style()->standardIcon(name_).pixmap(size, qreal(1.0), mode, state);
        pm.setDevicePixelRatio(1.0);
        const QPalette pal = QApplication::palette();
        if (pm.isNull() || pal.color(QPalette::ButtonText).lightness() <=
                               pal.color(QPalette::Button).lightness()) {
            return pm;
        }
        const QColor ink = pal.color(
            mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::ButtonText);
        // Painted on a copy of its own: the style's picture is shared with its cache.
        QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter painter(&img);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(img.rect(), ink);
        }
        return QPixmap::fromImage(std::move(img));
    }
    QIconEngine* clone() const override { return new MediaIconEngine(name_); }

  private:
    QStyle::StandardPixmap name_;
};

}  // namespace

QIcon media_icon(QStyle::StandardPixmap name) {
    return QIcon(new MediaIconEngine(name));
}

QString play_pause_tip(const std::string& word) {
    return word == "Pause" ? QStringLiteral("Pause the cast (Space or P)")
                           : QStringLiteral(
                                 "Play the chosen media on the chosen renderer (Space or P "
                                 "resumes a paused cast)");
}

void set_play_pause_enabled(QPushButton* button, bool on) {
    constexpr char kRefocus[] = "velzaTakesFocusBack";
    QWidget* row = button->parentWidget();
    if (!on) {
        if (button->hasFocus() && row != nullptr) {
            row->setFocusPolicy(Qt::ClickFocus);
            row->setFocus(Qt::OtherFocusReason);
            button->setProperty(kRefocus, true);
        }
        button->setEnabled(false);
        return;
    }
    button->setEnabled(true);
    if (button->property(kRefocus).toBool()) {
        button->setProperty(kRefocus, false);
        if (row != nullptr && row->hasFocus()) {
            button->setFocus(Qt::OtherFocusReason);
        }
    }
}

void set_play_pause_view(const std::string& word, DesktopState& screen) {
    QPushButton* button = screen.play_pause_button;
    if (button == nullptr) {
        return;
    }
    // The button is the context: a change queued for a button that is gone is dropped.
    post(
        [button, word] {
            set_play_pause_enabled(button, true);
            if (word == "Play") {
                button->setText("Play");
                button->setIcon(media_icon(QStyle::SP_MediaPlay));
            } else if (word == "Pause") {
                button->setText("Pause");
                button->setIcon(media_icon(QStyle::SP_MediaPause));
            } else {
                return;
            }
            button->setToolTip(play_pause_tip(word));
            button->setAccessibleName(QString::fromStdString(word));
            button->update();
        },
        button);
}

void set_mute_unmute_view(const std::string& word, DesktopState& screen) {
    QPushButton* button = screen.mute_button;
    if (button == nullptr || (word != "Mute" && word != "Unmute")) {
        return;
    }
    const Glyph icon = word == "Mute" ? Glyph::SpeakerMuted : Glyph::Speaker;
    post(
        [button, icon, name = QString::fromStdString(word)] {
            button->setIcon(line_icon(icon));
            button->setToolTip(name);
            button->setAccessibleName(name);
            button->update();
        },
        button);
    // The icon alone is easy to misread: the state in words beside it.
    if (QLabel* words = screen.muted_label) {
        const bool muted = word == "Unmute";
        post([words, muted] { words->setText(muted ? QStringLiteral("Muted") : QString()); },
             words);
    }
}

QString now_playing_line(const std::string& media, const std::string& renderer,
                         const std::string& state) {
    if (media.empty()) {
        return {};
    }
    QString line = QString::fromStdString(media);
    if (!renderer.empty()) {
        line += QStringLiteral(" on ") + QString::fromStdString(renderer);
    }
    if (!state.empty()) {
        line += QStringLiteral(" - ") + QString::fromStdString(state);
    }
    return line;
}

void clear_stale_line(DesktopState& screen) {
    {
        std::lock_guard lk(screen.fields_mu);
        if (screen.queue) {
            return;  // the line is about the cast that plays
        }
    }
    if (QLabel* line = screen.now_playing_label) {
        post([line] { line->setText(QString()); }, line);
    }
}

void show_cast_state(const std::string& state, DesktopState& screen) {
    std::string media, renderer;
    {
        std::lock_guard lk(screen.fields_mu);
        media = screen.cast_media;
        renderer = screen.cast_renderer;
    }
    const bool casting =
        state == "Playing" || state == "Paused" || state == "Starting" || state == "Showing";
    if (QPushButton* stop = screen.stop_button) {
        post([stop, casting] { stop->setEnabled(casting); }, stop);
    }
    if (QLabel* line = screen.now_playing_label) {
        post([line, text = now_playing_line(media, renderer, state)] { line->setText(text); },
             line);
    }
}

void show_volume_level(int level, DesktopState& screen) {
    if (QLabel* label = screen.volume_level_label) {
        post(
            [label, level] {
                label->setText(level < 0 ? QString() : QStringLiteral("Volume %1").arg(level));
            },
            label);
    }
    if (QSlider* slider = screen.volume_slider; slider != nullptr && level >= 0) {
        post(
            [slider, level] {
                // The user's hand wins over the renderer's word while it holds the handle.
                if (slider->isSliderDown()) {
                    return;
                }
                const QSignalBlocker quiet(slider);
                slider->setValue(level);
                slider->setEnabled(true);
            },
            slider);
    }
}

void show_volume_range(const cast::VolumeRange& range, DesktopState& screen) {
    QSlider* slider = screen.volume_slider;
    if (slider == nullptr) {
        return;
    }
    const int step = cast::volume_step_of(range);
    post(
        [slider, range, step] {
            const QSignalBlocker quiet(slider);
            slider->setRange(range.min, range.max);
            slider->setSingleStep(step);
            slider->setPageStep(step);
        },
        slider);
}

QString unlisted_type_note(const std::string& media_type, bool transcodable) {
    // A file of no known kind is announced as "/": what the user needs to hear is that.
    if (media_type == "/") {
        return QStringLiteral("The type of the media is unknown; the renderer may not play it.");
    }
    QString text = QStringLiteral("The renderer does not list %1 as playable")
                       .arg(QString::fromStdString(media_type));
    return text + (transcodable ? QStringLiteral("; try Transcode.") : QStringLiteral("."));
}

void show_transcode_note(const QString& text, DesktopState& screen) {
    QLabel* label = screen.transcode_note;
    if (label == nullptr) {
        return;
    }
    post(
        [label, text] {
            label->setText(text);
            label->setVisible(!text.isEmpty());
        },
        label);
}

}  // namespace velza::gui
