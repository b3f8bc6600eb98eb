// The ping command's output depends on the system's ping and its language.
#include "korvane/envs/python_service.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    auto ms = korvane::envs::parse_ping_latency_ms(output);
    if (ms && *ms < 0) __builtin_trap();
    return 0;
}
