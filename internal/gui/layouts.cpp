/*
 * Sizes and places a single row of buttons, with the arithmetic in two free functions that know
 * only sizes and rectangles. MainButtonsLayout collects the minimum sizes of its items afresh for
 * each question Qt asks, passes them to those functions and moves the items to the rectangles that
 * come back. Rectangles and items are matched by index, so the order in which items are added is
 * their order from left to right.
 */
#include "internal/gui/layouts.h"

#include <QWidget>
#include <algorithm>

namespace velza::gui {

QSize main_buttons_min_size(const std::vector<QSize>& mins, float button_height) {
    if (mins.empty()) {
        return {0, 0};
    }
    int width = 0;
    for (const QSize& m : mins) {
        width += m.width();
    }
    return {width, static_cast<int>(static_cast<float>(mins.back().height()) * button_height)};
}

std::vector<QRect> main_buttons_place(const std::vector<QSize>& mins, QSize container,
                                      float button_height, int max_edge) {
    std::vector<QRect> out;
    const std::size_t n = mins.size();
    if (n == 0) {
        return out;
    }
    int rest = container.width();
    for (std::size_t i = 1; i + 1 < n; ++i) {
        rest -= mins[i].width();
    }
    const int edge = static_cast<int>(static_cast<float>(rest) * 0.5f);
    int x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int w = mins[i].width();
        if (i == 0 || i == n - 1) {
            // With minimum widths 60, 40, 60 in a container of 400, rest is 360 and edge 180; a
            // max_edge of 150 makes both outer buttons 150 wide, and the row ends at 340. The
            // outer max lets a button's own minimum win over the limit.
            w = max_edge > 0 ? std::max(std::min(edge, max_edge), w) : edge;
        }
        const int h = static_cast<int>(static_cast<float>(mins[i].height()) * button_height);
        out.emplace_back(x, 0, w, h);
        x += w;
    }
    return out;
}

MainButtonsLayout::MainButtonsLayout(float height, QWidget* parent)
    : QLayout(parent), button_height(height) {
    // The placement uses the whole rectangle and no gaps, so margins or spacing set here would
    // have no effect on it.
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

MainButtonsLayout::~MainButtonsLayout() {
    // The layout owns its items, and QLayout does not delete them; takeAt gives null once the list
    // is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

std::vector<QSize> MainButtonsLayout::minimums() const {
    std::vector<QSize> mins;
    mins.reserve(static_cast<std::size_t>(items_.size()));
    for (QLayoutItem* item : items_) {
        mins.push_back(item->minimumSize());
    }
    return mins;
}

QSize MainButtonsLayout::min_size() const {
    return main_buttons_min_size(minimums(), button_height);
}

void MainButtonsLayout::lay_out(const QRect& container) {
    const std::vector<QRect> rects =
        main_buttons_place(minimums(), container.size(), button_height, max_edge_width);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // The rectangles start at 0, 0, so they are moved to where the container lies in the
        // parent.
        items_[static_cast<qsizetype>(i)]->setGeometry(rects[i].translated(container.topLeft()));
    }
}

void MainButtonsLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int MainButtonsLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* MainButtonsLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index out of range is a
    // normal call.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* MainButtonsLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize MainButtonsLayout::sizeHint() const {
    const QSize least = min_size();
    const std::vector<QSize> mins = minimums();
    // With a single item front and back are the same button, and its growth would be counted
    // twice.
    if (max_edge_width <= 0 || mins.size() < 2) {
        return least;
    }
    // Room for both edge buttons at their widest.
    const int grow = std::max(0, max_edge_width - mins.front().width()) +
                     std::max(0, max_edge_width - mins.back().width());
    return {least.width() + grow, least.height()};
}

QSize MainButtonsLayout::minimumSize() const {
    return min_size();
}

Qt::Orientations MainButtonsLayout::expandingDirections() const {
    return Qt::Horizontal;
}

void MainButtonsLayout::setGeometry(const QRect& rect) {
    // The base class records the rectangle, which geometry() then reports; it moves no items.
    QLayout::setGeometry(rect);
    lay_out(rect);
}

}  // namespace velza::gui
