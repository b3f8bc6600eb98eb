#pragma once
// One option of a choice list, and look-up of an option among an enumeration's members.

#include <optional>
#include <string>
#include <vector>

#include "korvane/utils/yaml_utils.h"

namespace korvane::config {

using yaml_utils::YamlNode;

class ConfigItem {
public:
    // A null value stores the label itself.
    explicit ConfigItem(std::string label, YamlNode value = nullptr, std::string desc = "");

    const std::string& label() const { return label_; }
    const YamlNode& value() const { return value_; }
    const std::string& desc() const { return desc_; }
    // The label as shown to the user (localised).
    std::string ui_text() const;

    bool operator==(const ConfigItem&) const = default;

private:
    std::string label_;
    YamlNode value_;
    std::string desc_;
};

// An enumeration of options: each member's name with its item, in declaration order.
struct ConfigEnumMember {
    std::string name;
    ConfigItem item;
};
using ConfigEnum = std::vector<ConfigEnumMember>;

// The first member whose item value equals value, or nullopt.
std::optional<ConfigItem> get_config_item_from_enum(const ConfigEnum& members, const YamlNode& value);

// For enumeration classes that expose `static const ConfigEnum& members()`.
template <class Enum>
std::optional<ConfigItem> get_config_item_from_enum(const YamlNode& value) {
    return get_config_item_from_enum(Enum::members(), value);
}

}  // namespace korvane::config
