/*
 * Builds a ProjectConfig from the "project" YAML settings. The base class is constructed first, so
 * the constructor body can read keys through get() and convert them into plain fields. Text keys
 * may be null, but the two screen sizes must convert to int or construction ends with a
 * ConfigError.
 */
#include "korvane/envs/project_config.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvane::envs {

using config::YamlNode;

namespace {

std::optional<std::string> optional_text(const YamlNode& v) {
    if (v.is_null()) {
        return std::nullopt;
    }
    return v.scalar_text();
}

// An integer from an integer, a float (truncated) or a decimal text; nullopt otherwise.
std::optional<int> to_integer(const YamlNode& v) {
    if (v.is_int()) {
        // Checked before the cast because narrowing would change the number: with a 32-bit int,
        // 3000000000 gives nullopt.
        if (v.as_int() < std::numeric_limits<int>::min() || v.as_int() > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(v.as_int());
    }
    if (v.is_float()) {
        double d = std::trunc(v.as_float());
        // NaN passes both range comparisons, so isfinite must reject it; casting NaN or an
        // out-of-range double to int is undefined.
        if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(d);
    }
    if (v.is_string()) {
        std::string t = v.as_string();
        std::size_t b = t.find_first_not_of(" \t\r\n");
        std::size_t e = t.find_last_not_of(" \t\r\n");
        // Blank text has to leave here, since substr throws when its start is npos.
        if (b == std::string::npos) {
            return std::nullopt;
        }
        t = t.substr(b, e - b + 1);
        // from_chars accepts a leading minus but no plus, so " +1920 " is trimmed and stripped to
        // "1920".
        if (!t.empty() && t[0] == '+') {
            t.erase(0, 1);
        }
        int out = 0;
        auto res = std::from_chars(t.data(), t.data() + t.size(), out);
        // The end pointer check rejects trailing text: "1920px" parses 1920 but stops at "p".
        // Overflow is reported through ec.
        if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

int required_integer(const config::YamlConfig& cfg, const char* key) {
    auto v = to_integer(cfg.get(key));
    // Tests for presence, not value, so a configured 0 is accepted.
    if (!v) {
        throw config::ConfigError(std::string("config/project.yml 必须配置整数 ") + key);
    }
    return *v;
}

config::YamlConfigOptions bundled_options(bool prefer_bundled_config) {
    config::YamlConfigOptions options;
    options.prefer_bundled_config = prefer_bundled_config;
    return options;
}

}  // namespace

ProjectConfig::ProjectConfig(bool prefer_bundled_config)
    : YamlConfig("project", bundled_options(prefer_bundled_config)) {
    project_name = optional_text(get("project_name")).value_or("");
    python_version = optional_text(get("python_version"));
    github_homepage = optional_text(get("github_homepage"));
    game_executable_name = optional_text(get("game_executable_name")).value_or("");
    screen_standard_width = required_integer(*this, "screen_standard_width");
    screen_standard_height = required_integer(*this, "screen_standard_height");
    notice_url = optional_text(get("notice_url"));
    qq_link = optional_text(get("qq_link"));
    quick_start_link = optional_text(get("quick_start_link"));
    home_page_link = optional_text(get("home_page_link"));
    doc_link = optional_text(get("doc_link"));
}

// A null project_name was stored as "", which makes this "-Environment.zip".
std::string ProjectConfig::env_archive_name() const { return project_name + "-Environment.zip"; }

}  // namespace korvane::envs
