#pragma once
// Unattended mode: the whole install without a window, for scripts, CI and machines
// without a display.
//
//   ossel_installer --headless --dir DIR [--region ID] [--lang zh|en] [--no-extras] [--force]
//   ossel_installer --help
//
// It takes the same road as a click through the windows: the payload moves from the
// installer directory into DIR with the checks of the directory picker (a root, a path
// with spaces or non-ASCII characters, and a non-empty DIR without --force are refused),
// DIR becomes the work directory, the context is created, the region preset (when one is
// given) is applied as the source page applies it and the proxy is set as its confirm
// button sets it; then the one-click chain runs its steps in the same order with the same
// services and stops at the first failure, and the extension steps (the gamepad
// dependencies) follow unless --no-extras. Every progress report becomes one line on
// standard output; the log goes to the same log file as in a windowed run (and to
// standard error).
//
// Exit status: 0 when everything succeeded; otherwise non-zero, and the last line names
// the failing step:
//   1  an install step failed         2  wrong arguments (or an unknown region)
//   3  the directory was refused      4  the payload move failed
//   5  start-up failed (settings)

#include <optional>
#include <string>
#include <vector>

namespace ossel_installer {

// The exit status when --headless or --help was given (the run is over then);
// nullopt when neither was, and the windowed start-up goes on.
std::optional<int> run_unattended_if_requested(int argc, char** argv);

// Parsed command line; exposed for the tests of the parser.
struct UnattendedOptions {
    bool headless = false;
    bool help = false;
    std::string dir;
    std::optional<std::string> region;
    std::optional<std::string> lang;  // "zh" or "en"
    bool no_extras = false;
    bool force = false;
};

// nullopt with *error set (a one-line reason) when the arguments are not understood.
std::optional<UnattendedOptions> parse_unattended_args(const std::vector<std::string>& args, std::string* error);

}  // namespace ossel_installer
