// A theme chosen while the window is open reaches every control at once, as a user switches it:
// from the Settings tab, with the main tab hidden behind it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QMainWindow>
#include <QStyle>
#include <QTabWidget>
#include <algorithm>
#include <cstdlib>

#include "internal/gui/main_window.h"
#include "internal/gui/settings.h"
#include "internal/gui/start.h"
#include "tests/gui/main_app.h"
#include "tests/gui/main_support.h"

namespace velza::gui {
namespace {

// The lightness of the label's text as drawn: the pixel of the check box's text area that differs
// most from its background.
int drawn_text_lightness(QCheckBox* box) {
    const QImage shot = box->grab().toImage();
    const int from = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) + 6;
    const QColor back = shot.pixelColor(shot.width() - 1, shot.height() / 2);
    int best = back.lightness();
    int far = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = from; x < shot.width(); ++x) {
            const int l = shot.pixelColor(x, y).lightness();
            if (std::abs(l - back.lightness()) > far) {
                far = std::abs(l - back.lightness());
                best = l;
            }
        }
    }
    return best;
}

// Each switch is made from the Settings tab, as a user makes it, and looked at on the main tab
// afterwards: every widget of the window takes the new theme's text and button colours, the
// check boxes all of theirs (their outline and square are their own only in the dark theme), and
// their labels are drawn dark on a light theme, light on the dark one. Their squares show against
// the window in every theme; "Burn in subtitles", made with the subtitles choice, among them.
TEST(ThemeSwitch, EveryControlFollowsAThemeChosenAtRunTime) {
    DesktopState& s = testing::make_test_desktop_state();
    QTabWidget* tabs = build_window(s, {.discover = {}, .alive = {}, .background_tasks = false});
    s.window->show();
    QApplication::processEvents();
    MainTab* tab = s.window->findChild<MainTab*>();
    ASSERT_NE(tab, nullptr);
    const QList<QCheckBox*> boxes = {tab->media_from_url, tab->custom_subs, tab->loop_selected,
                                     tab->auto_next,      tab->transcode,   tab->burn_subs};
    struct Switch {
        const char* from;
        const char* to;
        bool dark_after;
    };
    const Switch switches[] = {
        {"Dark", "Light", false},  {"Dark", "Default", false}, {"Light", "Dark", true},
        {"Default", "Dark", true}, {"Dark", "Dark", true},
    };
    for (const Switch& sw : switches) {
        SCOPED_TRACE(std::string(sw.from) + " -> " + sw.to);
        tabs->setCurrentIndex(1);
        set_app_theme(ThemeChoice{QString::fromLatin1(sw.from)});
        QApplication::processEvents();
        set_app_theme(ThemeChoice{QString::fromLatin1(sw.to)});
        QApplication::processEvents();
        tabs->setCurrentIndex(0);
        QApplication::processEvents();
        const QPalette app = QApplication::palette();
        for (QWidget* w : s.window->findChildren<QWidget*>()) {
            const QPalette pal = w->palette();
            for (auto role :
                 {QPalette::WindowText, QPalette::Text, QPalette::Button, QPalette::ButtonText}) {
                EXPECT_EQ(pal.color(QPalette::Active, role), app.color(QPalette::Active, role))
                    << w->metaObject()->className() << " " << w->objectName().toStdString()
                    << ", role " << role;
            }
        }
        for (QCheckBox* box : boxes) {
            SCOPED_TRACE(box->text().toStdString());
            if (!sw.dark_after) {
                for (auto group : {QPalette::Active, QPalette::Disabled}) {
                    for (auto role : {QPalette::Window, QPalette::Base}) {
                        EXPECT_EQ(box->palette().color(group, role), app.color(group, role))
                            << "group " << group << ", role " << role;
                    }
                }
            }
            EXPECT_GT(testing::drawn_square_contrast(box), 40)
                << "the square shows against the window";
            const int text = drawn_text_lightness(box);
            if (sw.dark_after) {
                EXPECT_GT(text, 160) << "light text on the dark window";
            } else {
                EXPECT_LT(text, 100) << "dark text on the light window";
            }
        }
    }
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
    s.window->hide();
}

}  // namespace
}  // namespace velza::gui
