#include "internal/gui/layouts.h"

#include <QWidget>

namespace velza::gui {

QSize mainButtonsMinSize(const std::vector<QSize>& mins, float buttonHeight) {
    if (mins.empty()) {
        return {0, 0};
    }
    int width = 0;
    for (const QSize& m : mins) {
        width += m.width();
    }
    return {width, static_cast<int>(static_cast<float>(mins.back().height()) * buttonHeight)};
}

std::vector<QRect> mainButtonsPlace(const std::vector<QSize>& mins, QSize container,
                                    float buttonHeight) {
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
        const int w = (i == 0 || i == n - 1) ? edge : mins[i].width();
        const int h = static_cast<int>(static_cast<float>(mins[i].height()) * buttonHeight);
        out.emplace_back(x, 0, w, h);
        x += w;
    }
    return out;
}

mainButtonsLayout::mainButtonsLayout(float height, QWidget* parent)
    : QLayout(parent), buttonHeight(height) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

mainButtonsLayout::~mainButtonsLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

std::vector<QSize> mainButtonsLayout::minimums() const {
    std::vector<QSize> mins;
    mins.reserve(static_cast<std::size_t>(items_.size()));
    for (QLayoutItem* item : items_) {
        mins.push_back(item->minimumSize());
    }
    return mins;
}

QSize mainButtonsLayout::MinSize() const {
    return mainButtonsMinSize(minimums(), buttonHeight);
}

void mainButtonsLayout::Layout(const QRect& container) {
    const std::vector<QRect> rects = mainButtonsPlace(minimums(), container.size(), buttonHeight);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        items_[static_cast<qsizetype>(i)]->setGeometry(rects[i].translated(container.topLeft()));
    }
}

void mainButtonsLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int mainButtonsLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* mainButtonsLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* mainButtonsLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

QSize mainButtonsLayout::sizeHint() const {
    return MinSize();
}

QSize mainButtonsLayout::minimumSize() const {
    return MinSize();
}

Qt::Orientations mainButtonsLayout::expandingDirections() const {
    return Qt::Horizontal;
}

void mainButtonsLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    Layout(rect);
}

}  // namespace velza::gui
