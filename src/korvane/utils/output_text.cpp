#include "korvane/utils/output_text.h"

namespace korvane::output_text {

namespace {

// Whitespace as the usual scripting runtime's strip() knows it: the ASCII controls
// 0x09-0x0D and 0x1C-0x1F, the space, and the Unicode spaces and line separators
// (NEL, no-break space, the ideographic space of Chinese output, ...).
bool is_space_code_point(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of length n at the start of s.
char32_t decode(std::string_view s, std::size_t n) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Length of the well-formed UTF-8 sequence at the start of s, 0 when malformed.
std::size_t sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes.substr(i));
        if (n == 0) {
            ++i;  // drop one byte and look again at the next
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
    return text.substr(0, cut);
}

std::string trim(std::string_view text) {
    // Length of a whitespace character at the start of s, 0 when there is none.
    const auto space_at = [](std::string_view s) -> std::size_t {
        const std::size_t n = sequence_length(s);
        return n != 0 && is_space_code_point(decode(s, n)) ? n : 0;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = space_at(text.substr(begin));
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // the last character starts at most 3 continuation bytes back
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::string_view last = text.substr(start, end - start);
        if (sequence_length(last) != last.size() || space_at(last) == 0) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> clean_line(std::string_view line) {
    std::string text = trim(line);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of('"');
    text = text.substr(first, last - first + 1);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace korvane::output_text
