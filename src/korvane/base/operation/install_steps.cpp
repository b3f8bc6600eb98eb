/*
 * Runs an installation as a list of named steps, one after another, and stops at the first that
 * fails. one_click_install_steps() builds the list in ONE_CLICK_ORDER, run_install_chain()
 * executes it, and OneClickChain decides after a result whether to go on, without touching an
 * installer itself. The step functions wrap the git, Python and download services and return a
 * success flag with a message. The steps hold a reference to the environment context, so it must
 * outlive the list.
 */
#include "korvane/base/operation/install_steps.h"

#include <exception>

#include <memory>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/python_service.h"
#include "korvane/envs/update_service.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"

namespace korvane::operation {

// The titles are string literals, so the returned pointers stay valid for the life of the program.
// A value without a case gives an empty title.
const char* install_step_title(InstallStepKind kind) {
    switch (kind) {
        case InstallStepKind::Code:
            return "代码版本";
        case InstallStepKind::UV:
            return "UV";
        case InstallStepKind::Python:
            return "Python 虚拟环境";
        case InstallStepKind::Venv:
            return "运行环境";
        case InstallStepKind::Launcher:
            return "启动器";
    }
    return "";
}

OneClickChain::OneClickChain(std::size_t step_count) : step_count_(step_count) {}

// An empty chain is finished at once with fraction 1.0 and no index, so run_install_chain()
// reports success without running anything. Otherwise step 0 becomes the current one.
OneClickChain::Next OneClickChain::start() {
    if (step_count_ == 0) {
        installing_idx_ = -1;
        return {Action::Done, -1, 1.0};
    }
    installing_idx_ = 0;
    return {Action::StartNext, 0, 0.0};
}

OneClickChain::Next OneClickChain::on_step_done(bool success) {
    // The index is -1 after Done or Stop, so a late result changes nothing.
    if (installing_idx_ < 0) {
        return {Action::Ignore, -1, 0.0};
    }
    if (!success) {
        const int failed = installing_idx_;
        installing_idx_ = -1;
        return {Action::Stop, failed, 0.0};
    }
    ++installing_idx_;
    // The fraction counts completed steps: with five steps, finishing the first gives index 1 and
    // 0.2, and finishing the last gives index 5 and 1.0, which ends the chain.
    const double fraction = static_cast<double>(installing_idx_) / static_cast<double>(step_count_);
    if (static_cast<std::size_t>(installing_idx_) < step_count_) {
        return {Action::StartNext, installing_idx_, fraction};
    }
    installing_idx_ = -1;
    return {Action::Done, -1, fraction};
}

InstallResult run_install_chain(const std::vector<NamedInstallStep>& steps, const InstallProgressCallback& chain_progress,
                                const InstallProgressCallback& step_progress, int* failed_index) {
    if (failed_index != nullptr) {
        *failed_index = -1;
    }
    const std::string installing = gt("安装中");
    OneClickChain chain(steps.size());
    OneClickChain::Next next = chain.start();
    if (chain_progress) {
        chain_progress(next.fraction, installing);
    }
    while (next.action == OneClickChain::Action::StartNext) {
        const NamedInstallStep& step = steps[static_cast<std::size_t>(next.index)];
        // Failure is the starting value, so a step that has no method or throws a std::exception
        // ends as failed with this general message.
        InstallResult result{false, gt("安装失败")};
        if (step.method) {
            try {
                result = step.method(step_progress);
            } catch (const std::exception& ex) {
                // Install methods report through their result; one that throws still fails its step.
                KR_LOG_EXCEPTION(ex, "安装步骤异常");
            }
        }
        const int index = next.index;
        next = chain.on_step_done(result.first);
        if (next.action == OneClickChain::Action::Stop) {
            if (failed_index != nullptr) {
                *failed_index = index;
            }
            return {false, result.second};
        }
        // Chain progress moves after a step has succeeded. A Stop has already returned above, so
        // its fraction of 0.0 is not reported and the bar does not jump back.
        if (chain_progress) {
            chain_progress(next.fraction, installing);
        }
    }
    return {true, ""};
}

InstallResult install_launcher(web::ZipDownloader& downloader, envs::EnvConfig& env_config,
                               const InstallProgressCallback& progress_callback) {
    try {
        std::optional<std::string> proxy_url;
        std::optional<std::string> ghproxy_url;
        // A personal proxy takes precedence over the GitHub one. At most one of the two addresses
        // is filled, and with neither setting on both stay empty.
        if (env_config.is_personal_proxy()) {
            proxy_url = env_config.personal_proxy();
        } else if (env_config.is_gh_proxy()) {
            ghproxy_url = env_config.gh_proxy_url();
        }
        // A value returned here is the reason for a refusal; it becomes the step's message and
        // nothing is downloaded.
        if (auto refused = envs::UpdateService::prepare_launcher_install(envs::LAUNCHER_TYPE_LAUNCHER,
                                                                         downloader.param)) {
            return {false, *refused};
        }
        const bool ok = downloader.download(
            env_config.get_resource_source_order(), proxy_url, ghproxy_url, /*skip_if_existed=*/true,
            /*progress_signal=*/nullptr, progress_callback, /*status_callback=*/nullptr,
            [&env_config](const std::string& id) { env_config.mark_resource_source_success(id); },
            [&env_config](const std::string& id) { env_config.mark_resource_source_failure(id); },
            env_config.is_resource_source_auto());
        // Downloaded and unpacked is not installed: the launcher must answer.
        if (ok && envs::UpdateService::is_launcher_installed(envs::LAUNCHER_TYPE_LAUNCHER)) {
            return {true, gt("安装启动器成功")};
        }
        if (ok) KR_LOG_ERROR("下载的启动器无法获取版本");
        // a cause the user can act on (not verified, no disk space) is the step's message
        if (!downloader.failure_message().empty()) return {false, downloader.failure_message()};
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "安装启动器失败");
    }
    // Reached after an exception, or when the download or the launcher check failed and the
    // downloader has no more specific message.
    return {false, gt("安装启动器失败")};
}

InstallResult fetch_latest_code(envs::GitService& git_service, const InstallProgressCallback& progress_callback,
                                envs::GitSyncStatus* status) {
    // Starting from FAILED means an exception leaves a failed status behind, since the assignment
    // through std::tie does not happen then.
    envs::GitSyncStatus result_status = envs::GitSyncStatus::FAILED;
    std::string message;
    try {
        std::tie(result_status, message) = git_service.fetch_latest_code(progress_callback);
    } catch (const std::exception& ex) {
        // The service promises not to throw; a broken promise still ends as a failed sync.
        KR_LOG_EXCEPTION(ex, "代码同步异常");
        message = gt(envs::git_sync_status_value(envs::GitSyncStatus::FAILED));
    }
    if (status != nullptr) {
        *status = result_status;
    }
    // Being up to date counts as success; otherwise a one-click run with no new code to fetch
    // would stop at the code step.
    const bool ok =
        result_status == envs::GitSyncStatus::SUCCESS || result_status == envs::GitSyncStatus::UP_TO_DATE;
    return {ok, message};
}

InstallResult install_requirements(envs::EnvConfig& env_config, envs::PythonService& python_service,
                                   const InstallProgressCallback& progress_callback) {
    if (progress_callback) {
        progress_callback(-1, gt("正在安装...安装过程可能需要安装驱动 正常安装即可"));
    }
    // Checked before uv_sync() so that a missing UV gets its own message. The "gamepad" list
    // passed below sets this apart from the Venv step, which calls uv_sync() with the callback
    // alone.
    if (env_config.uv_path().empty()) {
        return {false, gt("未配置UV")};
    }
    return python_service.uv_sync(progress_callback, std::vector<std::string>{"gamepad"});
}

std::vector<NamedInstallStep> one_click_install_steps(KorvaneEnvContext& ctx, envs::GitSyncStatus* code_status) {
    // The download parameters are fetched while the list is built, not when the launcher step
    // runs. Shared ownership keeps the downloader alive for as long as that step or a copy of it
    // exists.
    auto downloader =
        std::make_shared<web::ZipDownloader>(ctx.update_service().get_launcher_download_param("launcher"));
    std::vector<NamedInstallStep> steps;
    for (InstallStepKind kind : ONE_CLICK_ORDER) {
        // Each kind starts with an empty method. A kind without a case below would stay empty, and
        // run_install_chain() would then fail that step.
        InstallMethod method;
        switch (kind) {
            case InstallStepKind::Code:
                // code_status is a plain pointer that is written when the step runs, so the
                // variable behind it must still exist then; null is accepted.
                method = [&ctx, code_status](const InstallProgressCallback& cb) {
                    return fetch_latest_code(ctx.git_service(), cb, code_status);
                };
                break;
            case InstallStepKind::UV:
                method = [&ctx](const InstallProgressCallback& cb) {
                    return ctx.python_service().install_default_uv(cb);
                };
                break;
            case InstallStepKind::Python:
                method = [&ctx](const InstallProgressCallback& cb) {
                    return ctx.python_service().uv_install_python_venv(cb);
                };
                break;
            case InstallStepKind::Venv:
                method = [&ctx](const InstallProgressCallback& cb) { return ctx.python_service().uv_sync(cb); };
                break;
            case InstallStepKind::Launcher:
                method = [&ctx, downloader](const InstallProgressCallback& cb) {
                    return install_launcher(*downloader, ctx.env_config(), cb);
                };
                break;
        }
        steps.push_back({install_step_title(kind), std::move(method)});
    }
    return steps;
}

}  // namespace korvane::operation
