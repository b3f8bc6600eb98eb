// The shallow file of a repository is written by git and by fetches from servers.
#include "korvane/envs/git_errors.h"
#include "korvane/envs/git_service.h"

#include <cstddef>
#include <cstdint>
#include <string>

using korvane::envs::GitService;
using korvane::envs::ShallowSnapshotError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto oids = GitService::_parse_shallow_snapshot(text);
        // Parsing what we write gives the same identifiers back.
        const auto serialised = GitService::_serialize_shallow_snapshot(oids);
        if (GitService::_parse_shallow_snapshot(serialised) != oids) __builtin_trap();
    } catch (const ShallowSnapshotError&) {
    }
    // The first half is the prior file, the rest the fetched one, so merging sees two texts.
    const auto split = size / 2;
    try {
        (void)GitService::_merge_shallow_snapshots(text.substr(0, split), text.substr(split));
    } catch (const ShallowSnapshotError&) {
    }
    return 0;
}
