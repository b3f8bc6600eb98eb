#pragma once
// The installer's own version.

namespace korvane {

inline constexpr const char* INSTALLER_VERSION = "v2.5.2";

}  // namespace korvane
