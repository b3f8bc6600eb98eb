#pragma once
// Whether an archive fits on the volume it is to be unpacked onto, asked before the
// unpack: an archive refused for want of space is not damaged, and downloading it
// again cannot help. The figures are the ones the unpack itself holds the archive to
// (the sizes it declares against the free space less UNZIP_FREE_SPACE_RESERVE).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::file_utils {

struct SpaceShortage {
    std::uint64_t needed = 0;  // bytes the archive declares
    std::uint64_t free = 0;    // bytes free on the volume
    std::filesystem::path where;
};

// nullopt when the archive fits, or when it cannot be read (the unpack reports that).
std::optional<SpaceShortage> unzip_space_shortage(const std::filesystem::path& archive,
                                                  const std::filesystem::path& unzip_dir);

// The user's message: "not enough disk space" with the needed and free figures and where.
std::string space_shortage_message(const SpaceShortage& shortage);

}  // namespace korvane::file_utils
