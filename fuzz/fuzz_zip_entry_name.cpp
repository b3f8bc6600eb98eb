// Entry names come from downloaded archives.
#include "korvane/utils/file_utils.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    auto path = korvane::file_utils::safe_entry_path(name);
    if (!path) return 0;
    // Whatever is left must stay under the folder it is joined to.
    if (path->empty() || path->is_absolute() || path->has_root_name() || path->has_root_directory())
        __builtin_trap();
    for (const auto& part : *path) {
        if (part == ".." || part == "." || part.empty()) __builtin_trap();
    }
    return 0;
}
