#include "internal/gui/visible_check_box.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>

namespace velza::gui {

VisibleCheckBox::VisibleCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    follow();
}

bool VisibleCheckBox::event(QEvent* e) {
    const bool done = QCheckBox::event(e);
    if (e->type() == QEvent::ApplicationPaletteChange) {
        follow();
    }
    return done;
}

void VisibleCheckBox::changeEvent(QEvent* e) {
    QCheckBox::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) {
        follow();
    }
}

void VisibleCheckBox::follow() {
    // Setting the palette sends a PaletteChange of its own.
    if (following_) {
        return;
    }
    following_ = true;
    const QPalette app = QApplication::palette();
    const bool dark =
        app.color(QPalette::Window).lightness() < app.color(QPalette::WindowText).lightness();
    if (dark) {
        // The outline is drawn from Window (darker by 40 percent); the square is filled with
        // Base. A palette made empty sets no role but these.
        QPalette own;
        own.setResolveMask(0);
        own.setColor(QPalette::Window, app.color(QPalette::WindowText).darker(115));
        own.setColor(QPalette::Base, app.color(QPalette::Base).darker(130));
        own.setColor(QPalette::Disabled, QPalette::Window,
                     app.color(QPalette::Window).lighter(150));
        setPalette(own);
    } else if (testAttribute(Qt::WA_SetPalette)) {
        setPalette(QPalette());
        setAttribute(Qt::WA_SetPalette, false);
    }
    following_ = false;
}

}  // namespace velza::gui
