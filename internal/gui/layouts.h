#pragma once
// The playback button row's own layout: Play at the left edge and Stop at the right share all
// width that the fixed-width buttons between them leave free, and every button keeps its minimum
// height (scaled by buttonHeight). The geometry is a pure function so it can be checked apart
// from any widget.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <vector>

namespace velza::gui {

// The row's minimum size: the sum of the minimum widths, and the last object's minimum height
// times buttonHeight. Zero by zero with no objects.
[[nodiscard]] QSize mainButtonsMinSize(const std::vector<QSize>& mins, float buttonHeight);

// Places the objects left to right, starting at x = 0 and y = 0, without gaps: the first and the
// last get half of the width that the middle ones leave; the middle ones their minimum width.
[[nodiscard]] std::vector<QRect> mainButtonsPlace(const std::vector<QSize>& mins, QSize container,
                                                  float buttonHeight);

class mainButtonsLayout : public QLayout {
  public:
    explicit mainButtonsLayout(float buttonHeight = 1, QWidget* parent = nullptr);
    ~mainButtonsLayout() override;

    float buttonHeight;

    // The two operations of the custom layout.
    [[nodiscard]] QSize MinSize() const;
    void Layout(const QRect& container);

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

  private:
    [[nodiscard]] std::vector<QSize> minimums() const;
    QList<QLayoutItem*> items_;
};

}  // namespace velza::gui
