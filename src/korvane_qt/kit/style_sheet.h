#pragma once
// Themed style sheets: a sheet source yields the text for a theme; applying a source
// to a widget sets that text and keeps it in step with every later theme change.

#include <QString>

#include <functional>
#include <memory>

#include "korvane_qt/kit/theme.h"

class QWidget;

namespace korvane_qt::kit {

class StyleSheetBase {
public:
    virtual ~StyleSheetBase() = default;
    // Path of the sheet for a theme (Auto: the current one); empty for sheets built in code.
    virtual QString path(Theme theme = Theme::Auto) const;
    // Text of the sheet; the default reads path(theme) and gives "" when there is no such file.
    virtual QString content(Theme theme = Theme::Auto) const;
    // Sets the sheet on the widget, replacing the one applied before, and registers the
    // widget so that the sheet is reloaded on theme changes. The source must outlive it.
    void apply(QWidget* widget, Theme theme = Theme::Auto) const;
};

using StyleSheetPtr = std::shared_ptr<const StyleSheetBase>;

// A non-owning handle to a source with static lifetime (enumeration members).
StyleSheetPtr borrowed(const StyleSheetBase& source);

// A sheet generated in code from the effective theme (dark flag).
class TemplateStyleSheet : public StyleSheetBase {
public:
    explicit TemplateStyleSheet(std::function<QString(bool dark)> build) : build_(std::move(build)) {}
    QString content(Theme theme = Theme::Auto) const override;

private:
    std::function<QString(bool dark)> build_;
};

// A sheet given as two texts, one per theme.
class CustomStyleSheet : public StyleSheetBase {
public:
    CustomStyleSheet(QString light, QString dark) : light_(std::move(light)), dark_(std::move(dark)) {}
    QString content(Theme theme = Theme::Auto) const override;

private:
    QString light_;
    QString dark_;
};

// Resolves Auto to the effective theme.
Theme resolve_theme(Theme theme);

// Reads a sheet file (resources included); "" when it does not exist. Results are cached.
QString read_sheet_file(const QString& path);

void set_style_sheet(QWidget* widget, StyleSheetPtr source, Theme theme = Theme::Auto, bool register_widget = true);
// The source registered for a widget, or null.
StyleSheetPtr registered_style_sheet(const QWidget* widget);
void unregister_style_sheet(QWidget* widget);
// Reloads the sheet of every registered widget for the current theme.
void update_style_sheets();

}  // namespace korvane_qt::kit
