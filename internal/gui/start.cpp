#include "internal/gui/start.h"

#include <unistd.h>
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <csignal>
#include <cstdio>

#include "internal/gui/about.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/main_window.h"
#include "internal/gui/settings.h"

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

// Ends the application when the main window closes, even while preview windows stand open.
class QuitOnClose : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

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
    window->resize(content.width(), static_cast<int>(content.height() * 1.3));
    if (QScreen* s = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = s->availableGeometry();
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(area.center());
        window->move(frame.topLeft());
    }
    return tabs;
}

void run_desktop_window(const std::string& version) {
    // A renderer that hangs up must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto screen = make_desktop_state(version);
    build_window(*screen, MainWindowOptions{});
    QMainWindow* window = screen->window;
    window->installEventFilter(new QuitOnClose(window));
    window->show();
    QApplication::exec();
    // Casting threads may still be at work; nothing of theirs needs to be unwound.
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace velza::gui
