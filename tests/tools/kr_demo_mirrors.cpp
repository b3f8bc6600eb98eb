// kr_demo_mirrors: starts and stops the offline demo (see fixtures/demo_mirrors.h) for scripts.
//
//   kr_demo_mirrors start STATE_DIR [--installer PATH] [--resources DIR]
//       stops an earlier demo of STATE_DIR, starts a fresh one, leaves it running and prints
//       shell lines NAME='value' (KR_DEMO_INSTALLER, KR_EXTRA_CA_FILE, ...)
//   kr_demo_mirrors stop STATE_DIR
//       ends the server recorded in STATE_DIR/lighttpd.pid (only when it is that demo's)

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "fixtures/demo_mirrors.h"
#include "korvane/platform/platform.h"

namespace {

int usage() {
    std::cerr << "usage: kr_demo_mirrors start STATE_DIR [--installer PATH] [--resources DIR]\n"
                 "       kr_demo_mirrors stop STATE_DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using korvane::test::DemoMirrors;
    using korvane::test::DemoPrograms;
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::filesystem::path state_dir = argv[2];
    try {
        if (command == "stop") {
            if (!DemoMirrors::stop_by_pid_file(state_dir)) {
                std::cerr << "kr_demo_mirrors: the demo server did not end\n";
                return 1;
            }
            return 0;
        }
        if (command != "start") return usage();
        DemoPrograms programs =
            DemoPrograms::from_build(korvane::platform::current_executable_path().parent_path());
        for (int i = 3; i < argc; ++i) {
            const std::string option = argv[i];
            if (i + 1 >= argc) return usage();
            const std::filesystem::path value = argv[++i];
            if (option == "--installer") programs.installer = value;
            else if (option == "--resources") programs.resources = value;
            else return usage();
        }
        DemoMirrors::stop_by_pid_file(state_dir);
        DemoMirrors demo(state_dir);
        demo.start(programs);
        demo.detach();
        std::cout << demo.env_lines() << std::flush;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "kr_demo_mirrors: " << e.what() << "\n";
        return 1;
    }
}
