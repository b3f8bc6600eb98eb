// Translation catalogues are read from the resources folder, which a user can replace.
#include "korvane/utils/mo_catalogue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using korvane::i18_utils::MoCatalogue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto catalogue = MoCatalogue::parse(bytes, &error);
    if (!catalogue) return 0;
    (void)catalogue->size();
    (void)catalogue->header_field("Content-Type");
    (void)catalogue->header_field("");
    (void)catalogue->charset();
    (void)catalogue->gettext("");
    (void)catalogue->gettext("Cancel");
    // Looking up a prefix of the input exercises the search with texts near the stored ones.
    (void)catalogue->lookup(bytes.substr(0, std::min<std::size_t>(bytes.size(), 32)));
    return 0;
}
