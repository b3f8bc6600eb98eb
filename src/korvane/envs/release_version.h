#pragma once
// Release-tag versions read by a subset of PEP 440: the tag names of the code repository
// ("v2.5.2", "2.6.0-beta.1", "2.6.0b1", "2.6.0.dev3") and their order.
//
// Accepted, case-insensitively, after surrounding blanks are trimmed:
//   [v] N(.N)* [pre] [post] [dev]
//   pre  = [-_.]? (a|alpha|b|beta|c|rc|pre|preview) [-_.]? [N]
//   post = [-_.]? (post|rev|r) [-_.]? [N]  |  -N
//   dev  = [-_.]? dev [-_.]? [N]
// Epochs ("1!") and local labels ("+abc") are not accepted: release tags don't use them, and
// a tag that does is skipped rather than guessed at. Anything else does not parse.
//
// Order as in PEP 440: release numbers compared with trailing zeros ignored; for one release,
// dev < pre (a < b < rc) < final < post; a dev release of a pre or post release sorts just
// below it.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::envs {

struct ReleaseVersion {
    std::vector<long long> release;
    // 0 = alpha, 1 = beta, 2 = release candidate
    std::optional<int> pre_kind;
    long long pre_number = 0;
    std::optional<long long> post;
    std::optional<long long> dev;

    // A pre-release or a dev release (not final).
    bool is_prerelease() const { return pre_kind.has_value() || dev.has_value(); }

    std::strong_ordering operator<=>(const ReleaseVersion& other) const;
    bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }

    static std::optional<ReleaseVersion> parse(std::string_view text);
};

}  // namespace korvane::envs
