#pragma once
// A settings file found by module name under the work directory's config folder,
// with per-instance folders, samples, a backup name and packaged defaults.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/base/config/yaml_operator.h"

namespace korvane::config {

struct YamlConfigOptions {
    std::optional<std::string> backup_module_name;
    std::optional<int> instance_idx;
    std::optional<std::vector<std::string>> sub_dir;
    bool sample = false;
    bool copy_from_sample = false;
    bool read_sample_only = false;
    bool is_mock = false;
    bool prefer_bundled_config = false;
};

class YamlConfig;
class YamlConfigAdapter;  // yaml_config_adapter.h

// Reads one property through the settings class's own getter (so the getter's
// default applies); a table of them per class lets widgets bind keys by name.
using PropAccessor = std::function<YamlNode(const YamlConfig&)>;
using PropTable = std::map<std::string, PropAccessor, std::less<>>;

class YamlConfig : public YamlOperator {
public:
    explicit YamlConfig(std::string module_name, YamlConfigOptions options = {});

    const std::string& module_name() const { return module_name_; }
    const std::optional<std::string>& backup_module_name() const { return options_.backup_module_name; }
    const std::optional<int>& instance_idx() const { return options_.instance_idx; }
    const std::optional<std::vector<std::string>>& sub_dir() const { return options_.sub_dir; }
    bool sample() const { return options_.sample; }
    bool copy_from_sample() const { return options_.copy_from_sample; }
    bool read_sample_only() const { return options_.read_sample_only; }
    bool is_mock() const { return options_.is_mock; }
    bool prefer_bundled_config() const { return options_.prefer_bundled_config; }

    // The read path ends with ".sample.yml".
    bool is_sample() const;

    // Reads the property named prop through its getter; nullopt when this class has
    // no getter of that name. Writing goes through update(prop, value).
    std::optional<YamlNode> get_prop(std::string_view prop) const;
    bool has_prop(std::string_view prop) const;
    // An editor binding to the property named prop (defined in yaml_config_adapter.cpp;
    // include yaml_config_adapter.h to use it). Converters: "str", "int", "float" or none.
    std::unique_ptr<YamlConfigAdapter> get_prop_adapter(std::string prop,
                                                        std::optional<std::string> getter_convert = std::nullopt,
                                                        std::optional<std::string> setter_convert = std::nullopt);

    // "00", "07", "123".
    static std::string instance_folder_name(int instance_idx);

protected:
    // Subclasses list their named getters here.
    virtual const PropTable* prop_table() const { return nullptr; }

private:
    std::string module_name_;
    YamlConfigOptions options_;
};

}  // namespace korvane::config
