/*
 * Turns the bytes of a binary message catalogue into in-memory maps and answers lookups from them.
 * Loading a file reads it whole and hands the bytes to the parser, which detects the byte order,
 * checks the tables and copies each string out, so the result doesn't depend on the input buffer.
 * Lookups then read only those copies, and the charset query goes through the header field search.
 * Failures are reported by an empty result plus an optional message.
 */
#include "korvane/utils/mo_catalogue.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace korvane::i18_utils {

namespace {

// Callers may pass null when they don't want the reason, so each failure path goes through this
// check.
void set_error(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Bounds-checked view of the raw bytes in one fixed byte order. It doesn't own the data, so the
// buffer must outlive it.
class Reader {
public:
    Reader(std::string_view data, bool big_endian) : data_(data), big_endian_(big_endian) {}

    // The 32-bit word at offset, or nullopt past the end.
    std::optional<std::uint32_t> word(std::uint64_t offset) const {
        // Offsets are 64-bit, so sums built from 32-bit file values can't wrap round and slip past
        // this check.
        if (offset + 4 > data_.size()) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + offset);
        if (big_endian_) {
            return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        }
        return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }

    // The string described by the (length, offset) pair at table_offset + 8 * index.
    std::optional<std::string_view> string_at(std::uint64_t table_offset, std::uint64_t index) const {
        const auto length = word(table_offset + 8 * index);
        const auto offset = word(table_offset + 8 * index + 4);
        if (!length || !offset) {
            return std::nullopt;
        }
        // Widening before the addition matters: offset 0xFFFFFFFF plus length 2 would wrap to 1 in
        // 32 bits and look valid.
        if (std::uint64_t{*offset} + *length > data_.size()) {
            return std::nullopt;
        }
        return data_.substr(*offset, *length);
    }

private:
    std::string_view data_;
    bool big_endian_;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<MoCatalogue> MoCatalogue::parse(std::string_view data, std::string* error) {
    if (data.size() < 20) {
        set_error(error, "文件过短 (" + std::to_string(data.size()) + " 字节)");
        return std::nullopt;
    }
    bool big_endian = false;
    // The same four bytes are read both ways; the order that yields MAGIC is the one used for all
    // later words.
    if (Reader(data, false).word(0) == MAGIC) {
        big_endian = false;
    } else if (Reader(data, true).word(0) == MAGIC) {
        big_endian = true;
    } else {
        set_error(error, "不是 MO 文件 (魔数不符)");
        return std::nullopt;
    }
    const Reader r(data, big_endian);
    // These dereferences rely on the 20-byte check above: the last word starts at 16 and ends at
    // byte 20.
    const std::uint32_t revision = *r.word(4);
    const std::uint32_t count = *r.word(8);
    const std::uint32_t originals = *r.word(12);
    const std::uint32_t translations = *r.word(16);
    // The major revision is in the upper 16 bits, so 0x00010001 gives 1 and passes while
    // 0x00020000 gives 2 and is refused.
    if ((revision >> 16) > 1) {
        set_error(error, "不支持的 MO 版本 " + std::to_string(revision >> 16));
        return std::nullopt;
    }
    // both tables must fit before any entry is read
    if (std::uint64_t{originals} + 8ull * count > data.size() ||
        std::uint64_t{translations} + 8ull * count > data.size()) {
        set_error(error, "条目表超出文件范围");
        return std::nullopt;
    }

    MoCatalogue catalogue;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto msgid = r.string_at(originals, i);
        const auto msgstr = r.string_at(translations, i);
        if (!msgid || !msgstr) {
            set_error(error, "第 " + std::to_string(i) + " 个条目超出文件范围");
            return std::nullopt;
        }
        if (msgid->empty()) {
            // A repeated empty msgid replaces the header, whereas emplace below keeps the first of
            // several equal msgids.
            catalogue.header_ = std::string(*msgstr);
            continue;
        }
        // A plural entry holds singular and plural ids separated by NUL. Only the part before it
        // becomes the key: "file\0files" is stored under "file".
        const auto nul = msgid->find('\0');
        if (nul != std::string_view::npos) {
            catalogue.plural_messages_.emplace(std::string(msgid->substr(0, nul)), std::string(*msgstr));
        } else {
            catalogue.messages_.emplace(std::string(*msgid), std::string(*msgstr));
        }
    }
    return catalogue;
}

std::shared_ptr<const MoCatalogue> MoCatalogue::load_file(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        set_error(error, "无法读取文件");
        return nullptr;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        set_error(error, "读取文件失败");
        return nullptr;
    }
    auto parsed = parse(data, error);
    if (!parsed) {
        return nullptr;
    }
    return std::make_shared<const MoCatalogue>(std::move(*parsed));
}

// The view points into this catalogue's own storage and must not be kept after the catalogue is
// gone.
std::optional<std::string_view> MoCatalogue::lookup(std::string_view msgid) const {
    auto it = messages_.find(msgid);
    if (it == messages_.end() || it->second.empty()) {
        return std::nullopt;
    }
    return std::string_view(it->second);
}

std::string MoCatalogue::gettext(std::string_view msgid) const {
    return std::string(lookup(msgid).value_or(msgid));
}

// Scans the header line by line and returns the first field whose name matches regardless of case.
// Only the first colon splits a line, so a value may contain further colons.
std::optional<std::string> MoCatalogue::header_field(std::string_view name) const {
    const std::string wanted = lower(name);
    std::string_view rest(header_);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == wanted) {
            return std::string(trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::string MoCatalogue::charset() const {
    const auto content_type = header_field("Content-Type");
    if (!content_type) {
        return {};
    }
    // For "text/plain; charset=UTF-8" the lowered text is searched, the 8 characters of "charset="
    // are skipped, and the result is "utf-8".
    const std::string lowered = lower(*content_type);
    const auto pos = lowered.find("charset=");
    if (pos == std::string::npos) {
        return {};
    }
    std::string_view value = std::string_view(lowered).substr(pos + 8);
    const auto end = value.find_first_of("; \t");
    return std::string(trim(value.substr(0, end)));
}

}  // namespace korvane::i18_utils
