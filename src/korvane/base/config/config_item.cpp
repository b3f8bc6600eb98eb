/*
 * Fills in an option's value, localises its label on each request and searches an enumeration's
 * members in order for a value.
 */
#include "korvane/base/config/config_item.h"

#include "korvane/utils/i18_utils.h"

namespace korvane::config {

ConfigItem::ConfigItem(std::string label, YamlNode value, std::string desc)
    : label_(std::move(label)), value_(std::move(value)), desc_(std::move(desc)) {
    if (value_.is_null()) {
        // Reads the member label_, because the parameter has already been moved from.
        value_ = YamlNode(label_);
    }
}

std::string ConfigItem::ui_text() const { return gt(label_); }

std::optional<ConfigItem> get_config_item_from_enum(const ConfigEnum& members, const YamlNode& value) {
    for (const auto& member : members) {
        if (member.item.value() == value) {
            return member.item;
        }
    }
    return std::nullopt;
}

}  // namespace korvane::config
