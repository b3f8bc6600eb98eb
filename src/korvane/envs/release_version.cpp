#include "korvane/envs/release_version.h"

namespace korvane::envs {

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion&) const { return std::strong_ordering::equal; }
std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view) { return std::nullopt; }

}  // namespace korvane::envs
