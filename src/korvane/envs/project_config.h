#pragma once
// project.yml: the project's name, Python version and links (read-only).

#include <optional>
#include <string>

#include "korvane/base/config/yaml_config.h"

namespace korvane::envs {

class ProjectConfig : public config::YamlConfig {
public:
    // Throws config::ConfigError when screen_standard_width or
    // screen_standard_height is missing or not a number.
    explicit ProjectConfig(bool prefer_bundled_config = false);

    std::string project_name;
    std::optional<std::string> python_version;
    std::optional<std::string> github_homepage;
    std::string game_executable_name;
    int screen_standard_width = 0;
    int screen_standard_height = 0;
    std::optional<std::string> notice_url;
    std::optional<std::string> qq_link;
    std::optional<std::string> quick_start_link;
    std::optional<std::string> home_page_link;
    std::optional<std::string> doc_link;

    // "{project_name}-Environment.zip"
    std::string env_archive_name() const;
};

}  // namespace korvane::envs
