#pragma once
// Verification of what the installer downloads and then runs.
//
// Two kinds of proof, both configured in repository.yml under `verification`:
// - a pinned SHA-256 per environment archive (the archive names are fixed by the
//   installer's version), compared with the hash taken while the archive is written;
// - one Ed25519 public key for releases. A release publishes, beside its archives on
//   every release mirror, a sums file (RELEASE_SUMS_FILE: a "version <v>" line, then
//   "<archive> <sha256>" lines) and its detached signature (RELEASE_SIGNATURE_FILE: the
//   64 signature bytes, raw or base64). Any mirror may serve them: they are verified
//   with the shipped key, never trusted. The signed version keeps a mirror from passing
//   off an older signed release as an update.
//
// The signature check is OpenSSL's Ed25519 (EVP); nothing here is cryptography of our
// own. Functions never throw unless they say so; a verifier reports refusals as text.

#include "korvane/base/web/common_downloader.h"
#include "korvane/utils/http_utils.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::envs {

inline constexpr const char* RELEASE_SUMS_FILE = "SHA256SUMS";
inline constexpr const char* RELEASE_SIGNATURE_FILE = "SHA256SUMS.sig";
// A sums file lists a few archives; anything much larger is not one.
inline constexpr std::int64_t RELEASE_SUMS_MAX_BYTES = 64 * 1024;

using Ed25519PublicKey = std::array<unsigned char, 32>;

// Strict base64 with padding (surrounding blanks ignored); nullopt when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);
// The key as written in the settings: base64 of the 32 raw key bytes. nullopt when malformed.
std::optional<Ed25519PublicKey> parse_release_public_key(std::string_view text);
// 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);
// True when signature is a valid Ed25519 signature of message under key.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

struct ReleaseSums {
    std::string version;
    std::map<std::string, std::string> sha256;  // archive name -> lower-case hex
};
// nullopt when a line is malformed, the version line is missing or a name repeats.
std::optional<ReleaseSums> parse_release_sums(std::string_view text);

struct ReleaseVerification {
    std::string public_key;  // from the settings (base64)
    // The tag being downloaded; empty for the latest release.
    std::string expected_version;
    // The version of the launcher the download replaces, asked when a copy is checked;
    // empty when none is installed (or it does not answer).
    std::function<std::string()> installed_version;
    http_utils::DownloadTimings timings;
};

// The check of one downloaded release archive: fetches the sums file and its signature
// from the directory the archive came from (same proxy), checks the signature, the
// version and the archive's line. nullopt when the copy verifies, else why not.
std::optional<std::string> verify_release_copy(const ReleaseVerification& verification,
                                               const web::DownloadedCopy& copy);

// The one warning line of a download that nothing verifies (no pin, no key).
void warn_not_verified(const std::string& file_name);

// Largest launcher archive accepted (the runtime launcher carries its runtime).
inline constexpr std::int64_t LAUNCHER_ARCHIVE_MAX_BYTES = 2048LL * 1024 * 1024;

// What a launcher download gets: the size cap, resumable transfers, and, with a release
// key in the settings, the signature check of each mirror's copy before it is unpacked
// (without one, the warning that it was not verified).
void attach_release_verification(web::CommonDownloaderParam& param, const std::string& public_key,
                                 const std::string& expected_version,
                                 std::function<std::string()> installed_version);

}  // namespace korvane::envs
