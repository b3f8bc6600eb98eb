#include "korvane/utils/log_safety.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/output_text.h"

#include <cstdio>

namespace korvane::log_safety {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// The userinfo of an authority ends at the last '@' before the first '/', '?', '#'
// or white space; a password may itself contain '@' when the client did not encode it.
std::size_t authority_end(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
            c == '"' || c == '\'' || c == '<' || c == '>') {
            break;
        }
        ++i;
    }
    return i;
}

// Where a URL's text ends in running text: white space, a quote, a backtick (tools quote
// URLs in backticks) or an angle bracket; control characters too.
bool ends_url(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// The query of a URL from `from` (just after its '?') to its end, each value shown as
// "***": "a=1&token=s3cret" -> "a=***&token=***". A part without '=' may itself be the
// secret ("?s3cret") and is masked whole. Returns where the query ended.
std::size_t append_masked_query(std::string& out, std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && !ends_url(text[i]) && text[i] != '#') {
        std::size_t end = i;
        while (end < text.size() && !ends_url(text[end]) && text[end] != '#' && text[end] != '&' &&
               text[end] != ';') {
            ++end;
        }
        const std::string_view part = text.substr(i, end - i);
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            out.append(part.substr(0, eq + 1));
            if (eq + 1 < part.size()) out += "***";
        } else if (!part.empty()) {
            out += "***";
        }
        if (end < text.size() && (text[end] == '&' || text[end] == ';')) {
            out += text[end];
            ++end;
        }
        i = end;
    }
    return i;
}

std::string mask_userinfo(std::string_view userinfo) {
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        return log_utils::mask_text(std::string(userinfo));
    }
    return std::string(userinfo.substr(0, colon)) + ":***";
}

}  // namespace

// Besides the userinfo, the query of each URL keeps its names but shows "***" for every
// value: "https://idx/simple?token=s3cret&page=2" -> "https://idx/simple?token=***&page=***".
std::string mask_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        // a scheme of at least one character must stand right before "://"
        if (pos == 0 || !is_scheme_char(text[pos - 1])) {
            pos += 3;
            continue;
        }
        const std::size_t start = pos + 3;
        const std::size_t end = authority_end(text, start);
        const std::size_t at = text.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            out.append(text.substr(copied, start - copied));
            out += mask_userinfo(text.substr(start, at));
            copied = start + at;  // the '@' and what follows are copied later
        }
        // The query carries tokens as often as the userinfo does ("?token=..."): its values go.
        std::size_t query = end;
        while (query < text.size() && !ends_url(text[query]) && text[query] != '?' && text[query] != '#') ++query;
        if (query < text.size() && text[query] == '?') {
            out.append(text.substr(copied, query + 1 - copied));
            copied = append_masked_query(out, text, query + 1);
            pos = copied;
        } else {
            pos = end;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control U+0080..U+009F
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += buf;
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string outside_text(std::string_view text) { return escape_control(mask_url_credentials(text)); }

std::string mask_credentials_of(std::string_view text, std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The userinfo ends at the last '@' before the path; blanks do not end it here.
    const std::size_t path = url.find_first_of("/?#", start);
    const std::string_view authority = url.substr(start, path == std::string_view::npos ? url.npos : path - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    const std::string_view secret = colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1);
    if (secret.empty()) {
        return std::string(text);
    }
    const std::string replacement =
        colon == std::string_view::npos ? log_utils::mask_text(std::string(secret)) : std::string("***");
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(secret, pos)) != std::string_view::npos; pos = hit + secret.size()) {
        out.append(text.substr(pos, hit - pos));
        out += replacement;
    }
    out.append(text.substr(pos));
    return out;
}

std::string shortened(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    return std::string(output_text::utf8_prefix(text, max_bytes)) + "…(" + std::to_string(text.size()) + " bytes)";
}

std::string path_text(const std::filesystem::path& path) {
    return escape_control(platform::path_to_utf8(path));
}

}  // namespace korvane::log_safety
