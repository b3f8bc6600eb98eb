// Release-tag versions: which tag names parse, whether they are pre-releases, and their order.

#include <gtest/gtest.h>

#include "korvane/envs/release_version.h"

namespace {

using korvane::envs::ReleaseVersion;

struct ParseCase {
    const char* text;
    // When this is false the row's prerelease value is not compared, as there is no version to
    // ask.
    bool parses;
    bool prerelease;
};

TEST(ReleaseVersionTest, ParsesTheTagSpellings) {
    // A post-release such as 1.0-1 or 1.0.post2 is a version but no pre-release, while a dev
    // suffix alone makes one. The twenty nines exceed the largest unsigned 64-bit value, about
    // 1.8e19, and have to be refused instead of wrapping to some small number.
    const ParseCase cases[] = {
        {"2.0.1", true, false},         {"v2.0.1", true, false},        {"V2.5.2", true, false},
        {"2.6.0-beta.1", true, true},   {"2.6.0b1", true, true},        {"2.6.0-beta", true, true},
        {"2.6.0rc2", true, true},       {"2.6.0-alpha.3", true, true},  {"2.6.0.dev3", true, true},
        {"2.6.0-dev", true, true},      {"1.0-1", true, false},         {"1.0.post2", true, false},
        {"2.6.0-beta.1.dev2", true, true}, {" 3.0 ", true, false},      {"10", true, false},
        {"", false, false},             {"nightly", false, false},      {"v", false, false},
        {"2.0.1^{}", false, false},     {"1.0.", false, false},         {"1..0", false, false},
        {"1.0+local", false, false},    {"1!2.0", false, false},        {"2.0.0-beta.x", false, false},
        {"vv1.0", false, false},        {"1.0-", false, false},         {"99999999999999999999", false, false},
    };
    for (const auto& c : cases) {
        const auto v = ReleaseVersion::parse(c.text);
        EXPECT_EQ(v.has_value(), c.parses) << "'" << c.text << "'";
        if (v) EXPECT_EQ(v->is_prerelease(), c.prerelease) << c.text;
    }
}

TEST(ReleaseVersionTest, OrdersAsReleaseVersions) {
    // each is strictly below the next
    const char* ascending[] = {"1.0.dev1", "1.0a1",  "1.0-alpha.2", "1.0b1",    "1.0-beta.2.dev1", "1.0-beta.2",
                               "1.0rc1",   "1.0",    "1.0.post1",   "1.0.1",    "1.1.0-beta.1",    "1.1",
                               "1.10",     "2.0.0-beta.1", "v2.0.0", "2.0.1",   "2.1.0-beta.1",    "10.0"};
    // Only neighbours are compared, so 18 entries give 17 checks; the bound i + 1 keeps the second
    // index inside the array. The last pair, 2.1.0-beta.1 below 10.0, would fail if the parts were
    // compared as text.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = ReleaseVersion::parse(ascending[i]);
        const auto b = ReleaseVersion::parse(ascending[i + 1]);
        // Stops here if either text does not parse, since the next line dereferences both results.
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // trailing zeros, a leading "v" and the spelling of a pre-release don't change the value
    EXPECT_EQ(*ReleaseVersion::parse("v2.0"), *ReleaseVersion::parse("2.0.0"));
    // The long and the short spelling have to compare equal, or the same release under another tag
    // spelling would look like an update.
    EXPECT_EQ(*ReleaseVersion::parse("2.6.0-beta.1"), *ReleaseVersion::parse("2.6.0b1"));
    // A bare number after the dash is the short form of a post-release.
    EXPECT_EQ(*ReleaseVersion::parse("1.0-1"), *ReleaseVersion::parse("1.0.post1"));
}

}  // namespace
