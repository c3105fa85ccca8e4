// Themes, the stored "Theme" preference and the Settings tab, driven as a user would: the
// selector's popup is opened and an item clicked.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>
#include <fstream>
#include <memory>

#include "internal/gui/desktop_state.h"
#include "internal/gui/settings.h"
#include "tests/gui/main_app.h"
#include "tests/gui/shell_support.h"

namespace velza::gui {
namespace {

using testing::ShellTest;

// Checks how the theme travels between the stored "Theme" value, the application palette and the
// selector in the Settings tab. A test stores a value or sets a theme, opens a tab, picks an item,
// and then reads the store and the palette's window colour, which serves as the sign of the
// variant in force. A value must be stored before the tab is opened, because building the screen
// is what applies it. The store and the palette are shared by the whole process, so tests note the
// system's colour before they change anything.
QColor app_window_colour() {
    return QApplication::palette().color(QPalette::Window);
}

// The Settings tab as the main window shows it.
struct SettingsTab {
    // The tab holds the screen for as long as it is used. The selector is a plain pointer to a
    // widget inside the screen's window and is valid only while that window lives.
    std::shared_ptr<DesktopState> screen;
    QComboBox* selector = nullptr;

    static SettingsTab open() {
        SettingsTab tab;
        // The order follows a real start: making the screen applies the stored theme, and only
        // then is the tab built, so that it can show the theme in force. The window takes
        // ownership of the content in setCentralWidget.
        tab.screen = make_desktop_state("devel");
        QWidget* content = settings_window(*tab.screen);
        tab.screen->window->setCentralWidget(content);
        tab.screen->window->show();
        tab.selector = content->findChild<QComboBox*>();
        return tab;
    }

    // Opens the popup and clicks the item, as a user picks an option.
    void choose(const QString& option) const {
        // findText gives -1 for an option that is not in the list. A failed ASSERT leaves only
        // this function, so the calling test goes on and may report further failures that stem
        // from this one.
        const int row = selector->findText(option);
        ASSERT_GE(row, 0) << option.toStdString();
        selector->showPopup();
        QAbstractItemView* view = selector->view();
        ASSERT_TRUE(testing::wait_until([&] { return view->isVisible(); }));
        // Taken only once the popup is visible, so that the item has its place. The rectangle is
        // in viewport coordinates, which is why the click goes to the viewport and not to the
        // view.
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        QCoreApplication::processEvents();
    }
};

QString stored_value() {
    // The fallback text tells a missing entry from one stored as an empty string, which a plain
    // toString() would make look the same.
    return preferences()->value(kThemeKey, QStringLiteral("<absent>")).toString();
}

// The order of the options matters beyond looks: other tests rely on index 1 for "Dark" and index
// 2 for "Default".
TEST_F(ShellTest, SettingsTabLaysOutTextAboveTheThreeOptions) {
    auto tab = SettingsTab::open();
    ASSERT_NE(tab.selector, nullptr);
    ASSERT_EQ(tab.selector->count(), 3);
    EXPECT_EQ(tab.selector->itemText(0), "Light");
    EXPECT_EQ(tab.selector->itemText(1), "Dark");
    EXPECT_EQ(tab.selector->itemText(2), "Default");

    auto* box = qobject_cast<QVBoxLayout*>(tab.screen->window->centralWidget()->layout());
    ASSERT_NE(box, nullptr);
    auto* label = qobject_cast<QLabel*>(box->itemAt(0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Theme");
    EXPECT_EQ(box->itemAt(1)->widget(), tab.selector);
}

// With nothing stored, the selector must show "Default" without acting as if the user had picked
// it. If setting the first selection ran the handler, the store would hold "Default" here instead
// of nothing.
TEST_F(ShellTest, FirstStartShowsDefaultAndFollowsTheSystem) {
    const QColor system = app_window_colour();
    auto tab = SettingsTab::open();
    EXPECT_EQ(tab.selector->currentText(), "Default") << "the theme in force is the selection";
    EXPECT_EQ(tab.selector->currentIndex(), 2);
    EXPECT_EQ(stored_value(), "<absent>") << "building the tab stores nothing";
    EXPECT_EQ(app_window_colour(), system);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
}

// The theme in force reads as an ordinary selection of an enabled selector, drawn in the
// button text colour, not as grey placeholder text that looks disabled.
TEST_F(ShellTest, TheStoredThemeShowsAsTheSelectedItem) {
    for (const char* theme : {"Light", "Dark", "Default"}) {
        SCOPED_TRACE(theme);
        preferences()->setValue(kThemeKey, theme);
        preferences()->sync();
        set_app_theme(ThemeChoice{QString::fromLatin1(theme)});  // as at start
        auto tab = SettingsTab::open();
        // A width of 200 leaves room for the text beside the arrow: the scan below covers columns
        // 2 to 159, leaving out the left border and the 40 columns on the right.
        tab.selector->resize(200, tab.selector->sizeHint().height());
        QCoreApplication::processEvents();
        EXPECT_TRUE(tab.selector->isEnabled());
        EXPECT_EQ(tab.selector->currentText(), theme);
        // The drawn pixel nearest to the button text colour, left of the arrow: the text's.
        const QImage shot = tab.selector->grab().toImage();
        const int want = tab.selector->palette().color(QPalette::ButtonText).lightness();
        // Starts at the largest possible distance between two lightness values and shrinks to that
        // of the best matching pixel. With black button text (0), a darkest text pixel of 10 gives
        // 10 and passes, while mid-grey placeholder text at 128 would stay well above 40.
        int nearest = 255;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 2; x < shot.width() - 40; ++x) {
                nearest = std::min(nearest, std::abs(shot.pixelColor(x, y).lightness() - want));
            }
        }
        EXPECT_LT(nearest, 40) << "the text is drawn in the button text colour";
    }
    // Puts the application back to the system's variant, since the last round's theme would
    // otherwise carry over whenever the list of themes is changed.
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
}

TEST_F(ShellTest, ChoosingDarkTurnsEveryWindowDarkAndTheNextStartIsDark) {
    auto tab = SettingsTab::open();
    // This window has no link to the screen, so it can turn dark only through the application's
    // palette.
    QMainWindow other;  // a second window that must follow as well
    other.show();
    const QColor light = other.palette().color(QPalette::Window);
    // If the system were dark already, the switch would change nothing that can be seen, so the
    // test stops here.
    ASSERT_NE(light, dark_palette().color(QPalette::Window));

    tab.choose("Dark");
    EXPECT_EQ(stored_value(), "Dark");
    EXPECT_EQ(tab.selector->currentText(), "Dark") << "a later choice shows as the selection";
    // The windows get the new palette through events, so their colours are waited for and not read
    // straight after the click.
    ASSERT_TRUE(testing::wait_until([&] {
        return other.palette().color(QPalette::Window) == dark_palette().color(QPalette::Window) &&
               tab.screen->window->palette().color(QPalette::Window) ==
                   dark_palette().color(QPalette::Window);
    }));
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion") << "only the variant changes";

    // The next start: the process begins in the system's variant, then reads the store.
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
    ASSERT_EQ(app_window_colour(), light);
    auto next = SettingsTab::open();
    EXPECT_EQ(app_window_colour(), dark_palette().color(QPalette::Window));
    EXPECT_EQ(next.screen->window->centralWidget(), next.selector->parentWidget());
    EXPECT_EQ(next.selector->currentText(), "Dark");
    EXPECT_EQ(next.selector->currentIndex(), 1);
}

// Going back to "Default" must bring back the colour from before the forced variant, so the
// system's palette has to be kept somewhere while "Dark" is in force.
TEST_F(ShellTest, ChoosingDefaultAfterDarkFollowsTheSystemAgain) {
    const QColor system = app_window_colour();
    auto tab = SettingsTab::open();
    tab.choose("Dark");
    ASSERT_EQ(app_window_colour(), dark_palette().color(QPalette::Window));
    tab.choose("Default");
    EXPECT_EQ(stored_value(), "Default");
    EXPECT_EQ(app_window_colour(), system);
    EXPECT_EQ(system_palette().color(QPalette::Window), system);
}

// The selected index does not change here, so a handler tied to index changes would never run.
// Picking an item has to count as a choice even if it is the current one.
TEST_F(ShellTest, ChoosingTheOptionAlreadySelectedStillStoresAndApplies) {
    preferences()->setValue(kThemeKey, "Light");
    preferences()->sync();
    auto tab = SettingsTab::open();
    ASSERT_EQ(tab.selector->currentText(), "Light");
    // Something else in force meanwhile; choosing "Light" must bring it back and store it.
    set_app_theme(ThemeChoice{QStringLiteral("Dark")});
    // With the entry removed and "Dark" in force, an ignored click would show up twice, as
    // "<absent>" in the store and as the dark window colour.
    preferences()->remove(kThemeKey);
    tab.choose("Light");
    EXPECT_EQ(stored_value(), "Light");
    EXPECT_EQ(app_window_colour(), light_palette().color(QPalette::Window));
}

TEST_F(ShellTest, HandEditedStoredValueLeavesSelectOneAndBehavesAsDefault) {
    struct Case {
        const char* written;  // as typed into the file
        const char* value;    // as the store reads it
    };
    // The third value is written in quotes because the blank at its end would otherwise be lost on
    // reading; with them the store returns "Dark " and the blank makes it unknown. "dark" fails on
    // its case alone.
    for (const Case c : {Case{"Purple", "Purple"}, Case{"dark", "dark"}, Case{"\"Dark \"", "Dark "},
                         Case{"", ""}}) {
        SCOPED_TRACE(c.written);
        // An ofstream creates the file but not the folders above it.
        std::filesystem::create_directories(settings_dir->path() + "/" + kAppID);
        {
            // The inner block closes the stream, so the text is in the file before the tab is
            // opened and reads it.
            std::ofstream out(preferences_file(), std::ios::trunc);
            out << "[General]\nTheme=" << c.written << "\n";
        }
        // A new folder per value keeps Qt's cache of the previous file out of the way.
        const QColor system = app_window_colour();
        auto tab = SettingsTab::open();
        // Makes sure the value was really read from the file. Without this, a missed file would
        // leave the rest of the round checking something else.
        ASSERT_EQ(stored_value().toStdString(), c.value);
        EXPECT_EQ(tab.selector->placeholderText(), "(Select one)");
        // Index -1 means no item is selected, and this is when a combo box displays its
        // placeholder text.
        EXPECT_EQ(tab.selector->currentIndex(), -1);
        EXPECT_EQ(app_window_colour(), system) << "an unknown value behaves as Default";
        // The old folder is given up when the new one takes its place, so the settings path has to
        // be moved straight away or the next round would look in the old place.
        settings_dir = std::make_unique<velza::testing::TempDir>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(settings_dir->path()));
    }
}

TEST_F(ShellTest, ParseThemeStoresAndAppliesOnlyTheThreeExactTexts) {
    struct Case {
        const char* choice;
        const char* stored;   // what the store holds afterwards
        const char* variant;  // "light", "dark" or "system"
    };
    // Every round starts from "Light", so a rejected choice shows as "Light" in the store and
    // light colours on screen. With "dark", for example, the first call stores "Light" and the
    // second must leave both as they are.
    const Case cases[] = {
        {"Light", "Light", "light"},      {"Dark", "Dark", "dark"},
        {"Default", "Default", "system"}, {"dark", "Light", "light"},
        {"", "Light", "light"},           {"Default ", "Light", "light"},
        {"Night", "Light", "light"},      {"(Select one)", "Light", "light"},
    };
    auto screen = make_desktop_state("devel");
    // Read before the handler runs for the first time, while no choice has been made yet; the
    // "system" rows are compared with it.
    const QColor system = app_window_colour();
    auto handler = parse_theme(*screen);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        handler(QStringLiteral("Light"));  // a known starting point
        handler(QString::fromUtf8(c.choice));
        EXPECT_EQ(stored_value(), c.stored);
        const QColor want =
            std::string(c.variant) == "dark"    ? dark_palette().color(QPalette::Window)
            : std::string(c.variant) == "light" ? light_palette().color(QPalette::Window)
                                                : system;
        EXPECT_EQ(app_window_colour(), want);
    }
}

TEST_F(ShellTest, ThemeColoursForceTheirVariantAndDefaultKeepsTheOneAsked) {
    // Working from the system's own variant and its opposite lets the "Default" rows hold on light
    // and dark systems alike.
    const Variant sys = system_variant();
    const Variant other = sys == Variant::Light ? Variant::Dark : Variant::Light;
    const QPalette other_palette = other == Variant::Dark ? dark_palette() : light_palette();
    struct Case {
        const char* theme;
        Variant asked;
        QPalette want;
    };
    // "Dark" and "Light" ignore the variant asked for. "Default" follows it: asked for the
    // system's variant it gives the system palette, asked for the other one it gives that
    // variant's forced palette. Unknown names and "" go the same way as "Default".
    const Case cases[] = {
        {"Dark", Variant::Light, dark_palette()},  {"Dark", Variant::Dark, dark_palette()},
        {"Light", Variant::Dark, light_palette()}, {"Light", Variant::Light, light_palette()},
        {"Default", sys, system_palette()},        {"Default", other, other_palette},
        {"Purple", sys, system_palette()},         {"", other, other_palette},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.theme) +
                     (c.asked == Variant::Dark ? " asked dark" : " asked light"));
        const ThemeChoice theme{QString::fromUtf8(c.theme)};
        for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                          QPalette::Button, QPalette::Highlight}) {
            // Both the active and the disabled group are checked, since a palette keeps separate
            // colours for each and one could be right without the other.
            EXPECT_EQ(theme.color(QPalette::Active, role, c.asked),
                      c.want.color(QPalette::Active, role));
            EXPECT_EQ(theme.color(QPalette::Disabled, role, c.asked),
                      c.want.color(QPalette::Disabled, role));
        }
        // Fonts, icons and sizes are the style's own whatever the theme.
        EXPECT_EQ(theme.font(), QApplication::font());
        EXPECT_TRUE(testing::same_icon(theme.icon(QStyle::SP_MediaPlay),
                                       QApplication::style()->standardIcon(QStyle::SP_MediaPlay)));
        EXPECT_EQ(theme.pixel_metric(QStyle::PM_ButtonMargin),
                  static_cast<float>(QApplication::style()->pixelMetric(QStyle::PM_ButtonMargin)));
    }
    // The two forced variants really differ in the direction their names say.
    EXPECT_LT(dark_palette().color(QPalette::Window).lightness(),
              dark_palette().color(QPalette::WindowText).lightness());
    EXPECT_GT(light_palette().color(QPalette::Window).lightness(),
              light_palette().color(QPalette::WindowText).lightness());
}

// The step from "Dark" to "Light" is the telling one: a forced palette is already in force then,
// so saving the current palette at every switch would overwrite the system's with the dark one.
TEST_F(ShellTest, SystemPaletteIsRememberedWhileAVariantIsForced) {
    const QColor system = app_window_colour();
    set_app_theme(ThemeChoice{QStringLiteral("Dark")});
    EXPECT_EQ(system_palette().color(QPalette::Window), system);
    set_app_theme(ThemeChoice{QStringLiteral("Light")});
    EXPECT_EQ(system_palette().color(QPalette::Window), system) << "not the forced light one";
    set_app_theme(ThemeChoice{QStringLiteral("Default")});
    EXPECT_EQ(app_window_colour(), system);
}

}  // namespace
}  // namespace velza::gui
