/*
 * Runs background tasks on one detached thread and builds the settings objects and services on
 * first use. The executor and its worker share one State, guarded by its mutex. Each accessor
 * hands its Lazy slot a factory that calls the accessors of what it needs, so python_service()
 * first brings up the project, repo and env configs and the download service. A slot's lock is
 * held while its factory runs, so these dependencies must never form a cycle.
 */
#include "korvane/base/operation/korvane_env_context.h"

#include "korvane/envs/download_service.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/ghproxy_service.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/python_service.h"
#include "korvane/envs/update_service.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"

namespace korvane::operation {

// ------------------------------------------------------------ executor ---

struct ContextExecutor::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool shutdown = false;
    bool started = false;
    std::string thread_name;

    // The worker holds the state alive, so a detached worker outlives the executor safely.
    static void run(std::shared_ptr<State> self) {
        platform::set_current_thread_name(self->thread_name);
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(self->mutex);
                // The condition is tested before sleeping, so a task queued before the worker gets
                // here is not missed.
                self->cv.wait(lock, [&] { return self->shutdown || !self->queue.empty(); });
                // Tested before the queue is looked at, so tasks still waiting at shutdown are
                // dropped, not drained.
                if (self->shutdown) {
                    self->queue.clear();
                    return;
                }
                // Moved out so that the lock is released before the task runs; a task may
                // therefore call submit() or shutdown() itself without deadlocking on this mutex.
                task = std::move(self->queue.front());
                self->queue.pop_front();
            }
            try {
                task();
            } catch (...) {
                // a failing task does not stop the worker
            }
        }
    }
};

ContextExecutor::ContextExecutor(std::string thread_name_prefix) : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name_prefix);
}

ContextExecutor::~ContextExecutor() { shutdown(); }

bool ContextExecutor::submit(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    if (state_->shutdown) {
        return false;
    }
    state_->queue.push_back(std::move(task));
    if (!state_->started) {
        // Set under the mutex, so concurrent first submits start one thread.
        state_->started = true;
        std::thread(&State::run, state_).detach();
    }
    state_->cv.notify_one();
    return true;
}

void ContextExecutor::shutdown() {
    std::lock_guard lock(state_->mutex);
    state_->shutdown = true;
    state_->queue.clear();
    state_->cv.notify_all();
}

bool ContextExecutor::is_shutdown() const {
    std::lock_guard lock(state_->mutex);
    return state_->shutdown;
}

// Tells whether a worker was ever started; it stays true after shutdown().
bool ContextExecutor::has_worker() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

ContextExecutor& KORVANE_CONTEXT_EXECUTOR() {
    // The static is initialised once even under concurrent first calls, and since the object is
    // never deleted, no destructor runs at exit.
    static auto* executor = new ContextExecutor("korvane_context");  // lives until the process ends
    return *executor;
}

// ------------------------------------------------------------- context ---

KorvaneEnvContext::KorvaneEnvContext(bool prefer_bundled_config) : prefer_bundled_config_(prefer_bundled_config) {}

// Defined here because the owning pointers need the complete service types, which the header only
// declares. Members go in reverse order of declaration, so each service is destroyed before the
// objects it was built from.
KorvaneEnvContext::~KorvaneEnvContext() = default;

std::optional<std::string> KorvaneEnvContext::installer_dir() const {
    std::lock_guard lock(installer_dir_mutex_);
    return installer_dir_;
}

void KorvaneEnvContext::set_installer_dir(std::optional<std::string> dir) {
    std::lock_guard lock(installer_dir_mutex_);
    installer_dir_ = std::move(dir);
}

envs::ProjectConfig& KorvaneEnvContext::project_config() {
    return project_config_.get([&] { return std::make_unique<envs::ProjectConfig>(prefer_bundled_config_); });
}

envs::RepoConfig& KorvaneEnvContext::repo_config() {
    return repo_config_.get([&] { return std::make_unique<envs::RepoConfig>(prefer_bundled_config_); });
}

envs::EnvConfig& KorvaneEnvContext::env_config() {
    return env_config_.get([&] { return std::make_unique<envs::EnvConfig>(repo_config()); });
}

envs::DownloadService& KorvaneEnvContext::download_service() {
    return download_service_.get([&] { return std::make_unique<envs::DownloadService>(project_config(), env_config()); });
}

envs::GhProxyService& KorvaneEnvContext::gh_proxy_service() {
    return gh_proxy_service_.get([&] { return std::make_unique<envs::GhProxyService>(env_config()); });
}

envs::GitService& KorvaneEnvContext::git_service() {
    return git_service_.get([&] { return std::make_unique<envs::GitService>(env_config(), repo_config()); });
}

envs::PythonService& KorvaneEnvContext::python_service() {
    return python_service_.get(
        [&] { return std::make_unique<envs::PythonService>(project_config(), env_config(), download_service()); });
}

envs::UpdateService& KorvaneEnvContext::update_service() {
    // The git service is not created here but when the lookup is first called. The lookup captures
    // this context and must not be called after it is gone.
    return update_service_.get([&] {
        // The launcher's newest versions are the code repository's release tags.
        envs::UpdateService::LatestTagLookup lookup = [this] { return git_service().get_latest_tag(); };
        return std::make_unique<envs::UpdateService>(project_config(), env_config(), std::move(lookup));
    });
}

// The executor is shared by the whole process, so afterwards submit() returns false for every
// caller.
void KorvaneEnvContext::after_app_shutdown() { KORVANE_CONTEXT_EXECUTOR().shutdown(); }

}  // namespace korvane::operation
