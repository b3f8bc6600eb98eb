/*
 * Builds argument vectors for uv and for version queries, and judges the output of a path lookup;
 * nothing here starts a process. Each argument is its own element, so a path with spaces needs no
 * quoting as long as the vector is run without a shell.
 */
#include "korvane/platform/uv_commands.h"

namespace korvane::platform {

namespace {

// The flag is repeated before each name: {"a", "b"} adds --group a --group b, and an empty list
// adds nothing.
void append_groups(std::vector<std::string>& command, const std::vector<std::string>& groups) {
    for (const auto& group : groups) {
        command.emplace_back("--group");
        command.push_back(group);
    }
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<std::string> uv_venv_command(const std::string& uv_path, const fs::path& venv_dir,
                                         const std::string& python_version) {
    return {uv_path, "venv", path_to_utf8(venv_dir), "--python=" + python_version, "--no-python-downloads"};
}

std::vector<std::string> uv_sync_command(const std::string& uv_path, const fs::path& wheels_dir,
                                         const std::string& default_index, const std::vector<std::string>& groups) {
    std::vector<std::string> command{uv_path, "sync", "--find-links", path_to_utf8(wheels_dir), "--default-index",
                                     default_index};
    append_groups(command, groups);
    return command;
}

std::vector<std::string> uv_sync_check_command(const std::string& uv_path, const std::vector<std::string>& groups) {
    std::vector<std::string> command{uv_path, "sync", "--check"};
    append_groups(command, groups);
    return command;
}

std::vector<std::string> uv_lock_check_command(const std::string& uv_path) {
    // --frozen takes the lock file as it is, --inexact tolerates extra packages, and --check
    // reports without changing the environment.
    return {uv_path, "sync", "--frozen", "--inexact", "--check"};
}

std::vector<std::string> uv_sync_runtime_command(const std::string& uv_path, const std::string& default_index) {
    return {uv_path, "sync", "--inexact", "--default-index", default_index};
}

std::vector<std::string> version_command(const std::string& program_path) { return {program_path, "--version"}; }

// Only the very end of the output counts, so a trailing newline must be trimmed beforehand.
bool find_on_path_output_matches(const std::string& output, const std::string& program, OsKind os) {
    if (os == OsKind::Windows) return ends_with(output, ".exe");
    // The slash forces a whole file name: for "uv", "/usr/bin/uv" matches and "/usr/bin/myuv" does
    // not.
    return ends_with(output, "/" + program);
}

}  // namespace korvane::platform
