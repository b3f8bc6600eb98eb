#pragma once
// Command lines of the uv tool. They are the same words on both sides (only the
// paths differ, and those come in as arguments); they live beside the other builders
// so that every child command line of the core is built in one place.

#include <filesystem>
#include <string>
#include <vector>

#include "korvane/platform/platform.h"

namespace korvane::platform {

// uv venv <venv> --python=<version> --no-python-downloads
std::vector<std::string> uv_venv_command(const std::string& uv_path, const fs::path& venv_dir,
                                         const std::string& python_version);
// uv sync --find-links <wheels> --default-index <index> [--group <g>]...
std::vector<std::string> uv_sync_command(const std::string& uv_path, const fs::path& wheels_dir,
                                         const std::string& default_index, const std::vector<std::string>& groups);
// uv sync --check [--group <g>]...
std::vector<std::string> uv_sync_check_command(const std::string& uv_path, const std::vector<std::string>& groups);
// uv sync --frozen --inexact --check
std::vector<std::string> uv_lock_check_command(const std::string& uv_path);
// uv sync --inexact --default-index <index>
std::vector<std::string> uv_sync_runtime_command(const std::string& uv_path, const std::string& default_index);
// <program> --version (uv and the interpreter alike)
std::vector<std::string> version_command(const std::string& program_path);

// Whether the output of find_on_path_command names the program: Windows "where"
// lists full paths of "<program>.exe", so its output ends with ".exe"; POSIX
// "which -a" lists paths whose last component is the program's name.
bool find_on_path_output_matches(const std::string& output, const std::string& program, OsKind os = kHostOs);

}  // namespace korvane::platform
