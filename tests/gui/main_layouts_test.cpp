// The playback button row: Play and Stop share the width the three small buttons leave.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include "internal/gui/layouts.h"
#include "internal/gui/limiter.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"

namespace velza::gui {
namespace {

// Checks the placement arithmetic on plain sizes, with no widgets involved. The middle objects
// keep their own widths and the first and last each take half of what is left: in the first case
// (600 - 3 * 40) / 2 = 240.
TEST(MainButtonsLayout, GeometryTable) {
    struct Case {
        const char* name;
        std::vector<QSize> mins;
        QSize container;
        float button_height;
        std::vector<QRect> want;
    };
    // Two rules are easy to miss here. The container's height plays no part: a container 5 high
    // still gives 20 * 1.5 = 30 and 30 * 1.5 = 45. Without a widest width the edge objects ignore
    // their minimum: in the last case (60 - 40) / 2 = 10, although they ask for 70.
    const std::vector<Case> cases = {
        {"row of 600 with three 40-wide buttons",
         {{70, 30}, {40, 30}, {40, 30}, {40, 30}, {70, 30}},
         {600, 200},
         1,
         {{0, 0, 240, 30},
          {240, 0, 40, 30},
          {280, 0, 40, 30},
          {320, 0, 40, 30},
          {360, 0, 240, 30}}},
        {"no objects", {}, {600, 30}, 1, {}},
        {"single object gets half the width", {{50, 20}}, {300, 20}, 1, {{0, 0, 150, 20}}},
        {"two objects share all of it",
         {{50, 20}, {10, 25}},
         {300, 20},
         1,
         {{0, 0, 150, 20}, {150, 0, 150, 25}}},
        {"heights scale with buttonHeight",
         {{10, 20}, {40, 30}, {10, 20}},
         {100, 5},
         1.5f,
         {{0, 0, 30, 30}, {30, 0, 40, 45}, {70, 0, 30, 30}}},
        {"narrower than the minimum",
         {{70, 30}, {40, 30}, {70, 30}},
         {60, 30},
         1,
         {{0, 0, 10, 30}, {10, 0, 40, 30}, {50, 0, 10, 30}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_buttons_place(c.mins, c.container, c.button_height), c.want) << c.name;
    }
}

// The minimum width is the plain sum of the widths, 70 + 3 * 40 + 70 = 260, and buttonHeight
// scales only the height: with factor 2, widths 10 and 20 still give 30 while height 10 becomes
// 20.
TEST(MainButtonsLayout, MinSizeTable) {
    struct Case {
        std::vector<QSize> mins;
        float button_height;
        QSize want;
    };
    const std::vector<Case> cases = {
        {{}, 1, {0, 0}},
        {{{70, 30}, {40, 30}, {40, 30}, {40, 30}, {70, 30}}, 1, {260, 30}},
        {{{10, 50}, {20, 10}}, 2, {30, 20}},  // the height is the last one's
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_buttons_min_size(c.mins, c.button_height), c.want);
    }
}

TEST(MainButtonsLayout, PlacesRealButtons) {
    // Qt needs the application object before the first QWidget is constructed.
    testing::app();
    QWidget row;
    auto* layout = new MainButtonsLayout(1, &row);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 5; ++i) {
        auto* b = new QPushButton(i == 0 ? "Play" : i == 4 ? "Stop" : "", &row);
        // The fixed width stands in for the small icon buttons, so the expected positions are the
        // 240, 280, 320 and 360 of the geometry table.
        if (i > 0 && i < 4) {
            b->setFixedWidth(40);
        }
        layout->addWidget(b);
        buttons.push_back(b);
    }
    EXPECT_EQ(layout->count(), 5);
    // Text height depends on font and style, so the expected height is read from the button
    // instead of being a constant.
    const int h = buttons.back()->minimumSizeHint().height();
    EXPECT_EQ(layout->min_size().height(), h);
    row.resize(600, 100);
    // The row is never shown, so Qt would not run the layout by itself; the direct call places the
    // buttons at once.
    layout->setGeometry(QRect(0, 0, 600, 100));
    EXPECT_EQ(buttons[0]->geometry(), QRect(0, 0, 240, buttons[0]->minimumSizeHint().height()));
    EXPECT_EQ(buttons[1]->geometry().x(), 240);
    EXPECT_EQ(buttons[2]->geometry().x(), 280);
    EXPECT_EQ(buttons[3]->geometry().x(), 320);
    EXPECT_EQ(buttons[4]->geometry().x(), 360);
    EXPECT_EQ(buttons[4]->geometry().width(), 240);
}

// With a widest width for Play and Stop, a wide row leaves its free width unused, a narrow one
// shares it as before, and a button never gets less than its minimum.
TEST(MainButtonsLayout, EdgeButtonsKeepASensibleWidth) {
    const std::vector<QSize> mins = {{70, 30}, {40, 30}, {40, 30}, {40, 30}, {70, 30}};
    struct Case {
        const char* name;
        int container;
        int max_edge;
        std::vector<int> xs, widths;
    };
    // In the wide row each edge could have (1600 - 120) / 2 = 740 but stops at 150, so the row
    // ends at 420. A widest width of 0 means no limit.
    const Case cases[] = {
        {"wide row: Play and Stop stop at the widest",
         1600,
         150,
         {0, 150, 190, 230, 270},
         {150, 40, 40, 40, 150}},
        {"row of 600 is below the widest times two",
         600,
         300,
         {0, 240, 280, 320, 360},
         {240, 40, 40, 40, 240}},
        {"widest below the minimum: the minimum",
         1600,
         50,
         {0, 70, 110, 150, 190},
         {70, 40, 40, 40, 70}},
        {"no limit", 1600, 0, {0, 740, 780, 820, 860}, {740, 40, 40, 40, 740}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rects = main_buttons_place(mins, {c.container, 40}, 1, c.max_edge);
        // The loop indexes xs and widths by the result's size, so a wrong count has to end the
        // test first.
        ASSERT_EQ(rects.size(), 5u);
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].x(), c.xs[i]) << i;
            EXPECT_EQ(rects[i].width(), c.widths[i]) << i;
        }
    }
}

TEST(MainButtonsLayout, MainTabButtonsInALargeWindow) {
    auto [s, tab] = testing::build_main();
    s->window->resize(1600, 900);
    s->window->show();
    // Lets the pending show and resize events reach the layout before any width is read.
    QApplication::processEvents();
    EXPECT_LE(s->play_pause_button->width(), kPlaybackButtonWidth);
    EXPECT_LE(s->stop_button->width(), kPlaybackButtonWidth);
    EXPECT_GE(s->play_pause_button->width(), s->play_pause_button->minimumSizeHint().width());
    // The mute words, the volume slider and the level stand beside the row, in that order, not
    // at the window's far edge.
    const int row_end = s->stop_button->mapTo(tab, QPoint(s->stop_button->width(), 0)).x();
    // x() is relative to the parent widget, so this holds only while the label is a direct child
    // of the tab, whose coordinates row_end uses.
    EXPECT_LT(s->muted_label->x(), row_end + 40);
    EXPECT_LT(s->volume_slider->x(), row_end + 40);
    EXPECT_LT(s->volume_level_label->x(), s->volume_slider->x() + s->volume_slider->width() + 40);
    EXPECT_GT(s->volume_level_label->x(), s->volume_slider->x());
    s->window->hide();
}

TEST(PreviewLimiter, OneTokenPerThreeSeconds) {
    auto now = std::chrono::steady_clock::now();
    // The limiter reads the time through this lambda, which captures now by reference, so the test
    // moves the clock without sleeping.
    Limiter lim(1.0 / 3.0, 1, [&] { return now; });
    EXPECT_TRUE(lim.allow()) << "the bucket starts full";
    EXPECT_FALSE(lim.allow()) << "a second press at once is ignored";
    now += std::chrono::milliseconds(2900);
    EXPECT_FALSE(lim.allow()) << "still within 3 s";
    // The refused call at 2.9 s must not cost the part of the token already gathered, or this one
    // at 3.0 s would fail too.
    now += std::chrono::milliseconds(100);
    EXPECT_TRUE(lim.allow()) << "a token after 3 s";
    // At a third of a token per second, 60 s would be worth 20 tokens; the burst caps them at one.
    now += std::chrono::seconds(60);
    EXPECT_TRUE(lim.allow());
    EXPECT_FALSE(lim.allow()) << "burst 1: a long pause saves no more than one token";
}

}  // namespace
}  // namespace velza::gui
