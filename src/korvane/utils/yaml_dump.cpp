#include "korvane/utils/yaml_utils.h"

#include <yaml.h>

#include <string>

#include "korvane/platform/platform.h"

namespace korvane::yaml_utils {

// ----------------------------------------------------------------- dumper ---

namespace {

int write_to_string(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
}

class Dumper {
public:
    Dumper(std::string& out, std::string_view line_end) {
        if (!yaml_emitter_initialize(&emitter_)) {
            throw YamlError("cannot initialise the YAML emitter");
        }
        yaml_emitter_set_output(&emitter_, write_to_string, &out);
        yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
        yaml_emitter_set_canonical(&emitter_, 0);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, 80);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_break(&emitter_, line_end == "\r\n" ? YAML_CRLN_BREAK : YAML_LN_BREAK);
    }
    ~Dumper() { yaml_emitter_delete(&emitter_); }
    Dumper(const Dumper&) = delete;
    Dumper& operator=(const Dumper&) = delete;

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
        throw YamlError(std::string("YAML emit error: ") + (emitter_.problem ? emitter_.problem : "unknown"));
    }

    void emit(yaml_event_t& ev) {
        if (!yaml_emitter_emit(&emitter_, &ev)) {
            fail();
        }
    }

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
                scalar(n.as_string(), !plain_text_is_ambiguous(n.as_string()), true);
                break;
            case YamlNode::Kind::Sequence:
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
                for (const auto& e : n.as_mapping()) {
                    node(e.key);
                    node(e.value);
                }
                yaml_mapping_end_event_initialize(&ev);
                emit(ev);
                break;
            default:
                scalar(n.scalar_text(), true, false);
                break;
        }
    }

    yaml_emitter_t emitter_{};
};

}  // namespace

std::string dump(const YamlNode& document, std::string_view line_end) {
    std::string out;
    Dumper dumper(out, line_end);
    dumper.dump(document);
    return out;
}

std::string dump(const YamlNode& document) { return dump(document, platform::settings_line_end()); }

}  // namespace korvane::yaml_utils
