/*
 * Supplies the steps main goes through around the installer window: locating the icon and the
 * installer's own directory, entering the chosen work directory, composing the title, and waiting
 * for fetch workers at the end. The order matters because enter_work_dir changes the process's
 * current directory, against which a relative invocation path and the unpackaged icon path are
 * resolved. Both must therefore be worked out before it.
 */
#include "ossel_installer/startup.h"

#include <system_error>
#include <thread>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/project_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/os_utils.h"

namespace ossel_installer {

namespace fs = std::filesystem;
using korvane::platform::path_from_utf8;
using korvane::platform::path_to_utf8;

namespace {
QString qs(const fs::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}
}  // namespace

QString startup_icon_path() {
    if (const auto dir = korvane::os_utils::packaged_resource_dir(); dir && korvane::os_utils::run_in_exe()) {
        return qs(*dir / "resources" / "assets" / "ui" / "logo.ico");
    }
    std::error_code ec;
    return qs(fs::current_path(ec) / "assets" / "ui" / "logo.ico");
}

fs::path installer_dir_from_invocation(const char* argv0) {
    std::error_code ec;
    fs::path invoked = argv0 ? path_from_utf8(argv0) : fs::path();
    if (!invoked.empty()) {
        // canonical follows symlinks and fails if the path does not exist. Started in /opt as
        // ./bin/setup, this yields /opt/bin; a bare name found through PATH usually fails here and
        // falls through to the executable's path.
        fs::path resolved = fs::canonical(fs::absolute(invoked, ec), ec);
        if (!ec && fs::is_regular_file(resolved, ec)) {
            return resolved.parent_path();
        }
    }
    const fs::path exe = korvane::platform::current_executable_path();
    fs::path resolved = fs::weakly_canonical(exe, ec);
    return (ec ? exe : resolved).parent_path();
}

std::unique_ptr<korvane::operation::KorvaneEnvContext> enter_work_dir(const fs::path& work_dir,
                                                                     const fs::path& installer_dir) {
    korvane::os_utils::set_work_dir(work_dir);
    // This overload throws if the directory cannot be entered; main catches that and shows the
    // startup error.
    fs::current_path(work_dir);
    auto ctx = std::make_unique<korvane::operation::KorvaneEnvContext>(false);
    ctx->set_installer_dir(path_to_utf8(installer_dir));
    korvane::i18_utils::detect_and_set_default_language();
    return ctx;
}

QString installer_window_title(korvane::operation::KorvaneEnvContext& ctx) {
    const std::string& name = ctx.project_config().project_name;
    // The text is looked up with its placeholder still in it, so the key is the same for every
    // project name.
    QString title = QString::fromStdString(korvane::gt("{project_name}-installer"));
    title.replace(QStringLiteral("{project_name}"), QString::fromStdString(name));
    return title;
}

bool wait_for_fetch_workers(std::chrono::steady_clock::time_point deadline) {
    while (korvane::envs::GitService::_running_fetch_workers() > 0) {
        // The count is tested before the deadline, so with no worker running the result is true
        // even when the deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace ossel_installer
