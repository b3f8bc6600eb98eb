#pragma once
// The one object per process that owns the settings objects and services. Each
// member is created on first access from the members it needs and lives until
// the process ends; concurrent first accesses create exactly one instance.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korvane::envs {
class ProjectConfig;
class RepoConfig;
class EnvConfig;
class DownloadService;
class GhProxyService;
class GitService;
class PythonService;
class UpdateService;
}  // namespace korvane::envs

namespace korvane::operation {

// A task executor with one worker thread, started by the first submitted task;
// tasks run one at a time in submission order. The worker's name begins with
// "korvane_context".
class ContextExecutor {
public:
    explicit ContextExecutor(std::string thread_name_prefix = "korvane_context");
    ~ContextExecutor();
    ContextExecutor(const ContextExecutor&) = delete;
    ContextExecutor& operator=(const ContextExecutor&) = delete;

    // False (and the task is dropped) once shut down.
    bool submit(std::function<void()> task);
    // Returns at once: a running task is not waited for, queued tasks never run,
    // and no task is accepted afterwards.
    void shutdown();
    bool is_shutdown() const;
    bool has_worker() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide executor of the context (never destroyed).
ContextExecutor& KORVANE_CONTEXT_EXECUTOR();

class KorvaneEnvContext {
public:
    // Stores the flag; creates no member.
    explicit KorvaneEnvContext(bool prefer_bundled_config = false);
    ~KorvaneEnvContext();
    KorvaneEnvContext(const KorvaneEnvContext&) = delete;
    KorvaneEnvContext& operator=(const KorvaneEnvContext&) = delete;

    std::optional<std::string> installer_dir() const;
    void set_installer_dir(std::optional<std::string> dir);
    bool prefer_bundled_config() const { return prefer_bundled_config_; }

    envs::ProjectConfig& project_config();
    envs::RepoConfig& repo_config();
    envs::EnvConfig& env_config();
    envs::DownloadService& download_service();
    envs::GhProxyService& gh_proxy_service();
    // The working copy in the work directory (no explicit directory).
    envs::GitService& git_service();
    envs::PythonService& python_service();
    envs::UpdateService& update_service();

    // Stops KORVANE_CONTEXT_EXECUTOR without waiting.
    void after_app_shutdown();

private:
    // One lazily created member: a lock, and a second test under it.
    template <class T>
    struct Lazy {
        std::mutex mutex;
        std::atomic<T*> instance{nullptr};
        std::unique_ptr<T> owner;

        template <class Make>
        T& get(Make&& make) {
            if (T* existing = instance.load(std::memory_order_acquire)) {
                return *existing;
            }
            std::lock_guard lock(mutex);
            if (T* existing = instance.load(std::memory_order_relaxed)) {
                return *existing;
            }
            owner = make();
            instance.store(owner.get(), std::memory_order_release);
            return *owner;
        }
    };

    bool prefer_bundled_config_;
    mutable std::mutex installer_dir_mutex_;
    std::optional<std::string> installer_dir_;

    Lazy<envs::ProjectConfig> project_config_;
    Lazy<envs::RepoConfig> repo_config_;
    Lazy<envs::EnvConfig> env_config_;
    Lazy<envs::DownloadService> download_service_;
    Lazy<envs::GhProxyService> gh_proxy_service_;
    Lazy<envs::GitService> git_service_;
    Lazy<envs::PythonService> python_service_;
    Lazy<envs::UpdateService> update_service_;
};

}  // namespace korvane::operation
