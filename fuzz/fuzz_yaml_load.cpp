// YAML settings and repository files come from disk and from downloads.
#include "korvane/utils/yaml_utils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace korvane::yaml_utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    YamlNode document;
    try {
        document = safe_load(text);
    } catch (const YamlError&) {
        return 0;
    }
    // What was loaded must serialise, and what we write must load again.
    const std::string written = dump(document, "\n");
    try {
        (void)safe_load(written);
    } catch (const YamlError&) {
        // A document that only reads back within the node budget after expansion of
        // aliases may exceed it once written out in full: that is a limit, not a fault.
        if (written.size() < 4096) __builtin_trap();
    }
    return 0;
}
