/*
 * Turns a message into its text in a chosen language by looking it up in gettext catalogues on
 * disk. A lookup takes the language given or the process-wide default, fetches the catalogue for
 * that domain and language through a cache, and falls back to the message itself when there is
 * none. Default language and cache are shared between threads, each behind its own mutex.
 */
#include "korvane/utils/i18_utils.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/mo_catalogue.h"
#include "korvane/utils/os_utils.h"

#include <map>
#include <mutex>
#include <system_error>

namespace korvane::i18_utils {

namespace {

// A function-local static is built on first use, so lookups also work while other files' globals
// are being initialised.
std::mutex& lang_mutex() {
    static std::mutex m;
    return m;
}

std::string& default_lang_value() {
    static std::string lang = "zh";
    return lang;
}

// domain -> language -> catalogue (null: known to be missing)
using Cache = std::map<std::string, std::map<std::string, std::shared_ptr<const MoCatalogue>, std::less<>>, std::less<>>;

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

Cache& cache() {
    static Cache c;
    return c;
}

// The lock stays held during loading, so threads asking for the same pair load it once. The mutex
// isn't recursive: nothing called from here may call gt.
std::shared_ptr<const MoCatalogue> cached_translations(std::string_view domain, std::string_view lang) {
    std::lock_guard lock(cache_mutex());
    auto& by_lang = cache()[std::string(domain)];
    if (auto it = by_lang.find(lang); it != by_lang.end()) {
        return it->second;
    }
    std::shared_ptr<const MoCatalogue> catalogue;
    try {
        catalogue = get_translations(std::string(domain), std::string(lang));
    } catch (const std::exception& ex) {
        KR_LOG_WARNING("加载翻译失败 {}/{}: {}", lang, domain, ex.what());
    }
    // Null is stored too, after a missing file or an exception, so a failed pair is neither
    // retried nor logged again while the process runs.
    by_lang.emplace(std::string(lang), catalogue);
    return catalogue;
}

std::string utf8_path(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace

std::string detect_language() {
    std::optional<std::string> locale;
    try {
        locale = platform::user_locale_name();
    } catch (const std::exception&) {
        locale.reset();
    }
    if (!locale) {
        return "zh";  // can't be queried at all: stay with the texts as written
    }
    // rfind with position 0 tests the prefix only: "zh-CN" gives "zh", "en-US" and an empty name
    // give "en".
    return locale->rfind("zh", 0) == 0 ? "zh" : "en";
}

void detect_and_set_default_language() {
    update_default_lang(detect_language());
}

void update_default_lang(const std::string& lang) {
    std::lock_guard lock(lang_mutex());
    default_lang_value() = lang;
}

std::string get_default_lang() {
    std::lock_guard lock(lang_mutex());
    return default_lang_value();
}

std::shared_ptr<const MoCatalogue> get_translations(const std::string& domain, const std::string& lang) {
    const std::filesystem::path folder = os_utils::get_resource_path({"assets", "text", "output"});
    // Going through u8string makes the path read the bytes as UTF-8 whatever the system code page.
    // Domain "ui" with "en" ends in en/LC_MESSAGES/ui.mo.
    const std::filesystem::path file = folder / std::filesystem::path(std::u8string(lang.begin(), lang.end())) /
                                       "LC_MESSAGES" /
                                       std::filesystem::path(std::u8string(domain.begin(), domain.end()) + u8".mo");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return nullptr;
    }
    std::string error;
    auto catalogue = MoCatalogue::load_file(file, &error);
    if (!catalogue) {
        KR_LOG_WARNING("翻译文件无法读取，按无翻译处理 {}: {}", log_safety::escape_control(utf8_path(file)), error);
        return nullptr;
    }
    const std::string charset = catalogue->charset();
    // An undeclared charset is accepted, and ASCII passes as a subset of UTF-8.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8" && charset != "ascii" && charset != "us-ascii") {
        KR_LOG_WARNING("翻译文件编码 {} 不是 UTF-8，按无翻译处理 {}", charset, log_safety::escape_control(utf8_path(file)));
        return nullptr;
    }
    return catalogue;
}

}  // namespace korvane::i18_utils

namespace korvane {

std::string gt(std::string_view msg, std::string_view domain, std::optional<std::string_view> lang) {
    // In gettext catalogues the empty message id holds the header, which must not reach the user.
    if (msg.empty()) {
        return {};
    }
    const std::string language = lang ? std::string(*lang) : i18_utils::get_default_lang();
    const auto catalogue = i18_utils::cached_translations(domain, language);
    if (!catalogue) {
        return std::string(msg);
    }
    return catalogue->gettext(msg);
}

std::string gt(const char* msg, std::string_view domain, std::optional<std::string_view> lang) {
    if (msg == nullptr) {
        return {};
    }
    return gt(std::string_view(msg), domain, lang);
}

std::string coalesce_gt(const std::optional<std::string>& msg, std::string_view default_text, std::string_view domain,
                        std::optional<std::string_view> lang) {
    // Only an absent msg selects default_text; a present but empty one gives an empty result.
    return gt(msg ? std::string_view(*msg) : default_text, domain, lang);
}

}  // namespace korvane
