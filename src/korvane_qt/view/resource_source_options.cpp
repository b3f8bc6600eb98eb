/*
 * Puts an automatic entry ahead of the repository file's resource sources. The settings and the
 * repository file are only read here, to choose the source that the first label names.
 */
#include "korvane_qt/view/resource_source_options.h"

#include "korvane/envs/env_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane/utils/i18_utils.h"

namespace korvane_qt {

using korvane::config::ConfigItem;

std::vector<ConfigItem> build_resource_source_options(const korvane::envs::EnvConfig& env_config) {
    const korvane::envs::RepoConfig& repo = env_config.repo_config();
    const std::string last = env_config.last_resource_source();
    std::string preferred_id = last;
    if (preferred_id.empty()) {
        // An empty result from both lookups leaves preferred null, and the first label stays a
        // bare "自动".
        preferred_id = env_config.get_recommended_resource_source().value_or(std::string());
    }
    const korvane::envs::ResourceSource* preferred =
        preferred_id.empty() ? nullptr : repo.get_resource_source(preferred_id);
    // The reason follows last, not preferred: with last "a" it is "上次成功", with last empty "推荐".
    const std::string reason = korvane::gt(last.empty() ? "推荐" : "上次成功");

    std::string auto_label = korvane::gt("自动");
    if (preferred) {
        auto_label += " · " + reason + " " + korvane::gt(preferred->label);
    }
    std::vector<ConfigItem> options;
    options.emplace_back(auto_label, korvane::yaml_utils::YamlNode(std::string("auto")));
    for (const auto& source : repo.resource_sources()) {
        options.emplace_back(source.label, korvane::yaml_utils::YamlNode(source.source_id));
    }
    return options;
}

}  // namespace korvane_qt
