// Release tags come from the update server.
#include "korvane/envs/release_version.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

using korvane::envs::ReleaseVersion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Two tags from one input (split at the first newline) so the ordering is exercised too.
    const auto newline = text.find('\n');
    auto a = ReleaseVersion::parse(text.substr(0, newline));
    auto b = newline == std::string_view::npos ? std::nullopt : ReleaseVersion::parse(text.substr(newline + 1));
    if (a) {
        if ((*a <=> *a) != 0) __builtin_trap();
        (void)a->is_prerelease();
    }
    if (a && b) {
        const auto ab = *a <=> *b;
        const auto ba = *b <=> *a;
        if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) __builtin_trap();
    }
    return 0;
}
