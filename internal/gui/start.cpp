#include "internal/gui/start.h"

#include <unistd.h>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/gui/about.h"
#include "internal/gui/actions.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/main_window.h"
#include "internal/gui/settings.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

namespace {

// A tab's content with the style's standard margin around it.
QWidget* padded(QWidget* content) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    const int m = box->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    layout->setContentsMargins(m, m, m, m);
    layout->addWidget(content);
    return box;
}

// Before the window is shown the window manager has not framed it yet; its title bar and borders
// are then taken to be about as high as the style's own title bar.
QSize expected_frame(QWidget* window) {
    const QSize known = window->frameGeometry().size() - window->geometry().size();
    if (known.width() > 0 || known.height() > 0) {
        return known;
    }
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    return {8, title + 8};
}

// Ends the application when the main window closes, even while preview windows stand open. A
// cast in progress is stopped on the renderer first, so the TV does not go on playing from a
// server that is gone: the window goes at once, the process when the renderer has taken the
// Stop or kCloseStopBound has passed, whichever comes first.
class QuitOnClose : public QObject {
  public:
    QuitOnClose(DesktopState& screen, std::function<void()> quit, QObject* parent)
        : QObject(parent), screen_(screen), quit_(std::make_shared<Once>(std::move(quit))) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) {
            return QObject::eventFilter(watched, event);
        }
        if (closing_ || !cast_active(screen_)) {
            quit_->run();
            return QObject::eventFilter(watched, event);
        }
        closing_ = true;
        event->ignore();
        if (auto* w = qobject_cast<QWidget*>(watched)) {
            w->hide();
        }
        DesktopState* s = &screen_;
        auto quit = quit_;
        spawn([s, quit] {
            stop_for_exit(*s);
            post([quit] { quit->run(); });
        });
        QTimer::singleShot(kCloseStopBound, qApp, [quit] { quit->run(); });
        return true;
    }

  private:
    // The Stop's end and the bound both try; the first one ends the process.
    struct Once {
        explicit Once(std::function<void()> f) : fn(std::move(f)) {}
        void run() {
            if (!done.exchange(true) && fn) {
                fn();
            }
        }
        std::function<void()> fn;
        std::atomic<bool> done{false};
    };

    DesktopState& screen_;
    std::shared_ptr<Once> quit_;
    bool closing_ = false;
};

// Qt's platform start-up reports a display it can't open as warnings and then a fatal message,
// after which it aborts. While the application is made, those messages are kept here instead;
// the fatal one ends the process our way, with the warning that named the cause.
std::mutex startup_mu;
std::string startup_reason;  // guarded by startup_mu
OpenFailure* startup_failure = nullptr;
QtMessageHandler previous_handler = nullptr;

void startup_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        std::lock_guard lk(startup_mu);
        if (startup_reason.empty() && type >= QtWarningMsg) {
            startup_reason = text.trimmed().toStdString();
        }
        return;
    }
    std::string reason;
    {
        std::lock_guard lk(startup_mu);
        reason = startup_reason.empty() ? text.section('\n', 0, 0).trimmed().toStdString()
                                        : startup_reason;
    }
    const Error err("cannot open the desktop window: " + reason);
    if (startup_failure != nullptr && *startup_failure) {
        (*startup_failure)(err);
    }
    std::fprintf(stderr, "Encountered error(s): %s\n", err.message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
    (void)context;
}

}  // namespace

QRect window_placement(QSize wanted, QSize minimum, const QRect& area, QSize frame) {
    const QSize room = (area.size() - frame).expandedTo(QSize(0, 0));
    QSize size = wanted.boundedTo(room);
    // The content can't be smaller than its minimum; when that does not fit either, it still
    // opens at its minimum, top-left in the area, so at least the title and tabs are reachable.
    size = size.expandedTo(minimum.boundedTo(wanted));
    const QSize outer = size + frame;
    QPoint at(area.x() + (area.width() - outer.width()) / 2,
              area.y() + (area.height() - outer.height()) / 2);
    at.setX(std::max(at.x(), area.x()));
    at.setY(std::max(at.y(), area.y()));
    return {at, size};
}

void place_on_screen(QWidget* window, QSize wanted, QScreen* screen) {
    QScreen* s = screen ? screen : window->screen();
    if (s == nullptr) {
        s = QGuiApplication::primaryScreen();
    }
    if (s == nullptr) {
        window->resize(wanted);
        return;
    }
    const QRect place = window_placement(wanted, window->minimumSizeHint(), s->availableGeometry(),
                                         expected_frame(window));
    window->resize(place.size());
    window->move(place.topLeft());
}

Status display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        return {};  // a platform asked for by name speaks for itself
    }
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return fail("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    return {};
}

void install_close_handler(DesktopState& screen, QWidget* window, std::function<void()> quit) {
    window->installEventFilter(new QuitOnClose(screen, std::move(quit), window));
}

QTabWidget* build_window(DesktopState& screen, const MainWindowOptions& options) {
    auto* tabs = new QTabWidget;
    tabs->addTab(padded(main_window(screen, options)), QStringLiteral("Velza"));
    tabs->addTab(padded(settings_window(screen)), QStringLiteral("Settings"));
    tabs->addTab(about_window(screen), QStringLiteral("About"));
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs](int index) {
        if (QWidget* w = tabs->widget(index)) {
            w->update();
        }
    });
    QMainWindow* window = screen.window;
    window->setCentralWidget(tabs);

    const QSize content = window->sizeHint();
    place_on_screen(window, QSize(content.width(), static_cast<int>(content.height() * 1.3)));
    return tabs;
}

void run_desktop_window(const std::string& version, const OpenFailure& failed) {
    // A renderer that hangs up must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto fatal = [&](const Error& err) {
        if (failed) {
            failed(err);
        }
        std::fprintf(stderr, "Encountered error(s): %s\n", err.message().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    };
    if (auto st = display_available(); !st) {
        fatal(wrap("cannot open the desktop window", st.error()));
    }
    OpenFailure on_failure = failed;
    startup_failure = &on_failure;
    previous_handler = qInstallMessageHandler(startup_messages);
    auto screen = make_desktop_state(version);
    qInstallMessageHandler(previous_handler);
    startup_failure = nullptr;
    {
        // A warning of a start-up that went well still belongs on standard error.
        std::lock_guard lk(startup_mu);
        if (!startup_reason.empty()) {
            std::fprintf(stderr, "%s\n", startup_reason.c_str());
        }
    }

    build_window(*screen, MainWindowOptions{});
    QMainWindow* window = screen->window;
    // The close handler decides when the application ends, not the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    install_close_handler(*screen, window, [] {
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    window->show();
    // The window manager frames the window only once it is shown; a frame larger than foreseen
    // must not push the title bar off the screen.
    QTimer::singleShot(0, window, [window] {
        if (QScreen* s = window->screen()) {
            const QRect area = s->availableGeometry();
            const QRect frame = window->frameGeometry();
            if (!area.contains(frame)) {
                const QRect place = window_placement(window->size(), window->minimumSizeHint(),
                                                     area, frame.size() - window->size());
                window->resize(place.size());
                window->move(place.topLeft());
            }
        }
    });
    QApplication::exec();
    // Casting threads may still be at work; nothing of theirs needs to be unwound.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace velza::gui
