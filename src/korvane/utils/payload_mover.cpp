#include "korvane/utils/payload_mover.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/file_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/output_text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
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

std::string path_text(const fs::path& p) { return platform::path_to_utf8(p); }

// What one message may carry of a failure's description or of a manifest value: the
// picker shows the message in a box, and a manifest is outside input of any size.
constexpr std::size_t MESSAGE_DETAIL_LIMIT = 512;
constexpr std::size_t VALUE_TEXT_LIMIT = 64;

// Cut at a UTF-8 character boundary, the cut marked.
std::string bounded(std::string text, std::size_t limit = MESSAGE_DETAIL_LIMIT) {
    if (text.size() <= limit) return text;
    return std::string(output_text::utf8_prefix(text, limit)) + "...";
}

// A manifest value for an error text. Containers are named by kind and size only:
// printing them recurses once per nesting level, and a hostile manifest nests deep.
std::string describe_value(const json& value) {
    if (value.is_structured()) return fmt::format("<{}, {} 项>", value.type_name(), value.size());
    if (value.is_string()) {
        return "\"" + log_safety::escape_control(bounded(value.get_ref<const std::string&>(), VALUE_TEXT_LIMIT)) + "\"";
    }
    return value.dump();  // null, boolean or number: short
}

// The same resolving and containment test as every other step that must not write
// through a link leading out of the work directory.
std::optional<fs::path> resolve(const fs::path& p) { return file_utils::resolve_path(p); }
bool is_within(const fs::path& child, const fs::path& parent) { return file_utils::is_path_within(child, parent); }

// Resolves the parent folders of a run's paths. Payload files come folder by
// folder, so the last folder's answer is nearly always the next one's too, and a
// run over 100,000 files resolves each folder about once.
class FolderResolver {
public:
    std::optional<fs::path> resolve_folder(const fs::path& folder) {
        if (!last_ || folder != last_->first) last_.emplace(folder, resolve(folder));
        return last_->second;
    }

private:
    std::optional<std::pair<fs::path, std::optional<fs::path>>> last_;
};

// A payload entry found in the installer directory.
struct Located {
    fs::path entry;   // resolved parent + file name: the directory entry a rename or deletion acts on
    fs::path target;  // where that entry leads, links resolved
};

// Both the entry itself and what it leads to must lie inside the installer folder:
// the target keeps reads inside, the entry keeps renames and deletions inside (a link
// outside, reached through a linked folder inside, may point back in).
std::optional<Located> locate_source(const fs::path& source, const fs::path& resolved_installer,
                                     FolderResolver& folders) {
    auto parent = folders.resolve_folder(source.parent_path());
    if (!parent) return std::nullopt;
    Located found;
    found.entry = source.filename() == "." ? *parent : *parent / source.filename();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(found.entry, ec))) {
        auto target = resolve(found.entry);
        if (!target) return std::nullopt;
        found.target = *target;
    } else {
        found.target = found.entry;
    }
    if (!is_within(found.entry, resolved_installer) || !is_within(found.target, resolved_installer)) return std::nullopt;
    return found;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const fs::path& p, const char* mode) {
    std::FILE* f = platform::open_file(p, mode);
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

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 初始化失败");
        }
    }
    void update(const unsigned char* data, std::size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }
    std::string upper_hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &digest_len);
        static const char* hex = "0123456789ABCDEF";
        std::string text;
        text.reserve(digest_len * 2);
        for (unsigned int i = 0; i < digest_len; ++i) {
            text.push_back(hex[digest[i] >> 4]);
            text.push_back(hex[digest[i] & 0xF]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter> ctx_;
};

using HashResult = std::pair<std::uintmax_t, std::string>;

// Reads src once in COPY_CHUNK_SIZE chunks; each chunk goes to `sink` slice by slice
// after hashing, so that each slice is still in the CPU cache when it is written (on
// ext4 one 1 MiB write() measured several times slower than 128 KiB writes). The bytes
// read are added to `counter` (when given) chunk by chunk: the move's byte progress.
FilePtr open_source(const fs::path& src) {
    FilePtr in = open_file(src, "rb");
    if (!in) throw io_error("无法读取", src, errno);
    return in;
}

using ByteCounter = std::atomic<std::uint64_t>;

template <typename Sink>
HashResult read_and_hash(FilePtr in, const fs::path& src, Sink&& sink, ByteCounter* counter) {
    Sha256 sha;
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
            sha.update(buffer.data() + offset, len);
            sink(buffer.data() + offset, len);
        }
        count += n;
        if (counter) counter->fetch_add(n, std::memory_order_relaxed);
    }
    return {count, sha.upper_hex()};
}

HashResult hash_file(const fs::path& src, ByteCounter* counter) {
    return read_and_hash(open_source(src), src, [](const unsigned char*, std::size_t) {}, counter);
}

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("{:016x}", generator());
}

// A new file beside dst, under a name nothing else uses: created exclusively, so
// neither an existing file nor a planted link is ever opened for writing.
std::pair<fs::path, FilePtr> create_temp_beside(const fs::path& dst) {
    // A name too long to take the 26 added bytes within the 255 a file name may have keeps
    // a prefix, cut between characters (the random part keeps it unique).
    const std::string base = "." + std::string(output_text::utf8_prefix(path_text(dst.filename()), 255 - 26));
    for (int attempt = 0;; ++attempt) {
        fs::path temp = dst.parent_path() / platform::path_from_utf8(base + ".kr-" + random_suffix() + ".part");
        FilePtr out = open_file(temp, "wbx");
        if (out) return {temp, std::move(out)};
        if (errno != EEXIST || attempt == 8) throw io_error("无法写入", temp, errno);
    }
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The names above: a copy on its way in (".{name}.kr-{16 hex}.part") and the volume
// probe (".kr-volume-probe-{16 hex}").
bool is_temporary_name(const std::string& name) {
    auto hex16_at = [&](std::size_t pos) {
        return pos + 16 <= name.size() && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(pos),
                                                      name.begin() + static_cast<std::ptrdiff_t>(pos + 16), [](char c) {
                                                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                                      });
    };
    const std::string probe = ".kr-volume-probe-";
    if (name.size() == probe.size() + 16 && name.starts_with(probe)) return hex16_at(probe.size());
    const std::string kr = ".kr-";
    const std::string part = ".part";
    if (name.size() < 2 + kr.size() + 16 + part.size() || name[0] != '.' || !name.ends_with(part)) return false;
    const std::size_t hex_at = name.size() - part.size() - 16;
    return name.compare(hex_at - kr.size(), kr.size(), kr) == 0 && hex16_at(hex_at);
}

// A run killed part way leaves its copy in progress (up to a whole payload file) or
// its probe behind; the next run into the same folder removes them.
void remove_temporaries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (is_temporary_name(path_text(it->path().filename())) && fs::is_regular_file(it->symlink_status(ec2))) {
            found.push_back(it->path());
        }
    }
    for (const auto& p : found) remove_quietly(p);
}

// Copies and hashes src into a new file beside dst; the caller puts it in place or
// removes it. Nothing of the copy is left behind when this throws.
std::pair<fs::path, HashResult> copy_beside(const fs::path& src, const fs::path& dst, ByteCounter* counter = nullptr) {
    FilePtr in = open_source(src);  // before anything is created beside the destination
    // Named members rather than a structured binding: clang before 16 cannot capture
    // a binding in the lambda below, and the fuzz build uses clang.
    auto created = create_temp_beside(dst);
    const fs::path temp = std::move(created.first);
    auto out = std::move(created.second);
    try {
        HashResult result = read_and_hash(std::move(in), src, [&](const unsigned char* data, std::size_t len) {
            if (std::fwrite(data, 1, len, out.get()) != len) throw io_error("写入失败", temp, errno);
        }, counter);
        if (std::fclose(out.release()) != 0) throw io_error("写入失败", temp, errno);
        copy_times_and_permissions(src, temp);
        return {temp, result};
    } catch (...) {
        out.reset();
        remove_quietly(temp);
        throw;
    }
}

// The finished copy takes the destination's place in one step. A file there that
// refuses to be replaced (read-only on Windows) is removed first: the verified copy
// is ready to take its place.
void put_in_place(const fs::path& temp, const fs::path& dst) {
    std::error_code ec;
    fs::rename(temp, dst, ec);
    if (!ec) return;
    std::error_code ec2;
    if (fs::is_regular_file(fs::symlink_status(dst, ec2))) {
        fs::remove(dst, ec2);
        if (!ec2) fs::rename(temp, dst, ec);
        if (!ec) return;
    }
    throw std::runtime_error(fmt::format("无法写入 {}: {}", path_text(dst), ec.message()));
}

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

// A hard link, like a rename, works only within one file system (on Linux, within one
// mount), so linking the manifest into the work directory tells whether renames can
// move the payload. The probe is removed at once.
bool default_same_volume(const fs::path& installer_dir, const fs::path& work_dir) {
    std::error_code ec;
    const fs::path probe = work_dir / platform::path_from_utf8(".kr-volume-probe-" + random_suffix());
    fs::create_hard_link(installer_dir / MANIFEST_FILE_NAME, probe, ec);
    if (ec) return false;
    fs::remove(probe, ec);
    return true;
}

// Sum of the `size` members, a missing size counting 0 and a negative one too (it
// would offset the others). A size that is present but not a number is an
// unexpected failure of the whole move.
double total_size(const json& files) {
    double total = 0;
    for (const auto& entry : files) {
        if (!entry.is_object()) continue;
        auto it = entry.find("size");
        if (it == entry.end()) continue;
        if (!it->is_number()) throw std::runtime_error("size 不是数字: " + describe_value(*it));
        const double size = it->get<double>();
        if (size >= 0) total += size;
    }
    return total;
}

void emit(const UnpackCallbacks& cb, const std::string& message) {
    if (cb.log_message) cb.log_message(message);
}

void emit_progress(const UnpackCallbacks& cb, int position, int count) {
    if (cb.progress_changed) cb.progress_changed(position, count);
}

// The largest byte figure reported (it fits the signed 64 bits of a Qt signal).
constexpr std::uint64_t BYTES_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The bytes a listed file should yield: none for a missing file or a folder, else the
// manifest's size when it gives one that it checks, else the file's own size (0 for what is
// no regular file).
std::uint64_t expected_size(const json& entry, const fs::path& target) {
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (!fs::exists(status) || fs::is_directory(status)) return 0;  // nothing to read
    auto size_it = entry.find("size");
    if (size_it != entry.end() && size_it->is_number_integer() &&
        (size_it->is_number_unsigned() || size_it->get<std::int64_t>() >= 0)) {
        return size_it->get<std::uint64_t>();
    }
    if (!fs::is_regular_file(status)) return 0;
    const auto size = fs::file_size(target, ec);
    return ec ? 0 : size;
}

// A file left behind: its message, and its place in the result.
void skip_copy(const UnpackCallbacks& cb, UnpackResult& result, const std::string& rel_raw, const std::string& detail) {
    emit(cb, fmt::format("复制文件失败，跳过: {} err={}", rel_raw, detail));
    result.skipped.push_back({rel_raw, SkipReason::CopyFailed, detail});
}

// The manifest entry's checks of the bytes read; emits the failure message and notes the skip.
bool verified(const json& entry, const HashResult& hashed, const std::string& rel_raw, const UnpackCallbacks& cb,
              UnpackResult& result) {
    auto size_it = entry.find("size");
    const bool size_given = size_it != entry.end() && size_it->is_number_integer() &&
                            (size_it->is_number_unsigned() || size_it->get<std::int64_t>() >= 0);
    if (size_given && size_it->get<std::uintmax_t>() != hashed.first) {
        emit(cb, fmt::format("文件大小校验失败，跳过: {}", rel_raw));
        result.skipped.push_back({rel_raw, SkipReason::SizeMismatch, {}});
        return false;
    }
    auto hash_it = entry.find("sha256");
    if (hash_it != entry.end() && hash_it->is_string() && !hash_it->get_ref<const std::string&>().empty() &&
        to_upper_ascii(hash_it->get<std::string>()) != hashed.second) {
        emit(cb, fmt::format("文件哈希校验失败，跳过: {}", rel_raw));
        result.skipped.push_back({rel_raw, SkipReason::HashMismatch, {}});
        return false;
    }
    return true;
}

// A payload entry as the manifest gives it, made relative and normalised; nullopt
// for entries that are skipped without a word.
struct EntryPath {
    std::string rel_raw;  // as the manifest writes it (messages)
    std::string rel;      // backslashes turned into "/" (the progress message)
    fs::path rel_path;    // normalised, below both roots
};

std::optional<EntryPath> entry_path(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto path_it = entry.find("path");
    if (path_it == entry.end() || !path_it->is_string()) return std::nullopt;
    EntryPath p;
    p.rel_raw = path_it->get<std::string>();
    if (p.rel_raw.empty()) return std::nullopt;
    p.rel = p.rel_raw;
    std::replace(p.rel.begin(), p.rel.end(), '\\', '/');
    const fs::path raw = platform::path_from_utf8(p.rel);
    // The destination must stay below the work directory whatever the source resolves to.
    p.rel_path = raw.lexically_normal();
    if (raw.has_root_path() || p.rel_path.empty() || *p.rel_path.begin() == "..") return std::nullopt;
    if (!p.rel_path.has_filename()) p.rel_path = p.rel_path.parent_path();  // "sub/" is the folder "sub"
    return p;
}

// Calls cleanup_progress about a hundred times over `count` steps, and at the end.
class CleanupProgress {
public:
    CleanupProgress(const UnpackCallbacks& cb, std::size_t count)
        : cb_(cb), count_(count), step_(std::max<std::size_t>(1, count / 100)) {}
    void advance() {
        ++done_;
        if (cb_.cleanup_progress && (done_ % step_ == 0 || done_ == count_)) {
            cb_.cleanup_progress(static_cast<int>(done_), static_cast<int>(count_));
        }
    }

private:
    const UnpackCallbacks& cb_;
    std::size_t count_;
    std::size_t step_;
    std::size_t done_ = 0;
};

// A copy on its way in, removed unless put in place: a run that fails, or a file that
// fails its check, leaves no copy behind.
class PendingCopy {
public:
    PendingCopy() = default;
    explicit PendingCopy(fs::path temp) : temp_(std::move(temp)) {}
    PendingCopy(PendingCopy&& other) noexcept : temp_(std::exchange(other.temp_, std::nullopt)) {}
    PendingCopy& operator=(PendingCopy&& other) noexcept {
        if (this != &other) {
            discard();
            temp_ = std::exchange(other.temp_, std::nullopt);
        }
        return *this;
    }
    ~PendingCopy() { discard(); }
    const fs::path& path() const { return *temp_; }
    void placed() { temp_.reset(); }
    void discard() {
        if (temp_) remove_quietly(*temp_);
        temp_.reset();
    }

private:
    std::optional<fs::path> temp_;
};

// What a reader thread did with one file: hashed it where it lies, or copied it beside its
// destination while hashing; or why it could not.
struct ReadResult {
    HashResult hashed;
    PendingCopy copy;   // set for a copy
    std::string error;  // non-empty: reading or writing failed
};

// The threads that read files ahead of the move. Tasks run in the order given; a task
// not yet started when the pool goes away is dropped (its future reports a broken
// promise), one already running is waited for.
class ReaderPool {
public:
    explicit ReaderPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (...) {
                if (threads_.empty()) throw;  // no thread at all: an unexpected failure of the move
                break;                        // fewer threads read as well, only slower
            }
        }
    }
    ~ReaderPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    std::future<ReadResult> submit(std::function<ReadResult()> task) {
        std::packaged_task<ReadResult()> packaged(std::move(task));
        auto future = packaged.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(packaged));
        }
        wake_.notify_one();
        return future;
    }

private:
    void work() {
        for (;;) {
            std::packaged_task<ReadResult()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();  // a failure is kept in the future
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<ReadResult()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

unsigned reader_thread_count(const UnpackOptions& options) {
    if (options.reader_threads > 0) return options.reader_threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Reports (done, total) at most every 50 ms, never less than before and never more than the total.
class BytesProgress {
public:
    BytesProgress(const UnpackCallbacks& cb, std::uint64_t total) : cb_(cb), total_(total) {}
    ByteCounter read{0};

    void report(bool now = false) {
        if (!cb_.bytes_progress || total_ == 0) return;
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - last_time_ < std::chrono::milliseconds(50)) return;
        const std::uint64_t done = std::max(last_done_, std::min(read.load(std::memory_order_relaxed), total_));
        if (done == last_done_ && !now) return;
        last_time_ = time;
        last_done_ = done;
        cb_.bytes_progress(done, total_);
    }
    // Every file is dealt with: what was not read (skipped, missing) counts as done.
    void finish() {
        read.store(total_, std::memory_order_relaxed);
        report(true);
    }

private:
    const UnpackCallbacks& cb_;
    const std::uint64_t total_;
    std::uint64_t last_done_ = 0;
    std::chrono::steady_clock::time_point last_time_{};
};

struct Renamed {
    fs::path from;
    fs::path to;
};

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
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
    auto [temp, result] = copy_beside(src, dst);
    try {
        put_in_place(temp, dst);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    return result;
}

UnpackResult move_by_manifest(const fs::path& installer_dir, const fs::path& work_dir, const UnpackCallbacks& cb,
                              const UnpackOptions& options) {
    const fs::path manifest_path = installer_dir / MANIFEST_FILE_NAME;
    UnpackResult run;

    json manifest;
    try {
        std::ifstream in(manifest_path, std::ios::binary);
        if (!in) throw std::runtime_error(fmt::format("无法打开 {}: {}", path_text(manifest_path), std::strerror(errno)));
        manifest = json::parse(in);
    } catch (const std::exception& e) {
        emit(cb, fmt::format("读取安装清单失败: {}", bounded(e.what())));
        return run;
    }
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
        emit(cb, "安装清单格式不正确");
        return run;
    }
    const json& files = manifest["files"];
    const int total = static_cast<int>(files.size());

    std::optional<fs::path> running_exe;
    try {
        running_exe = options.running_executable ? *options.running_executable : platform::current_executable_path();
    } catch (const std::exception&) {
        running_exe.reset();
    }
    const auto resolved_exe = running_exe ? resolve(*running_exe) : std::nullopt;
    // The running program's packaged resources (the "resources" folder beside it) stay as
    // well: a payload lists them so that the installed copy of the program has its own, and
    // the running program still reads its catalogues and settings from them.
    const auto resolved_resources = resolved_exe ? std::optional(resolved_exe->parent_path() / "resources") : std::nullopt;
    auto is_running_exe = [&](const fs::path& source, const fs::path& target) {
        if (!running_exe) return false;
        if (resolved_exe) {
            if (target == *resolved_exe) return true;
            const auto rel = target.lexically_relative(*resolved_resources);
            return !rel.empty() && *rel.begin() != "..";
        }
        return to_lower_ascii(path_text(source)) == to_lower_ascii(path_text(*running_exe));
    };

    // Disk space first: nothing is copied when it does not suffice.
    const double required = total_size(files);
    auto free_space = options.free_space ? options.free_space(work_dir) : default_free_space(work_dir);
    if (free_space) {
        if (auto msg = check_disk_space(required, *free_space)) {
            emit(cb, *msg);
            return run;
        }
    }

    const auto resolved_installer = resolve(installer_dir);
    if (!resolved_installer) throw std::runtime_error("无法解析安装程序目录 " + path_text(installer_dir));
    const fs::path resolved_manifest = *resolved_installer / MANIFEST_FILE_NAME;
    fs::create_directories(work_dir);
    const auto resolved_work = resolve(work_dir);
    if (!resolved_work) throw std::runtime_error("无法解析工作目录 " + path_text(work_dir));
    bool may_rename = options.same_volume ? options.same_volume(installer_dir, work_dir)
                                          : default_same_volume(installer_dir, work_dir);

    // A file renamed away can no longer be read for a later entry that leads to it
    // (listed twice, or through a link): such a file is copied until its last listing.
    // Listings are counted by a hash of the resolved path: two files sharing one only
    // make the earlier one copied instead of renamed. The same pass adds up the bytes
    // the move will read, for its byte progress.
    FolderResolver source_folders;
    std::unordered_map<std::size_t, int> listings_left;
    auto listing_key = [](const fs::path& target) { return std::hash<fs::path::string_type>{}(target.native()); };
    std::uint64_t bytes_total = 0;
    for (const auto& entry : files) {
        auto p = entry_path(entry);
        if (!p) continue;
        if (auto found = locate_source(installer_dir / p->rel_path, *resolved_installer, source_folders)) {
            if (may_rename) ++listings_left[listing_key(found->target)];
            // Saturating: a hostile manifest's sizes must not wrap the total round.
            bytes_total += std::min(expected_size(entry, found->target), BYTES_LIMIT - bytes_total);
        }
    }
    BytesProgress bytes(cb, bytes_total);
    bytes.report(true);  // (0, total): a receiver counts bytes from the first file on

    FolderResolver destination_folders;
    std::set<fs::path> swept;       // destination folders rid of an earlier run's temporaries
    std::vector<fs::path> copied;   // sources to delete once every file is done
    std::vector<Renamed> renamed;   // undone when the move fails part way
    std::set<fs::path> emptied;     // folders that may now be empty (resolved)
    auto note_folders = [&](const fs::path& entry) {
        for (fs::path folder = entry.parent_path();
             folder != *resolved_installer && folder.has_relative_path() && is_within(folder, *resolved_installer);
             folder = folder.parent_path()) {
            if (!emptied.insert(folder).second) break;  // its ancestors are in already
        }
    };

    // A payload file on its way: planned in manifest order (folders made, mode chosen, its
    // reading handed to the pool), then finished in the same order once read.
    struct Planned {
        int idx;
        const json* entry;
        EntryPath p;
        fs::path source;
        fs::path destination;
        Located found;
        bool keep_source = false;
        std::optional<std::string> skip;   // left behind before any reading, with why
        bool hash_only = false;            // hashed where it lies, to be renamed
        std::future<ReadResult> read;
    };

    try {
        // The pool after the plans: leaving this block (a failure) first waits for the
        // running tasks and drops the others, then the unfinished plans remove their copies.
        std::deque<Planned> planned;
        ReaderPool pool(reader_thread_count(options));
        const std::size_t ahead = 2 * static_cast<std::size_t>(reader_thread_count(options));

        // Hands a planned file's reading to the pool (its bytes counted when `counter` is given).
        auto submit_read = [&pool](Planned& item, ByteCounter* counter) {
            if (item.hash_only) {
                item.read = pool.submit([source = item.source, counter] {
                    ReadResult r;
                    try {
                        r.hashed = hash_file(source, counter);
                    } catch (const std::exception& e) {
                        r.error = bounded(e.what());
                    }
                    return r;
                });
                return;
            }
            item.read = pool.submit([source = item.source, destination = item.destination, counter] {
                ReadResult r;
                try {
                    auto [temp, hashed] = copy_beside(source, destination, counter);
                    r.copy = PendingCopy(std::move(temp));
                    r.hashed = std::move(hashed);
                } catch (const std::exception& e) {
                    r.error = bounded(e.what());
                }
                return r;
            });
        };

        // Everything that must happen in manifest order, up to the reading.
        auto plan = [&](int idx, const json& entry) -> std::optional<Planned> {
            auto p = entry_path(entry);
            if (!p) return std::nullopt;
            const fs::path source = installer_dir / p->rel_path;
            const fs::path destination = work_dir / p->rel_path;
            auto found = locate_source(source, *resolved_installer, source_folders);
            if (!found) return std::nullopt;
            bool last_listing = false;
            if (may_rename) {
                auto it = listings_left.find(listing_key(found->target));
                last_listing = it != listings_left.end() && --it->second == 0;
            }

            // A folder in the work directory that leads out of it is not written through.
            auto dest_parent = destination_folders.resolve_folder(destination.parent_path());
            const bool dest_inside = dest_parent && is_within(*dest_parent, *resolved_work);

            std::error_code ec;
            if (fs::is_directory(source, ec)) {
                if (dest_inside) fs::create_directories(destination);
                return std::nullopt;
            }
            if (!fs::exists(source, ec)) return std::nullopt;

            if (dest_inside) {
                fs::create_directories(destination.parent_path());
                if (swept.insert(*dest_parent).second) remove_temporaries(*dest_parent);
            }
            Planned item{idx, &entry, std::move(*p), source, destination, std::move(*found), false, {}, false, {}};
            if (!dest_inside) {
                item.skip = "目标路径经链接指向工作目录之外";
                return item;
            }
            // The destination is the source itself, reached by another path: replacing
            // it and deleting the source would lose the only copy.
            if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec) && !ec) {
                item.skip = "目标与源是同一个文件";
                return item;
            }
            // The running executable stays; the manifest, even listed, leaves last
            // (below): a run killed before then must find it for another try.
            item.keep_source = is_running_exe(source, item.found.target) || item.found.entry == resolved_manifest;
            item.hash_only = may_rename && last_listing && !item.keep_source &&
                             fs::is_regular_file(fs::symlink_status(item.found.entry, ec));
            submit_read(item, &bytes.read);
            return item;
        };

        // Everything after the reading, in manifest order.
        auto finish = [&](Planned& item) {
            const auto& p = item.p;
            emit(cb, p.rel);
            emit_progress(cb, item.idx, total);
            if (item.skip) {
                skip_copy(cb, run, p.rel_raw, *item.skip);
                return;
            }
            while (item.read.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) bytes.report();
            ReadResult read = item.read.get();
            if (!read.error.empty() && !item.hash_only) {
                // Copies of later files ran beside this one and may be what made it fail (a
                // disk they filled). With those copies removed it is tried once more on its
                // own, as one file at a time would have been; then they are copied again.
                std::vector<Planned*> later_copies;
                for (auto it = std::next(planned.begin()); it != planned.end(); ++it) {
                    if (!it->skip && !it->hash_only) later_copies.push_back(&*it);
                }
                if (!later_copies.empty()) {
                    for (Planned* later : later_copies) {
                        // Taken out of the future and removed here, before the retry: the
                        // reader thread may still hold the future's shared state a moment.
                        later->read.get().copy.discard();
                    }
                    read = ReadResult{};
                    try {
                        auto [temp, hashed] = copy_beside(item.source, item.destination);
                        read.copy = PendingCopy(std::move(temp));
                        read.hashed = std::move(hashed);
                    } catch (const std::exception& e) {
                        read.error = bounded(e.what());
                    }
                    for (Planned* later : later_copies) submit_read(*later, nullptr);
                }
            }
            if (!read.error.empty()) {
                skip_copy(cb, run, p.rel_raw, read.error);
                return;
            }
            if (!verified(*item.entry, read.hashed, p.rel_raw, cb, run)) return;  // a copy is removed with `read`
            if (item.hash_only) {
                std::error_code ec;
                if (may_rename) {
                    fs::rename(item.found.entry, item.destination, ec);
                    if (!ec) {
                        renamed.push_back({item.found.entry, item.destination});
                        note_folders(item.found.entry);
                        return;
                    }
                    // Refused (another file system below the work directory, a folder that
                    // may not be changed, a file held open, a folder in the way): the copy
                    // handles it and says what failed. What refused one rename is likely to
                    // refuse the next, and each refusal costs a second read, so the rest of
                    // the run copies, unless it was only a folder where this file belongs.
                    if (!fs::is_directory(fs::symlink_status(item.destination, ec))) may_rename = false;
                }
                // Read again, as a copy this time (files hashed ahead of a refused rename too).
                try {
                    auto [temp, hashed] = copy_beside(item.source, item.destination);
                    read.copy = PendingCopy(std::move(temp));
                    read.hashed = std::move(hashed);
                } catch (const std::exception& e) {
                    skip_copy(cb, run, p.rel_raw, bounded(e.what()));
                    return;
                }
                if (!verified(*item.entry, read.hashed, p.rel_raw, cb, run)) return;
            }
            try {
                put_in_place(read.copy.path(), item.destination);
                read.copy.placed();
            } catch (const std::exception& e) {
                skip_copy(cb, run, p.rel_raw, bounded(e.what()));
                return;
            }
            if (!item.keep_source) copied.push_back(item.found.entry);
            note_folders(item.found.entry);
        };

        int idx = 0;
        for (const auto& entry : files) {
            ++idx;
            // A failure while planning ends the move as it would one file at a time: the
            // files before it are finished first (moved, reported), then it fails the move.
            std::optional<Planned> item;
            std::exception_ptr failed;
            try {
                item = plan(idx, entry);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                for (; !planned.empty(); planned.pop_front()) finish(planned.front());
                std::rethrow_exception(failed);
            }
            if (item) planned.push_back(std::move(*item));
            while (planned.size() > ahead) {
                finish(planned.front());
                planned.pop_front();
                bytes.report();
            }
        }
        while (!planned.empty()) {
            finish(planned.front());
            planned.pop_front();
            bytes.report();
        }
    } catch (...) {
        // Back into the installer folder with every file renamed so far: it stays whole
        // for another try, as with copies, whose sources are only deleted at the end.
        for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
            std::error_code ec;
            fs::rename(it->to, it->from, ec);
        }
        throw;
    }

    bytes.finish();
    emit_progress(cb, -1, -1);

    // Sources of verified copies, then the folders the move emptied, deepest first.
    // Non-empty folders simply stay; the running executable was never listed here.
    std::vector<fs::path> folders(emptied.begin(), emptied.end());
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    CleanupProgress cleanup(cb, copied.size() + folders.size());
    for (const auto& source : copied) {
        remove_quietly(source);
        cleanup.advance();
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove(folder, ec);
        cleanup.advance();
    }

    // The manifest travels last.
    std::error_code ec;
    if (fs::exists(manifest_path, ec)) {
        if (swept.insert(*resolved_work).second) remove_temporaries(*resolved_work);
        try {
            copy_and_hash(manifest_path, work_dir / MANIFEST_FILE_NAME);
            fs::remove(manifest_path, ec);
        } catch (const std::exception& e) {
            emit(cb, fmt::format("搬运清单文件失败: {}", bounded(e.what())));
        }
    }
    run.success = true;
    return run;
}

UnpackResult unpack_resources(const fs::path& installer_dir, const fs::path& work_dir, const UnpackCallbacks& cb,
                              const UnpackOptions& options) {
    UnpackResult result;
    try {
        std::error_code ec;
        if (is_same_path(installer_dir, work_dir)) {
            result.success = true;
        } else if (!fs::exists(installer_dir / MANIFEST_FILE_NAME, ec)) {
            result.success = true;
        } else {
            emit(cb, "正在读取安装清单...");
            result = move_by_manifest(installer_dir, work_dir, cb, options);
        }
    } catch (const std::exception& e) {
        try {
            emit(cb, fmt::format("解包资源失败: {}", bounded(e.what())));
        } catch (...) {
        }
        result.success = false;
    } catch (...) {
        result.success = false;
    }
    if (cb.unpack_done) cb.unpack_done(result.success);
    return result;
}

}  // namespace korvane::payload_mover
