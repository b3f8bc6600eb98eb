#pragma once
// One YAML document in memory with its read path, write path and a pending
// copy-on-write source; and the process-wide parse cache.

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvane/utils/yaml_utils.h"

namespace korvane::config {

using yaml_utils::YamlMapping;
using yaml_utils::YamlNode;
using yaml_utils::YamlSequence;

// A settings file that breaks its schema; what() is the message shown to the user.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Path texts are UTF-8; these convert to and from filesystem paths.
std::filesystem::path path_from_text(const std::string& text);
std::string path_to_text(const std::filesystem::path& path);

// The parsed document of path (a deep copy that the caller owns). A file whose
// modification time and size match the cached entry is not parsed again.
// Throws on an unreadable file, a parse failure or a scalar root.
YamlNode read_cache_or_load(const std::string& path);
// Drops the cache entry of path; nullopt does nothing.
void invalidate_cache(const std::optional<std::string>& path);

// Writes text to path through a temporary file in the same folder and a rename,
// so readers see the old or the new file, never a torn one. A path that is a link is
// written through to the file it leads to, and the link stays; the replaced file's
// permissions carry over (a read-only file stays read-only). Throws on failure.
void write_text_file_atomic(const std::filesystem::path& path, std::string_view text);

class YamlOperator {
public:
    explicit YamlOperator(std::optional<std::string> file_path = std::nullopt);
    virtual ~YamlOperator();
    YamlOperator(const YamlOperator&) = delete;
    YamlOperator& operator=(const YamlOperator&) = delete;

    // The value stored under key, exactly as stored; default_value when the key is
    // absent or the root is not a mapping.
    YamlNode get(std::string_view key, const YamlNode& default_value = nullptr) const;
    // The stored value, or nullopt when the key is absent (or the root is not a mapping).
    std::optional<YamlNode> find(std::string_view key) const;
    // Stores value under key and saves. An equal non-sequence value changes nothing;
    // a sequence always goes through save (which writes only when the text changed).
    // Nothing happens when the root is not a mapping.
    void update(const std::string& key, const YamlNode& value, bool save = true);
    // Writes the document when its text differs from the file's. Throws on write failures.
    void save();
    // Writes text verbatim instead of the serialised document.
    void save_diy(const std::string& text);
    // Deletes the file at the read path (and its cache entry); the document stays.
    void delete_file();
    bool is_file_exists() const;

    // Read path (null for a mock).
    std::optional<std::string> file_path() const;
    std::optional<std::string> write_path() const;
    std::optional<std::string> copy_on_write_source() const;
    // A deep copy of the document.
    YamlNode data() const;

protected:
    struct DeferLoad {};
    explicit YamlOperator(DeferLoad);
    // Sets the three paths and loads the document from the read path.
    void init_paths_and_load(std::optional<std::string> read_path, std::optional<std::string> write_path,
                             std::optional<std::string> copy_on_write_source);

private:
    void load_locked();
    void save_locked();
    // Steps shared by save and save_diy; false when the save must stop.
    bool prepare_write_locked(std::filesystem::path& write_path);
    void after_write_locked(const std::filesystem::path& write_path);
    // Before the first write over a file that could not be read, keeps that file beside
    // it as "<name>.unreadable-<local time>" (made unique) and logs where. Throws when it
    // can be neither copied nor moved aside: the file is then not overwritten.
    void keep_unreadable_locked(const std::filesystem::path& write_path);

    mutable std::mutex mutex_;
    std::optional<std::string> file_path_;
    std::optional<std::string> write_path_;
    std::optional<std::string> copy_on_write_source_;
    // The read path when loading it failed: the user's values are still in that file.
    std::optional<std::string> unreadable_path_;
    YamlNode data_ = YamlNode::mapping();
};

}  // namespace korvane::config
