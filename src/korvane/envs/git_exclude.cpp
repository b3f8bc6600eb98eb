// The installer's own files in the working copy's info/exclude.
//
// The project is checked out into the work directory, where the installer also keeps its
// tools, the virtual environment, logs, settings, the launcher and its own payload. Unless
// the project's .gitignore happens to name them, every one of them is an untracked file to
// git: `git status` is never clean, every update with force update off is refused as a
// local change, and the status walk descends into tens of thousands of files under .venv.
// The exclude file is the repository's own, outside the project's tracked files, so the
// installer keeps a block of entries there and rewrites it whenever the list changes.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "korvane/envs/env_config.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/update_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/payload_mover.h"

namespace korvane::envs {

namespace {

constexpr const char* BLOCK_BEGIN = "# korvane: the installer's own files, kept current by the installer";
constexpr const char* BLOCK_END = "# korvane: end of the installer's own files";

// A path below `root` as "a/b" text, or nullopt when it lies elsewhere (or is root itself).
std::optional<std::string> relative_below(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    const std::u8string u8 = rel.generic_u8string();
    std::string text(u8.begin(), u8.end());
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

// One anchored exclude line for a path: glob characters and a leading '!' or '#' are
// escaped, a folder ends in '/'.
std::string exclude_line(const std::string& rel, bool folder) {
    std::string out = "/";
    for (char c : rel) {
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.insert(out.size() - 1, "\\");
    if (folder) out.push_back('/');
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The existing text without our block (every copy of it, should there be several).
std::string without_block(const std::string& text) {
    std::string out;
    bool inside = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        if (bare == BLOCK_BEGIN) {
            inside = true;
            continue;
        }
        if (inside) {
            if (bare == BLOCK_END) inside = false;
            continue;
        }
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

std::vector<std::string> GitService::_installer_exclude_patterns(const fs::path& workdir) const {
    const fs::path work_dir = os_utils::get_work_dir();
    std::vector<std::string> lines;
    const auto add = [&](const fs::path& path, bool folder) {
        if (const auto rel = relative_below(workdir, path)) {
            std::string line = exclude_line(*rel, folder);
            if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
        }
    };

    // tools and downloads, the virtual environment, logs, settings
    add(DEFAULT_ENV_PATH(), true);
    add(work_dir / *platform::venv_python_rel_path().begin(), true);
    add(platform::path_from_utf8(log_utils::get_log_file_path(std::nullopt)).parent_path(), true);
    if (const auto settings = env_config.write_path()) add(platform::path_from_utf8(*settings), false);
    add(work_dir / platform::path_from_utf8(platform::env_script_name()), false);

    // the launcher, its backups and what an interrupted launcher update parks
    for (const std::string& name : {LAUNCHER_EXE(), RUNTIME_LAUNCHER_EXE(), LAUNCHER_BACKUP(),
                                    RUNTIME_LAUNCHER_BACKUP()}) {
        add(work_dir / platform::path_from_utf8(name), false);
        add(work_dir / platform::path_from_utf8(name + EXE_DISCARD_SUFFIX), false);
    }
    for (const char* name : {RUNTIME_DIR, RUNTIME_DIR_BACKUP, RUNTIME_DIR_DISCARD}) add(work_dir / name, true);

    // the installer itself: the running program and its resources, when they lie here, and
    // what its payload manifest moved here (by top-level entry)
    try {
        add(platform::current_executable_path(), false);
    } catch (const std::exception&) {
        // without its own path the manifest below still names the program
    }
    if (const auto package_dir = os_utils::packaged_resource_dir()) add(*package_dir / "resources", true);
    const fs::path manifest = work_dir / payload_mover::MANIFEST_FILE_NAME;
    add(manifest, false);
    try {
        std::error_code ec;
        if (fs::is_regular_file(manifest, ec)) {
            const auto json = nlohmann::json::parse(read_file(manifest));
            const auto files = json.find("files");
            if (files != json.end() && files->is_array()) {
                for (const auto& entry : *files) {
                    const auto path = entry.is_object() ? entry.find("path") : entry.end();
                    if (path == entry.end() || !path->is_string()) continue;
                    std::string rel = path->get<std::string>();
                    std::replace(rel.begin(), rel.end(), '\\', '/');
                    const fs::path normal = platform::path_from_utf8(rel).lexically_normal();
                    if (normal.empty() || normal.has_root_path() || *normal.begin() == "..") continue;
                    const fs::path top = *normal.begin();
                    const bool folder = std::distance(normal.begin(), normal.end()) > 1;
                    add(work_dir / top, folder);
                }
            }
        }
    } catch (const std::exception& ex) {
        KR_LOG_WARNING("读取安装清单失败，其中的文件不加入排除列表: {}", ex.what());
    }

    // what the installer keeps of the user's and of damaged repositories
    add(workdir / LOCAL_BACKUP_DIR_NAME, true);
    lines.push_back("/.git.corrupted.*");
    return lines;
}

void GitService::_ensure_installer_excludes() {
    try {
        git_repository* repo = _open_repo();
        const char* workdir = git_repository_workdir(repo);
        if (!workdir) return;
        const fs::path exclude = _get_object_dir(_get_git_dir(repo)).parent_path() / "info" / "exclude";
        std::string block = std::string(BLOCK_BEGIN) + "\n";
        for (const auto& line : _installer_exclude_patterns(platform::path_from_utf8(workdir))) block += line + "\n";
        block += std::string(BLOCK_END) + "\n";

        std::error_code ec;
        const std::string old_text = fs::is_regular_file(exclude, ec) ? read_file(exclude) : std::string();
        std::string kept = without_block(old_text);
        if (!kept.empty() && kept.back() != '\n') kept += '\n';
        const std::string new_text = kept + block;
        if (new_text == old_text) return;

        fs::create_directories(exclude.parent_path());
        const fs::path temp = exclude.parent_path() / ("exclude.korvane-" + detail::random_uuid_hex() + ".tmp");
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << new_text;
            out.close();
            if (!out) {
                fs::remove(temp, ec);
                throw std::runtime_error("写入失败: " + platform::path_to_utf8(temp));
            }
        }
        fs::rename(temp, exclude);
        KR_LOG_INFO("已更新安装器文件的 Git 排除列表: {}", log_safety::path_text(exclude));
    } catch (const std::exception& ex) {
        // Without the entries the installer's files count as local changes; the sync itself
        // can still go on.
        KR_LOG_WARNING("更新安装器文件的 Git 排除列表失败\n{}", log_utils::describe_exception(ex));
    }
}

}  // namespace korvane::envs
