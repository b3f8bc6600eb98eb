#pragma once
// Theme of the widget kit: light, dark or automatic (following the system),
// the accent colour, the font family list and the theme-change notifications.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>

class QWidget;

namespace korvane_qt::kit {

enum class Theme { Light, Dark, Auto };

// Lower-case name used in resource paths: "light", "dark" or "auto".
QString theme_name(Theme theme);

// Notifications of the kit. themeChanged carries the effective theme (Light or Dark);
// style sheets are reloaded on it, and themeChangedFinished follows once they are.
class ThemeSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void themeChanged(korvane_qt::kit::Theme theme);
    void themeChangedFinished();
    void themeColorChanged(const QColor& color);
};

ThemeSignals* theme_signals();

// The chosen mode (Light, Dark or Auto).
Theme theme_mode();
// The effective theme, Light or Dark; Auto resolves to the system's choice.
Theme theme();
bool is_dark_theme();
// Sets the mode; emits themeChanged and themeChangedFinished when the effective theme
// changes (or always when force is true). Auto follows the system from then on.
void set_theme(Theme mode, bool force = false);
void toggle_theme();

// The system's choice, told from the application palette (window darker than its text).
bool system_is_dark();

// Accent colour, adjusted for the effective theme (lighter on dark backgrounds).
QColor theme_color();
void set_theme_color(const QColor& color);

// Text colours of the current theme.
QColor text_color();
QColor secondary_text_color();

inline constexpr const char* FONT_FAMILY_CSS = "'Segoe UI', 'Microsoft YaHei', 'PingFang SC'";
QStringList font_families();
QFont kit_font(int pixel_size = 14, QFont::Weight weight = QFont::Normal);
void set_font(QWidget* widget, int pixel_size = 14, QFont::Weight weight = QFont::Normal);

}  // namespace korvane_qt::kit
