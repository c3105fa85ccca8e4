// The desktop screen record, its constructor, the error dialog and the two button views.

#include "internal/gui/gui.h"

#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <filesystem>
#include <system_error>

#include "internal/gui/settings.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

NewScreen::NewScreen() = default;

NewScreen::~NewScreen() {
    // The window owns every widget of the record. Widgets die on the GUI thread only; with the
    // application already gone there is nothing left to free them safely, so they are left.
    if (Current == nullptr || QCoreApplication::instance() == nullptr) {
        return;
    }
    if (onGuiThread()) {
        delete Current;
    } else {
        Current->deleteLater();
    }
}

std::string NewScreen::getScreenState() const {
    std::shared_lock lock(mu);
    return State;
}

void NewScreen::updateScreenState(const std::string& state) {
    std::unique_lock lock(mu);
    State = state;
}

namespace {

const std::vector<std::string>& mediaFormatList() {
    static const std::vector<std::string> formats = {
        ".mp4", ".avi", ".mkv",  ".mpeg", ".mov", ".webm", ".m4v",
        ".mpv", ".mp3", ".flac", ".wav",  ".jpg", ".jpeg", ".png",
    };
    return formats;
}

void ensureApplication() {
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

std::shared_ptr<NewScreen> InitDesktopNewScreen(const std::string& version) {
    ensureApplication();
    QCoreApplication::setApplicationName("velza");
    QGuiApplication::setDesktopFileName(kAppID);

    auto* window = new QMainWindow;
    window->setWindowTitle("Velza");

    std::error_code ec;
    std::string folder = std::filesystem::current_path(ec).string();
    if (ec) {
        folder.clear();
    }

    // Applied before the window gets any content, so nothing is ever drawn in the wrong variant.
    setAppTheme(velzaTheme{storedTheme()});

    auto screen = std::make_shared<NewScreen>();
    screen->Current = window;
    screen->currentmfolder = folder;
    screen->mediaFormats = mediaFormatList();
    screen->version = version;
    return screen;
}

QString checkText(const Error& err) {
    return QString::fromStdString(err.message())
        .replace(QStringLiteral(": "), QStringLiteral("\n"));
}

void check(QWidget* window, const Error& err) {
    showError(window, checkText(err).toStdString());
}

void check(QWidget* window, const std::optional<Error>& err) {
    if (err) {
        check(window, *err);
    }
}

void check(QWidget* window, const Status& st) {
    if (!st) {
        check(window, st.error());
    }
}

namespace {

// Asks the style for its picture each time one is drawn, so a change of theme shows at once.
class MediaIconEngine : public QIconEngine {
  public:
    explicit MediaIconEngine(QStyle::StandardPixmap name) : name_(name) {}

    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        p->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm = QApplication::style()->standardIcon(name_).pixmap(size, mode, state);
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

QIcon mediaIcon(QStyle::StandardPixmap name) {
    return QIcon(new MediaIconEngine(name));
}

void setPlayPauseView(const std::string& word, NewScreen& screen) {
    QPushButton* button = screen.PlayPause;
    if (button == nullptr) {
        return;
    }
    // The button is the context: a change queued for a button that is gone is dropped.
    post(
        [button, word] {
            button->setEnabled(true);
            if (word == "Play") {
                button->setText("Play");
                button->setIcon(mediaIcon(QStyle::SP_MediaPlay));
                button->update();
            } else if (word == "Pause") {
                button->setText("Pause");
                button->setIcon(mediaIcon(QStyle::SP_MediaPause));
                button->update();
            }
        },
        button);
}

void setMuteUnmuteView(const std::string& word, NewScreen& screen) {
    QPushButton* button = screen.MuteUnmute;
    if (button == nullptr || (word != "Mute" && word != "Unmute")) {
        return;
    }
    const auto icon = word == "Mute" ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume;
    post(
        [button, icon] {
            button->setIcon(button->style()->standardIcon(icon));
            button->update();
        },
        button);
}

}  // namespace velza::gui
