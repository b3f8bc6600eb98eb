// The shallow file of a repository is written by git and by fetches from servers.
#include "korvane/envs/git_service.h"

#include <cstddef>
#include <cstdint>
#include <string>

using korvane::envs::GitService;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first half is the prior file, the rest the fetched one, so merging sees two texts.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto split = size / 2;
    const std::string prior = text.substr(0, split);
    const std::string fetched = text.substr(split);
    auto oids = GitService::_parse_shallow_snapshot(text);
    auto serialised = GitService::_serialize_shallow_snapshot(oids);
    // Parsing what we wrote gives the same identifiers back.
    if (GitService::_parse_shallow_snapshot(serialised) != oids) __builtin_trap();
    (void)GitService::_merge_shallow_snapshots(prior, fetched);
    (void)GitService::_merge_shallow_snapshots(prior, std::nullopt);
    return 0;
}
