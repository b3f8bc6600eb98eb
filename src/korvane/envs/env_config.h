#pragma once
// env.yml: the user's choices for this installation and the state services
// remember between runs. Every setter saves at once; an unchanged value writes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane/base/config/config_item.h"
#include "korvane/base/config/yaml_config.h"
#include "korvane/envs/repo_config.h"

namespace korvane::envs {

namespace fs = std::filesystem;

// Default base URL of the GitHub download proxy (no trailing slash): a download
// through it fetches GH_PROXY_URL + "/" + the full GitHub URL.
inline constexpr const char* GH_PROXY_URL = "https://ghfast.top";

// Default tool paths under the work directory. Each is computed on first use
// (after the work directory is fixed) and again only if the work directory changes.
// DEFAULT_ENV_PATH and DEFAULT_VENV_DIR_PATH create their folders.
fs::path DEFAULT_ENV_PATH();
fs::path DEFAULT_UV_DIR_PATH();
fs::path DEFAULT_UV_PATH();
fs::path DEFAULT_PYTHON_DIR_PATH();
fs::path DEFAULT_WHEELS_DIR_PATH();
fs::path DEFAULT_VENV_DIR_PATH();
fs::path DEFAULT_VENV_PYTHON_PATH();

struct ProxyTypeEnum {
    static inline const config::ConfigItem NONE{"无", "None"};
    static inline const config::ConfigItem PERSONAL{"个人代理", "personal"};
    static inline const config::ConfigItem GHPROXY{"GitHub 代理", "ghproxy"};
    static const config::ConfigEnum& members();
};

struct GitRemoteEnum {
    static inline const config::ConfigItem ORIGIN{"origin", "origin"};
    static inline const config::ConfigItem UPSTREAM{"upstream", "upstream"};
    static const config::ConfigEnum& members();
};

struct ScreenshotMethodEnum {
    static inline const config::ConfigItem AUTO{"自动", "auto"};
    static inline const config::ConfigItem PRINT_WINDOW{"Print Window", "print_window"};
    static inline const config::ConfigItem BITBLT{"BitBlt", "bitblt"};
    static inline const config::ConfigItem IMAGING{"Imaging Library", "imaging"};
    static const config::ConfigEnum& members();
};

class EnvConfig : public config::YamlConfig {
public:
    // repo_config supplies the default sources and branch; it must outlive this object.
    explicit EnvConfig(const RepoConfig& repo_config);

    const RepoConfig& repo_config() const { return *repo_config_; }

    // Text getters return the stored text (another stored scalar in its text form)
    // or the default; boolean getters return the stored boolean (another stored
    // value by its truth value) or the default. get_prop(name) gives the raw value.
    std::string uv_path() const;
    void set_uv_path(const std::string& value);
    std::string python_path() const;
    // Also rewrites the interpreter script (write_env_bat).
    void set_python_path(const std::string& value);
    std::string proxy_type() const;
    void set_proxy_type(const std::string& value);
    std::string personal_proxy() const;
    void set_personal_proxy(const std::string& value);
    // "auto" when absent or not a non-empty text.
    std::string repository_url() const;
    void set_repository_url(const std::string& value);
    std::string last_repository_url() const;
    void set_last_repository_url(const std::string& value);
    // "auto" when absent or not a non-empty text.
    std::string resource_source() const;
    void set_resource_source(const std::string& value);
    std::string last_resource_source() const;
    void set_last_resource_source(const std::string& value);
    bool resource_download_no_confirm() const;
    void set_resource_download_no_confirm(bool value);
    bool force_update() const;
    void set_force_update(bool value);
    bool auto_update_code() const;
    void set_auto_update_code(bool value);
    std::string pip_source() const;
    void set_pip_source(const std::string& value);
    std::string env_source() const;
    void set_env_source(const std::string& value);
    std::string git_remote() const;
    void set_git_remote(const std::string& value);
    std::string git_branch() const;
    void set_git_branch(const std::string& value);
    bool custom_git_branch() const;
    void set_custom_git_branch(bool value);
    std::string gh_proxy_url() const;
    void set_gh_proxy_url(const std::string& value);
    bool auto_fetch_gh_proxy_url() const;
    void set_auto_fetch_gh_proxy_url(bool value);
    bool is_debug() const;
    void set_is_debug(bool value);
    bool developer_mode() const;
    void set_developer_mode(bool value);
    bool copy_screenshot() const;
    void set_copy_screenshot(bool value);
    std::string screenshot_method() const;
    void set_screenshot_method(const std::string& value);
    std::string key_start_running() const;
    void set_key_start_running(const std::string& value);
    std::string key_stop_running() const;
    void set_key_stop_running(const std::string& value);
    std::string key_screenshot() const;
    void set_key_screenshot(const std::string& value);
    std::string key_debug() const;
    void set_key_debug(const std::string& value);
    bool is_first_run() const;
    void set_is_first_run(bool value);

    // Derived values.
    // The GUI interpreter beside python_path (just its file name when python_path is empty).
    std::string pythonw_path() const;
    bool is_personal_proxy() const;
    bool is_gh_proxy() const;
    // host[:port] of pip_source; empty when it has no host.
    std::string pip_trusted_host() const;
    bool is_resource_source_auto() const;

    std::vector<std::string> get_resource_source_order() const;
    void mark_resource_source_success(const std::string& source_id);
    void mark_resource_source_failure(const std::string& source_id);
    std::optional<std::string> get_recommended_resource_source() const;

    // Writes the interpreter script in the work directory (env.bat / env.sh).
    void write_env_bat() const;
    // HTTP_PROXY and HTTPS_PROXY: personal_proxy for a personal proxy, else empty.
    void init_system_proxy() const;

protected:
    const config::PropTable* prop_table() const override;

private:
    // The value a getter reads: stored as is, or the key's default when absent.
    config::YamlNode read_key(const std::string& key) const;
    std::string text_key(const std::string& key) const;
    bool bool_key(const std::string& key) const;

    const RepoConfig* repo_config_;
};

}  // namespace korvane::envs
