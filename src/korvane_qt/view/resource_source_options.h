#pragma once
// The option list of the resource download source, shared by the source configuration page
// and the resource update dialog.

#include <vector>

#include "korvane/base/config/config_item.h"

namespace korvane::envs {
class EnvConfig;
}

namespace korvane_qt {

// "自动" (value "auto") first, naming the preferred source when there is one as
// "{auto_label} · {preferred_reason} {label}" (the last successful source, "上次成功", else
// the one recommended for the interface language, "推荐"); then one entry per resource
// source of the repository file, in its order (label, value = source id).
std::vector<korvane::config::ConfigItem> build_resource_source_options(const korvane::envs::EnvConfig& env_config);

}  // namespace korvane_qt
