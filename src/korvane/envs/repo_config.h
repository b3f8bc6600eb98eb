#pragma once
// repository.yml: code sources and branches, download-source groups, regional
// presets and resource release sources. Validated completely on construction.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/base/config/config_item.h"
#include "korvane/base/config/yaml_config.h"

namespace korvane::envs {

using config::ConfigItem;

inline constexpr const char* AUTO_REPOSITORY_VALUE = "auto";
inline constexpr const char* AUTO_RESOURCE_SOURCE_VALUE = "auto";
// Top-level keys of repository.yml that are not download-source groups.
inline const std::vector<std::string> NON_SOURCE_TOP_LEVEL_KEYS = {"regions", "repositories", "resource_download",
                                                                   "verification"};

struct RepositoryItem {
    std::string repository_id;
    std::string label;
    std::string url;
    bool use_proxy = false;
    ConfigItem config_item() const;
};

struct RepositoryBranch {
    std::string branch_name;
    std::string label;
    std::string desc;
    ConfigItem config_item() const;
};

// Ordered text-to-text pairs, file order kept.
using OrderedTextMap = std::vector<std::pair<std::string, std::string>>;

struct RegionPreset {
    std::string region_id;
    std::string label;
    std::string repository_id;
    OrderedTextMap values;  // resolved: group option ids replaced by their URLs
    ConfigItem config_item() const;
};

struct SourceOption {
    std::string source_id;
    std::string label;
    std::string value;
    ConfigItem config_item() const;
};

struct ResourceSource {
    std::string source_id;
    std::string label;
    bool use_proxy = false;
    ConfigItem config_item() const;
};

struct ModelResourceDefinition {
    std::string config_key;
    std::string display_name;
    std::string default_model;
    std::string repo_key;
    std::string release_tag;
    std::optional<std::string> gpu_config_key;
    std::vector<std::string> required_files;
};

class RepoConfig : public config::YamlConfig {
public:
    // Throws config::ConfigError with the message of the first violation.
    explicit RepoConfig(bool prefer_bundled_config = false);

    const std::string& primary_branch() const { return primary_branch_; }
    const std::vector<RepositoryBranch>& branches() const { return branches_; }
    const std::vector<RepositoryItem>& repositories() const { return repositories_; }
    const RepositoryItem* get_repository(const std::string& repository_id) const;
    const RepositoryItem& primary_repository() const;
    // Group name to its options, groups in file order.
    const std::vector<std::pair<std::string, std::vector<SourceOption>>>& sources() const { return sources_; }
    const std::map<std::string, std::string>& source_defaults() const { return source_defaults_; }
    const std::vector<RegionPreset>& regions() const { return regions_; }
    const std::vector<ResourceSource>& resource_sources() const { return resource_sources_; }
    const std::map<std::string, std::string>& resource_recommend() const { return resource_recommend_; }
    // Repository key to (source id to release root URL), both in file order.
    const std::vector<std::pair<std::string, OrderedTextMap>>& resource_repos() const { return resource_repos_; }
    const std::vector<ModelResourceDefinition>& model_resources() const { return model_resources_; }
    // `verification`: the release key (base64 Ed25519 public key; empty when none) and
    // the pinned SHA-256 of environment archives (lower-case hex), by archive name.
    const std::string& release_public_key() const { return release_public_key_; }
    std::optional<std::string> get_env_archive_pin(const std::string& file_name) const;

    std::vector<ConfigItem> branch_options() const;
    // "自动" / "auto" first, then one option per repository.
    std::vector<ConfigItem> repository_options() const;
    std::vector<ConfigItem> region_options() const;
    // First repository whose id, label or URL equals value.
    const RepositoryItem* find_repository(const std::string& value) const;
    const RegionPreset* get_region_preset(const std::string& region_id) const;
    std::vector<ConfigItem> get_source_options(const std::string& group) const;
    // The value of the group's default option; empty for an unknown group.
    std::string get_source_default(const std::string& group) const;
    std::vector<SourceOption> get_source_values(const std::string& group) const;
    // "自动" / "auto" first, then one option per resource source.
    std::vector<ConfigItem> resource_source_options() const;
    const ResourceSource* get_resource_source(const std::string& source_id) const;
    std::optional<std::string> get_recommended_resource_source(const std::string& language) const;
    const ModelResourceDefinition* get_model_resource(const std::string& config_key) const;
    // "{root}/download/{tag}" or "{root}/latest/download"; empty when unknown.
    std::string get_resource_download_base_url(const std::string& repo_key, const std::string& tag,
                                               const std::string& source_id) const;
    std::string get_model_download_base_url(const std::string& config_key, const std::string& source_id) const;
    // Source id to "{base_url}/{file_name}", in the repository's source order.
    OrderedTextMap get_resource_asset_urls(const std::string& repo_key, const std::string& tag,
                                           const std::string& file_name) const;
    // Known source ids, each once: the explicit choice, the last success, the
    // language's recommendation, then the rest in file order.
    std::vector<std::string> get_resource_source_candidates(const std::string& user_choice,
                                                            const std::string& last_success,
                                                            const std::string& language) const;

private:
    void load_and_validate();
    void load_verification();

    std::string primary_branch_;
    std::vector<RepositoryBranch> branches_;
    std::vector<RepositoryItem> repositories_;
    std::string primary_repository_id_;
    std::vector<std::pair<std::string, std::vector<SourceOption>>> sources_;
    std::map<std::string, std::string> source_defaults_;
    std::vector<RegionPreset> regions_;
    std::vector<ResourceSource> resource_sources_;
    std::map<std::string, std::string> resource_recommend_;
    std::vector<std::pair<std::string, OrderedTextMap>> resource_repos_;
    std::vector<ModelResourceDefinition> model_resources_;
    std::string release_public_key_;
    std::map<std::string, std::string> env_archive_pins_;
};

}  // namespace korvane::envs
