#pragma once
// A setting row 50 pixels high: icon, title over a one-line description, a stretch,
// and the editors of subclasses behind it. Margins are used as: left margin, gap
// after the icon, right margin, gap after the text.

#include <QString>

#include "korvane_qt/kit/cards.h"
#include "korvane_qt/utils/layout_utils.h"

namespace korvane_qt {

class SettingCardBase : public kit::SettingCard {
    Q_OBJECT
public:
    // title and content are localised here; content null or empty hides the description.
    SettingCardBase(const kit::IconSource& icon, const QString& title, const QString& content = {},
                    IconSize icon_size = IconSize{16, 16}, Margins margins = Margins{16, 16, 0, 16},
                    QWidget* parent = nullptr);

    // Shows content as given (not localised), elided at the right to the description's
    // maximum width, with the full text as tooltip when it did not fit.
    void setContent(const QString& content);
    void setIconSize(int width, int height);
    // The description as set, before eliding.
    QString content() const { return content_; }

    static constexpr int CONTENT_MAX_WIDTH = 500;

protected:
    bool has_icon_;
    QString content_;
};

}  // namespace korvane_qt
