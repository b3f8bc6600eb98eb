#include "korvane/utils/payload_mover.h"

#include "korvane/platform/platform.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace korvane::payload_mover {

namespace {

using json = nlohmann::json;

std::string to_lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string to_upper_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string path_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// Absolute with links resolved; nullopt when that fails.
std::optional<fs::path> resolve(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    fs::path r = fs::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
    // "dir/missing/.." normalises to "dir/": drop the trailing separator
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return r;
}

// Component-wise: child equals parent or lies below it.
bool is_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty() && std::next(p) == parent.end()) break;  // trailing separator
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

// Inside on resolved paths, or by a case-insensitive prefix test of the texts.
bool is_inside_dir(const fs::path& child, const fs::path& parent) {
    auto rc = resolve(child);
    auto rp = resolve(parent);
    if (rc && rp) return is_within(*rc, *rp);
    return to_lower_ascii(path_text(child)).rfind(to_lower_ascii(path_text(parent)), 0) == 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const fs::path& p, bool for_write) {
    std::FILE* f = platform::open_file(p, for_write ? "wb" : "rb");
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);  // our own 1 MiB buffer is the only one
    return FilePtr(f);
}

std::runtime_error io_error(const std::string& what, const fs::path& p, int err) {
    return std::runtime_error(fmt::format("{} {}: {}", what, path_text(p), std::strerror(err)));
}

void copy_times_and_permissions(const fs::path& src, const fs::path& dst) {
    fs::permissions(dst, fs::status(src).permissions(), fs::perm_options::replace);
    platform::copy_file_times(src, dst);
}

constexpr std::size_t WRITE_SLICE = 131072;

struct EvpCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::optional<std::uintmax_t> default_free_space(const fs::path& work_dir) {
    std::error_code ec;
    fs::path probe = fs::absolute(work_dir, ec);
    if (ec) return std::nullopt;
    while (!fs::exists(probe, ec)) {
        if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
        probe = probe.parent_path();
    }
    auto info = fs::space(probe, ec);
    if (ec) return std::nullopt;
    return info.available;
}

// Sum of the `size` members, a missing size counting 0. A size that is present
// but not a number is an unexpected failure of the whole move.
double total_size(const json& files) {
    double total = 0;
    for (const auto& entry : files) {
        if (!entry.is_object()) continue;
        auto it = entry.find("size");
        if (it == entry.end()) continue;
        if (!it->is_number()) throw std::runtime_error(fmt::format("size 不是数字: {}", it->dump()));
        total += it->get<double>();
    }
    return total;
}

struct MovedFile {
    fs::path source;
};

void emit(const UnpackCallbacks& cb, const std::string& message) {
    if (cb.log_message) cb.log_message(message);
}

void emit_progress(const UnpackCallbacks& cb, int position, int count) {
    if (cb.progress_changed) cb.progress_changed(position, count);
}

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
    auto ra = resolve(a);
    auto rb = resolve(b);
    if (ra && rb) return *ra == *rb;
    return to_lower_ascii(path_text(a)) == to_lower_ascii(path_text(b));
}

std::optional<std::string> check_disk_space(double required_bytes, std::uintmax_t available_bytes) {
    if (static_cast<double>(available_bytes) >= DISK_SPACE_FACTOR * required_bytes) return std::nullopt;
    return fmt::format("磁盘空间不足: 需要 {:.2f}GB, 可用 {:.2f}GB", required_bytes / GIGABYTE,
                       static_cast<double>(available_bytes) / GIGABYTE);
}

std::pair<std::uintmax_t, std::string> copy_and_hash(const fs::path& src, const fs::path& dst) {
    FilePtr in = open_file(src, false);
    if (!in) throw io_error("无法读取", src, errno);
    std::error_code ec;
    if (fs::is_symlink(dst, ec) || fs::is_regular_file(dst, ec)) fs::remove(dst, ec);  // a read-only leftover
    FilePtr out = open_file(dst, true);
    if (!out) throw io_error("无法写入", dst, errno);

    std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 初始化失败");

    // One read per 1 MiB chunk; the chunk is then hashed and written slice by slice
    // so that each slice is still in the CPU cache when it is written (on ext4 one
    // 1 MiB write() measured several times slower than 128 KiB writes of the same bytes).
    std::vector<unsigned char> buffer(COPY_CHUNK_SIZE);
    std::uintmax_t count = 0;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) {
            if (std::ferror(in.get())) throw io_error("读取失败", src, errno);
            break;
        }
        for (std::size_t offset = 0; offset < n; offset += WRITE_SLICE) {
            const std::size_t len = std::min(WRITE_SLICE, n - offset);
            EVP_DigestUpdate(ctx.get(), buffer.data() + offset, len);
            if (std::fwrite(buffer.data() + offset, 1, len, out.get()) != len) throw io_error("写入失败", dst, errno);
        }
        count += n;
    }
    if (std::fclose(out.release()) != 0) throw io_error("写入失败", dst, errno);
    in.reset();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    text.reserve(digest_len * 2);
    for (unsigned int i = 0; i < digest_len; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xF]);
    }
    copy_times_and_permissions(src, dst);
    return {count, text};
}

bool move_by_manifest(const fs::path& installer_dir, const fs::path& work_dir, const UnpackCallbacks& cb,
                      const UnpackOptions& options) {
    const fs::path manifest_path = installer_dir / MANIFEST_FILE_NAME;

    json manifest;
    try {
        std::ifstream in(manifest_path, std::ios::binary);
        if (!in) throw std::runtime_error(fmt::format("无法打开 {}: {}", path_text(manifest_path), std::strerror(errno)));
        manifest = json::parse(in);
    } catch (const std::exception& e) {
        emit(cb, fmt::format("读取安装清单失败: {}", e.what()));
        return false;
    }
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
        emit(cb, "安装清单格式不正确");
        return false;
    }
    const json& files = manifest["files"];
    const int total = static_cast<int>(files.size());

    std::optional<fs::path> running_exe;
    try {
        running_exe = options.running_executable ? *options.running_executable : platform::current_executable_path();
    } catch (const std::exception&) {
        running_exe.reset();
    }

    // Disk space first: nothing is copied when it does not suffice.
    const double required = total_size(files);
    auto free_space = options.free_space ? options.free_space(work_dir) : default_free_space(work_dir);
    if (free_space) {
        if (auto msg = check_disk_space(required, *free_space)) {
            emit(cb, *msg);
            return false;
        }
    }

    const auto resolved_installer = resolve(installer_dir);
    std::vector<MovedFile> moved;
    int idx = 0;
    for (const auto& entry : files) {
        ++idx;
        if (!entry.is_object()) continue;
        auto path_it = entry.find("path");
        if (path_it == entry.end() || !path_it->is_string()) continue;
        const std::string rel_raw = path_it->get<std::string>();
        if (rel_raw.empty()) continue;

        std::string rel = rel_raw;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const fs::path rel_path = fs::u8path(rel);
        // The destination must stay below the work directory whatever the source resolves to.
        const fs::path rel_norm = rel_path.lexically_normal();
        if (rel_path.has_root_path() || (!rel_norm.empty() && *rel_norm.begin() == "..")) continue;

        const fs::path source = installer_dir / rel_path;
        const fs::path destination = work_dir / rel_path;
        auto resolved_source = resolve(source);
        if (!resolved_installer || !resolved_source || !is_within(*resolved_source, *resolved_installer)) continue;

        std::error_code ec;
        if (fs::is_directory(source, ec)) {
            fs::create_directories(destination);
            continue;
        }
        if (!fs::exists(source, ec)) continue;

        fs::create_directories(destination.parent_path());
        emit(cb, rel);
        emit_progress(cb, idx, total);

        std::pair<std::uintmax_t, std::string> result;
        try {
            result = copy_and_hash(source, destination);
        } catch (const std::exception& e) {
            emit(cb, fmt::format("复制文件失败，跳过: {} err={}", rel_raw, e.what()));
            if (!fs::is_directory(destination, ec)) fs::remove(destination, ec);  // only a file we may have left
            continue;
        }

        auto size_it = entry.find("size");
        if (size_it != entry.end() && size_it->is_number_integer()) {
            const bool negative = size_it->is_number_integer() && !size_it->is_number_unsigned() &&
                                  size_it->get<std::int64_t>() < 0;
            if (!negative && size_it->get<std::uintmax_t>() != result.first) {
                emit(cb, fmt::format("文件大小校验失败，跳过: {}", rel_raw));
                fs::remove(destination, ec);
                continue;
            }
        }
        auto hash_it = entry.find("sha256");
        if (hash_it != entry.end() && hash_it->is_string() && !hash_it->get<std::string>().empty()) {
            if (to_upper_ascii(hash_it->get<std::string>()) != result.second) {
                emit(cb, fmt::format("文件哈希校验失败，跳过: {}", rel_raw));
                fs::remove(destination, ec);
                continue;
            }
        }
        moved.push_back({source});
    }

    emit_progress(cb, -1, -1);

    // Only verified copies lead to deletions; the running executable always stays.
    // Sources are deleted only after every copy is done, so a move that fails part of
    // the way leaves the installer folder whole for another try.
    for (const auto& m : moved) {
        if (running_exe && is_same_path(m.source, *running_exe)) continue;
        std::error_code ec;
        fs::remove(m.source, ec);
    }

    // Folders the move emptied, deepest first. Non-empty ones simply stay.
    std::set<fs::path> folders;
    for (const auto& m : moved) {
        fs::path folder = m.source.parent_path();
        if (auto r = resolve(folder)) folder = *r;
        for (;;) {
            if (folder.empty() || folder == folder.parent_path()) break;
            if (is_same_path(folder, installer_dir)) break;
            if (!is_inside_dir(folder, installer_dir)) break;
            folders.insert(folder);
            folder = folder.parent_path();
        }
    }
    std::vector<fs::path> ordered(folders.begin(), folders.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    for (const auto& folder : ordered) {
        std::error_code ec;
        if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
    }

    // The manifest travels last.
    std::error_code ec;
    if (fs::exists(manifest_path, ec)) {
        try {
            fs::create_directories(work_dir);
            copy_and_hash(manifest_path, work_dir / MANIFEST_FILE_NAME);
            fs::remove(manifest_path, ec);
        } catch (const std::exception& e) {
            emit(cb, fmt::format("搬运清单文件失败: {}", e.what()));
        }
    }
    return true;
}

bool unpack_resources(const fs::path& installer_dir, const fs::path& work_dir, const UnpackCallbacks& cb,
                      const UnpackOptions& options) {
    bool result = false;
    try {
        std::error_code ec;
        if (is_same_path(installer_dir, work_dir)) {
            result = true;
        } else if (!fs::exists(installer_dir / MANIFEST_FILE_NAME, ec)) {
            result = true;
        } else {
            emit(cb, "正在读取安装清单...");
            result = move_by_manifest(installer_dir, work_dir, cb, options);
        }
    } catch (const std::exception& e) {
        try {
            emit(cb, fmt::format("解包资源失败: {}", e.what()));
        } catch (...) {
        }
        result = false;
    } catch (...) {
        result = false;
    }
    if (cb.unpack_done) cb.unpack_done(result);
    return result;
}

}  // namespace korvane::payload_mover
