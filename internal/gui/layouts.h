#pragma once
// The playback button row's own layout: Play at the left edge and Stop at the right share all
// width that the fixed-width buttons between them leave free, up to max_edge_width each when that
// is set (in a wide window two 640-pixel buttons read as bars, not buttons), and every button
// keeps its minimum height (scaled by button_height). The geometry is a pure function so it can be
// checked apart from any widget.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>
#include <vector>

namespace velza::gui {

// The row's minimum size: the sum of the minimum widths, and the last object's minimum height
// times button_height. Zero by zero with no objects.
[[nodiscard]] QSize main_buttons_min_size(const std::vector<QSize>& mins, float button_height);

// Places the objects left to right, starting at x = 0 and y = 0, without gaps: the first and the
// last get half of the width that the middle ones leave, at most max_edge (0: no limit) but never
// less than their own minimum; the middle ones their minimum width.
[[nodiscard]] std::vector<QRect> main_buttons_place(const std::vector<QSize>& mins, QSize container,
                                                    float button_height, int max_edge = 0);

// The widest the main tab lets Play and Stop grow.
inline constexpr int kPlaybackButtonWidth = 150;

class MainButtonsLayout : public QLayout {
  public:
    explicit MainButtonsLayout(float button_height = 1, QWidget* parent = nullptr);
    ~MainButtonsLayout() override;

    float button_height;
    int max_edge_width = 0;  // 0: Play and Stop take all the free width

    // The two operations of the custom layout.
    [[nodiscard]] QSize min_size() const;
    void lay_out(const QRect& container);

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
