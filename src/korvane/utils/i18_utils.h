#pragma once
// Message-catalogue lookup of user-visible texts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::i18_utils {

class MoCatalogue;  // a loaded GNU gettext MO file (mo_catalogue.h)

std::string detect_language();
void detect_and_set_default_language();
void update_default_lang(const std::string& lang);
std::string get_default_lang();
// The catalogue output/{lang}/LC_MESSAGES/{domain}.mo, loaded afresh; null when the file
// doesn't exist, or when it is damaged or not UTF-8 (logged as a warning).
std::shared_ptr<const MoCatalogue> get_translations(const std::string& domain, const std::string& lang);

}  // namespace korvane::i18_utils

namespace korvane {

// Translation of msg in the given domain and language (null language: the default one).
std::string gt(std::string_view msg, std::string_view domain = "ui",
               std::optional<std::string_view> lang = std::nullopt);
// The same for a C text; a null pointer gives the empty text.
std::string gt(const char* msg, std::string_view domain = "ui", std::optional<std::string_view> lang = std::nullopt);
std::string coalesce_gt(const std::optional<std::string>& msg, std::string_view default_text,
                        std::string_view domain = "ui", std::optional<std::string_view> lang = std::nullopt);

}  // namespace korvane
