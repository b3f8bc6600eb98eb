/*
 * Chooses the one YAML file a module's settings are loaded from and answers property look-ups by
 * name. The constructor builds the module's folder under the work directory (config, then the
 * instance, then any sub folders) and tries the candidates in a fixed order. The order is the
 * priority: the first match goes to init_paths_and_load and the constructor returns, so loading is
 * started exactly once. Look-ups go through the table given by prop_table(), and a config without
 * a table has no properties.
 */
#include "korvane/base/config/yaml_config.h"

#include <cstdio>
#include <system_error>

#include "korvane/utils/os_utils.h"

namespace korvane::config {

namespace fs = std::filesystem;

namespace {

// Uses weakly_canonical because the .yml may not exist yet, which canonical would report as an
// error. If either path cannot be resolved, both are compared by their normalised text alone.
bool same_file_path(const fs::path& a, const fs::path& b) {
    std::error_code ec1;
    std::error_code ec2;
    fs::path ca = fs::weakly_canonical(a, ec1);
    fs::path cb = fs::weakly_canonical(b, ec2);
    if (ec1 || ec2) {
        return a.lexically_normal() == b.lexically_normal();
    }
    return ca == cb;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// Pads to at least two digits: 1 gives "01", 12 gives "12" and 123 stays "123".
std::string YamlConfig::instance_folder_name(int instance_idx) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d", instance_idx);
    return buf;
}

YamlConfig::YamlConfig(std::string module_name, YamlConfigOptions options)
    : YamlOperator(DeferLoad{}), module_name_(std::move(module_name)), options_(std::move(options)) {
    // Rule 1: a mock has no file and creates nothing.
    if (options_.is_mock) {
        init_paths_and_load(std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    std::vector<os_utils::PathPart> dir_parts{std::string("config")};
    std::vector<std::string> folder_components{"config"};
    if (options_.instance_idx) {
        dir_parts.emplace_back(instance_folder_name(*options_.instance_idx));
        folder_components.push_back(instance_folder_name(*options_.instance_idx));
    }
    if (options_.sub_dir) {
        for (const auto& part : *options_.sub_dir) {
            dir_parts.emplace_back(part);
            folder_components.push_back(part);
        }
    }
    const fs::path dir = os_utils::get_path_under_work_dir(dir_parts);
    const std::string yml_name = module_name_ + ".yml";
    const fs::path yml = dir / path_from_text(yml_name);
    const fs::path sample = dir / path_from_text(module_name_ + ".sample.yml");
    // The resource path repeats the folders used under the work directory, so a bundled file is
    // looked up by the same instance and sub folders.
    std::vector<std::string> resource_parts = folder_components;
    resource_parts.push_back(yml_name);

    const std::string yml_text = path_to_text(yml);
    // Rule 2
    if (options_.read_sample_only && file_exists(sample)) {
        init_paths_and_load(path_to_text(sample), path_to_text(sample), std::nullopt);
        return;
    }
    // Rule 3
    if (options_.prefer_bundled_config) {
        const fs::path r = os_utils::get_resource_path(resource_parts, true);
        // When both paths lead to the same file it is no separate bundled copy, so the choice
        // falls through to the rules below.
        if (!same_file_path(r, yml) && file_exists(r)) {
            init_paths_and_load(path_to_text(r), yml_text, path_to_text(r));
            return;
        }
    }
    // Rule 4
    if (file_exists(yml)) {
        init_paths_and_load(yml_text, yml_text, std::nullopt);
        return;
    }
    // Rule 5
    if (options_.backup_module_name) {
        const fs::path backup = dir / path_from_text(*options_.backup_module_name + ".yml");
        if (file_exists(backup)) {
            // The copy becomes the module's own file, so a later construction with the same
            // options stops at rule 4 and no longer reads the backup.
            fs::copy_file(backup, yml, fs::copy_options::overwrite_existing);
            init_paths_and_load(yml_text, yml_text, std::nullopt);
            return;
        }
    }
    // Rule 6
    if (options_.sample && file_exists(sample)) {
        if (options_.copy_from_sample) {
            fs::copy_file(sample, yml, fs::copy_options::overwrite_existing);
            init_paths_and_load(yml_text, yml_text, std::nullopt);
        } else {
            init_paths_and_load(path_to_text(sample), yml_text, path_to_text(sample));
        }
        return;
    }
    // Rule 7
    const fs::path f = os_utils::get_resource_path(resource_parts);
    if (file_exists(f)) {
        init_paths_and_load(path_to_text(f), yml_text, path_to_text(f));
        return;
    }
    // Rule 8
    init_paths_and_load(yml_text, yml_text, std::nullopt);
}

bool YamlConfig::is_sample() const {
    auto p = file_path();
    constexpr std::string_view suffix = ".sample.yml";
    // The length is checked first, since the subtraction is unsigned and would wrap for a path
    // shorter than the 11 characters of the suffix.
    return p && p->size() >= suffix.size() && p->compare(p->size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<YamlNode> YamlConfig::get_prop(std::string_view prop) const {
    const PropTable* table = prop_table();
    if (table == nullptr) {
        return std::nullopt;
    }
    auto it = table->find(prop);
    if (it == table->end()) {
        return std::nullopt;
    }
    // The table holds functions, so the value is worked out from this object at each call.
    return it->second(*this);
}

bool YamlConfig::has_prop(std::string_view prop) const {
    const PropTable* table = prop_table();
    return table != nullptr && table->find(prop) != table->end();
}

}  // namespace korvane::config
