#pragma once
// Starting the installed launcher and asking an executable for its version.

#include <chrono>
#include <filesystem>
#include <string>

namespace korvane::app_utils {

inline constexpr std::chrono::seconds GET_EXE_VERSION_TIMEOUT{15};

// With restart true the process ends with exit code 0 right after the launcher started.
void start_korvane(bool restart);
std::string get_exe_version(const std::filesystem::path& exe_path,
                            std::chrono::milliseconds timeout = GET_EXE_VERSION_TIMEOUT);

}  // namespace korvane::app_utils
