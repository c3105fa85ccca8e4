#pragma once
// Themes and the Settings tab. Velza keeps Qt's own look (the Fusion style with its fonts, icons
// and sizes) and changes only the light or dark variant of it: "Light" and "Dark" force one,
// "Default" (and any other text) follows the system's palette. The choice is stored as the
// preference "Theme" under the application identifier and applied to every window at once.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <functional>
#include <memory>

class QSettings;
class QWidget;

namespace velza::gui {

class DesktopState;

// The application identifier under which the preferences are kept.
inline constexpr char kAppID[] = "com.norvane.velza";
inline constexpr char kThemeKey[] = "Theme";

enum class Variant { Light, Dark };

struct ThemeChoice {
    QString theme;  // "Dark", "Light" or "Default"; any other text behaves as "Default"

    // The colour of a palette role: "Dark" and "Light" force their variant; otherwise the
    // variant asked for (normally the system's, see system_variant) is kept.
    [[nodiscard]] QColor color(QPalette::ColorGroup group, QPalette::ColorRole role,
                               Variant asked) const;
    // The style's own answers, whatever Theme holds.
    [[nodiscard]] QFont font(const char* class_name = nullptr) const;
    [[nodiscard]] QIcon icon(QStyle::StandardPixmap name) const;
    [[nodiscard]] float pixel_metric(QStyle::PixelMetric name) const;

    // The whole palette this theme gives the application.
    [[nodiscard]] QPalette palette() const;
};

// The two variants of the style's palette.
[[nodiscard]] QPalette light_palette();
[[nodiscard]] QPalette dark_palette();
// The system's palette (what "Default" shows) and whether it is light or dark.
[[nodiscard]] QPalette system_palette();
[[nodiscard]] Variant system_variant();

// Makes theme the application's theme; every window is redrawn with it. GUI thread.
void set_app_theme(const ThemeChoice& theme);

// The preference store of the application identifier.
[[nodiscard]] std::unique_ptr<QSettings> preferences();
// The stored "Theme", "Default" when absent.
[[nodiscard]] QString stored_theme();

// The change handler of the theme selector: a known option is stored and applied at once, any
// other text does nothing. The record is not used.
[[nodiscard]] std::function<void(const QString&)> parse_theme(DesktopState& screen);

// The Settings tab: the text "Theme" above the selector ("Light", "Dark", "Default"), which
// shows the stored theme selected, or the placeholder "(Select one)" for a value it does not
// know.
[[nodiscard]] QWidget* settings_window(DesktopState& screen);

}  // namespace velza::gui
