#include "korvane/base/operation/install_steps.h"

#include <exception>

#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"

namespace korvane::operation {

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

OneClickChain::Next OneClickChain::start() {
    if (step_count_ == 0) {
        installing_idx_ = -1;
        return {Action::Done, -1, 1.0};
    }
    installing_idx_ = 0;
    return {Action::StartNext, 0, 0.0};
}

OneClickChain::Next OneClickChain::on_step_done(bool success) {
    if (installing_idx_ < 0) {
        return {Action::Ignore, -1, 0.0};
    }
    if (!success) {
        const int failed = installing_idx_;
        installing_idx_ = -1;
        return {Action::Stop, failed, 0.0};
    }
    ++installing_idx_;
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
        if (env_config.is_personal_proxy()) {
            proxy_url = env_config.personal_proxy();
        } else if (env_config.is_gh_proxy()) {
            ghproxy_url = env_config.gh_proxy_url();
        }
        const bool ok = downloader.download(
            env_config.get_resource_source_order(), proxy_url, ghproxy_url, /*skip_if_existed=*/true,
            /*progress_signal=*/nullptr, progress_callback, /*status_callback=*/nullptr,
            [&env_config](const std::string& id) { env_config.mark_resource_source_success(id); },
            [&env_config](const std::string& id) { env_config.mark_resource_source_failure(id); },
            env_config.is_resource_source_auto());
        if (ok) {
            return {true, gt("安装启动器成功")};
        }
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "安装启动器失败");
    }
    return {false, gt("安装启动器失败")};
}

}  // namespace korvane::operation
