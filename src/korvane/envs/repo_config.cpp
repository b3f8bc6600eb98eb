/*
 * Turns the repository settings, a YAML document, into typed lists and answers lookups on them.
 * The constructor does all the loading: load_and_validate walks the document in numbered steps,
 * each of which may rely on lists filled by earlier ones, then load_verification reads the
 * download checks. A broken rule throws ConfigError from the constructor, so a caller that holds
 * an object holds settings that passed. The queries are const and read the filled members; those
 * that return pointers or references point into these members, so the results must not outlive the
 * object.
 */
#include "korvane/envs/repo_config.h"

#include "korvane/envs/release_verifier.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace korvane::envs {

using config::ConfigError;
using config::YamlMapping;
using config::YamlNode;

namespace {

// Marked noreturn because callers go straight on to dereference what they have just tested; a
// version that returned would let them run into null nodes.
[[noreturn]] void fail(const std::string& message) { throw ConfigError(message); }

// Accepts null so that the result of find() can be passed in directly: an absent key and a value
// of another type both give false.
bool is_text(const YamlNode* v) { return v != nullptr && v->is_string(); }
bool non_empty_text(const YamlNode* v) { return is_text(v) && !v->as_string().empty(); }

// An empty string counts as blank too, since the search then finds nothing.
bool is_blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Hides the difference between an absent value and a wrong type, so callers that care about the
// type test it first, as the desc and tag checks do.
std::string text_or_empty(const YamlNode* v) { return is_text(v) ? v->as_string() : ""; }

// An optional boolean: absent gives false; present and not a boolean is an error.
bool optional_bool(const YamlNode& entry, const char* key, const std::string& message) {
    const YamlNode* v = entry.find(key);
    if (v == nullptr) {
        return false;
    }
    if (!v->is_bool()) {
        fail(message);
    }
    return v->as_bool();
}

// True for an "https" URL with a host.
bool is_https_url(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https" || url.compare(colon + 1, 2, "//") != 0) {
        return false;
    }
    std::string authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends the user part, so that an '@' inside a user name or password is not taken
    // for the start of the host.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        // A bracketed IPv6 host contains colons, so it must be cut at ']' and not at the first
        // ':'. "[::1]:443" has ']' at 4 and yields the 3 characters "::1"; without a closing
        // bracket the length is 0, the host stays empty and the URL is refused.
        host = authority.substr(1, authority.find(']') == std::string::npos ? 0 : authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return !host.empty();
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

// Builds the options in a function because the base class needs them in the constructor's
// initializer list, where no statements can set the field.
config::YamlConfigOptions bundled_options(bool prefer_bundled_config) {
    config::YamlConfigOptions options;
    options.prefer_bundled_config = prefer_bundled_config;
    return options;
}

}  // namespace

// The second argument differs by type: the URL for a repository and the option's value for a
// download source, but the ID or name for a branch, region or resource source. Code that maps a
// chosen item back must search by the same field; find_repository therefore accepts a URL as well
// as an ID.
ConfigItem RepositoryItem::config_item() const { return ConfigItem(label, url); }
ConfigItem RepositoryBranch::config_item() const { return ConfigItem(label, branch_name, desc); }
ConfigItem RegionPreset::config_item() const { return ConfigItem(label, region_id); }
ConfigItem SourceOption::config_item() const { return ConfigItem(label, value); }
ConfigItem ResourceSource::config_item() const { return ConfigItem(label, source_id); }

// load_verification is a separate call because load_and_validate returns early when there is no
// resource_download section; placed at its end, the verification settings would be skipped in that
// case. Both append to or fill members that start empty, so they are meant to run once per object.
RepoConfig::RepoConfig(bool prefer_bundled_config)
    : YamlConfig("repository", bundled_options(prefer_bundled_config)) {
    load_and_validate();
    load_verification();
}

// 15. verification: what downloads are checked against. Optional; null counts as empty.
void RepoConfig::load_verification() {
    const YamlNode root = data();
    if (!root.is_mapping()) return;
    const YamlNode* v = root.find("verification");
    if (v == nullptr || v->is_null()) return;
    if (!v->is_mapping()) fail("verification 必须是映射");
    // Unknown keys are errors because a misspelled one would otherwise be ignored and its check
    // silently left out. A key that is not text becomes an empty name and is refused the same way.
    for (const auto& [key, entry] : v->as_mapping()) {
        const std::string name = is_text(&key) ? key.as_string() : std::string();
        if (name != "release_public_key" && name != "env_archives") fail("verification 不支持的配置项 " + name);
    }
    // A null key is treated like an absent one and leaves release_public_key_ as it was, whereas
    // text that does not decode to a key stops the load. The parse serves only as a test here: the
    // member keeps the base64 text, not the decoded bytes.
    if (const YamlNode* key = v->find("release_public_key"); key != nullptr && !key->is_null()) {
        if (!is_text(key) || !parse_release_public_key(key->as_string())) {
            fail("verification.release_public_key 必须是 base64 编码的 Ed25519 公钥（32 字节）");
        }
        release_public_key_ = key->as_string();
    }
    if (const YamlNode* pins = v->find("env_archives"); pins != nullptr && !pins->is_null()) {
        if (!pins->is_mapping()) fail("verification.env_archives 必须是文件名到 SHA-256 的映射");
        for (const auto& [key, entry] : pins->as_mapping()) {
            // The key is tested before the hash because the next message calls as_string() on it.
            if (!non_empty_text(&key)) fail("verification.env_archives 必须是文件名到 SHA-256 的映射");
            if (!is_text(&entry) || !is_sha256_hex(entry.as_string())) {
                fail("环境文件 " + key.as_string() + " 的 SHA-256 必须是 64 位十六进制字符串");
            }
            std::string hex = entry.as_string();
            // Either case is accepted in the settings; storing lower case gives a pin one
            // spelling, the form ReleaseSums uses for its hashes too. The cast to unsigned char is
            // needed because tolower is undefined for negative values.
            for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            env_archive_pins_[key.as_string()] = hex;
        }
    }
}

// Matches the archive name exactly, case included. nullopt means that no pin is configured for
// this name, which is different from a failed check.
std::optional<std::string> RepoConfig::get_env_archive_pin(const std::string& file_name) const {
    const auto it = env_archive_pins_.find(file_name);
    if (it == env_archive_pins_.end()) return std::nullopt;
    return it->second;
}

// A root that is not a mapping is replaced by an empty one, so it fails below with the message
// about the missing primary and needs no branch of its own. The substitute is static because doc
// is a reference and must stay valid to the end of the function. The order of the steps also
// decides which error is reported first when there are several.
void RepoConfig::load_and_validate() {
    const YamlNode root = data();
    static const YamlNode kEmptyMapping = YamlNode::mapping();
    const YamlNode& doc = root.is_mapping() ? root : kEmptyMapping;

    // 1. repositories and its structure: a mapping that holds the four keys.
    //    Their values are tested later, each at its own step.
    const YamlNode* repos = doc.find("repositories");
    if (repos != nullptr && !repos->is_mapping()) {
        fail("config/repository.yml 必须配置 repositories");
    }
    if (repos == nullptr || repos->as_mapping().empty() || repos->find("primary") == nullptr) {
        fail("repositories 必须配置 primary");
    }
    // Presence is tested for all three here so that steps 3 and 5 can dereference branches and
    // options without a null test.
    for (const char* key : {"primary_branch", "branches", "options"}) {
        if (repos->find(key) == nullptr) {
            fail(std::string("repositories 必须配置 ") + key);
        }
    }
    // 2. primary_branch
    const YamlNode* primary_branch = repos->find("primary_branch");
    // Blanks alone are refused, but the name is stored untrimmed: " main" passes this test and
    // then has to match a branch key written with the same space in step 4.
    if (!is_text(primary_branch) || is_blank(primary_branch->as_string())) {
        fail("repositories 必须配置 primary_branch");
    }
    primary_branch_ = primary_branch->as_string();

    // 3. branches
    const YamlNode* branches = repos->find("branches");
    if (!branches->is_mapping() || branches->as_mapping().empty()) {
        fail("repositories.branches 必须配置代码分支");
    }
    for (const auto& [key, entry] : branches->as_mapping()) {
        if (!non_empty_text(&key) || !entry.is_mapping()) {
            fail("代码分支配置必须是分支名到对象的映射");
        }
        const std::string& name = key.as_string();
        if (!non_empty_text(entry.find("label"))) {
            fail("代码分支 " + name + " 必须配置 label");
        }
        const YamlNode* desc = entry.find("desc");
        // An explicit null is not a string, so "desc:" with nothing after it is an error; leaving
        // the key out is the way to have no description.
        if (desc != nullptr && !desc->is_string()) {
            fail("代码分支 " + name + " 的 desc 必须是字符串");
        }
        branches_.push_back(RepositoryBranch{name, entry.find("label")->as_string(), text_or_empty(desc)});
    }
    // 4. the primary branch is one of them, written exactly
    if (std::none_of(branches_.begin(), branches_.end(),
                     [&](const RepositoryBranch& b) { return b.branch_name == primary_branch_; })) {
        fail("repositories.primary_branch " + primary_branch_ + " 不在 repositories.branches 中");
    }

    // 5. repositories (options)
    const YamlNode* options = repos->find("options");
    if (!options->is_mapping() || options->as_mapping().empty()) {
        fail("repositories.options 必须配置代码源");
    }
    for (const auto& [key, entry] : options->as_mapping()) {
        if (!key.is_string() || !entry.is_mapping()) {
            fail("代码源配置必须是 ID 到对象的映射");
        }
        const std::string& id = key.as_string();
        // An empty ID is reported here rather than by the structure test above, so the message for
        // it shows no ID.
        if (id.empty() || !non_empty_text(entry.find("label")) || !non_empty_text(entry.find("url"))) {
            fail("代码源 " + id + " 必须配置 label 和 url");
        }
        bool use_proxy = optional_bool(entry, "use_proxy", "代码源 " + id + " 的 use_proxy 必须是布尔值");
        const std::string& url = entry.find("url")->as_string();
        if (!is_https_url(url)) {
            fail("代码源 " + id + " 必须使用 HTTPS 链接");
        }
        repositories_.push_back(RepositoryItem{id, entry.find("label")->as_string(), url, use_proxy});
    }
    // 6. primary
    if (!non_empty_text(repos->find("primary"))) {
        fail("repositories 必须配置 primary");
    }
    // 7. the primary repository exists
    primary_repository_id_ = repos->find("primary")->as_string();
    // Looks in repositories_, so step 5 must have filled it. primary_repository() dereferences the
    // same lookup without a test and depends on this check.
    if (get_repository(primary_repository_id_) == nullptr) {
        fail("主仓库 " + primary_repository_id_ + " 不在 repositories.options 中");
    }

    // 8. download-source groups: every other top-level key
    if (doc.find("sources") != nullptr) {
        // Without this test a top-level "sources" would be taken for a download-source group of
        // that name and produce a misleading error or be accepted.
        fail("config/repository.yml 不再支持顶层 sources，请将下载源配置放到顶层");
    }
    // Keeps each group's node for step 9, which needs its default. The pointers refer to nodes
    // inside root, so they must not be kept beyond this function.
    std::vector<std::pair<std::string, const YamlNode*>> groups;
    for (const auto& [key, entry] : doc.as_mapping()) {
        // A new top-level section that is not a download source has to be added to this list;
        // otherwise it is read as a group and must have options and a default.
        if (key.is_string() && std::find(NON_SOURCE_TOP_LEVEL_KEYS.begin(), NON_SOURCE_TOP_LEVEL_KEYS.end(),
                                         key.as_string()) != NON_SOURCE_TOP_LEVEL_KEYS.end()) {
            continue;
        }
        if (!key.is_string() || !entry.is_mapping()) {
            fail("下载源配置必须是名称到对象的映射");
        }
        const std::string& name = key.as_string();
        const YamlNode* group_options = entry.find("options");
        // An empty options mapping passes here but cannot pass step 9, where no option can match
        // the default.
        if (group_options == nullptr || !group_options->is_mapping()) {
            fail("下载源 " + name + " 的 options 必须是映射");
        }
        std::vector<SourceOption> values;
        for (const auto& [option_key, option] : group_options->as_mapping()) {
            if (!option_key.is_string() || !option.is_mapping()) {
                fail("下载源 " + name + " 的选项配置无效");
            }
            if (!non_empty_text(option.find("label")) || !non_empty_text(option.find("value"))) {
                fail("下载源 " + name + " 的选项必须配置 label 和 value");
            }
            values.push_back(SourceOption{option_key.as_string(), option.find("label")->as_string(),
                                          option.find("value")->as_string()});
        }
        // sources_ and groups grow together, one entry each per group, because step 9 pairs them
        // by index. Skipping one of the two appends would check a default against another group's
        // options.
        sources_.emplace_back(name, std::move(values));
        groups.emplace_back(name, &entry);
    }
    // 9. group defaults
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string& name = groups[i].first;
        const YamlNode* def = groups[i].second->find("default");
        if (!non_empty_text(def)) {
            fail("下载源 " + name + " 必须配置 default");
        }
        const auto& values = sources_[i].second;
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const SourceOption& o) { return o.source_id == def->as_string(); });
        if (it == values.end()) {
            fail("下载源 " + name + " 的默认值 " + def->as_string() + " 不在 options 中");
        }
        // The settings name an option ID, but the option's value is what is stored: with option
        // "a" of value "x", "default: a" makes get_source_default return "x".
        source_defaults_[name] = it->value;
    }

    // 10. regions
    const YamlNode* regions = doc.find("regions");
    if (regions == nullptr || !regions->is_mapping() || regions->as_mapping().empty()) {
        fail("config/repository.yml 必须配置 regions");
    }
    for (const auto& [key, entry] : regions->as_mapping()) {
        if (!key.is_string() || !entry.is_mapping()) {
            fail("地区预设配置必须是 ID 到对象的映射");
        }
        const std::string& id = key.as_string();
        if (!non_empty_text(entry.find("label")) || !non_empty_text(entry.find("repository"))) {
            fail("地区预设 " + id + " 必须配置 label 和 repository");
        }
        const YamlNode* values = entry.find("values");
        // The values mapping is optional, and an absent one gives a preset with no values. An
        // explicit null is not a mapping and is refused.
        if (values != nullptr) {
            bool ok = values->is_mapping();
            if (ok) {
                for (const auto& [vk, vv] : values->as_mapping()) {
                    ok = ok && vk.is_string() && vv.is_string();
                }
            }
            if (!ok) {
                fail("地区预设 " + id + " 的 values 必须是字符串映射");
            }
        }
        const std::string& repository_id = entry.find("repository")->as_string();
        if (get_repository(repository_id) == nullptr) {
            fail("地区 " + id + " " + repository_id + " 不在 repositories.options 中");
        }
        OrderedTextMap resolved;
        if (values != nullptr) {
            for (const auto& [vk, vv] : values->as_mapping()) {
                const std::string& k = vk.as_string();
                const std::string& v = vv.as_string();
                // A full URL is taken as it stands, even when the key names a group, so a preset
                // may use an address that is not among the group's options.
                if (starts_with(v, "http://") || starts_with(v, "https://")) {
                    resolved.emplace_back(k, v);
                    continue;
                }
                auto group = std::find_if(sources_.begin(), sources_.end(),
                                          [&](const auto& g) { return g.first == k; });
                // A key that names no group has nothing to be resolved against and is passed on
                // unchanged. This needs the complete sources_ list from step 8.
                if (group == sources_.end()) {
                    resolved.emplace_back(k, v);
                    continue;
                }
                // For a known group the text must be an option ID and is replaced by that option's
                // value: with group "g" holding option "a" of value "x", "g: a" is stored as "g"
                // and "x". A mistyped ID stops the load instead of being passed on as a value.
                auto option = std::find_if(group->second.begin(), group->second.end(),
                                           [&](const SourceOption& o) { return o.source_id == v; });
                if (option == group->second.end()) {
                    fail("地区预设值 " + k + "=" + v + " 不是下载源 " + k + " 的选项");
                }
                resolved.emplace_back(k, option->value);
            }
        }
        regions_.push_back(RegionPreset{id, entry.find("label")->as_string(), repository_id, std::move(resolved)});
    }

    // 11. resource sources
    const YamlNode* rd = doc.find("resource_download");
    if (rd != nullptr && rd->is_null()) {
        rd = nullptr;
    }
    if (rd != nullptr && !rd->is_mapping()) {
        fail("resource_download 必须是映射");
    }
    // The whole section is optional. Leaving here keeps the resource sources, recommendations,
    // repositories and models empty, and their lookups then report nothing found.
    if (rd == nullptr) {
        return;
    }
    // When sources is left out the list stays empty, so any entry in recommend, or any URL in
    // repos, fails its lookup in the steps below.
    if (const YamlNode* sources = rd->find("sources")) {
        if (!sources->is_mapping()) {
            fail("resource_download.sources 必须是映射");
        }
        for (const auto& [key, entry] : sources->as_mapping()) {
            if (!non_empty_text(&key) || !entry.is_mapping()) {
                fail("resource_download.sources 必须是 ID 到对象的映射");
            }
            const std::string& id = key.as_string();
            if (!non_empty_text(entry.find("label"))) {
                fail("资源下载源 " + id + " 必须配置 label");
            }
            bool use_proxy = optional_bool(entry, "use_proxy", "资源下载源 " + id + " 的 use_proxy 必须是布尔值");
            resource_sources_.push_back(ResourceSource{id, entry.find("label")->as_string(), use_proxy});
        }
    }
    // 12. recommend
    if (const YamlNode* recommend = rd->find("recommend")) {
        if (!recommend->is_mapping()) {
            fail("resource_download.recommend 必须是映射");
        }
        for (const auto& [key, value] : recommend->as_mapping()) {
            if (!key.is_string() || !value.is_string()) {
                fail("resource_download.recommend 必须是语言到源 ID 的映射");
            }
            // Checking the ID now means that a recommendation returned later always names a
            // configured source.
            if (get_resource_source(value.as_string()) == nullptr) {
                fail("resource_download.recommend 的 " + value.as_string() + " 不在 sources 中");
            }
            resource_recommend_[key.as_string()] = value.as_string();
        }
    }
    // 13. repos
    if (const YamlNode* res_repos = rd->find("repos")) {
        if (!res_repos->is_mapping()) {
            fail("resource_download.repos 必须是映射");
        }
        for (const auto& [key, entry] : res_repos->as_mapping()) {
            if (!non_empty_text(&key) || !entry.is_mapping()) {
                fail("resource_download.repos 必须是仓库到源 URL 的映射");
            }
            const std::string& repo_key = key.as_string();
            OrderedTextMap urls;
            for (const auto& [sid, url] : entry.as_mapping()) {
                // Read with scalar_text() because the key's type has not been tested yet and the
                // error message must be able to show it.
                const std::string source_id = sid.scalar_text();
                if (!sid.is_string() || get_resource_source(source_id) == nullptr) {
                    fail("资源仓库 " + repo_key + " 的 " + source_id + " 不在 sources 中");
                }
                if (!non_empty_text(&url)) {
                    fail("资源仓库 " + repo_key + " 的 " + source_id + " 必须配置 URL");
                }
                if (!is_https_url(url.as_string())) {
                    fail("资源仓库 " + repo_key + " 的 " + source_id + " 必须使用 HTTPS 链接");
                }
                urls.emplace_back(source_id, url.as_string());
            }
            // An entry with no URLs is accepted; the repository then exists for the models step
            // but yields no download address.
            resource_repos_.emplace_back(repo_key, std::move(urls));
        }
    }
    // 14. models
    if (const YamlNode* models = rd->find("models")) {
        if (!models->is_mapping()) {
            fail("resource_download.models 必须是映射");
        }
        for (const auto& [key, entry] : models->as_mapping()) {
            if (!non_empty_text(&key) || !entry.is_mapping()) {
                fail("resource_download.models 必须是配置键到对象的映射");
            }
            const std::string& config_key = key.as_string();
            const std::string prefix = "模型资源 " + config_key;
            if (!non_empty_text(entry.find("label"))) {
                fail(prefix + " 必须配置 label");
            }
            if (!non_empty_text(entry.find("default"))) {
                fail(prefix + " 必须配置 default");
            }
            const YamlNode* repo = entry.find("repo");
            // Compares with the list built in step 13, so a model cannot be accepted unless repos
            // is configured and holds its repository.
            if (!non_empty_text(repo) ||
                std::none_of(resource_repos_.begin(), resource_repos_.end(),
                             [&](const auto& r) { return r.first == repo->as_string(); })) {
                fail(prefix + " 的 repo 必须存在于 resource_download.repos");
            }
            const YamlNode* tag = entry.find("tag");
            if (tag != nullptr && !tag->is_string()) {
                fail(prefix + " 的 tag 必须是字符串");
            }
            const YamlNode* gpu = entry.find("gpu_config");
            // Null is allowed here, unlike for tag, and means the same as leaving the key out: the
            // definition gets nullopt.
            if (gpu != nullptr && !gpu->is_null() && !gpu->is_string()) {
                fail(prefix + " 的 gpu_config 必须是字符串");
            }
            // These names apply only when required_files is absent. A configured list replaces
            // them entirely, so it has to repeat any of them that is still needed; an empty list
            // is an error, not a way to require nothing.
            std::vector<std::string> required_files{"model.onnx", "labels.csv"};
            if (const YamlNode* files = entry.find("required_files")) {
                bool ok = files->is_sequence() && !files->as_sequence().empty();
                if (ok) {
                    for (const auto& f : files->as_sequence()) {
                        ok = ok && non_empty_text(&f);
                    }
                }
                if (!ok) {
                    fail(prefix + " 的 required_files 必须是非空字符串列表");
                }
                required_files.clear();
                for (const auto& f : files->as_sequence()) {
                    required_files.push_back(f.as_string());
                }
            }
            // An absent tag is stored as empty text, which get_resource_download_base_url later
            // reads as the latest release.
            model_resources_.push_back(ModelResourceDefinition{
                config_key, entry.find("label")->as_string(), entry.find("default")->as_string(), repo->as_string(),
                text_or_empty(tag), gpu != nullptr && gpu->is_string() ? std::optional(gpu->as_string()) : std::nullopt,
                std::move(required_files)});
        }
    }
}

// ------------------------------------------------------------- queries ---

const RepositoryItem* RepoConfig::get_repository(const std::string& repository_id) const {
    // Returns a pointer to the stored element, or nullptr for an unknown ID. It is also used while
    // loading, where repositories_ must be complete before the result is relied on.
    for (const auto& r : repositories_) {
        if (r.repository_id == repository_id) {
            return &r;
        }
    }
    return nullptr;
}

const RepositoryItem& RepoConfig::primary_repository() const { return *get_repository(primary_repository_id_); }

std::vector<ConfigItem> RepoConfig::branch_options() const {
    std::vector<ConfigItem> out;
    for (const auto& b : branches_) {
        out.push_back(b.config_item());
    }
    return out;
}

std::vector<ConfigItem> RepoConfig::repository_options() const {
    // The automatic choice comes first and is added here because it is not an entry of the
    // settings.
    std::vector<ConfigItem> out{ConfigItem("自动", AUTO_REPOSITORY_VALUE)};
    for (const auto& r : repositories_) {
        out.push_back(r.config_item());
    }
    return out;
}

std::vector<ConfigItem> RepoConfig::region_options() const {
    std::vector<ConfigItem> out;
    for (const auto& r : regions_) {
        out.push_back(r.config_item());
    }
    return out;
}

// Accepts an ID, a label or a URL, and the first repository in file order that matches by any of
// them wins. An earlier label equal to a later ID therefore hides the later repository;
// get_repository compares IDs alone.
const RepositoryItem* RepoConfig::find_repository(const std::string& value) const {
    for (const auto& r : repositories_) {
        if (r.repository_id == value || r.label == value || r.url == value) {
            return &r;
        }
    }
    return nullptr;
}

const RegionPreset* RepoConfig::get_region_preset(const std::string& region_id) const {
    for (const auto& r : regions_) {
        if (r.region_id == region_id) {
            return &r;
        }
    }
    return nullptr;
}

// Returns a copy, and an empty list for an unknown group, so callers can loop over the result
// without a test.
std::vector<SourceOption> RepoConfig::get_source_values(const std::string& group) const {
    for (const auto& [name, values] : sources_) {
        if (name == group) {
            return values;
        }
    }
    return {};
}

std::vector<ConfigItem> RepoConfig::get_source_options(const std::string& group) const {
    std::vector<ConfigItem> out;
    for (const auto& o : get_source_values(group)) {
        out.push_back(o.config_item());
    }
    return out;
}

// Loading refuses empty option values, so an empty result can only mean that the group is unknown.
std::string RepoConfig::get_source_default(const std::string& group) const {
    auto it = source_defaults_.find(group);
    return it == source_defaults_.end() ? std::string() : it->second;
}

std::vector<ConfigItem> RepoConfig::resource_source_options() const {
    std::vector<ConfigItem> out{ConfigItem("自动", AUTO_RESOURCE_SOURCE_VALUE)};
    for (const auto& s : resource_sources_) {
        out.push_back(s.config_item());
    }
    return out;
}

const ResourceSource* RepoConfig::get_resource_source(const std::string& source_id) const {
    for (const auto& s : resource_sources_) {
        if (s.source_id == source_id) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<std::string> RepoConfig::get_recommended_resource_source(const std::string& language) const {
    auto it = resource_recommend_.find(language);
    if (it == resource_recommend_.end()) {
        return std::nullopt;
    }
    return it->second;
}

const ModelResourceDefinition* RepoConfig::get_model_resource(const std::string& config_key) const {
    for (const auto& m : model_resources_) {
        if (m.config_key == config_key) {
            return &m;
        }
    }
    return nullptr;
}

std::string RepoConfig::get_resource_download_base_url(const std::string& repo_key, const std::string& tag,
                                                       const std::string& source_id) const {
    for (const auto& [key, urls] : resource_repos_) {
        if (key != repo_key) {
            continue;
        }
        for (const auto& [sid, root] : urls) {
            if (sid == source_id) {
                const std::string base = strip_trailing_slashes(root);
                return tag.empty() ? base + "/latest/download" : base + "/download/" + tag;
            }
        }
        // The repository was found but has no URL for this source; the search ends with the first
        // entry of that name.
        return "";
    }
    return "";
}

std::string RepoConfig::get_model_download_base_url(const std::string& config_key,
                                                    const std::string& source_id) const {
    const ModelResourceDefinition* model = get_model_resource(config_key);
    if (model == nullptr) {
        return "";
    }
    // The repository key was checked while loading, so an empty result for a known model comes
    // from the source: it has no URL for the model's repository.
    return get_resource_download_base_url(model->repo_key, model->release_tag, source_id);
}

OrderedTextMap RepoConfig::get_resource_asset_urls(const std::string& repo_key, const std::string& tag,
                                                   const std::string& file_name) const {
    OrderedTextMap out;
    for (const auto& [key, urls] : resource_repos_) {
        if (key != repo_key) {
            continue;
        }
        // Goes through the URLs in the order of the settings, which is not the order of
        // preference; that one comes from get_resource_source_candidates. The base is built by the
        // shared function so that the tag rule stays in one place.
        for (const auto& [sid, root] : urls) {
            std::string base = get_resource_download_base_url(repo_key, tag, sid);
            if (!base.empty()) {
                out.emplace_back(sid, base + "/" + file_name);
            }
        }
        break;
    }
    return out;
}

// Gives the order in which to try the sources: the user's choice, the last one that worked, the
// one recommended for the language, then the rest in file order. With sources a, b, c, the
// automatic choice, last success c and recommendation b, the result is c, b, a. The user's choice
// goes first but does not exclude the others.
std::vector<std::string> RepoConfig::get_resource_source_candidates(const std::string& user_choice,
                                                                    const std::string& last_success,
                                                                    const std::string& language) const {
    std::vector<std::string> out;
    auto add = [&](const std::string& id) {
        // Drops empty and repeated IDs as well as those no longer configured, such as a remembered
        // source since removed from the settings. The first occurrence keeps its place, so the
        // order of the calls below sets the priority.
        if (!id.empty() && get_resource_source(id) != nullptr && std::find(out.begin(), out.end(), id) == out.end()) {
            out.push_back(id);
        }
    };
    if (!user_choice.empty() && user_choice != AUTO_RESOURCE_SOURCE_VALUE) {
        add(user_choice);
    }
    add(last_success);
    if (!language.empty()) {
        if (auto rec = get_recommended_resource_source(language)) {
            add(*rec);
        }
    }
    // Adds every source not listed yet, so the result is empty only when no resource source is
    // configured.
    for (const auto& s : resource_sources_) {
        add(s.source_id);
    }
    return out;
}

}  // namespace korvane::envs
