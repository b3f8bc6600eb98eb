#include "korvane/utils/file_utils.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/output_text.h"

#include <zip.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvane::file_utils {

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string path_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// Component-wise: child equals parent or lies below it.
bool is_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty() && std::next(p) == parent.end()) break;
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

std::FILE* open_for_write(const fs::path& p) { return platform::open_file(p, "wb"); }

// The Unix file type and mode bits a Unix archiver recorded for an entry; 0 when none.
std::uint32_t unix_mode_of(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) {
        return 0;
    }
    return attributes >> 16;
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
    constexpr std::uint32_t type_mask = 0170000;
    constexpr std::uint32_t symlink_type = 0120000;
    return (unix_mode_of(archive, index) & type_mask) == symlink_type;
}

// ".{name}.kr-unzip.part", the name of an entry on its way in. A name too long to take the
// additions (file systems allow 255 bytes, and Windows 255 UTF-16 units, which UTF-8 never
// undercounts) keeps a prefix, cut between characters, and a hash of the whole name: still
// one fixed name per entry.
std::string part_name(const std::string& name) {
    constexpr std::size_t max_name = 255;
    const std::string suffix = ".kr-unzip.part";
    if (1 + name.size() + suffix.size() <= max_name) return "." + name + suffix;
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const unsigned char c : name) hash = (hash ^ c) * 16777619u;
    char tag[10];
    std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(hash));
    const std::size_t room = max_name - 1 - suffix.size() - (sizeof tag - 1);
    return "." + std::string(output_text::utf8_prefix(name, room)) + tag + suffix;
}

// Writes one entry of `declared` bytes; false on a read error (a damaged entry
// fails its CRC check here) and when the data runs past the declared size, which
// a crafted archive uses to write far more than it announces.
bool extract_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, std::uint64_t declared) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return false;
    std::error_code ec;
    // Written beside the target under a fixed name, so what a killed run left there
    // is simply written over by the next one.
    const fs::path part = target.parent_path() / fs::u8path(part_name(path_text(target.filename())));
    fs::remove(part, ec);  // a link planted there is removed, never written through
    std::unique_ptr<std::FILE, FileCloser> out(open_for_write(part));
    if (!out) return false;
    std::vector<char> buffer(1 << 16);
    std::uint64_t written = 0;
    bool ok = true;
    for (;;) {
        // one byte more than is left tells an over-long entry from an exact one
        const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), declared - written + 1);
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), want);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (written + static_cast<std::uint64_t>(n) > declared) {
            ok = false;
            break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
            ok = false;
            break;
        }
        written += static_cast<std::uint64_t>(n);
    }
    if (std::fclose(out.release()) != 0) ok = false;
    if (!ok) {
        fs::remove(part, ec);
        return false;
    }
    // Keep the mode a Unix archiver recorded (tools such as uv need their executable
    // bits), but never group or other write permission.
    const unsigned mode = unix_mode_of(archive, index) & 0777;
    if (mode != 0) platform::apply_unix_mode(part, mode & ~0022u);
    // replaces a link at the target itself, never what it points to
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// What the archive may write in total: the free space of the target's volume,
// less a reserve.
std::uint64_t default_total_cap(const fs::path& target) {
    std::error_code ec;
    const auto info = fs::space(target, ec);
    if (ec || info.available <= UNZIP_FREE_SPACE_RESERVE) return 0;
    return info.available - UNZIP_FREE_SPACE_RESERVE;
}

}  // namespace

std::optional<fs::path> safe_entry_path(const std::string& entry_name) {
    std::string name = entry_name;
    for (auto& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
    fs::path result;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        // drive letters inside ("a/C:/b") and the special components are dropped
        const bool drive = part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
        if (!part.empty() && part != "." && part != ".." && !drive) result /= fs::u8path(part);
        start = end + 1;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

bool unzip_file(const fs::path& zip_file_path, const fs::path& unzip_dir_path,
                std::optional<std::uint64_t> max_total_bytes, const std::vector<fs::path>& written_last) {
    try {
        int error = 0;
        std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path_text(zip_file_path).c_str(), ZIP_RDONLY, &error));
        if (!archive) return false;
        fs::create_directories(unzip_dir_path);
        const fs::path root = fs::weakly_canonical(fs::absolute(unzip_dir_path));

        const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
        if (count < 0) return false;

        // The declared sizes must fit before anything is written; each entry is
        // then held to its declared size, so the total can never exceed the cap.
        std::vector<std::uint64_t> declared(static_cast<std::size_t>(count), 0);
        std::uint64_t total = 0;
        const std::uint64_t cap = max_total_bytes ? *max_total_bytes : default_total_cap(root);
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return false;
            declared[i] = st.size;
            if (st.size > cap || total > cap - st.size) return false;
            total += st.size;
        }

        std::vector<fs::path> last;
        for (const auto& p : written_last) last.push_back(fs::weakly_canonical(fs::absolute(p)));
        std::vector<zip_uint64_t> deferred;
        const auto extract = [&](zip_uint64_t i, const fs::path& target) {
            if (std::find(last.begin(), last.end(), target) != last.end()) {
                deferred.push_back(i);
                return true;
            }
            return extract_entry(archive.get(), i, target, declared[i]);
        };

        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            const char* raw_name = zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS);
            if (!raw_name) return false;
            const std::string name = raw_name;
            const auto rel = safe_entry_path(name);
            if (!rel) continue;
            const fs::path target = root / *rel;
            const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
            // Links already present in the directory must not lead outside it.
            const fs::path parent = is_dir ? target : target.parent_path();
            if (!is_within(fs::weakly_canonical(parent), root)) continue;
            fs::create_directories(parent);
            if (is_dir) continue;
            // A link entry would become a regular file holding the link's target
            // (or, written as a link, lead outside the directory): skipped.
            if (is_symlink_entry(archive.get(), i)) continue;
            if (!extract(i, target)) return false;
        }
        for (const zip_uint64_t i : deferred) {
            const auto rel = safe_entry_path(zip_get_name(archive.get(), i, ZIP_FL_ENC_GUESS));
            if (!extract_entry(archive.get(), i, root / *rel, declared[i])) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<fs::path> resolve_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    // "dir/missing/.." normalises to "dir/": drop the trailing separator
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

bool is_path_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty() && std::next(p) == parent.end()) break;  // trailing separator
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

std::optional<fs::path> link_leading_out(const fs::path& path, const fs::path& base, bool follow_last) {
    const auto resolved_base = resolve_path(base);
    if (!resolved_base) return path;
    const fs::path checked = follow_last ? path : path.parent_path();
    const auto resolved = resolve_path(checked);
    if (resolved && is_path_within(*resolved, *resolved_base)) return std::nullopt;
    // Name the culprit: the first link below base whose target lies outside it.
    std::error_code ec;
    const fs::path absolute = fs::absolute(checked, ec).lexically_normal();
    const fs::path absolute_base = fs::absolute(base, ec).lexically_normal();
    fs::path walked;
    for (const auto& part : absolute) {
        walked /= part;
        if (!is_path_within(walked, absolute_base) || walked == absolute_base) continue;
        if (!fs::is_symlink(fs::symlink_status(walked, ec))) continue;
        const auto target = resolve_path(walked);
        if (!target || !is_path_within(*target, *resolved_base)) return walked;
    }
    return path;
}

std::optional<fs::path> find_src_dir(const fs::path& file_path) {
    std::vector<fs::path> parts(file_path.begin(), file_path.end());
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "src") last = i;
    }
    if (!last) return std::nullopt;
    fs::path result;
    for (std::size_t i = 0; i <= *last; ++i) result /= parts[i];
    return result;
}

}  // namespace korvane::file_utils
