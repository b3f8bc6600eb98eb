#pragma once
// The start-up steps the windowed run and the unattended run share. Nothing here resolves a
// path against the work directory before enter_work_dir() has fixed it.

#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace ossel_installer {

// The logo of the picker and the window: "resources/assets/ui/logo.ico" inside the packaged
// resource directory, else "assets/ui/logo.ico" under the current directory.
QString startup_icon_path();

// The folder of the program, from its invocation path (argv[0]) made absolute with links
// resolved. An invocation path that names no file (a bare name found through PATH) gives
// the running executable's folder instead of a folder under the current directory.
std::filesystem::path installer_dir_from_invocation(const char* argv0);

// Fixes the work directory, makes it the current directory, creates the context (with the
// installer directory) and sets the default language from the system. Throws
// std::filesystem::filesystem_error when the directory cannot be entered.
std::unique_ptr<korvane::operation::KorvaneEnvContext> enter_work_dir(const std::filesystem::path& work_dir,
                                                                     const std::filesystem::path& installer_dir);

// "{project_name}-installer" through gt, with the project's name filled in. The first access
// to the project settings: throws when project.yml is unusable.
QString installer_window_title(korvane::operation::KorvaneEnvContext& ctx);

// Waits until no fetch worker of this process runs any more (an attempt abandoned after its
// time limit runs on by itself and removes its temporary repository when it ends), at most
// until the deadline. True when none runs.
bool wait_for_fetch_workers(std::chrono::steady_clock::time_point deadline);

}  // namespace ossel_installer
