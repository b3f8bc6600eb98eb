/*
 * Keeps the kit's theme and accent colour in one process-wide state and announces changes through
 * a shared signal object. set_theme stores the chosen mode, works out whether that means dark, and
 * emits only if the result changed or the caller forces it. In Auto mode an application event
 * filter calls set_theme again when the system's choice flips. The colour functions read the same
 * state, so they answer for the effective theme.
 */
#include "korvane_qt/kit/theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

namespace korvane_qt::kit {

namespace {

struct ThemeState {
    // What was chosen, possibly Auto; dark below is the outcome, which in Auto holds the last
    // reading of the system.
    Theme mode = Theme::Light;
    bool dark = false;
    // Kept as given; theme_color() derives the variant for dark backgrounds on each call.
    QColor accent{0x00, 0x78, 0xd4};
    bool watching = false;
};

ThemeState& state() {
    static ThemeState s;
    return s;
}

// Watches the application for system theme and palette changes while the mode is Auto.
class SystemThemeWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        // A filter on the application sees the events of its other objects too, hence the test for
        // qApp itself.
        if ((type == QEvent::ThemeChange || type == QEvent::ApplicationPaletteChange) && watched == qApp) {
            if (state().mode == Theme::Auto && system_is_dark() != state().dark) {
                set_theme(Theme::Auto);
            }
        }
        // The event is only observed and must go on to its receiver.
        return false;
    }
};

void ensure_watching() {
    auto& s = state();
    // Without an application the flag stays false, so a later switch to Auto tries again. Once
    // installed, the filter stays and is idle in the other modes.
    if (s.watching || !qApp) {
        return;
    }
    s.watching = true;
    // The filter object lives as long as the application.
    qApp->installEventFilter(new SystemThemeWatcher(qApp));
}

}  // namespace

QString theme_name(Theme theme) {
    switch (theme) {
        case Theme::Light: return QStringLiteral("light");
        case Theme::Dark: return QStringLiteral("dark");
        case Theme::Auto: break;
    }
    return QStringLiteral("auto");
}

ThemeSignals* theme_signals() {
    static auto* signals_object = new ThemeSignals();  // process lifetime
    return signals_object;
}

Theme theme_mode() {
    return state().mode;
}

Theme theme() {
    return state().dark ? Theme::Dark : Theme::Light;
}

bool is_dark_theme() {
    return state().dark;
}

bool system_is_dark() {
    if (!qApp) {
        return false;
    }
    const QPalette palette = QGuiApplication::palette();
    // A window of lightness 32 under text of 255 counts as dark; equal values count as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void set_theme(Theme mode, bool force) {
    auto& s = state();
    s.mode = mode;
    if (mode == Theme::Auto) {
        ensure_watching();
    }
    const bool dark = mode == Theme::Auto ? system_is_dark() : mode == Theme::Dark;
    // The mode is already stored here: going from Light to Auto on a light system changes the mode
    // but emits nothing.
    if (dark == s.dark && !force) {
        return;
    }
    // Must precede the signals, because slots read the state back through theme() and
    // theme_color().
    s.dark = dark;
    emit theme_signals()->themeChanged(theme());
    emit theme_signals()->themeChangedFinished();
}

void toggle_theme() {
    // Always picks an explicit mode, so toggling out of Auto ends the following of the system.
    set_theme(is_dark_theme() ? Theme::Light : Theme::Dark);
}

QColor theme_color() {
    const QColor& accent = state().accent;
    if (!state().dark) {
        return accent;
    }
    // Lighter and a little less saturated on dark backgrounds.
    float h = 0, s = 0, v = 0;
    accent.getHsvF(&h, &s, &v);
    // Hue stays, saturation drops to 84% and value goes to full: the initial accent, with
    // saturation 1 and value about 0.83, gets 0.84 and 1.
    return QColor::fromHsvF(h, s * 0.84f, 1.0f);
}

void set_theme_color(const QColor& color) {
    if (!color.isValid()) {
        return;
    }
    state().accent = color;
    // Carries the adjusted colour, not the argument. set_theme does not emit this signal, so users
    // of theme_color() need themeChanged as well.
    emit theme_signals()->themeColorChanged(theme_color());
}

QColor text_color() {
    return state().dark ? QColor(Qt::white) : QColor(Qt::black);
}

QColor secondary_text_color() {
    return state().dark ? QColor(206, 206, 206) : QColor(96, 96, 96);
}

QStringList font_families() {
    // Same families and order as FONT_FAMILY_CSS, so that fonts set in code match those set in
    // sheets.
    return {QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei"), QStringLiteral("PingFang SC")};
}

QFont kit_font(int pixel_size, QFont::Weight weight) {
    QFont font;
    font.setFamilies(font_families());
    font.setPixelSize(pixel_size);
    font.setWeight(weight);
    return font;
}

void set_font(QWidget* widget, int pixel_size, QFont::Weight weight) {
    widget->setFont(kit_font(pixel_size, weight));
}

}  // namespace korvane_qt::kit
