/*
 * Carries a single setting between a settings object and an editor, converting its type in either
 * direction. get_value() asks the settings class for the property by name and passes the result
 * through getter_convert; set_value() passes the editor's value through setter_convert and hands
 * it to update(). Both rely on convert_adapter_value(), which picks a helper by converter name and
 * reports a value it cannot turn as AdapterValueError. The adapter keeps no copy of the value, so
 * a read after a write asks the settings object again.
 */
#include "korvane/base/config/yaml_config_adapter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace korvane::config {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

[[noreturn]] void cannot_convert(const YamlNode& value, const char* to) {
    throw AdapterValueError("无法转换为 " + std::string(to) + ": " + value.scalar_text());
}

// A number may lose its fraction here but text may not: the float 3.9 becomes 3 and -3.9 becomes
// -3, while the text "3.9" is rejected because parsing stops at the dot.
YamlNode to_int(const YamlNode& value) {
    switch (value.kind()) {
        case YamlNode::Kind::Int:
            return value;
        case YamlNode::Kind::Bool:
            return YamlNode(value.as_bool() ? 1 : 0);
        case YamlNode::Kind::Float: {
            // The bound sits just under the long long limit of about 9.223e18, because casting a
            // double beyond that limit is undefined.
            const double d = value.as_float();
            // Truncated toward zero, as a number turned into an integer is everywhere else.
            if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) {
                cannot_convert(value, "int");
            }
            return YamlNode(static_cast<long long>(std::trunc(d)));
        }
        case YamlNode::Kind::String: {
            const std::string text = trimmed(value.as_string());
            // Blank text needs its own test: strtoll would consume nothing and return 0, and the
            // end check below would pass as well.
            if (text.empty()) {
                cannot_convert(value, "int");
            }
            // strtoll does not clear errno on success, so a stale ERANGE from an earlier call
            // would reject a good number.
            errno = 0;
            char* end = nullptr;
            const long long n = std::strtoll(text.c_str(), &end, 10);
            // The end pointer must reach the last character, so "12px" is refused instead of being
            // read as 12.
            if (errno == ERANGE || end != text.c_str() + text.size()) {
                cannot_convert(value, "int");
            }
            return YamlNode(n);
        }
        default:
            cannot_convert(value, "int");
    }
}

YamlNode to_float(const YamlNode& value) {
    switch (value.kind()) {
        case YamlNode::Kind::Float:
            return value;
        case YamlNode::Kind::Int:
            return YamlNode(static_cast<double>(value.as_int()));
        case YamlNode::Kind::Bool:
            return YamlNode(value.as_bool() ? 1.0 : 0.0);
        case YamlNode::Kind::String: {
            const std::string text = trimmed(value.as_string());
            if (text.empty()) {
                cannot_convert(value, "float");
            }
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size()) {
                cannot_convert(value, "float");
            }
            return YamlNode(d);
        }
        default:
            cannot_convert(value, "float");
    }
}

}  // namespace

YamlNode convert_adapter_value(const YamlNode& value, const std::optional<std::string>& converter) {
    if (!converter) {
        return value;
    }
    if (*converter == "str") {
        return YamlNode(value.scalar_text());
    }
    if (*converter == "int") {
        return to_int(value);
    }
    if (*converter == "float") {
        return to_float(value);
    }
    return value;
}

YamlConfigAdapter::YamlConfigAdapter(YamlConfig* config, std::string field, YamlNode default_val,
                                     std::optional<std::string> getter_convert,
                                     std::optional<std::string> setter_convert)
    : config(config),
      field(std::move(field)),
      default_val(std::move(default_val)),
      getter_convert(std::move(getter_convert)),
      setter_convert(std::move(setter_convert)) {}

YamlNode YamlConfigAdapter::get_value() const {
    if (config == nullptr) {
        throw AdapterValueError("配置对象为空: " + field);
    }
    std::optional<YamlNode> value = config->get_prop(field);
    if (!value) {
        throw AdapterValueError("配置项不存在: " + field);
    }
    return convert_adapter_value(*value, getter_convert);
}

void YamlConfigAdapter::set_value(const YamlNode& new_value) {
    if (config == nullptr) {
        throw AdapterValueError("配置对象为空: " + field);
    }
    // The conversion runs before update() is entered, so a value that cannot be turned leaves both
    // the document and the file as they were.
    config->update(field, convert_adapter_value(new_value, setter_convert));
}

std::unique_ptr<YamlConfigAdapter> YamlConfig::get_prop_adapter(std::string prop, std::optional<std::string> getter_convert,
                                                                std::optional<std::string> setter_convert) {
    return std::make_unique<YamlConfigAdapter>(this, std::move(prop), nullptr, std::move(getter_convert),
                                               std::move(setter_convert));
}

}  // namespace korvane::config
