// Light and dark variants of the Fusion style, the stored "Theme" preference and the Settings tab.

#include "internal/gui/settings.h"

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

bool knownTheme(const QString& t) {
    return t == QLatin1String("Light") || t == QLatin1String("Dark") ||
           t == QLatin1String("Default");
}

// The system palette as it stood before a forced variant replaced it. While "Default" is in
// force the application palette is the system's itself, so this is only read otherwise.
std::optional<QPalette>& savedSystemPalette() {
    static std::optional<QPalette> pal;
    return pal;
}

QString& themeInForce() {
    static QString theme = QStringLiteral("Default");
    return theme;
}

void ensureFusion() {
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
}

}  // namespace

QPalette lightPalette() {
    static const QPalette pal = [] {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        return fusion->standardPalette();
    }();
    return pal;
}

QPalette darkPalette() {
    static const QPalette pal = [] {
        const QColor window(53, 53, 53);
        const QColor base(42, 42, 42);
        const QColor text(232, 232, 232);
        const QColor disabledText(127, 127, 127);
        const QColor highlight(42, 130, 218);
        QPalette p;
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
            p.setColor(QPalette::Disabled, role, disabledText);
        }
        p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
        p.setColor(QPalette::Disabled, QPalette::HighlightedText, disabledText);
        p.setColor(QPalette::Disabled, QPalette::Base, window);
        return p;
    }();
    return pal;
}

QPalette systemPalette() {
    if (themeInForce() == QLatin1String("Default") || !savedSystemPalette()) {
        return QApplication::palette();
    }
    return *savedSystemPalette();
}

Variant systemVariant() {
    const QPalette pal = systemPalette();
    // A dark system draws light text on dark windows; comparing the two holds also for
    // palettes that are neither black nor white.
    return pal.color(QPalette::Window).lightness() < pal.color(QPalette::WindowText).lightness()
               ? Variant::Dark
               : Variant::Light;
}

QColor velzaTheme::Color(QPalette::ColorGroup group, QPalette::ColorRole role,
                         Variant asked) const {
    if (Theme == QLatin1String("Dark")) {
        return darkPalette().color(group, role);
    }
    if (Theme == QLatin1String("Light")) {
        return lightPalette().color(group, role);
    }
    if (asked == systemVariant()) {
        return systemPalette().color(group, role);
    }
    return (asked == Variant::Dark ? darkPalette() : lightPalette()).color(group, role);
}

QFont velzaTheme::Font(const char* className) const {
    return className != nullptr ? QApplication::font(className) : QApplication::font();
}

QIcon velzaTheme::Icon(QStyle::StandardPixmap name) const {
    return QApplication::style()->standardIcon(name);
}

float velzaTheme::Size(QStyle::PixelMetric name) const {
    return static_cast<float>(QApplication::style()->pixelMetric(name));
}

QPalette velzaTheme::palette() const {
    if (Theme == QLatin1String("Dark")) {
        return darkPalette();
    }
    if (Theme == QLatin1String("Light")) {
        return lightPalette();
    }
    // An empty palette resolves every role against the system's, and keeps following it when
    // the system switches between light and dark.
    return QPalette();
}

void setAppTheme(const velzaTheme& theme) {
    ensureFusion();
    const bool forced =
        theme.Theme == QLatin1String("Dark") || theme.Theme == QLatin1String("Light");
    if (themeInForce() == QLatin1String("Default")) {
        savedSystemPalette() = QApplication::palette();
    }
    QApplication::setPalette(theme.palette());
    themeInForce() = forced ? theme.Theme : QStringLiteral("Default");
}

std::unique_ptr<QSettings> preferences() {
    // Kept per user as <config>/com.norvane.velza/preferences.conf.
    return std::make_unique<QSettings>(QString::fromLatin1(kAppID), QStringLiteral("preferences"));
}

QString storedTheme() {
    return preferences()->value(kThemeKey, QStringLiteral("Default")).toString();
}

std::function<void(const QString&)> parseTheme(NewScreen& /*screen*/) {
    return [](const QString& choice) {
        if (!knownTheme(choice)) {
            return;
        }
        auto prefs = preferences();
        prefs->setValue(kThemeKey, choice);
        prefs->sync();
        setAppTheme(velzaTheme{choice});
    };
}

QWidget* settingsWindow(NewScreen& screen) {
    auto* content = new QWidget;
    auto* label = new QLabel(QStringLiteral("Theme"), content);
    auto* selector = new QComboBox(content);
    selector->setObjectName(QStringLiteral("themeSelector"));
    selector->addItems(
        {QStringLiteral("Light"), QStringLiteral("Dark"), QStringLiteral("Default")});
    selector->setPlaceholderText(QStringLiteral("(Select one)"));

    // textActivated fires for every choice the user makes, also for the item already shown, so
    // choosing the stored theme again still stores and applies it.
    auto handler = parseTheme(screen);
    QObject::connect(selector, &QComboBox::textActivated, selector,
                     [handler](const QString& text) { handler(text); });

    const QString stored = storedTheme();
    if (knownTheme(stored)) {
        selector->setPlaceholderText(stored);
    }
    selector->setCurrentIndex(-1);
    selector->update();

    auto* box = new QVBoxLayout(content);
    box->addWidget(label);
    box->addWidget(selector);
    box->addStretch(1);
    return content;
}

}  // namespace velza::gui
