/*
 * Exercises the pieces of a release check: reading a public key from text, checking an Ed25519
 * signature over the sums text, and parsing that text into a version and one hash per file name.
 * Keys are generated inside the tests, so no fixed key material is needed. Bad input is reported
 * through the return value, an empty optional from the two parsers and false from the signature
 * check.
 */
#include "korvane/envs/release_verifier.h"

#include "fixtures/release_signing.h"

#include <gtest/gtest.h>

namespace {

using namespace korvane::envs;
using korvane::test::ReleaseKey;

TEST(ReleaseVerifierTest, SignatureChecksUseTheShippedKeyOnly) {
    const ReleaseKey key = ReleaseKey::generate();
    const ReleaseKey other = ReleaseKey::generate();
    const auto pub = parse_release_public_key(key.public_base64());
    ASSERT_TRUE(pub);
    const std::string sums = "version v1.0.0\nA.zip " + std::string(64, 'a') + "\n";
    EXPECT_TRUE(verify_ed25519(*pub, sums, key.sign(sums)));
    // The signature covers the exact bytes, so one added space must break it although the parsed
    // content would hardly differ.
    EXPECT_FALSE(verify_ed25519(*pub, sums + " ", key.sign(sums)));
    EXPECT_FALSE(verify_ed25519(*pub, sums, other.sign(sums)));
    // An Ed25519 signature has 64 bytes. Here 63 are passed, and below 64 zero bytes, so both a
    // wrong length and a right length with wrong content have to fail.
    EXPECT_FALSE(verify_ed25519(*pub, sums, key.sign(sums).substr(0, 63)));
    EXPECT_FALSE(verify_ed25519(*pub, sums, std::string(64, '\0')));
}

TEST(ReleaseVerifierTest, PublicKeyText) {
    const ReleaseKey key = ReleaseKey::generate();
    struct Case {
        std::string text;
        bool ok;
    };
    // A key is 32 bytes, which padded base64 writes in 44 characters; the first 40 of them give
    // only 30 bytes. Blanks around the text are accepted.
    const std::vector<Case> cases = {
        {key.public_base64(), true},
        {"  " + key.public_base64() + "\n", true},
        {key.public_base64().substr(0, 40), false},        // cut
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false},  // 31 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // 36 bytes
        {"not a key at all", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_release_public_key(c.text).has_value(), c.ok) << c.text;
}

TEST(ReleaseVerifierTest, SumsFile) {
    const std::string a(64, 'a');
    const std::string upper(64, 'B');
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"version v2.0.0\nKrDemo-Launcher.zip " + a + "\n", true},
        {"KrDemo-Launcher.zip " + a + "\nversion 2.0\n\n", true},        // order and blank lines free
        {"version v2\nname with blanks.zip " + upper + "\r\n", true},      // CRLF, upper-case hex
        {"KrDemo-Launcher.zip " + a + "\n", false},                        // no version
        {"version v1\nversion v2\n", false},                               // two versions
        {"version v1\nA.zip " + a.substr(1) + "\n", false},                // short hash
        {"version v1\nA.zip " + a + "\nA.zip " + a + "\n", false},         // a name twice
        {"version v1\nA.zip\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_release_sums(c.text).has_value(), c.ok) << c.text;
    const auto sums = parse_release_sums("version v2\nname with blanks.zip " + upper + "\n");
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->version, "v2");
    // The file name may hold blanks because the hash is the last field of the line, and the hash
    // is stored in lower case: 64 times B comes back as 64 times b.
    EXPECT_EQ(sums->sha256.at("name with blanks.zip"), std::string(64, 'b'));
}

}  // namespace
