#include "korvane/utils/yaml_utils.h"

#include <yaml.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "korvane/platform/platform.h"

namespace korvane::yaml_utils {

// ----------------------------------------------------------------- dumper ---

namespace {

// The emitter treats only the Basic Multilingual Plane as printable and escapes
// everything beyond it ("\U0001F600") in double quotes, where every other
// non-ASCII character is written as it is. So each distinct character beyond the
// plane stands in for the emission as a private-use character of the plane that
// the document does not hold (one character for one: the emitter's choice of
// style and line folding is the same as for any other printable character), and
// the output is mapped back. With more distinct characters than free private-use
// ones, the document is written escaped, which still reads back the same.
class AstralStandIns {
public:
    // The whole document is collected before any choice, because a private-use character is free
    // only if no string anywhere holds it. For example, with U+1F600 and U+E000 in the document,
    // the search skips E000 and maps 1F600 to E001.
    explicit AstralStandIns(const YamlNode& document) {
        std::unordered_set<char32_t> astral;
        std::unordered_set<char32_t> private_use;
        collect(document, astral, private_use);
        if (astral.empty()) return;
        char32_t next = kFirst;
        for (char32_t cp : astral) {
            while (next <= kLast && private_use.count(next) != 0) ++next;
            if (next > kLast) {
                // Emptying both maps makes active() false, so substitute and restore both hand
                // text through unchanged.
                to_stand_in_.clear();
                from_stand_in_.clear();
                return;
            }
            to_stand_in_.emplace(cp, encode(next));
            from_stand_in_.emplace(next, encode(cp));
            ++next;
        }
    }

    bool active() const { return !to_stand_in_.empty(); }

    std::string substitute(const std::string& text) const {
        if (!active()) return text;
        std::string out;
        // Each replacement turns four bytes into three, so the result never outgrows this
        // reservation.
        out.reserve(text.size());
        for_each_char(text, [&](std::string_view raw, char32_t cp) {
            auto it = to_stand_in_.find(cp);
            out += it != to_stand_in_.end() ? std::string_view(it->second) : raw;
        });
        return out;
    }

    // Runs over the whole emitted text, markup included. The document's strings held none of the
    // chosen characters, so each one found in them was put there by substitute.
    std::string restore(const std::string& text) const {
        if (!active()) return text;
        std::string out;
        out.reserve(text.size());
        for_each_char(text, [&](std::string_view raw, char32_t cp) {
            auto it = from_stand_in_.find(cp);
            out += it != from_stand_in_.end() ? std::string_view(it->second) : raw;
        });
        return out;
    }

private:
    // Both ends are included, which gives 6400 candidates less those the document already uses.
    static constexpr char32_t kFirst = 0xE000;  // the private-use area of the plane
    static constexpr char32_t kLast = 0xF8FF;

    // Calls f(raw bytes, code point) per character; a byte that starts no
    // well-formed sequence is passed on alone with code point 0xFFFFFFFF.
    template <class F>
    static void for_each_char(std::string_view text, F&& f) {
        std::size_t i = 0;
        while (i < text.size()) {
            const auto b0 = static_cast<unsigned char>(text[i]);
            // The lead byte gives the length and the first bits of the code point; each
            // continuation byte adds six more. F0 9F 98 80 has length 4 and builds 0, 1F, 7D8,
            // then 1F600.
            std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
            char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
            // The length is checked against the end of the text first, so the loop below never
            // reads past it.
            bool ok = len != 0 && i + len <= text.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                ok = (b & 0xC0) == 0x80;
                cp = (cp << 6) | (b & 0x3F);
            }
            if (!ok) {
                // Only one byte is passed over, so a character starting right after a bad byte is
                // still recognised. The marker value matches no key in either map, so the byte is
                // kept as it is.
                f(text.substr(i, 1), char32_t(0xFFFFFFFF));
                ++i;
                continue;
            }
            f(text.substr(i, len), cp);
            i += len;
        }
    }

    static std::string encode(char32_t cp) {
        std::string out;
        if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        }
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
        return out;
    }

    // Walks keys as well as values, since both are emitted through the same substitution. Nodes of
    // other kinds are not scanned, and node() does not substitute in them either.
    static void collect(const YamlNode& n, std::unordered_set<char32_t>& astral,
                        std::unordered_set<char32_t>& private_use) {
        if (n.is_string()) {
            for_each_char(n.as_string(), [&](std::string_view, char32_t cp) {
                if (cp >= 0x10000 && cp <= 0x10FFFF) astral.insert(cp);
                if (cp >= kFirst && cp <= kLast) private_use.insert(cp);
            });
        } else if (n.is_sequence()) {
            for (const auto& item : n.as_sequence()) collect(item, astral, private_use);
        } else if (n.is_mapping()) {
            for (const auto& e : n.as_mapping()) {
                collect(e.key, astral, private_use);
                collect(e.value, astral, private_use);
            }
        }
    }

    // The maps are inverses of each other: the key is a code point, the value the UTF-8 bytes to
    // write in its place.
    std::unordered_map<char32_t, std::string> to_stand_in_;
    std::unordered_map<char32_t, std::string> from_stand_in_;
};

// Output handler for libyaml: data is the string given to yaml_emitter_set_output, and 1 reports
// success.
int write_to_string(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

class Dumper {
public:
    Dumper(std::string& out, std::string_view line_end, const AstralStandIns& stand_ins) : stand_ins_(stand_ins) {
        if (!yaml_emitter_initialize(&emitter_)) {
            throw YamlError("cannot initialise the YAML emitter");
        }
        yaml_emitter_set_output(&emitter_, write_to_string, &out);
        yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
        yaml_emitter_set_canonical(&emitter_, 0);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, 80);
        // Without this the emitter would escape every non-ASCII character, not just those beyond
        // the plane.
        yaml_emitter_set_unicode(&emitter_, 1);
        // Only an exact "\r\n" selects CRLF; any other value, an empty one included, gives LF.
        yaml_emitter_set_break(&emitter_, line_end == "\r\n" ? YAML_CRLN_BREAK : YAML_LN_BREAK);
    }
    ~Dumper() { yaml_emitter_delete(&emitter_); }
    // A copy would share the emitter's buffers, and both destructors would free them.
    Dumper(const Dumper&) = delete;
    Dumper& operator=(const Dumper&) = delete;

    // libyaml accepts events only in this nesting: stream, document, content, then the ends in
    // reverse. The document's start and end are marked implicit, so no "---" is asked for. The
    // final flush hands over what the emitter still buffers.
    void dump(const YamlNode& doc) {
        yaml_event_t ev;
        yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
        emit(ev);
        yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
        emit(ev);
        node(doc);
        yaml_document_end_event_initialize(&ev, 1);
        emit(ev);
        yaml_stream_end_event_initialize(&ev);
        emit(ev);
        if (!yaml_emitter_flush(&emitter_)) {
            fail();
        }
    }

private:
    [[noreturn]] void fail() {
        // The problem text is copied into the exception before unwinding deletes the emitter.
        throw YamlError(std::string("YAML emit error: ") + (emitter_.problem ? emitter_.problem : "unknown"));
    }

    // The emitter takes over the event's contents and frees them even on failure, so callers reuse
    // ev without deleting it.
    void emit(yaml_event_t& ev) {
        if (!yaml_emitter_emit(&emitter_, &ev)) {
            fail();
        }
    }

    // The two flags say whether the text may stand without a tag when plain and when quoted. With
    // plain_implicit false and quoted_implicit true, the emitter has to choose a quoted style.
    void scalar(const std::string& text, bool plain_implicit, bool quoted_implicit) {
        yaml_event_t ev;
        if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                          reinterpret_cast<const yaml_char_t*>(text.data()),
                                          static_cast<int>(text.size()), plain_implicit ? 1 : 0,
                                          quoted_implicit ? 1 : 0, YAML_ANY_SCALAR_STYLE)) {
            throw YamlError("YAML emit error: invalid UTF-8 in a text value");
        }
        emit(ev);
    }

    void node(const YamlNode& n) {
        yaml_event_t ev;
        switch (n.kind()) {
            case YamlNode::Kind::String:
                scalar(stand_ins_.substitute(n.as_string()), !plain_text_is_ambiguous(n.as_string()), true);
                break;
            case YamlNode::Kind::Sequence:
                // Block style applies to sequences with items; libyaml writes an empty one as
                // "[]".
                yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
                emit(ev);
                for (const auto& item : n.as_sequence()) {
                    node(item);
                }
                yaml_sequence_end_event_initialize(&ev);
                emit(ev);
                break;
            case YamlNode::Kind::Mapping:
                yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
                emit(ev);
                // libyaml tells keys from values by position alone, so each key must be followed
                // directly by its value.
                for (const auto& e : n.as_mapping()) {
                    node(e.key);
                    node(e.value);
                }
                yaml_mapping_end_event_initialize(&ev);
                emit(ev);
                break;
            default:
                // The remaining kinds must stay plain, as quotes would turn them into strings when
                // read back.
                scalar(n.scalar_text(), true, false);
                break;
        }
    }

    yaml_emitter_t emitter_{};
    const AstralStandIns& stand_ins_;
};

}  // namespace

std::string dump(const YamlNode& document, std::string_view line_end) {
    const AstralStandIns stand_ins(document);
    std::string out;
    {
        // The inner scope deletes the emitter, which points at out, before out is read.
        Dumper dumper(out, line_end, stand_ins);
        dumper.dump(document);
    }
    return stand_ins.restore(out);
}

std::string dump(const YamlNode& document) { return dump(document, platform::settings_line_end()); }

}  // namespace korvane::yaml_utils
