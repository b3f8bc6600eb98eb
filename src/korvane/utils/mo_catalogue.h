#pragma once
// A reader of GNU gettext MO catalogues (either byte order).
//
// Only singular entries are looked up; entries with plural forms and the header
// entry (empty msgid) are kept aside. A file that isn't a well-formed catalogue
// is rejected as a whole: every offset and length is checked against the size.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::i18_utils {

class MoCatalogue {
public:
    static constexpr std::uint32_t MAGIC = 0x950412de;

    // The catalogue in `data`, or nullopt with the reason in *error.
    static std::optional<MoCatalogue> parse(std::string_view data, std::string* error = nullptr);
    // Reads and parses a file; null with the reason in *error when it can't be read or parsed.
    static std::shared_ptr<const MoCatalogue> load_file(const std::filesystem::path& path,
                                                        std::string* error = nullptr);

    // The translation of msgid, or nullopt when the catalogue has none
    // (an entry with an empty translation counts as none).
    std::optional<std::string_view> lookup(std::string_view msgid) const;
    // The translation, or msgid itself.
    std::string gettext(std::string_view msgid) const;

    std::size_t size() const { return messages_.size(); }
    // The header entry's text ("Content-Type: ...\n..."), empty when absent.
    const std::string& header() const { return header_; }
    // A header field such as "Content-Type", or nullopt.
    std::optional<std::string> header_field(std::string_view name) const;
    // The charset named in Content-Type, lower-cased; empty when none is named.
    std::string charset() const;

private:
    std::map<std::string, std::string, std::less<>> messages_;
    std::map<std::string, std::string, std::less<>> plural_messages_;  // msgid -> NUL-separated forms
    std::string header_;
};

}  // namespace korvane::i18_utils
