/*
 * Puts the window into its stopped state and posts a resume dialog to the GUI thread. The dialog
 * pointer in the desktop state is read and written only in the posted work and the dialog's own
 * handlers, so callers on other threads never touch it directly. Pressing Resume starts a worker
 * that holds the session and hands the outcome to the error report.
 */
#include "internal/gui/restart_offer.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "cast/media_time.h"
#include "cast/session.h"
#include "internal/gui/desktop_state.h"
#include "internal/gui/ui_thread.h"

namespace velza::gui {

void offer_resume(DesktopState& s, std::shared_ptr<cast::CastSession> session,
                  std::chrono::seconds at) {
    set_play_pause_view("Play", s);
    s.set_state_under_lock("Stopped");
    show_cast_state("Stopped", s);
    QMainWindow* window = s.window;
    // The posted work can run after this call returns, so the desktop state has to outlive it.
    DesktopState* sp = &s;
    post(
        [sp, window, session = std::move(session), at] {
            if (sp->resume_box != nullptr) {
                sp->resume_box->close();
            }
            auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Velza"),
                                        QStringLiteral("The renderer restarted"),
                                        QMessageBox::NoButton, window);
            box->setInformativeText(QStringLiteral("The cast can go on from %1.")
                                        .arg(QString::fromStdString(cast::format_media_time(at))));
            QPushButton* resume = box->addButton(QStringLiteral("Resume"), QMessageBox::AcceptRole);
            // Qt takes this reject button as the escape button, so Escape and close() dismiss the
            // box without choosing Resume.
            box->addButton(QMessageBox::Close);
            box->setDefaultButton(resume);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            sp->resume_box = box;
            QObject::connect(box, &QObject::destroyed, window, [sp, box] {
                // Deletion on close is deferred, so an old box can be destroyed after a newer one
                // is stored; the comparison keeps the newer pointer.
                if (sp->resume_box == box) {
                    sp->resume_box = nullptr;
                }
            });
            QObject::connect(resume, &QPushButton::clicked, box, [window, session] {
                // The resume talks to the renderer: never on the GUI thread.
                spawn([window, session] { report_error(window, session->resume_after_restart()); });
            });
            box->open();
        },
        window);
}

void close_resume_offer(DesktopState& s) {
    DesktopState* sp = &s;
    post(
        [sp] {
            if (sp->resume_box != nullptr) {
                sp->resume_box->close();
            }
        },
        s.window);
}

}  // namespace velza::gui
