#pragma once
// The check box of the main tab that stays visible in every theme, also one chosen at run time.

#include <QCheckBox>
#include <QString>

class QEvent;
class QWidget;

namespace velza::gui {

// Fusion draws a check box's square in the window colour made darker, which on a dark window is
// dark grey on dark grey. Under a dark palette the box takes an outline the eye finds; under a
// light one it keeps the style's own look.
//
// Only the three roles of the outline and the square are the box's own: the rest stays inherited,
// so a later theme reaches the label at once, and the window's new palette reaches the box as a
// PaletteChange (a box whose palette were all its own would get none), on which the own roles are
// dropped or renewed. ApplicationPaletteChange, which Qt sends to top-level widgets only, is
// watched in event() as well, for a box that is a window of its own. GUI thread only.
class VisibleCheckBox : public QCheckBox {
  public:
    VisibleCheckBox(const QString& text, QWidget* parent);

  protected:
    bool event(QEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    void follow();

    bool following_ = false;  // GUI thread only: set while follow() sets the palette
};

}  // namespace velza::gui
