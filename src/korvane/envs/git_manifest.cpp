// Runtime compatibility: the module manifest at a target commit against the one the build
// put into the running program's package directory.

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/yaml_utils.h"

namespace korvane::envs {

namespace {

std::string normalise_line_ends(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> GitService::_local_manifest_path() {
    if (!os_utils::run_in_exe()) return std::nullopt;
    const auto package_dir = os_utils::packaged_resource_dir();
    if (!package_dir) return std::nullopt;
    return *package_dir / MODULE_MANIFEST_FILE_NAME;
}

std::optional<std::string> GitService::_get_file_at_commit(const git_oid& commit_oid, const std::string& file_path) {
    git_repository* repo = _open_repo();
    const std::string spec = oid_to_hex(commit_oid) + ":" + file_path;
    git_object* raw = nullptr;
    const int rc = git_revparse_single(&raw, repo, spec.c_str());
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    git_check(rc);
    detail::ObjectPtr object(raw);
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB) return std::nullopt;
    const auto* blob = reinterpret_cast<const git_blob*>(object.get());
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob));
    return std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob)));
}

std::optional<std::string> GitService::_get_manifest_path_from_commit(const git_oid& commit_oid) {
    const auto project_yml = _get_file_at_commit(commit_oid, "config/project.yml");
    if (!project_yml) return std::nullopt;
    try {
        const yaml_utils::YamlNode document = yaml_utils::safe_load(*project_yml);
        if (!document.is_mapping()) return std::nullopt;
        const yaml_utils::YamlNode* value = document.find("manifest_path");
        if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
        return value->as_string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::pair<bool, std::string> GitService::_check_manifest_compatible(const git_oid& target_oid) {
    const auto local_path = _local_manifest_path();
    if (!local_path) return {true, {}};
    std::error_code ec;
    if (!fs::exists(*local_path, ec)) return {true, {}};
    std::string local;
    try {
        std::ifstream in(*local_path, std::ios::binary);
        if (!in) throw std::runtime_error("无法打开 " + platform::path_to_utf8(*local_path));
        std::stringstream content;
        content << in.rdbuf();
        if (in.bad()) throw std::runtime_error("无法读取 " + platform::path_to_utf8(*local_path));
        local = content.str();
    } catch (const std::exception& ex) {
        KR_LOG_WARNING("读取本地模块清单失败，跳过检查\n{}", log_utils::describe_exception(ex));
        return {true, {}};
    }

    const auto manifest_path = _get_manifest_path_from_commit(target_oid);
    if (!manifest_path) return {true, {}};
    const auto remote = _get_file_at_commit(target_oid, *manifest_path);
    if (!remote) return {true, {}};
    if (*remote == local) return {true, {}};
    const bool has_cr = remote->find('\r') != std::string::npos || local.find('\r') != std::string::npos;
    if (has_cr && normalise_line_ends(*remote) == normalise_line_ends(local)) return {true, {}};

    KR_LOG_WARNING("模块清单已变更，阻止代码更新。目标: {}", oid_to_hex(target_oid).substr(0, 7));
    return {false, gt("目标版本的运行环境与当前不兼容")};
}

std::pair<bool, std::string> GitService::_check_remote_manifest_compatible() {
    try {
        git_repository* repo = _open_repo();
        const auto target =
            detail::reference_target(repo, fmt::format("refs/remotes/{}/{}", _remote_name(), _branch_name()));
        if (!target) return {true, {}};
        return _check_manifest_compatible(*target);
    } catch (const std::exception& ex) {
        KR_LOG_WARNING("检查模块清单时出错，跳过检查\n{}", log_utils::describe_exception(ex));
        return {true, {}};
    }
}

}  // namespace korvane::envs
