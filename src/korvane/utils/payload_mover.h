#pragma once
// Verified move of the installer's payload into the chosen install directory.
//
// The installer ships as an executable in a folder together with its payload and
// a manifest ("install_manifest.json") listing the payload files. The routine here
// checks the free space, copies every listed file while hashing it (one read, the
// same 1 MiB buffer feeds the copy and SHA-256), verifies each copy, deletes the
// verified sources, removes the folders the move emptied and moves the manifest
// last. It knows nothing of Qt: it reports through three callbacks, which the
// directory picker's worker thread turns into its queued signals.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace korvane::payload_mover {

namespace fs = std::filesystem;

inline constexpr const char* MANIFEST_FILE_NAME = "install_manifest.json";
inline constexpr std::size_t COPY_CHUNK_SIZE = 1048576;     // 1 MiB
inline constexpr double DISK_SPACE_FACTOR = 1.2;            // free space must cover 1.2 x the payload
inline constexpr double GIGABYTE = 1073741824.0;           // unit of the figures in messages

struct UnpackCallbacks {
    // One message per event (the picker shows the last one on failure).
    std::function<void(const std::string& message)> log_message;
    // (position, count) while copying; (-1, -1) when the cleanup begins.
    std::function<void(int position, int count)> progress_changed;
    // Called exactly once per run, with the result.
    std::function<void(bool success)> unpack_done;
};

struct UnpackOptions {
    // The running executable, never deleted from the installer directory.
    // Unset: the current process's executable.
    std::optional<fs::path> running_executable;
    // Free bytes at a path; nullopt when they cannot be measured (the test is then
    // skipped). Unset: the file system's own figure.
    std::function<std::optional<std::uintmax_t>(const fs::path&)> free_space;
};

// The whole run: same-directory and no-manifest shortcuts, then the move by manifest.
// Never throws; an unexpected failure becomes "解包资源失败: {e}" and false.
bool unpack_resources(const fs::path& installer_dir, const fs::path& work_dir,
                      const UnpackCallbacks& callbacks, const UnpackOptions& options = {});

// The move by manifest alone (throws on unexpected failures, which unpack_resources reports).
bool move_by_manifest(const fs::path& installer_dir, const fs::path& work_dir,
                      const UnpackCallbacks& callbacks, const UnpackOptions& options = {});

// Copies src to dst (replacing dst) in COPY_CHUNK_SIZE chunks while hashing the same
// bytes, then copies permission bits and access/modification times.
// Returns (byte count, SHA-256 as uppercase hexadecimal). Throws std::runtime_error.
std::pair<std::uintmax_t, std::string> copy_and_hash(const fs::path& src, const fs::path& dst);

// Equal once both are made absolute with links resolved; on a resolving error the
// texts are compared ignoring case.
bool is_same_path(const fs::path& a, const fs::path& b);

// "磁盘空间不足: 需要 {required}GB, 可用 {available}GB" when available < 1.2 x required.
// The required figure is the manifest's sum, which need not be a whole number.
std::optional<std::string> check_disk_space(double required_bytes, std::uintmax_t available_bytes);

}  // namespace korvane::payload_mover
