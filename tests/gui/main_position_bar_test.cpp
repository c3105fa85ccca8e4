// The position row on real widgets (offscreen): the times it shows, and the seeks that keys,
// clicks and drags ask for.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <vector>

#include "cast/media_time.h"
#include "internal/gui/position_bar.h"
#include "soapcalls/position.h"
#include "tests/gui/main_app.h"

namespace velza::gui {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Drives a shown PositionBar with synthetic key and mouse events and checks its labels, its slider
// and the seeks it asks for. Each test feeds a position through show_position, acts on the slider,
// then reads the seeks vector, which the callback registered in SetUp fills. Position and duration
// are in whole seconds, so slider values compare directly with seek times. No renderer is
// involved: the tests themselves play the part of its reports by calling show_position again.
class PositionBarTest : public ::testing::Test {
  protected:
    // The application object must exist before any widget is built, so the bar is created here and
    // not in a member initializer. The fixed size and the wait for exposure give the slider a real
    // layout, which the pointer tests take their coordinates from.
    void SetUp() override {
        (void)testing::app();
        bar = std::make_unique<PositionBar>(nullptr);
        bar->resize(600, 40);
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar.get()));
        bar->on_seek([this](seconds t) { seeks.push_back(t); });
    }
    // Fills the style option by hand, because QSlider's own initStyleOption is protected, and asks
    // the style where the handle is drawn. The result is in slider coordinates and holds only for
    // the current value and size, so call it after show_position.
    QPoint handle_centre() {
        QStyleOptionSlider opt;
        opt.initFrom(bar->slider());
        opt.minimum = bar->slider()->minimum();
        opt.maximum = bar->slider()->maximum();
        opt.sliderPosition = bar->slider()->sliderPosition();
        opt.sliderValue = bar->slider()->value();
        opt.orientation = Qt::Horizontal;
        opt.subControls = QStyle::SC_All;
        return bar->slider()
            ->style()
            ->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, bar->slider())
            .center();
    }
    std::unique_ptr<PositionBar> bar;
    std::vector<seconds> seeks;
};

TEST_F(PositionBarTest, ShowsTheTimesItIsGiven) {
    struct Case {
        std::string name;
        std::optional<seconds> elapsed, duration;
        QString elapsed_text, total_text;
        bool enabled;
    };
    // With a duration the slider spans it in seconds: 42min + 10s gives a maximum of 2530 and 65s
    // a value of 65. A missing elapsed time counts as zero when the duration is known, but leaves
    // the label empty when neither is.
    const Case cases[] = {
        {"playing", 65s, 42min + 10s, "0:01:05", "0:42:10", true},
        {"no duration", 65s, std::nullopt, "0:01:05", "", false},
        {"no elapsed yet", std::nullopt, 10min, "0:00:00", "0:10:00", true},
        {"no position at all", std::nullopt, std::nullopt, "", "", false},
        {"long media", 5000h, 9999h, "5000:00:00", "9999:00:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bar->show_position(c.elapsed, c.duration);
        EXPECT_EQ(bar->elapsed_label()->text(), c.elapsed_text);
        EXPECT_EQ(bar->total_label()->text(), c.total_text);
        EXPECT_EQ(bar->slider()->isEnabled(), c.enabled);
        if (c.duration) {
            EXPECT_EQ(bar->slider()->maximum(), c.duration->count());
            EXPECT_EQ(bar->slider()->value(), c.elapsed.value_or(0s).count());
        }
    }
    EXPECT_TRUE(seeks.empty()) << "showing the position never seeks";
}

TEST_F(PositionBarTest, KeysSeekByTenAndSixtySecondsInsideTheMedia) {
    bar->show_position(100s, 600s);
    bar->slider()->setFocus();
    struct Case {
        Qt::Key key;
        seconds want;
    };
    // The cases form one chain from 100 s, each starting where the last one ended, so their order
    // matters: 110, 100, 160, 100, 0, then Left stays at 0, End goes to 600 and Right stays there.
    // Even a key that can't move the handle further asks for one seek.
    const Case cases[] = {
        {Qt::Key_Right, 110s},    {Qt::Key_Left, 100s},  {Qt::Key_PageUp, 160s},
        {Qt::Key_PageDown, 100s}, {Qt::Key_Home, 0s},    {Qt::Key_Left, 0s},
        {Qt::Key_End, 600s},      {Qt::Key_Right, 600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        seeks.clear();
        QTest::keyClick(bar->slider(), c.key);
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(seeks.back(), c.want);
        EXPECT_EQ(bar->elapsed_label()->text().toStdString(), soapcalls::format_media_time(c.want))
            << "the shown position moves at once";
    }
}

TEST_F(PositionBarTest, AClickOnTheGrooveSeeksWhereItPoints) {
    bar->show_position(0s, 1000s);
    const QRect r = bar->slider()->rect();
    for (double at : {0.25, 0.75}) {
        seeks.clear();
        QTest::mouseClick(bar->slider(), Qt::LeftButton, {},
                          QPoint(static_cast<int>(r.width() * at), r.height() / 2));
        ASSERT_EQ(seeks.size(), 1u) << at;
        // The tolerance of 60 s allows for the handle's width and the style's margins, which shift
        // the mapping from pixels to seconds a little.
        EXPECT_NEAR(static_cast<double>(seeks[0].count()), 1000 * at, 60) << at;
    }
}

TEST_F(PositionBarTest, ADragSeeksOnceOnReleaseAndHoldsAgainstReports) {
    bar->show_position(0s, 1000s);
    QPoint from = handle_centre();
    QTest::mousePress(bar->slider(), Qt::LeftButton, {}, from);
    QPoint to(bar->slider()->width() / 2, from.y());
    // A move changes no button, hence NoButton, but carries the left one as held, as in a real
    // drag.
    QMouseEvent move(QEvent::MouseMove, to, bar->slider()->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar->slider(), &move);
    // A report while the handle is held does not pull it back.
    bar->show_position(3s, 1000s);
    // Read after the report: had the report won, the handle would stand at 3, not near the middle
    // of 1000. The release comes at the same point, so the seek must equal this value.
    const int held = bar->slider()->sliderPosition();
    EXPECT_GT(held, 300);
    EXPECT_TRUE(seeks.empty()) << "no seek while dragging";
    QTest::mouseRelease(bar->slider(), Qt::LeftButton, {}, to);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].count(), held);
}

// A press on the groove jumps there and goes on as a drag: the handle and the elapsed time follow
// the pointer, and the one seek goes on release to where the handle then stands.
TEST_F(PositionBarTest, APressOnTheGrooveCanBeDraggedAndTheTimeFollows) {
    bar->show_position(0s, 1000s);
    const QRect r = bar->slider()->rect();
    const QPoint press(r.width() / 4, r.height() / 2);
    QTest::mousePress(bar->slider(), Qt::LeftButton, {}, press);
    EXPECT_TRUE(seeks.empty()) << "nothing is sent before the release";
    const int at_press = bar->slider()->sliderPosition();
    EXPECT_NEAR(at_press, 250, 60);
    const QPoint to(r.width() * 3 / 4, r.height() / 2);
    QMouseEvent move(QEvent::MouseMove, to, bar->slider()->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar->slider(), &move);
    const int dragged = bar->slider()->sliderPosition();
    EXPECT_NEAR(dragged, 750, 60) << "the handle follows the drag";
    EXPECT_EQ(bar->elapsed_label()->text().toStdString(), cast::format_media_time(seconds(dragged)))
        << "the time follows the handle";
    QTest::mouseRelease(bar->slider(), Qt::LeftButton, {}, to);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].count(), bar->slider()->sliderPosition());
    EXPECT_NEAR(static_cast<double>(seeks[0].count()), 750, 60);
}

// The slider needs both a known duration and a seekable renderer. Working input would show up
// here, since Right would ask for 110 s and the click for about 300 s.
TEST_F(PositionBarTest, ARendererThatCannotSeekGetsADisabledSlider) {
    bar->show_position(100s, 600s);
    bar->set_seekable(false);
    EXPECT_FALSE(bar->slider()->isEnabled());
    bar->slider()->setFocus();
    QTest::keyClick(bar->slider(), Qt::Key_Right);
    QTest::mouseClick(bar->slider(), Qt::LeftButton, {}, bar->slider()->rect().center());
    EXPECT_TRUE(seeks.empty());
    bar->show_position(101s, 600s);
    EXPECT_FALSE(bar->slider()->isEnabled()) << "a report does not enable it again";
    // No new report is needed: the duration already shown is enough to enable the slider again.
    bar->set_seekable(true);
    EXPECT_TRUE(bar->slider()->isEnabled());
}

}  // namespace
}  // namespace velza::gui
