// Light and dark variants of the Fusion style, the stored "Theme" preference and the Settings tab.

#include "internal/gui/settings.h"
#include "internal/gui/subtitles_picker.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

namespace velza::gui {

namespace {

// Keeps the application on a light, dark or system-following palette, stores that choice and
// builds the tab where the user makes it. A pick in the selector runs the handler from
// parse_theme, which drops unknown text, writes the preference and then passes the choice to
// set_app_theme. Two function-local statics, the theme in force and the saved system palette, let
// system_palette still answer for the system while a forced palette covers it. Only set_app_theme
// writes them, and it must save the palette before replacing it.
bool known_theme(const QString& t) {
    return t == QLatin1String("Light") || t == QLatin1String("Dark") ||
           t == QLatin1String("Default");
}

// The system palette as it stood before a forced variant replaced it. While "Default" is in
// force the application palette is the system's itself, so this is only read otherwise.
std::optional<QPalette>& saved_system_palette() {
    static std::optional<QPalette> pal;
    return pal;
}

// Holds "Light", "Dark" or "Default" and no other text, because set_app_theme folds the rest into
// "Default".
QString& theme_in_force() {
    static QString theme = QStringLiteral("Default");
    return theme;
}

// Style names are compared without regard to case, so a Fusion style already in place is kept and
// not rebuilt on each theme change.
void ensure_fusion() {
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
}

}  // namespace

QPalette light_palette() {
    // Built on the first call and then reused; the temporary style can go at the end of the lambda
    // because the palette is returned by value.
    static const QPalette pal = [] {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        return fusion->standardPalette();
    }();
    return pal;
}

QPalette dark_palette() {
    static const QPalette pal = [] {
        const QColor window(53, 53, 53);
        const QColor base(42, 42, 42);
        const QColor text(232, 232, 232);
        const QColor disabled_text(127, 127, 127);
        const QColor highlight(42, 130, 218);
        QPalette p;
        // setColor without a group fills the active, inactive and disabled groups alike, so the
        // disabled colours further down have to come after these calls or they would be
        // overwritten.
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
        p.setColor(QPalette::ToolTipBase, window);
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, window);
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, QColor(255, 80, 80));
        p.setColor(QPalette::Light, QColor(80, 80, 80));
        p.setColor(QPalette::Midlight, QColor(66, 66, 66));
        p.setColor(QPalette::Mid, QColor(40, 40, 40));
        p.setColor(QPalette::Dark, QColor(30, 30, 30));
        p.setColor(QPalette::Shadow, QColor(20, 20, 20));
        p.setColor(QPalette::Link, highlight.lighter(130));
        p.setColor(QPalette::LinkVisited, QColor(160, 120, 220));
        p.setColor(QPalette::Highlight, highlight);
        p.setColor(QPalette::HighlightedText, Qt::white);
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            p.setColor(QPalette::Disabled, role, disabled_text);
        }
        p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
        p.setColor(QPalette::Disabled, QPalette::HighlightedText, disabled_text);
        // A disabled input field takes the window's grey (53) in place of the darker base (42), so
        // it blends into its surroundings.
        p.setColor(QPalette::Disabled, QPalette::Base, window);
        return p;
    }();
    return pal;
}

QPalette system_palette() {
    // With "Default" in force the live application palette is returned, so a change of the
    // system's shows up here. Under a forced theme the answer is the copy saved when that theme
    // was set.
    if (theme_in_force() == QLatin1String("Default") || !saved_system_palette()) {
        return QApplication::palette();
    }
    return *saved_system_palette();
}

// With a window of lightness 53 and text of 232 this gives Dark; equal lightness counts as Light.
Variant system_variant() {
    const QPalette pal = system_palette();
    // A dark system draws light text on dark windows; comparing the two holds also for
    // palettes that are neither black nor white.
    return pal.color(QPalette::Window).lightness() < pal.color(QPalette::WindowText).lightness()
               ? Variant::Dark
               : Variant::Light;
}

QColor ThemeChoice::color(QPalette::ColorGroup group, QPalette::ColorRole role,
                          Variant asked) const {
    if (theme == QLatin1String("Dark")) {
        return dark_palette().color(group, role);
    }
    if (theme == QLatin1String("Light")) {
        return light_palette().color(group, role);
    }
    // Here the theme is neither forced variant. On a light system, asking for Light gives the
    // system's own colour, while asking for Dark gives the built-in dark palette's, such as 53,
    // 53, 53 for Window.
    if (asked == system_variant()) {
        return system_palette().color(group, role);
    }
    return (asked == Variant::Dark ? dark_palette() : light_palette()).color(group, role);
}

QFont ThemeChoice::font(const char* class_name) const {
    return class_name != nullptr ? QApplication::font(class_name) : QApplication::font();
}

QIcon ThemeChoice::icon(QStyle::StandardPixmap name) const {
    return QApplication::style()->standardIcon(name);
}

float ThemeChoice::pixel_metric(QStyle::PixelMetric name) const {
    return static_cast<float>(QApplication::style()->pixelMetric(name));
}

QPalette ThemeChoice::palette() const {
    // The match is exact, case included: "dark" falls through to the empty palette just as
    // "Default" does.
    if (theme == QLatin1String("Dark")) {
        return dark_palette();
    }
    if (theme == QLatin1String("Light")) {
        return light_palette();
    }
    // An empty palette resolves every role against the system's, and keeps following it when
    // the system switches between light and dark.
    return QPalette();
}

void set_app_theme(const ThemeChoice& theme) {
    ensure_fusion();
    const bool forced =
        theme.theme == QLatin1String("Dark") || theme.theme == QLatin1String("Light");
    // Going from "Default" to "Dark" saves the system palette; going on from "Dark" to "Light"
    // must not, since the application palette is then the dark one and would pass for the
    // system's.
    if (theme_in_force() == QLatin1String("Default")) {
        saved_system_palette() = QApplication::palette();
    }
    QApplication::setPalette(theme.palette());
    // Updated last, because the check above needs the theme that was in force before this call.
    theme_in_force() = forced ? theme.theme : QStringLiteral("Default");
}

std::unique_ptr<QSettings> preferences() {
    // Kept per user as <config>/com.norvane.velza/preferences.conf.
    return std::make_unique<QSettings>(QString::fromLatin1(kAppID), QStringLiteral("preferences"));
}

QString stored_theme() {
    return preferences()->value(kThemeKey, QStringLiteral("Default")).toString();
}

// The returned handler captures nothing, so it can be copied and can outlive the record passed in.
std::function<void(const QString&)> parse_theme(DesktopState& /*screen*/) {
    return [](const QString& choice) {
        if (!known_theme(choice)) {
            return;
        }
        auto prefs = preferences();
        prefs->setValue(kThemeKey, choice);
        // Pushes the value out before the theme changes, not only when prefs is destroyed at the
        // end of the handler.
        prefs->sync();
        set_app_theme(ThemeChoice{choice});
    };
}

QWidget* settings_window(DesktopState& screen) {
    auto* content = new QWidget;
    auto* label = new QLabel(QStringLiteral("Theme"), content);
    auto* selector = new QComboBox(content);
    selector->setObjectName(QStringLiteral("themeSelector"));
    selector->addItems(
        {QStringLiteral("Light"), QStringLiteral("Dark"), QStringLiteral("Default")});
    selector->setPlaceholderText(QStringLiteral("(Select one)"));

    // textActivated fires for every choice the user makes, also for the item already shown, so
    // choosing the stored theme again still stores and applies it.
    auto handler = parse_theme(screen);
    QObject::connect(selector, &QComboBox::textActivated, selector,
                     [handler](const QString& text) { handler(text); });

    // The theme in force shows as the selected item, in the selector's ordinary text: as grey
    // placeholder text it read as a disabled control. A stored value the selector does not know
    // selects nothing and leaves "(Select one)".
    const QString stored = stored_theme();
    selector->setCurrentIndex(known_theme(stored) ? selector->findText(stored) : -1);
    selector->update();

    auto* box = new QVBoxLayout(content);
    box->addWidget(label);
    box->addWidget(selector);
    box->addWidget(subtitles_settings(content));
    box->addStretch(1);
    return content;
}

}  // namespace velza::gui
