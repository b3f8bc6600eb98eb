#pragma once
// New files beneath an open folder, for writers that create many files at once (the first
// checkout on several threads): names are relative to an open folder, nothing that already
// exists is opened or written, and no link on the way is followed. Part of the platform
// layer (platform_posix.cpp, platform_win.cpp). POSIX only: on Windows
// `open_folder_for_new_files` gives nullopt and callers take their usual road.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

namespace fs = std::filesystem;

// The status of a file as its creation left it, in the fields git's index keeps.
struct NewFileStatus {
    std::int64_t ctime_seconds = 0;
    std::uint32_t ctime_nanoseconds = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint64_t device = 0;  // st_rdev, as git records it (0 for a regular file)
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
};

class FolderHandle {
public:
    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    bool valid() const { return handle_ >= 0; }
    // The real folder `rel` (relative, '/'-separated) below this one, or an invalid handle
    // when it is missing, not a folder or a link; "" opens this folder again.
    FolderHandle open_subfolder(const std::string& rel) const;
    // Makes the folder `rel` (its parent must be there); true when `rel` is now a real
    // folder, made here or found as one.
    bool make_folder(const std::string& rel) const;
    // Removes `name` when it is a regular file (no link, no folder); nothing otherwise.
    void remove_regular_file(const std::string& name) const;
    // Creates the file `name`, which must not exist, with `data` (executable or not); its
    // status, or nullopt when it could not be created or written (nothing is left then).
    std::optional<NewFileStatus> create_new_file(const std::string& name, const char* data, std::size_t size,
                                                 bool executable) const;

private:
    friend std::optional<FolderHandle> open_folder_for_new_files(const fs::path& folder);
    explicit FolderHandle(int handle) : handle_(handle) {}
    int handle_ = -1;
};
std::optional<FolderHandle> open_folder_for_new_files(const fs::path& folder);

}  // namespace korvane::platform
