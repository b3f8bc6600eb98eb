#pragma once
// The installer's install steps as plain functions, and the one-click chain that runs
// them: the window's install cards and the unattended mode call the same steps in the
// same order and stop at the same place.
//
// An install method takes a progress callback (fraction in [0, 1] or exactly -1, and
// an already localised message) and returns (success, message). It runs on a worker
// thread and never throws: failures come back as (false, message).
//
// The chain knows nothing of widgets: OneClickChain decides what happens after each
// step (next step, stop, done) and which fraction the chain reports;
// run_install_chain drives it synchronously for callers without an event loop.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::envs {
class EnvConfig;
class GitService;
class PythonService;
enum class GitSyncStatus;
}
namespace korvane::web {
class ZipDownloader;
}

namespace korvane::operation {

class KorvaneEnvContext;

using InstallProgressCallback = std::function<void(double fraction, const std::string& message)>;
using InstallResult = std::pair<bool, std::string>;
using InstallMethod = std::function<InstallResult(const InstallProgressCallback&)>;

// The base components, in the one fixed order of the one-click install.
enum class InstallStepKind { Code, UV, Python, Venv, Launcher };
inline constexpr std::array<InstallStepKind, 5> ONE_CLICK_ORDER = {
    InstallStepKind::Code, InstallStepKind::UV, InstallStepKind::Python, InstallStepKind::Venv,
    InstallStepKind::Launcher};

// The untranslated title of a step, the same text its card shows as title:
// "代码版本", "UV", "Python 虚拟环境", "运行环境", "启动器".
const char* install_step_title(InstallStepKind kind);

// What decides the one-click chain. installing_idx is -1 while no chain runs; a step's
// completion outside a chain (a card run on its own) is ignored.
class OneClickChain {
public:
    explicit OneClickChain(std::size_t step_count);

    enum class Action {
        Ignore,     // no chain runs: the completion is not ours
        Stop,       // a step failed: the chain ends, later steps are not started
        StartNext,  // start step `index`
        Done,       // every step succeeded
    };
    struct Next {
        Action action = Action::Ignore;
        int index = -1;         // StartNext: the step to start; Stop: the failed step
        double fraction = 0.0;  // StartNext and Done: the chain's progress to report
    };

    // Begins a chain at step 0; the chain's progress starts at 0.
    // Starting while a chain runs restarts it from the first step.
    Next start();
    // The completion of the step that runs now.
    Next on_step_done(bool success);

    int installing_idx() const { return installing_idx_; }
    bool running() const { return installing_idx_ >= 0; }
    std::size_t step_count() const { return step_count_; }

private:
    std::size_t step_count_;
    int installing_idx_ = -1;
};

// One step of a synchronous chain: its title (untranslated) and its install method.
struct NamedInstallStep {
    std::string title;
    InstallMethod method;
};

// Runs the steps one after the other on the calling thread with the same order and
// stop rule as the one-click card: chain_progress receives (i / n, localised "安装中")
// before step i and (1, ...) at the end; each step's own reports go to step_progress.
// Returns (true, "") when all succeeded, else (false, the failed step's message) and
// *failed_index (when given) is set to the failed step's index.
InstallResult run_install_chain(const std::vector<NamedInstallStep>& steps,
                                const InstallProgressCallback& chain_progress = nullptr,
                                const InstallProgressCallback& step_progress = nullptr,
                                int* failed_index = nullptr);

// The launcher step: downloads the launcher archive with the downloader built once from
// the launcher's download parameters, with the resource source order, the personal
// proxy or the GitHub proxy as chosen, the source success/failure bookkeeping and
// slow-source fallback when the resource source is automatic. An installed launcher
// (one that answers its version query) is not downloaded again; a file in its place that
// does not answer is replaced. Succeeds only when the launcher then answers:
// (true, "安装启动器成功"), else (false, "安装启动器失败"), localised, or (false, the
// refusal) when the download's folders lead out of the work directory through a link.
InstallResult install_launcher(web::ZipDownloader& downloader, envs::EnvConfig& env_config,
                               const InstallProgressCallback& progress_callback);

// The code step: brings the working copy to the configured branch. Succeeds when the
// sync status is SUCCESS or UP_TO_DATE; the message is the service's. The status is
// written to *status (when given) on the calling thread.
InstallResult fetch_latest_code(envs::GitService& git_service, const InstallProgressCallback& progress_callback,
                                envs::GitSyncStatus* status = nullptr);

// The gamepad dependency group. Without a configured uv: (false, "未配置UV"), localised.
// The group's packages may start a driver installer of their own; only uv is waited for.
InstallResult install_requirements(envs::EnvConfig& env_config, envs::PythonService& python_service,
                                   const InstallProgressCallback& progress_callback);

// The five base steps on the context's services, in ONE_CLICK_ORDER, titled as their
// cards. The launcher's archive downloader is built here, once, from the launcher's
// download parameters. code_status (when given) receives the code step's sync status.
std::vector<NamedInstallStep> one_click_install_steps(KorvaneEnvContext& ctx,
                                                      envs::GitSyncStatus* code_status = nullptr);

}  // namespace korvane::operation
