// Queues widget changes and dialogs onto the GUI thread, and starts work on threads of its own.

#include "internal/gui/ui_thread.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QWidget>
#include <thread>

namespace velza::gui {

bool on_gui_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn, QObject* context) {
    QObject* target = context != nullptr ? context : QCoreApplication::instance();
    if (target == nullptr || !fn) {
        return;
    }
    if (on_gui_thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

void post_and_wait(const std::function<void()>& fn, QObject* context) {
    QObject* target = context != nullptr ? context : QCoreApplication::instance();
    if (target == nullptr || !fn) {
        return;
    }
    if (on_gui_thread()) {
        fn();
        return;
    }
    // Qt releases the waiting thread also when the call is dropped because target died.
    QMetaObject::invokeMethod(target, fn, Qt::BlockingQueuedConnection);
}

void spawn(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Work hands its errors to dialogs itself; an exception from a library must not end
            // the whole process through std::terminate.
        }
    }).detach();
}

namespace {

// Qt labels the details button "Show Details..." and turns it into "Hide Details..." on every
// press; ours says it plainly. Qt relabels it in a handler connected only when the box is shown,
// after ours, so ours follows once the press has been handled.
void relabel_details_button(QPushButton* b) {
    const bool hide = b->text().startsWith(QStringLiteral("Hide"));
    b->setText(hide ? QStringLiteral("Hide details") : QStringLiteral("Show details"));
    b->setAccessibleName(b->text());
}

void label_details_button(QMessageBox* box) {
    for (QPushButton* b : box->findChildren<QPushButton*>()) {
        if (!b->text().startsWith(QStringLiteral("Show Details"))) {
            continue;
        }
        relabel_details_button(b);
        b->setToolTip(QStringLiteral("Show the full error"));
        QObject::connect(b, &QPushButton::clicked, b, [b] {
            // Qt has set its own label by the time this runs.
            QMetaObject::invokeMethod(
                b, [b] { relabel_details_button(b); }, Qt::QueuedConnection);
        });
    }
}

void show_box(QWidget* window, QMessageBox::Icon icon, const std::string& title,
              const std::string& message, const std::string& details = {},
              const std::string& informative = {}) {
    QPointer<QWidget> owner(window);
    auto show = [owner, icon, title = QString::fromStdString(title),
                 text = QString::fromStdString(message), more = QString::fromStdString(details),
                 next = QString::fromStdString(informative)] {
        // A window-modal box opened with open() leaves the event loop running: the caller goes
        // on, and several dialogs may stand at once, as messages of separate actions should.
        auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, owner.data());
        if (!next.isEmpty()) {
            box->setInformativeText(next);
        }
        if (!more.isEmpty()) {
            box->setDetailedText(more);
            label_details_button(box);
        }
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
    };
    post(std::move(show), window);
}

}  // namespace

void show_error(QWidget* window, const std::string& message, const std::string& details) {
    show_box(window, QMessageBox::Critical, "Error", message, details);
}

void show_warning(QWidget* window, const std::string& message, const std::string& next) {
    show_box(window, QMessageBox::Warning, "Velza", message, {}, next);
}

void show_information(QWidget* window, const std::string& title, const std::string& message) {
    show_box(window, QMessageBox::Information, title, message);
}

}  // namespace velza::gui
