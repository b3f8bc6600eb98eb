// The install manifest sits in the installer folder, beside files a user may have changed.
// Each input is written as the manifest of a fresh installer folder (in /dev/shm when it
// exists) holding two small payload files, and the whole move runs against it.
#include "korvane/utils/payload_mover.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace korvane::payload_mover;

namespace {

fs::path scratch_root() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("kr_fuzz_manifest_" + std::to_string(std::random_device{}()));
}

// Removed when the run ends (libFuzzer leaves through exit()).
struct Scratch {
    fs::path root = scratch_root();
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    const fs::path& root = scratch.root;
    const fs::path installer = root / "installer";
    const fs::path work = root / "work";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(installer / "sub", ec);
    write_file(installer / "a.txt", "alpha\n");
    write_file(installer / "sub" / "b.bin", std::string("\0\1\2", 3));
    write_file(installer / MANIFEST_FILE_NAME, std::string(reinterpret_cast<const char*>(data), size));

    UnpackCallbacks callbacks;
    callbacks.log_message = [](const std::string&) {};
    callbacks.progress_changed = [](int, int) {};
    callbacks.unpack_done = [](bool) {};
    UnpackOptions options;
    options.running_executable = installer / "installer.exe";
    options.free_space = [](const fs::path&) -> std::optional<std::uintmax_t> { return std::uintmax_t{1} << 40; };
    // Alternate between the copying and the renaming move.
    const bool rename = size % 2 == 0;
    options.same_volume = [rename](const fs::path&, const fs::path&) { return rename; };
    (void)unpack_resources(installer, work, callbacks, options);

    // Nothing may have been written outside the scratch folder: the move only ever
    // creates paths under work/, so a stray sibling of installer/ and work/ is an escape.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const auto name = entry.path().filename();
        if (name != "installer" && name != "work") __builtin_trap();
    }
    return 0;
}
