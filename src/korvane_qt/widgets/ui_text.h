#pragma once
// Texts between the core (UTF-8 std::string) and the widgets (QString).

#include <QString>

#include <string>
#include <string_view>

#include "korvane/utils/i18_utils.h"

namespace korvane_qt {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A user-visible text, localised (the empty text stays empty: it would find the catalogue's header).
inline QString ui_text(std::string_view text_cn) {
    return text_cn.empty() ? QString() : qs(korvane::gt(text_cn));
}

inline QString ui_text(const char* text_cn) {
    return ui_text(std::string_view(text_cn));
}

inline QString ui_text(const QString& text_cn) {
    return ui_text(text_cn.toStdString());
}

}  // namespace korvane_qt
