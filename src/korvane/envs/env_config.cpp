/*
 * Gives typed access to the "env" settings, with a default for each key that is not stored, and
 * works out the default install paths below the work directory. Getters go through text_key or
 * bool_key to read_key, which looks in the YAML store and then in the key_defaults table; setters
 * hand the value to update. The table is the common base: a key without a row cannot be read, and
 * prop_table publishes the same rows by name along with some derived values. Two methods carry
 * settings outside: write_env_bat into a script file and init_system_proxy into the process
 * environment.
 */
#include "korvane/envs/env_config.h"

#include <cstdlib>
#include <mutex>

#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/os_utils.h"

namespace korvane::envs {

using config::YamlNode;

// ------------------------------------------------------------ default paths ---

namespace {

// work_dir is kept with the paths as the key of the cache: it tells which work directory they were
// built for.
struct DefaultPaths {
    fs::path work_dir;
    fs::path env, uv_dir, uv, python_dir, wheels_dir, venv_dir, venv_python;
};

// Computed on first use after the work directory is fixed; again only when the
// work directory has changed since.
DefaultPaths default_paths() {
    static std::mutex mutex;
    static std::optional<DefaultPaths> cached;
    const fs::path work_dir = os_utils::get_work_dir();
    // Guards the cached paths, which one thread may rebuild while another reads them.
    std::lock_guard lock(mutex);
    if (!cached || cached->work_dir != work_dir) {
        DefaultPaths p;
        p.work_dir = work_dir;
        p.env = os_utils::get_path_under_work_dir({std::string(".install")});
        p.uv_dir = p.env / "uv";
        p.uv = p.uv_dir / platform::uv_exe_name();
        p.python_dir = p.env / "python";
        p.wheels_dir = p.env / "wheels";
        p.venv_dir = os_utils::get_path_under_work_dir({std::string(".venv")});
        p.venv_python = work_dir / platform::venv_python_rel_path();
        cached = std::move(p);
    }
    // Returned as a copy made under the lock, so a later rebuild cannot change what the caller
    // holds.
    return *cached;
}

}  // namespace

// These are functions rather than constants so that each call follows a changed work directory. A
// caller that stores a result keeps the path of the old one.
fs::path DEFAULT_ENV_PATH() { return default_paths().env; }
fs::path DEFAULT_UV_DIR_PATH() { return default_paths().uv_dir; }
fs::path DEFAULT_UV_PATH() { return default_paths().uv; }
fs::path DEFAULT_PYTHON_DIR_PATH() { return default_paths().python_dir; }
fs::path DEFAULT_WHEELS_DIR_PATH() { return default_paths().wheels_dir; }
fs::path DEFAULT_VENV_DIR_PATH() { return default_paths().venv_dir; }
fs::path DEFAULT_VENV_PYTHON_PATH() { return default_paths().venv_python; }

// ------------------------------------------------------------- enumerations ---

const config::ConfigEnum& ProxyTypeEnum::members() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const config::ConfigEnum m{{"NONE", NONE}, {"PERSONAL", PERSONAL}, {"GHPROXY", GHPROXY}};
    return m;
}

const config::ConfigEnum& GitRemoteEnum::members() {
    static const config::ConfigEnum m{{"ORIGIN", ORIGIN}, {"UPSTREAM", UPSTREAM}};
    return m;
}

const config::ConfigEnum& ScreenshotMethodEnum::members() {
    static const config::ConfigEnum m{
        {"AUTO", AUTO}, {"PRINT_WINDOW", PRINT_WINDOW}, {"BITBLT", BITBLT}, {"IMAGING", IMAGING}};
    return m;
}

// ------------------------------------------------------------------ EnvConfig ---

namespace {

// make is a plain function pointer, so the lambdas in the table cannot capture anything; what a
// default depends on has to arrive through the RepoConfig argument.
struct KeyDefault {
    const char* key;
    // Default of an absent key; repo-dependent defaults are computed.
    YamlNode (*make)(const RepoConfig&);
};

// A new setting needs a row here, or its getter throws. Defaults are worked out at each read and
// not stored: git_branch, pip_source and env_source follow the repository settings until a value
// of their own is saved.
const std::vector<KeyDefault>& key_defaults() {
    static const std::vector<KeyDefault> table = {
        {"uv_path", [](const RepoConfig&) { return YamlNode(""); }},
        {"python_path", [](const RepoConfig&) { return YamlNode(""); }},
        {"proxy_type", [](const RepoConfig&) { return ProxyTypeEnum::NONE.value(); }},
        {"personal_proxy", [](const RepoConfig&) { return YamlNode(""); }},
        {"repository_url", [](const RepoConfig&) { return YamlNode(AUTO_REPOSITORY_VALUE); }},
        {"last_repository_url", [](const RepoConfig&) { return YamlNode(""); }},
        {"resource_source", [](const RepoConfig&) { return YamlNode(AUTO_RESOURCE_SOURCE_VALUE); }},
        {"last_resource_source", [](const RepoConfig&) { return YamlNode(""); }},
        {"resource_download_no_confirm", [](const RepoConfig&) { return YamlNode(false); }},
        {"force_update", [](const RepoConfig&) { return YamlNode(true); }},
        {"auto_update_code", [](const RepoConfig&) { return YamlNode(true); }},
        {"pip_source", [](const RepoConfig& r) { return YamlNode(r.get_source_default("pip_source")); }},
        {"env_source", [](const RepoConfig& r) { return YamlNode(r.get_source_default("env_source")); }},
        {"git_remote", [](const RepoConfig&) { return GitRemoteEnum::ORIGIN.value(); }},
        {"git_branch", [](const RepoConfig& r) { return YamlNode(r.primary_branch()); }},
        {"custom_git_branch", [](const RepoConfig&) { return YamlNode(false); }},
        {"gh_proxy_url", [](const RepoConfig&) { return YamlNode(GH_PROXY_URL); }},
        {"auto_fetch_gh_proxy_url", [](const RepoConfig&) { return YamlNode(true); }},
        {"is_debug", [](const RepoConfig&) { return YamlNode(false); }},
        {"developer_mode", [](const RepoConfig&) { return YamlNode(false); }},
        {"copy_screenshot", [](const RepoConfig&) { return YamlNode(true); }},
        {"screenshot_method", [](const RepoConfig&) { return ScreenshotMethodEnum::AUTO.value(); }},
        {"key_start_running", [](const RepoConfig&) { return YamlNode("f9"); }},
        {"key_stop_running", [](const RepoConfig&) { return YamlNode("f10"); }},
        {"key_screenshot", [](const RepoConfig&) { return YamlNode("f11"); }},
        {"key_debug", [](const RepoConfig&) { return YamlNode("f12"); }},
        {"is_first_run", [](const RepoConfig&) { return YamlNode(true); }},
    };
    return table;
}

const KeyDefault& key_default(const std::string& key) {
    for (const auto& d : key_defaults()) {
        if (key == d.key) {
            return d;
        }
    }
    // An unknown key is a programming mistake, not a user's error, hence the exception instead of
    // an empty value.
    throw std::logic_error("unknown settings key " + key);
}

// host[:port] of a URL's authority, without user information.
std::string url_host_port(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return "";
    }
    std::string authority = url.substr(scheme_end + 3);
    // Path, query and fragment go first, so that an '@' in them is not taken for the end of the
    // user information. Without such a part find_first_of gives npos and the whole text stays.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' is the one that counts, so a password containing '@' is dropped whole.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    return authority;
}

void set_process_env(const char* name, const std::string& value) { platform::set_env_var(name, value); }

}  // namespace

// Just the address is kept: the RepoConfig must outlive this object, because defaults are computed
// from it at read time.
EnvConfig::EnvConfig(const RepoConfig& repo_config) : YamlConfig("env"), repo_config_(&repo_config) {}

YamlNode EnvConfig::read_key(const std::string& key) const {
    const KeyDefault& d = key_default(key);
    std::optional<YamlNode> stored = find(key);
    if (!stored) {
        return d.make(*repo_config_);
    }
    // For these two keys an empty or non-text value counts as absent and gives the automatic
    // choice. Other keys return what is stored, so an empty pip_source stays empty and does not
    // fall back to the default.
    if ((key == "repository_url" || key == "resource_source") &&
        !(stored->is_string() && !stored->as_string().empty())) {
        return d.make(*repo_config_);
    }
    return *stored;
}

// Lets callers rely on text whatever the file holds. Null, a list or a map gives "", while another
// scalar, such as a branch name of digits written without quotes, is turned into text by
// scalar_text.
std::string EnvConfig::text_key(const std::string& key) const {
    YamlNode v = read_key(key);
    if (v.is_string()) {
        return v.as_string();
    }
    if (v.is_null() || v.is_sequence() || v.is_mapping()) {
        return "";
    }
    return v.scalar_text();
}

// The stored node need not be a boolean: truthy() decides for other kinds as well.
bool EnvConfig::bool_key(const std::string& key) const { return read_key(key).truthy(); }

// The method name doubles as the key in the file through #name. Renaming an accessor therefore
// renames the setting, so values saved under the old key are no longer found, and the row in
// key_defaults must change with it.
#define KR_ENV_TEXT_KEY(name)                                                   \
    std::string EnvConfig::name() const { return text_key(#name); }             \
    void EnvConfig::set_##name(const std::string& value) { update(#name, value); }
#define KR_ENV_BOOL_KEY(name)                                       \
    bool EnvConfig::name() const { return bool_key(#name); }        \
    void EnvConfig::set_##name(bool value) { update(#name, value); }

KR_ENV_TEXT_KEY(uv_path)
KR_ENV_TEXT_KEY(proxy_type)
KR_ENV_TEXT_KEY(personal_proxy)
KR_ENV_TEXT_KEY(repository_url)
KR_ENV_TEXT_KEY(last_repository_url)
KR_ENV_TEXT_KEY(resource_source)
KR_ENV_TEXT_KEY(last_resource_source)
KR_ENV_BOOL_KEY(resource_download_no_confirm)
KR_ENV_BOOL_KEY(force_update)
KR_ENV_BOOL_KEY(auto_update_code)
KR_ENV_TEXT_KEY(pip_source)
KR_ENV_TEXT_KEY(env_source)
KR_ENV_TEXT_KEY(git_remote)
KR_ENV_TEXT_KEY(git_branch)
KR_ENV_BOOL_KEY(custom_git_branch)
KR_ENV_TEXT_KEY(gh_proxy_url)
KR_ENV_BOOL_KEY(auto_fetch_gh_proxy_url)
KR_ENV_BOOL_KEY(is_debug)
KR_ENV_BOOL_KEY(developer_mode)
KR_ENV_BOOL_KEY(copy_screenshot)
KR_ENV_TEXT_KEY(screenshot_method)
KR_ENV_TEXT_KEY(key_start_running)
KR_ENV_TEXT_KEY(key_stop_running)
KR_ENV_TEXT_KEY(key_screenshot)
KR_ENV_TEXT_KEY(key_debug)
KR_ENV_BOOL_KEY(is_first_run)

#undef KR_ENV_TEXT_KEY
#undef KR_ENV_BOOL_KEY

std::string EnvConfig::python_path() const { return text_key("python_path"); }

// Written out by hand instead of through the macro because the script contains a path derived from
// this setting. The update must come first: write_env_bat reads python_path back, and in the other
// order it would write the old path.
void EnvConfig::set_python_path(const std::string& value) {
    update("python_path", value);
    write_env_bat();
}

// Puts the platform's windowed interpreter name into the folder of python_path: with the name
// "pythonw.exe", "envs/a/python.exe" becomes "envs/a/pythonw.exe". No check is made that the file
// exists. While python_path is empty the bare name is returned, without a folder.
std::string EnvConfig::pythonw_path() const {
    const std::string gui_name = config::path_to_text(platform::venv_pythonw_rel_path().filename());
    const std::string python = python_path();
    if (python.empty()) {
        return gui_name;
    }
    return config::path_to_text(config::path_from_text(python).parent_path() / config::path_from_text(gui_name));
}

bool EnvConfig::is_personal_proxy() const { return proxy_type() == ProxyTypeEnum::PERSONAL.value().as_string(); }
bool EnvConfig::is_gh_proxy() const { return proxy_type() == ProxyTypeEnum::GHPROXY.value().as_string(); }
std::string EnvConfig::pip_trusted_host() const { return url_host_port(pip_source()); }
bool EnvConfig::is_resource_source_auto() const { return resource_source() == AUTO_RESOURCE_SOURCE_VALUE; }

std::vector<std::string> EnvConfig::get_resource_source_order() const {
    return repo_config_->get_resource_source_candidates(resource_source(), last_resource_source(),
                                                        i18_utils::get_default_lang());
}

void EnvConfig::mark_resource_source_success(const std::string& source_id) { set_last_resource_source(source_id); }

// Forgets the remembered source just when it is the one that failed and the choice is automatic.
// With "A" remembered, a failure of "B" changes nothing, while a failure of "A" clears it. With a
// fixed source the memory is left alone.
void EnvConfig::mark_resource_source_failure(const std::string& source_id) {
    if (is_resource_source_auto() && last_resource_source() == source_id) {
        set_last_resource_source("");
    }
}

std::optional<std::string> EnvConfig::get_recommended_resource_source() const {
    return repo_config_->get_recommended_resource_source(i18_utils::get_default_lang());
}

// The path is fixed in the script at the moment of writing, so the file must be written again
// whenever python_path changes; set_python_path does that. The atomic write keeps a reader from
// seeing half a script.
void EnvConfig::write_env_bat() const {
    const fs::path target = os_utils::get_work_dir() / platform::env_script_name();
    config::write_text_file_atomic(target, platform::env_script_content(pythonw_path()));
}

// Outside personal proxy mode an empty value is still passed on for both variables, rather than
// leaving them untouched. The GitHub proxy is not entered here, as it works by URL prefix. The
// setters do not call this, so a changed proxy setting needs a new call.
void EnvConfig::init_system_proxy() const {
    const std::string value = is_personal_proxy() ? personal_proxy() : std::string();
    set_process_env("HTTP_PROXY", value);
    set_process_env("HTTPS_PROXY", value);
}

const config::PropTable* EnvConfig::prop_table() const {
    // Built once and shared by all EnvConfig objects, which is why each entry receives the object
    // as an argument instead of capturing this. The casts rely on the table being used with an
    // EnvConfig and no other YamlConfig.
    static const config::PropTable table = [] {
        config::PropTable t;
        for (const auto& d : key_defaults()) {
            // Copied into a std::string that the lambda then owns. The entry returns the node from
            // read_key, so defaults apply but the conversion done by text_key or bool_key does
            // not.
            const std::string key = d.key;
            t.emplace(key, [key](const config::YamlConfig& c) {
                return static_cast<const EnvConfig&>(c).read_key(key);
            });
        }
        // Adds read-only values computed from other settings. emplace keeps an existing entry, so
        // a derived name must differ from the stored keys or it would be silently dropped. t is
        // captured by reference, which is fine while the table is being built; fn is copied into
        // the entry because it is used later.
        auto derived = [&t](const char* name, auto fn) {
            t.emplace(name, [fn](const config::YamlConfig& c) { return YamlNode(fn(static_cast<const EnvConfig&>(c))); });
        };
        derived("pythonw_path", [](const EnvConfig& e) { return e.pythonw_path(); });
        derived("is_personal_proxy", [](const EnvConfig& e) { return e.is_personal_proxy(); });
        derived("is_gh_proxy", [](const EnvConfig& e) { return e.is_gh_proxy(); });
        derived("pip_trusted_host", [](const EnvConfig& e) { return e.pip_trusted_host(); });
        derived("is_resource_source_auto", [](const EnvConfig& e) { return e.is_resource_source_auto(); });
        return t;
    }();
    return &table;
}

}  // namespace korvane::envs
