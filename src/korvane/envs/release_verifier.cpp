/*
 * Checks a downloaded archive against a signed list of SHA-256 sums that is fetched from the same
 * directory as the archive. The list's signature is verified over its exact bytes before its
 * contents are parsed; then its version is compared with the expected and installed ones, and
 * finally the archive's hash is looked up by file name. The outcome is an optional string in which
 * nullopt means accepted and text is the reason for refusal. attach_release_verification hooks
 * this into a download as a callback, or hooks in one that only logs a warning when no public key
 * is configured.
 */
#include "korvane/envs/release_verifier.h"

#include "korvane/envs/release_version.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace korvane::envs {

namespace fs = std::filesystem;

namespace {

// Returns a view into the caller's buffer, so that buffer must outlive the result. The unsigned
// char cast matters because isspace is undefined for negative char values, which UTF-8 bytes can
// produce.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The URL of a file beside the one at `url` (same directory on the same mirror).
std::string sibling_url(const std::string& url, const std::string& name) {
    std::string base = url;
    if (const auto q = base.find_first_of("?#"); q != std::string::npos) base.erase(q);
    const auto slash = base.rfind('/');
    return base.substr(0, slash + 1) + name;
}

// Downloads through the proxy the archive used, capped at RELEASE_SUMS_MAX_BYTES, reads the file
// into memory and deletes it. A failed delete is ignored through the error_code, so it neither
// throws nor changes the result.
std::optional<std::string> fetch_small(const std::string& url, const fs::path& dir, const std::string& name,
                                       const web::DownloadedCopy& copy, const http_utils::DownloadTimings& timings) {
    const fs::path target = dir / fs::u8path(name);
    http_utils::DownloadOptions options;
    options.max_bytes = RELEASE_SUMS_MAX_BYTES;
    const auto u8 = target.u8string();
    if (!http_utils::download_file(url, std::string(u8.begin(), u8.end()), copy.proxy_url, std::nullopt, nullptr,
                                   nullptr, nullptr, timings, options)) {
        return std::nullopt;
    }
    auto text = read_small_file(target);
    std::error_code ec;
    fs::remove(target, ec);
    return text;
}

}  // namespace

bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
    // Ed25519 signatures are exactly 64 bytes. Base64 text that the caller could not decode also
    // ends here as an invalid signature.
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !ctx) return false;
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses an
    // explicit digest for this key type. For the same reason the message goes through the one-shot
    // call below, not through updates.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a valid signature. OpenSSL may return 0 or a negative value on failure, so a
    // plain truth test would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Each non-blank line is a name, blanks and a value; exactly one line must be named "version", and
// the others must carry a SHA-256. One malformed line rejects the whole list.
std::optional<ReleaseSums> parse_release_sums(std::string_view text) {
    ReleaseSums sums;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        // For a last line without '\n', end is text.size(), so start moves one past the end and
        // the loop stops.
        start = end + 1;
        if (line.empty()) continue;
        // the name may hold blanks: the hash is the last word
        const auto blank = line.find_last_of(" \t");
        if (blank == std::string_view::npos) return std::nullopt;
        const std::string_view name = trim(line.substr(0, blank));
        const std::string_view value = line.substr(blank + 1);
        if (name == "version") {
            if (!sums.version.empty() || value.empty()) return std::nullopt;
            sums.version = std::string(value);
            continue;
        }
        if (name.empty() || !is_sha256_hex(value)) return std::nullopt;
        // emplace reports false for a name already present, so a repeated file name is refused
        // instead of letting one of two hashes win. Hashes are stored in lower case for the later
        // comparison.
        if (!sums.sha256.emplace(std::string(name), lower(value)).second) return std::nullopt;
    }
    if (sums.version.empty()) return std::nullopt;
    return sums;
}

std::optional<std::string> verify_release_copy(const ReleaseVerification& verification,
                                               const web::DownloadedCopy& copy) {
    const auto key = parse_release_public_key(verification.public_key);
    if (!key) return "发布公钥无效";
    if (copy.url.empty()) return "来源不明，无法获取签名";
    const fs::path archive = fs::u8path(copy.file_path);
    const auto name_u8 = archive.filename().u8string();
    const std::string archive_name(name_u8.begin(), name_u8.end());
    const fs::path dir = archive.parent_path();

    // The temporary names derive from the archive's name: "a.zip" gives "a.zip.sums.download",
    // which sits beside the archive without overwriting it.
    const auto sums_text = fetch_small(sibling_url(copy.url, RELEASE_SUMS_FILE), dir,
                                       archive_name + ".sums.download", copy, verification.timings);
    if (!sums_text) return fmt::format("无法获取 {}", RELEASE_SUMS_FILE);
    const auto signature = fetch_small(sibling_url(copy.url, RELEASE_SIGNATURE_FILE), dir,
                                       archive_name + ".sig.download", copy, verification.timings);
    if (!signature) return fmt::format("无法获取 {}", RELEASE_SIGNATURE_FILE);

    std::string signature_bytes = *signature;
    // The signature may be 64 raw bytes or their base64 form, 88 characters plus any surrounding
    // whitespace. Testing the size first keeps raw bytes from being treated as text.
    if (signature_bytes.size() != 64) {
        if (auto decoded = decode_base64(signature_bytes)) signature_bytes = *decoded;
    }
    // Must stay ahead of parse_release_sums, so that the version and hashes used below come from
    // signed bytes. The text is passed unmodified, since trimming or converting line ends would
    // break the signature.
    if (!verify_ed25519(*key, *sums_text, signature_bytes)) return fmt::format("{} 的签名无效", RELEASE_SUMS_FILE);

    const auto sums = parse_release_sums(*sums_text);
    if (!sums) return fmt::format("{} 格式无效", RELEASE_SUMS_FILE);
    const std::string signed_version = log_safety::outside_text(sums->version);
    const auto parsed = ReleaseVersion::parse(sums->version);
    if (!verification.expected_version.empty()) {
        const auto expected = ReleaseVersion::parse(verification.expected_version);
        // Parsed versions are compared when both sides parse; otherwise the two texts must match
        // exactly.
        const bool same = (parsed && expected) ? *parsed == *expected : sums->version == verification.expected_version;
        if (!same) {
            return fmt::format("签名的版本 {} 不是要下载的版本 {}", signed_version,
                               log_safety::outside_text(verification.expected_version));
        }
    }
    if (verification.installed_version) {
        const std::string installed = verification.installed_version();
        const auto installed_parsed = ReleaseVersion::parse(installed);
        // Equal versions pass, so reinstalling is possible. When the installed version parses but
        // the signed one does not, the release is refused; when the installed version does not
        // parse, this comparison is skipped.
        if (installed_parsed && (!parsed || *parsed < *installed_parsed)) {
            return fmt::format("签名的版本 {} 比已安装的版本 {} 旧", signed_version,
                               log_safety::outside_text(installed));
        }
    }
    // The lookup uses the name the archive was saved under, so that name must match the entry in
    // the signed list exactly, including case.
    const auto line = sums->sha256.find(archive_name);
    if (line == sums->sha256.end()) return fmt::format("{} 中没有 {}", RELEASE_SUMS_FILE, archive_name);
    if (line->second != lower(copy.sha256)) {
        return fmt::format("SHA-256 不匹配：应为 {}，实际为 {}", line->second, lower(copy.sha256));
    }
    KR_LOG_INFO("{} 已通过签名校验（版本 {}，来源 {}）", archive_name, signed_version,
                log_safety::outside_text(copy.source_id));
    return std::nullopt;
}

void warn_not_verified(const std::string& file_name) {
    KR_LOG_WARNING("{} 的下载未经校验：设置中没有配置 SHA-256 或发布公钥", log_safety::outside_text(file_name));
}

void attach_release_verification(web::CommonDownloaderParam& param, const std::string& public_key,
                                 const std::string& expected_version,
                                 std::function<std::string()> installed_version) {
    // Set before the branch, so the size limit and resuming apply with or without a public key.
    param.max_bytes = LAUNCHER_ARCHIVE_MAX_BYTES;
    param.resume = true;
    if (public_key.empty()) {
        // The name is copied into the lambda because the callback may run after the param
        // reference is gone.
        const std::string name = param.save_file_name;
        param.verify = [name](const web::DownloadedCopy&) -> std::optional<std::string> {
            warn_not_verified(name);
            return std::nullopt;
        };
        return;
    }
    // installed_version is stored as a function and called during verification, so the comparison
    // uses the version installed at that moment, not the one at the time of this call.
    ReleaseVerification verification{public_key, expected_version, std::move(installed_version), {}};
    param.verify = [verification](const web::DownloadedCopy& copy) { return verify_release_copy(verification, copy); };
}

}  // namespace korvane::envs
