/*
 * Keeps a small set of keys in a text file so that it outlasts the process. Every public operation
 * on the keys reads the file afresh under one mutex, and a change rewrites it whole, so there is
 * no cached copy to go stale.
 */
#include "korvane_qt/widgets/install_card/interrupted_installs.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

namespace korvane_qt::interrupted_installs {

namespace fs = std::filesystem;

namespace {

// The mutex is not recursive: mark, clear and is_marked take it, so none of them may call another
// while holding it. read_keys and write_keys rely on the caller's lock.
std::mutex& record_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string> read_keys() {
    std::set<std::string> keys;
    std::ifstream in(record_path(), std::ios::binary);
    std::string line;
    // A missing file yields no lines and so an empty set. Binary mode keeps a "\r" from CRLF
    // endings, which must go or the key would not match.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) keys.insert(line);
    }
    return keys;
}

void write_keys(const std::set<std::string>& keys) {
    const fs::path path = record_path();
    std::error_code ec;
    if (keys.empty()) {
        // No keys means no file; removing one that is already absent is no error.
        fs::remove(path, ec);
        return;
    }
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& key : keys) out << key << '\n';
    if (!out) KR_LOG_WARNING("无法写入中断记录: {}", korvane::log_safety::escape_control(korvane::platform::path_to_utf8(path)));
}

}  // namespace

fs::path record_path() {
    return korvane::os_utils::get_work_dir() / ".install" / "interrupted_installs";
}

void mark(const std::string& key) {
    std::lock_guard lock(record_mutex());
    auto keys = read_keys();
    keys.insert(key);
    write_keys(keys);
}

void clear(const std::string& key) {
    std::lock_guard lock(record_mutex());
    auto keys = read_keys();
    // Clearing an unknown key leaves the file untouched.
    if (keys.erase(key) > 0) write_keys(keys);
}

bool is_marked(const std::string& key) {
    std::lock_guard lock(record_mutex());
    return read_keys().count(key) > 0;
}

}  // namespace korvane_qt::interrupted_installs
