#pragma once
// Binds one editor to one key of a settings file: reads through the settings class's
// own getter of that name (so its default applies), writes with update(), which saves
// at once. An optional converter turns the value on each side.
//
// get_value() throws when the settings class has no getter of that name or the
// converter cannot turn the value; set_value() throws when the converter cannot turn
// it or the file cannot be written. Callers on the GUI side catch and log.

#include <optional>
#include <stdexcept>
#include <string>

#include "korvane/base/config/yaml_config.h"

namespace korvane::config {

// A value the converter named "int" or "float" cannot turn, or an unknown property.
class AdapterValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "str": the text form; "int": an integer; "float": a floating-point number; a null
// or any other name passes the value on unchanged. Throws AdapterValueError.
YamlNode convert_adapter_value(const YamlNode& value, const std::optional<std::string>& converter);

class YamlConfigAdapter {
public:
    // config is not owned and must outlive the adapter.
    YamlConfigAdapter(YamlConfig* config, std::string field, YamlNode default_val = nullptr,
                      std::optional<std::string> getter_convert = std::nullopt,
                      std::optional<std::string> setter_convert = std::nullopt);

    YamlNode get_value() const;
    void set_value(const YamlNode& new_value);

    YamlConfig* config;
    std::string field;
    // Kept for the caller; reading relies on the getter's own default.
    YamlNode default_val;
    std::optional<std::string> getter_convert;
    std::optional<std::string> setter_convert;
};

}  // namespace korvane::config
