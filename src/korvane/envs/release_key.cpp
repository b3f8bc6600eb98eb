// The settings-side forms of release verification: the public key's text and pinned
// hashes. Kept apart from the verifier so that reading the settings needs no TLS library.
#include "korvane/envs/release_verifier.h"

#include <algorithm>
#include <cctype>

namespace korvane::envs {

// Accepts the standard alphabet only, in full groups of four. Whitespace is trimmed at both ends,
// but a line break inside the text fails the decode, and empty or blank text gives nullopt rather
// than an empty string.
std::optional<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only in the last two places of the final group; elsewhere
            // value() returns -1 for it and the decode fails. Its bits are zero and the count
            // drops output bytes: "QUI=" gives 16, 20, 8, 0 with padding 1, so the two bytes "AB"
            // come out.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

std::optional<Ed25519PublicKey> parse_release_public_key(std::string_view text) {
    const auto raw = decode_base64(text);
    // An Ed25519 public key is 32 raw bytes, which is 44 base64 characters including one '='. A
    // different length is refused before the copy.
    if (!raw || raw->size() != 32) return std::nullopt;
    Ed25519PublicKey key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

bool is_sha256_hex(std::string_view text) {
    // Both letter cases pass, so callers must bring hashes to one case before comparing them.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace korvane::envs
