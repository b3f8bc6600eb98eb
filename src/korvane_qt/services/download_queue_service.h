#pragma once
// The in-process queue of resource downloads (model files, resource packages, launcher
// updates: anything a CommonDownloader can fetch).
//
// Callers describe a resource once (ResourceDownloadSpec); the queue turns it into a task,
// runs exactly one task at a time on a DownloadTaskWorker thread and reports every change
// through its signals, so that a list view, the title bar's counter or a dialog can follow.
// Enqueueing the same resource version again returns the task that already exists (and
// runs it again when it had failed or was cancelled).
//
// Threads: the service, its task list and every state change belong to the GUI thread.
// A worker reads only its own copy of the ResourceDownloadSpec and the task's progress signal, and reports
// progress and its result through queued signals. The next task starts only after the
// previous worker's thread has really ended (not merely after its result arrived), so two
// workers never overlap. No error leaves a worker: every failure becomes a FAILED task
// with the most specific text there is.

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/base/web/common_downloader.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

class ZuvaTitleBar;

using korvane::http_utils::ProgressSignal;
using korvane::web::CommonDownloader;
using korvane::web::ResourceDownloadProgress;

enum class ResourceDownloadTaskState {
    WAITING,      // queued, not started
    DOWNLOADING,  // the worker is connecting or downloading
    EXTRACTING,   // the worker's downloader is extracting an archive
    APPLYING,     // the download succeeded and the after-download step runs
    CANCELLING,   // cancellation requested, the worker has not ended yet
    CANCELLED,    // ended by cancellation (or cancelled while waiting)
    SUCCEEDED,
    FAILED,
};

// The stored and compared text of a state: "waiting", "downloading", ...
const char* state_value(ResourceDownloadTaskState state);
// WAITING, DOWNLOADING, EXTRACTING, APPLYING, CANCELLING.
bool is_active_state(ResourceDownloadTaskState state);
// The active states without CANCELLING.
bool is_cancellable_state(ResourceDownloadTaskState state);

struct ResourceDownloadSpec {
    std::string resource_id;
    std::string resource_type;  // for display and grouping by callers
    std::string title;          // shown to the user
    std::string current_version;  // empty when not installed
    std::string target_version;
    // A fresh downloader for each run.
    std::function<std::unique_ptr<CommonDownloader>()> downloader_factory;
    std::string note;  // reason shown to the user
    // Null or empty: the configured resource source order.
    std::optional<std::vector<std::string>> source_order;
    // The file's size when the caller knows it (a resource list gives it): the download is
    // capped there (or at the downloader's own cap when that is smaller), so a body that
    // grows past it, with no length or a lying one, is stopped instead of filling the disk.
    std::optional<std::int64_t> expected_bytes;
    // Both run on the worker thread; after_download also after a failed download.
    std::function<void()> before_download;
    std::function<void(bool success)> after_download;

    // "{resource_id}:{target_version}"
    std::string task_key() const;
};

struct ResourceDownloadTask {
    explicit ResourceDownloadTask(ResourceDownloadSpec spec);

    ResourceDownloadSpec spec;
    ResourceDownloadTaskState state = ResourceDownloadTaskState::WAITING;
    double queued_at;  // seconds since the epoch
    ResourceDownloadProgress progress;
    std::string error_message;  // of the last run
    // Cancellation request of the current run; replaced for every run, so that an old
    // request cannot stop a new one. Shared with the worker of that run.
    std::shared_ptr<ProgressSignal> progress_signal;

    std::string task_key() const { return spec.task_key(); }
};

using ResourceDownloadTaskPtr = std::shared_ptr<ResourceDownloadTask>;

// Runs one task. Holds its own copy of the ResourceDownloadSpec, so the task list may change meanwhile.
class DownloadTaskWorker : public QThread {
    Q_OBJECT
public:
    DownloadTaskWorker(korvane::operation::KorvaneEnvContext* ctx, const ResourceDownloadTask& task,
                       QObject* parent = nullptr);

    // Any thread: asks the download to stop before its next chunk.
    void cancel();

signals:
    void progress_changed(const korvane::web::ResourceDownloadProgress& progress);
    void task_finished(bool success, bool cancelled, const QString& error_message);

protected:
    void run() override;

private:
    korvane::operation::KorvaneEnvContext* ctx_;
    ResourceDownloadSpec spec_;
    std::shared_ptr<ProgressSignal> progress_signal_;
};

class DownloadQueueService : public QObject {
    Q_OBJECT
public:
    explicit DownloadQueueService(korvane::operation::KorvaneEnvContext* ctx, QObject* parent = nullptr);
    // Cancels a running worker and waits for it a bounded time; a worker still running after
    // that ends on its own and deletes itself.
    ~DownloadQueueService() override;

    // The new task, or the task that already has that ResourceDownloadSpec's key. An existing
    // failed or cancelled task takes the new spec and is retried (it runs again); for any
    // other existing task nothing else happens. With priority and a current task, a new task
    // is placed right after it; otherwise at the end.
    ResourceDownloadTaskPtr enqueue(ResourceDownloadSpec spec, bool priority = false);
    ResourceDownloadTaskPtr get_task(const std::string& task_key) const;
    // A waiting task ends cancelled at once; the running one is asked to stop and ends
    // when its worker does. Finished tasks are left alone.
    void cancel(const std::string& task_key);
    void cancel_all();
    // A failed or cancelled task waits again, right after the current task (or first).
    void retry(const std::string& task_key);
    // Any task but the running one.
    void remove(const std::string& task_key);
    // Succeeded and cancelled tasks that are not running; failed ones stay for a retry.
    void clear_finished();

    bool has_active_tasks() const;
    int active_count() const;
    int failed_count() const;

    // The ordered task list, for views.
    const std::vector<ResourceDownloadTaskPtr>& tasks() const { return tasks_; }
    ResourceDownloadTaskPtr current_task() const { return current_task_; }

signals:
    void task_added(const korvane_qt::ResourceDownloadTaskPtr& task);
    void task_updated(const korvane_qt::ResourceDownloadTaskPtr& task);
    void task_removed(const QString& task_key);
    void queue_updated();

private:
    struct WorkerResult {
        bool success;
        bool cancelled;
        std::string error_message;
    };

    void _start_next();
    void _on_progress(DownloadTaskWorker* worker, const ResourceDownloadTaskPtr& task,
                      const ResourceDownloadProgress& progress);
    void _store_result(DownloadTaskWorker* worker, bool success, bool cancelled, const QString& error_message);
    void _on_worker_finished(DownloadTaskWorker* worker);
    std::vector<ResourceDownloadTaskPtr>::iterator _find(const std::string& task_key);

    korvane::operation::KorvaneEnvContext* ctx_;
    std::vector<ResourceDownloadTaskPtr> tasks_;
    QPointer<DownloadTaskWorker> worker_;
    ResourceDownloadTaskPtr current_task_;
    std::optional<WorkerResult> worker_result_;
    // The last report of the current run's worker: a failure's fallback text must be the
    // download's own last line, not the queue's "正在取消".
    ResourceDownloadProgress last_worker_progress_;
};

// Keeps the title bar's download-queue label on the queue's active and failed counts.
void follow_download_queue_counts(DownloadQueueService* queue, ZuvaTitleBar* title_bar);

}  // namespace korvane_qt

Q_DECLARE_METATYPE(korvane::web::ResourceDownloadProgress)
Q_DECLARE_METATYPE(korvane_qt::ResourceDownloadTaskPtr)
