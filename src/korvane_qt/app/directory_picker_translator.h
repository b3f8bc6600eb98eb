#pragma once
// The directory picker's own two-language text table. The picker runs before the work
// directory, and with it the message catalogues, exist, so it cannot use gt().

#include <QString>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace korvane_qt {

class DirectoryPickerTranslator {
public:
    using NamedValues = std::initializer_list<std::pair<QString, QString>>;

    explicit DirectoryPickerTranslator(QString language = QStringLiteral("zh")) : language(std::move(language)) {}

    // The text of key in the language ("zh" for a language without a table; the key itself
    // for a key without a text), with each {name} replaced by its value.
    QString get_text(const QString& key, NamedValues values = {}) const;

    // "zh" when the user's locale begins with "zh", "en" for any other locale and for none,
    // "zh" when the locale cannot be queried.
    static QString detect_language();
    // The same rule over a locale answer (nullopt: the query failed).
    static QString language_of_locale(const std::optional<std::string>& locale_name);

    QString language;
};

}  // namespace korvane_qt
