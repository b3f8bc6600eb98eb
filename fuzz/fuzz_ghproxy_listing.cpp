// The proxy listing is a script downloaded from a third-party site.
#include "korvane/envs/ghproxy_service.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    (void)korvane::envs::GhProxyService::_extract_proxy_url(script);
    return 0;
}
