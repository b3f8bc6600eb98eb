#pragma once
// Text handling for the output of child programs.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::output_text {

// The text with every byte that is not part of a well-formed UTF-8 sequence dropped
// (overlong forms, surrogates and code points past U+10FFFF count as malformed).
std::string drop_invalid_utf8(std::string_view bytes);

// The longest start of text of at most max_bytes that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Surrounding whitespace trimmed, then double quotes trimmed from both ends;
// nullopt when nothing is left.
std::optional<std::string> clean_line(std::string_view line);

// Surrounding whitespace trimmed: ASCII and Unicode spaces alike (U+3000, U+00A0, ...).
std::string trim(std::string_view text);

// Splits a byte stream into lines at "\n", "\r\n" and a lone "\r", across chunks.
class LineSplitter {
public:
    // Calls on_line(std::string_view) for every complete line in the chunk.
    template <typename F>
    void feed(std::string_view chunk, F&& on_line) {
        for (char c : chunk) {
            if (c == '\n' || c == '\r') {
                on_line(std::string_view(pending_));
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }
    // The last line when the stream ended without a line end.
    template <typename F>
    void finish(F&& on_line) {
        if (!pending_.empty()) on_line(std::string_view(pending_));
        pending_.clear();
    }

private:
    std::string pending_;
};

}  // namespace korvane::output_text
