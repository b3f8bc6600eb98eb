// Sideband progress text is sent by the git server, in chunks that split lines anywhere.
#include "korvane/envs/git_progress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using korvane::envs::FetchProgressRemoteCallbacks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk length, the rest is the server's text.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t reports = 0;
    FetchProgressRemoteCallbacks callbacks(
        [&](double fraction, const std::string& message) {
            ++reports;
            if (!(fraction >= 0.0 && fraction <= 1.0) && fraction == fraction) __builtin_trap();
            (void)message.size();
        },
        std::nullopt);
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        callbacks.sideband_progress(text.substr(at, chunk));
    }
    callbacks.flush_sideband_progress();
    return 0;
}
