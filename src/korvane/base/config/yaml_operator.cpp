/*
 * Loads a YAML document, hands out copies of its values and replaces the file as a whole when
 * saving. Loading goes through a process-wide cache keyed by path text and guarded by its own
 * mutex, while mutex_ guards an operator's paths and document. A save prepares the target,
 * compares texts, sets aside a file that failed to load, replaces the file, then drops the cache
 * entry and moves the read path; save_diy() leaves out the comparison. Functions ending in _locked
 * need mutex_ held by the caller and must not call the public methods, which lock it again.
 */
#include "korvane/base/config/yaml_operator.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::config {

namespace fs = std::filesystem;

// Going through char8_t makes the path take the bytes as UTF-8; a plain char string would be read
// in the local code page on Windows.
fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_text(const fs::path& path) {
    std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

namespace {

// The document is const and shared, so a reader can go on using it after another thread has
// replaced or erased the entry.
struct CacheEntry {
    fs::file_time_type mtime;
    std::uintmax_t size = 0;
    std::shared_ptr<const YamlNode> document;
};

// cached_yaml_data: path text as passed in -> (modification time, document)
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, CacheEntry>& cached_yaml_data() {
    static auto* cache = new std::map<std::string, CacheEntry>();  // lives until the process ends
    return *cache;
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if constexpr (platform::kHostOs == platform::OsKind::Windows) {
        // While a save replaces the file, Windows refuses to open it for a moment; read as
        // absent, the settings would fall back to their defaults and the next save would
        // write those over the user's. A file that is there is tried again for up to a second.
        for (int attempt = 0; !in && attempt < 50; ++attempt) {
            std::error_code ec;
            if (!fs::exists(path, ec) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            in.clear();
            in.open(path, std::ios::binary);
        }
    }
    if (!in) {
        throw std::runtime_error("cannot open " + path_to_text(path));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path_to_text(path));
    }
    return ss.str();
}

// Drops a carriage return when a line feed follows, so "a\r\nb" becomes "a\nb" while a lone one
// stays. save_locked() compares texts in this form to avoid rewriting a file that differs in line
// ends alone.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

YamlNode read_cache_or_load(const std::string& path) {
    const fs::path p = path_from_text(path);
    // Time and size are taken before the text is read. If the file changes in between, the entry
    // is stored under the earlier stamp, which lets the next call notice the change.
    const fs::file_time_type mtime = fs::last_write_time(p);
    const std::uintmax_t size = fs::file_size(p);
    {
        std::shared_ptr<const YamlNode> hit;
        {
            // The lock covers just the lookup. The shared pointer keeps the document alive while
            // it is copied outside the lock, so a large document does not hold up other threads.
            std::lock_guard lock(cache_mutex());
            auto& cache = cached_yaml_data();
            auto it = cache.find(path);
            if (it != cache.end() && it->second.mtime == mtime && it->second.size == size) {
                hit = it->second.document;
            }
        }
        if (hit) {
            return *hit;  // deep copy
        }
    }
    KR_LOG_DEBUG("加载yaml: {}", log_safety::escape_control(path));
    std::string text = read_file_bytes(p);
    YamlNode doc = yaml_utils::safe_load(text);
    // A null root, as from an empty file, becomes an empty mapping so that keys can be added to
    // it. A list root is accepted too, though update() does nothing on it.
    if (doc.is_null()) {
        doc = YamlNode::mapping();
    } else if (!doc.is_mapping() && !doc.is_sequence()) {
        throw std::runtime_error("YAML root must be a dict or list: " + path);
    }
    // The cache gets its own copy, so the caller may change the returned document without
    // affecting later reads.
    auto shared = std::make_shared<const YamlNode>(doc);
    {
        std::lock_guard lock(cache_mutex());
        cached_yaml_data()[path] = CacheEntry{mtime, size, shared};
    }
    return doc;
}

void invalidate_cache(const std::optional<std::string>& path) {
    if (!path) {
        return;
    }
    std::lock_guard lock(cache_mutex());
    cached_yaml_data().erase(*path);
}

void write_text_file_atomic(const fs::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    // The engine is per thread because two threads must not use one at the same time. The counter
    // is shared, so threads get different suffixes even if their random numbers match; the random
    // part tells processes apart.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // A settings file may be a link to one that several installations share: the new
    // text goes to the file the link leads to (replaced there, in its own folder), so
    // the link stays and every installation keeps seeing the changes.
    const fs::path target = platform::resolve_file_link(path);
    // The temporary name extends the target's own, which keeps both in one folder: a rename within
    // one file system can swap the file in a single step, one across file systems cannot.
    fs::path tmp = target;
    tmp += ".tmp-" + std::to_string(rng() % 1000000007ULL) + "-" + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "cannot create " + path_to_text(tmp));
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // Flushing first brings out errors such as a full disk while the old file is still
        // untouched. The stream is closed before the removal because Windows does not normally
        // delete an open file.
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw std::system_error(EIO, std::generic_category(), "cannot write " + path_to_text(tmp));
        }
    }
    std::error_code ec;
    platform::replace_file_keeping_mode(tmp, target, ec);
    if constexpr (platform::kHostOs == platform::OsKind::Windows) {
        // Windows refuses to replace a file that someone has open without delete sharing:
        // a reader on another thread, a virus scanner, the search indexer. They let go
        // within moments, so the replace is tried again for up to a second.
        for (int attempt = 0; ec && attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            platform::replace_file_keeping_mode(tmp, target, ec);
        }
    }
    if (ec) {
        // The cleanup has its own error code so that ec still holds the reason for the failed
        // replacement.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw fs::filesystem_error("cannot replace file", tmp, target, ec);
    }
}

// ---------------------------------------------------------- YamlOperator ---

YamlOperator::YamlOperator(std::optional<std::string> file_path) {
    // One path serves for reading and writing, so the document is saved where it was loaded. With
    // no path, saves return without writing.
    init_paths_and_load(file_path, file_path, std::nullopt);
}

// Leaves the paths null and the document an empty mapping until the subclass calls
// init_paths_and_load(). A save before that writes nothing.
YamlOperator::YamlOperator(DeferLoad) {}

YamlOperator::~YamlOperator() = default;

void YamlOperator::init_paths_and_load(std::optional<std::string> read_path, std::optional<std::string> write_path,
                                       std::optional<std::string> copy_on_write_source) {
    std::lock_guard lock(mutex_);
    file_path_ = std::move(read_path);
    write_path_ = std::move(write_path);
    copy_on_write_source_ = std::move(copy_on_write_source);
    // Starting from an empty mapping means a missing file still leaves a document that can take
    // keys, and values from an earlier load do not linger.
    data_ = YamlNode::mapping();
    unreadable_path_.reset();
    load_locked();
}

void YamlOperator::load_locked() {
    if (!file_path_) {
        return;
    }
    std::error_code ec;
    if (!fs::exists(path_from_text(*file_path_), ec)) {
        return;
    }
    // A failed load is logged, not thrown, so construction goes on with an empty document. The
    // recorded path later makes keep_unreadable_locked() act before that file is replaced.
    try {
        data_ = read_cache_or_load(*file_path_);
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("文件读取失败 将使用默认值 {}", log_safety::escape_control(*file_path_)));
        data_ = YamlNode::mapping();
        unreadable_path_ = file_path_;
    }
}

YamlNode YamlOperator::get(std::string_view key, const YamlNode& default_value) const {
    std::lock_guard lock(mutex_);
    if (const YamlNode* v = data_.find(key)) {
        return *v;
    }
    return default_value;
}

std::optional<YamlNode> YamlOperator::find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const YamlNode* v = data_.find(key)) {
        return *v;
    }
    return std::nullopt;
}

void YamlOperator::update(const std::string& key, const YamlNode& value, bool save) {
    std::lock_guard lock(mutex_);
    if (!data_.is_mapping()) {
        return;
    }
    YamlMapping& map = data_.as_mapping();
    YamlNode* existing = map.find(std::string_view(key));
    // After an update with save turned off, use save() to write the change: repeating the update
    // with an equal value returns here, before the disk is reached.
    if (existing != nullptr && !value.is_sequence() && *existing == value) {
        return;
    }
    if (existing != nullptr) {
        *existing = value;
    } else {
        map.set(std::string_view(key), value);
    }
    if (save) {
        save_locked();
    }
}

void YamlOperator::save() {
    std::lock_guard lock(mutex_);
    save_locked();
}

bool YamlOperator::prepare_write_locked(fs::path& write_path) {
    // The write path wins over the read path, so a document read from one place can be saved to
    // another.
    const std::optional<std::string>& target = write_path_ ? write_path_ : file_path_;
    if (!target) {
        return false;  // mock
    }
    write_path = path_from_text(*target);
    if (write_path.has_parent_path()) {
        fs::create_directories(write_path.parent_path());
    }
    // The source is copied when the target does not exist yet; an existing target is kept. Either
    // way the source is then cleared, so later saves skip this step. If the source is missing, it
    // stays pending and the save is abandoned.
    if (copy_on_write_source_) {
        if (!fs::exists(write_path)) {
            const fs::path source = path_from_text(*copy_on_write_source_);
            if (!fs::exists(source)) {
                KR_LOG_ERROR("复制配置文件失败 来源文件不存在 source={} write_path={}",
                             log_safety::escape_control(*copy_on_write_source_), log_safety::escape_control(*target));
                return false;
            }
            fs::copy_file(source, write_path, fs::copy_options::overwrite_existing);
        }
        copy_on_write_source_.reset();
    }
    return true;
}

namespace {

// "<file>.unreadable-20250101-120000", with "-2", "-3", ... when that name is taken.
fs::path unreadable_copy_name(const fs::path& file) {
    const std::tm tm = platform::local_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path base = file;
    base += ".unreadable-" + std::string(stamp);
    fs::path candidate = base;
    for (int n = 2;; ++n) {
        std::error_code ec;  // a missing name reports ENOENT here: that is the answer, not a failure
        // symlink_status looks at the name itself, so a dangling link also counts as taken. With
        // the plain name and "-2" in use, the loop returns the one ending in "-3".
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
        candidate = base;
        candidate += "-" + std::to_string(n);
    }
}

}  // namespace

void YamlOperator::keep_unreadable_locked(const fs::path& write_path) {
    if (!unreadable_path_) {
        return;
    }
    std::error_code ec;
    const fs::path unreadable = path_from_text(*unreadable_path_);
    // The same file can be reached through different spellings or a link, so equivalent() compares
    // the files themselves when the path texts differ.
    const bool same = unreadable == write_path || fs::equivalent(unreadable, write_path, ec);
    if (!same || !fs::exists(write_path, ec)) {
        // not the file this save replaces (a packaged default or a sample stays where it is)
        return;
    }
    fs::path kept;
    for (int attempt = 0; attempt < 100; ++attempt) {  // another process may take a name first
        kept = unreadable_copy_name(write_path);
        ec.clear();
        // copy_options::none refuses to overwrite. If the name was taken after the check, the copy
        // fails with file_exists and the loop asks for a new name.
        fs::copy_file(write_path, kept, fs::copy_options::none, ec);
        if (ec != std::errc::file_exists) break;
    }
    if (ec && ec != std::errc::file_exists) {
        // Even a file we may not read can be moved aside.
        std::error_code removed;
        fs::remove(kept, removed);  // a partial copy
        ec.clear();
        fs::rename(write_path, kept, ec);
    }
    // Reached with file_exists after 100 taken names, or with the error of the rename. Throwing
    // here ends the save before write_text_file_atomic() runs.
    if (ec) {
        throw fs::filesystem_error("cannot keep the settings file that could not be read", write_path, kept, ec);
    }
    KR_LOG_WARNING("读取失败的配置文件已另存为 {} 原文件 {} 将写入新内容",
                   log_safety::escape_control(path_to_text(kept)), log_safety::escape_control(path_to_text(write_path)));
    // Cleared once the old file has been kept, so later saves do not keep it again. A failure
    // above leaves the path set, and the next save tries once more.
    unreadable_path_.reset();
}

void YamlOperator::after_write_locked(const fs::path& write_path) {
    const std::string write_text = path_to_text(write_path);
    // The entry is dropped explicitly because a quick write of equal size might leave a time stamp
    // that looks unchanged.
    invalidate_cache(write_text);
    // From here on the object reads where it wrote: a document loaded from another file now
    // belongs to the saved one, and file_path() reports that.
    if (file_path_ != write_text) {
        file_path_ = write_text;
    }
}

void YamlOperator::save_locked() {
    fs::path write_path;
    if (!prepare_write_locked(write_path)) {
        return;
    }
    const std::string text = yaml_utils::dump(data_);
    std::error_code ec;
    if (fs::exists(write_path, ec)) {
        try {
            // Equal text returns before the replacement, so the file keeps its time stamp and its
            // cache entry stays usable.
            if (normalise_line_ends(read_file_bytes(write_path)) == normalise_line_ends(text)) {
                return;
            }
        } catch (const std::exception&) {
            // an unreadable file counts as absent
        }
    }
    keep_unreadable_locked(write_path);
    write_text_file_atomic(write_path, text);
    after_write_locked(write_path);
}

// The document in memory does not take over this text: get() goes on returning the old values, and
// a later save() writes the document over what was written here.
void YamlOperator::save_diy(const std::string& text) {
    std::lock_guard lock(mutex_);
    fs::path write_path;
    if (!prepare_write_locked(write_path)) {
        return;
    }
    keep_unreadable_locked(write_path);
    write_text_file_atomic(write_path, text);
    after_write_locked(write_path);
}

void YamlOperator::delete_file() {
    std::lock_guard lock(mutex_);
    if (!file_path_) {
        return;
    }
    const fs::path p = path_from_text(*file_path_);
    std::error_code ec;
    if (fs::exists(p, ec)) {
        // This overload of remove throws when the file cannot be deleted, so the cache entry is
        // dropped after a deletion that worked.
        fs::remove(p);
        invalidate_cache(file_path_);
    }
}

bool YamlOperator::is_file_exists() const {
    std::lock_guard lock(mutex_);
    if (!file_path_) {
        return false;
    }
    std::error_code ec;
    return fs::exists(path_from_text(*file_path_), ec);
}

std::optional<std::string> YamlOperator::file_path() const {
    std::lock_guard lock(mutex_);
    return file_path_;
}

std::optional<std::string> YamlOperator::write_path() const {
    std::lock_guard lock(mutex_);
    return write_path_;
}

std::optional<std::string> YamlOperator::copy_on_write_source() const {
    std::lock_guard lock(mutex_);
    return copy_on_write_source_;
}

YamlNode YamlOperator::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

}  // namespace korvane::config
