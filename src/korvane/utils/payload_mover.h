#pragma once
// Verified move of the installer's payload into the chosen install directory.
//
// The installer ships as an executable in a folder together with its payload and
// a manifest ("install_manifest.json") listing the payload files. The routine here
// checks the free space, moves every listed file with its SHA-256 verified, removes
// the folders the move emptied and moves the manifest last. It knows nothing of Qt:
// it reports through callbacks, which the directory picker's worker thread turns
// into its queued signals.
//
// Each file is read once. On one file system a file is hashed where it lies and,
// once verified, renamed into place; a move that fails part way renames every file
// back, so the installer folder stays whole. Across file systems, for the running
// executable (which stays) and wherever a rename is refused, the file is copied
// while hashing (the same 1 MiB buffer feeds the copy and SHA-256) into a new file
// beside its destination, which replaces the destination only once verified; the
// verified sources are deleted after the last copy. Either way the messages,
// progress and result are the same, and the manifest leaves the installer folder
// last, so a run killed part way can be run again to the end; that run removes the
// killed run's copy in progress.
//
// The reading (hashing, or copying while hashing) of independent files runs on a
// small pool of threads, one per core, a few files ahead of the thread that runs the
// move. That thread alone decides, reports and renames, in manifest order: messages,
// progress and renames come in the same order as with one thread.
//
// Nothing outside the two folders is read, written or deleted: a folder reached by
// another path (link, bind mount, junction) is recognised by file identity, and a
// link in the work folder that leads out of it is not written through.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::payload_mover {

namespace fs = std::filesystem;

inline constexpr const char* MANIFEST_FILE_NAME = "install_manifest.json";
inline constexpr std::size_t COPY_CHUNK_SIZE = 1048576;     // 1 MiB
inline constexpr double DISK_SPACE_FACTOR = 1.2;            // free space must cover 1.2 x the payload
inline constexpr double GIGABYTE = 1073741824.0;           // unit of the figures in messages

// Why a payload file stayed behind. The move still succeeds without it, so the user
// must be told (the directory picker and the unattended mode list these).
enum class SkipReason {
    CopyFailed,    // it could not be read, written or put in place (detail says why)
    SizeMismatch,  // its byte count differs from the manifest's size
    HashMismatch,  // its SHA-256 differs from the manifest's sha256
};

struct SkippedFile {
    std::string path;  // as the manifest writes it (outside text: escape before showing)
    SkipReason reason;
    std::string detail;  // the failure's description, for CopyFailed
};

// The run's result; reads as its success flag. `skipped` lists, in manifest order, the
// files a successful move left behind.
struct UnpackResult {
    bool success = false;
    std::vector<SkippedFile> skipped;
    operator bool() const { return success; }  // NOLINT: a result is tested like the flag it was
};

struct UnpackCallbacks {
    // One message per event (the picker shows the last one on failure).
    std::function<void(const std::string& message)> log_message;
    // (position, count) while moving files; (-1, -1) when the cleanup begins.
    std::function<void(int position, int count)> progress_changed;
    // Called exactly once per run, with the result.
    std::function<void(bool success)> unpack_done;
    // (done, count) during the cleanup that follows progress (-1, -1): deleted copied
    // sources and removed folders. Optional; about a hundred calls at most, the last
    // with done == count.
    std::function<void(int done, int count)> cleanup_progress;
    // (bytes read, bytes to read) while moving files: what the move has read of the listed
    // files' sizes (the manifest's, else the files' own), found before the first file is
    // read. First (0, total), before any progress_changed; then rising, within one large
    // file too (at most about 20 times a second), never decreasing; last (total, total),
    // before progress_changed(-1, -1). Not called when total is 0. Optional; called on the
    // thread that runs the move.
    std::function<void(std::uint64_t done, std::uint64_t total)> bytes_progress;
};

struct UnpackOptions {
    // The running executable, never deleted from the installer directory, nor the files of
    // the "resources" folder beside it (the running program's packaged resources); both are
    // still copied when listed. Unset: the current process's executable.
    std::optional<fs::path> running_executable;
    // Free bytes at a path; nullopt when they cannot be measured (the test is then
    // skipped). Unset: the file system's own figure.
    std::function<std::optional<std::uintmax_t>(const fs::path&)> free_space;
    // Whether verified files may be renamed into place instead of copied (only within
    // one file system). Unset: a hard link from the installer directory into the work
    // directory is tried, which, like a rename, cannot cross file systems. Either way,
    // once a rename is refused, that file and the rest of the run are copied.
    std::function<bool(const fs::path& installer_dir, const fs::path& work_dir)> same_volume;
    // Threads reading files ahead of the move. 0: one per core (at most 8).
    unsigned reader_threads = 0;
};

// The whole run: same-directory and no-manifest shortcuts, then the move by manifest.
// Never throws; an unexpected failure becomes "解包资源失败: {e}" and false.
UnpackResult unpack_resources(const fs::path& installer_dir, const fs::path& work_dir,
                              const UnpackCallbacks& callbacks, const UnpackOptions& options = {});

// The move by manifest alone (throws on unexpected failures, which unpack_resources reports).
UnpackResult move_by_manifest(const fs::path& installer_dir, const fs::path& work_dir,
                              const UnpackCallbacks& callbacks, const UnpackOptions& options = {});

// Copies src to dst in COPY_CHUNK_SIZE chunks while hashing the same bytes, then
// copies permission bits and access/modification times. The bytes go to a new file
// beside dst that replaces dst only when complete: on failure dst stays as it was.
// Returns (byte count, SHA-256 as uppercase hexadecimal). Throws std::runtime_error.
std::pair<std::uintmax_t, std::string> copy_and_hash(const fs::path& src, const fs::path& dst);

// The same file or folder (by identity, so a bind mount or junction counts), or equal
// once both are made absolute with links resolved; on a resolving error the texts are
// compared ignoring case.
bool is_same_path(const fs::path& a, const fs::path& b);

// "磁盘空间不足: 需要 {required}GB, 可用 {available}GB" when available < 1.2 x required.
// The required figure is the manifest's sum, which need not be a whole number.
std::optional<std::string> check_disk_space(double required_bytes, std::uintmax_t available_bytes);

}  // namespace korvane::payload_mover
