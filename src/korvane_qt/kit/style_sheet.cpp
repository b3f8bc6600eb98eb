/*
 * Sets themed sheets on widgets and remembers which source each registered widget uses.
 * set_style_sheet asks the source for its text, sets it and files the pair in a single manager.
 * When the theme or accent colour changes, the manager asks each source again for the current
 * theme and sets the text where it differs.
 */
#include "korvane_qt/kit/style_sheet.h"

#include <QFile>
#include <QHash>
#include <QWidget>

#include <unordered_map>

namespace korvane_qt::kit {

namespace {

// Setting a sheet re-parses it and re-polishes the widget's whole subtree, even when the
// text is the one already set; skip that case.
void set_if_changed(QWidget* widget, const QString& text) {
    if (widget->styleSheet() != text) {
        widget->setStyleSheet(text);
    }
}

// Created on first use, which is also when it begins to listen for theme changes.
class StyleSheetManager {
public:
    static StyleSheetManager& instance() {
        static StyleSheetManager manager;
        return manager;
    }

    void add(QWidget* widget, StyleSheetPtr source) {
        // Registering a widget again only swaps its source; the destroyed hook comes with a new
        // entry. The hook uses the pointer merely as a key, as the widget is already being torn
        // down by then.
        auto [it, inserted] = widgets_.insert_or_assign(widget, std::move(source));
        if (inserted) {
            QObject::connect(widget, &QObject::destroyed, theme_signals(),
                             [this, widget] { widgets_.erase(widget); });
        }
    }

    void remove(QWidget* widget) { widgets_.erase(widget); }

    StyleSheetPtr find(const QWidget* widget) const {
        auto it = widgets_.find(const_cast<QWidget*>(widget));
        return it == widgets_.end() ? nullptr : it->second;
    }

    void update_all() {
        // Copy first: a reload may create or destroy widgets.
        const auto snapshot = widgets_;
        for (const auto& [widget, source] : snapshot) {
            // An earlier reload in this pass may have destroyed the widget; its hook has then
            // removed it from the live map, and the copied pointer must not be used.
            if (widgets_.count(widget)) {
                set_if_changed(widget, source->content(Theme::Auto));
            }
        }
    }

private:
    StyleSheetManager() {
        QObject::connect(theme_signals(), &ThemeSignals::themeChanged, theme_signals(), [this] { update_all(); });
        // The accent can change while light or dark stays the same, and generated sheets may
        // contain it.
        QObject::connect(theme_signals(), &ThemeSignals::themeColorChanged, theme_signals(),
                         [this] { update_all(); });
    }

    std::unordered_map<QWidget*, StyleSheetPtr> widgets_;
};

}  // namespace

Theme resolve_theme(Theme theme) {
    // The parameter hides the function theme(), hence the qualified call. The result is Light or
    // Dark, never Auto.
    return theme == Theme::Auto ? kit::theme() : theme;
}

QString read_sheet_file(const QString& path) {
    static QHash<QString, QString> cache;
    if (path.isEmpty()) {
        return {};
    }
    auto it = cache.constFind(path);
    if (it != cache.constEnd()) {
        return *it;
    }
    QString text;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        text = QString::fromUtf8(file.readAll());
    }
    // A failed open is stored as empty text too, so a path is not tried again in this process.
    cache.insert(path, text);
    return text;
}

QString StyleSheetBase::path(Theme) const {
    return {};
}

QString StyleSheetBase::content(Theme theme) const {
    // The theme is passed on unresolved: an override of path() may receive Auto.
    return read_sheet_file(path(theme));
}

void StyleSheetBase::apply(QWidget* widget, Theme theme) const {
    set_style_sheet(widget, borrowed(*this), theme, true);
}

StyleSheetPtr borrowed(const StyleSheetBase& source) {
    // The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing,
    // so it passes the null check in set_style_sheet.
    return StyleSheetPtr(std::shared_ptr<void>(), &source);
}

QString TemplateStyleSheet::content(Theme theme) const {
    return build_(resolve_theme(theme) == Theme::Dark);
}

QString CustomStyleSheet::content(Theme theme) const {
    return resolve_theme(theme) == Theme::Dark ? dark_ : light_;
}

void set_style_sheet(QWidget* widget, StyleSheetPtr source, Theme theme, bool register_widget) {
    if (!widget || !source) {
        return;
    }
    set_if_changed(widget, source->content(theme));
    // Passing false leaves an earlier registration in place, and the next theme change brings that
    // source's sheet back.
    if (register_widget) {
        StyleSheetManager::instance().add(widget, std::move(source));
    }
}

StyleSheetPtr registered_style_sheet(const QWidget* widget) {
    return StyleSheetManager::instance().find(widget);
}

void unregister_style_sheet(QWidget* widget) {
    // The widget keeps its present sheet and merely stops following the theme.
    StyleSheetManager::instance().remove(widget);
}

void update_style_sheets() {
    StyleSheetManager::instance().update_all();
}

}  // namespace korvane_qt::kit
