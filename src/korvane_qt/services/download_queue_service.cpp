/*
 * Runs resource downloads one after another and turns what the worker thread reports into task
 * states. enqueue() and retry() put a waiting task into the list, and _start_next() takes the
 * first waiting one and hands it to a new worker. The worker's signals come back to the queue's
 * thread: progress updates the task, the result is only stored, and the end of the thread settles
 * the task and starts the next. worker_ and current_task_ together mark the queue as busy and are
 * cleared together before another start. The functions at the end count tasks and pass the counts
 * to the title bar.
 */
#include "korvane_qt/services/download_queue_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/widgets/ui_text.h"
#include "korvane_qt/windows/zuva_title_bar.h"

namespace korvane_qt {

namespace {

// How long the queue's destructor waits for a cancelled worker. A download notices the
// request before its next chunk, at worst after one read time-out (5 s).
constexpr unsigned long WORKER_SHUTDOWN_WAIT_MS = 10000;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Sets these three fields and no others, so assigning the record to a task also drops the source
// and byte counts of the earlier report.
ResourceDownloadProgress progress_record(std::string phase, double fraction, std::string message) {
    ResourceDownloadProgress p;
    p.phase = std::move(phase);
    p.progress = fraction;
    p.message = std::move(message);
    return p;
}

// Queued signals copy their arguments through Qt's meta-type system, so both types are registered
// before a connection carries them. Repeated registration is harmless, so both constructors may
// call this.
void register_metatypes() {
    qRegisterMetaType<korvane::web::ResourceDownloadProgress>();
    qRegisterMetaType<korvane_qt::ResourceDownloadTaskPtr>();
}

}  // namespace

// There is no default case: a state added to the enum needs its own text here, or it ends at the
// empty string below.
const char* state_value(ResourceDownloadTaskState state) {
    switch (state) {
        case ResourceDownloadTaskState::WAITING:
            return "waiting";
        case ResourceDownloadTaskState::DOWNLOADING:
            return "downloading";
        case ResourceDownloadTaskState::EXTRACTING:
            return "extracting";
        case ResourceDownloadTaskState::APPLYING:
            return "applying";
        case ResourceDownloadTaskState::CANCELLING:
            return "cancelling";
        case ResourceDownloadTaskState::CANCELLED:
            return "cancelled";
        case ResourceDownloadTaskState::SUCCEEDED:
            return "succeeded";
        case ResourceDownloadTaskState::FAILED:
            return "failed";
    }
    return "";
}

// Built on is_cancellable_state(), so a state added there counts as active too. A task being
// cancelled stays active until its worker has ended.
bool is_active_state(ResourceDownloadTaskState state) {
    return is_cancellable_state(state) || state == ResourceDownloadTaskState::CANCELLING;
}

bool is_cancellable_state(ResourceDownloadTaskState state) {
    switch (state) {
        case ResourceDownloadTaskState::WAITING:
        case ResourceDownloadTaskState::DOWNLOADING:
        case ResourceDownloadTaskState::EXTRACTING:
        case ResourceDownloadTaskState::APPLYING:
            return true;
        default:
            return false;
    }
}

// Id "model" with version "1.2" gives "model:1.2", so two versions of one resource are separate
// tasks. The key is built on each call and follows the spec.
std::string ResourceDownloadSpec::task_key() const {
    return resource_id + ":" + target_version;
}

// queued_at is set here once; a retry keeps it.
ResourceDownloadTask::ResourceDownloadTask(ResourceDownloadSpec spec_)
    : spec(std::move(spec_)), queued_at(now_seconds()), progress_signal(std::make_shared<ProgressSignal>()) {}

// ---- worker ---------------------------------------------------------------------------

DownloadTaskWorker::DownloadTaskWorker(korvane::operation::KorvaneEnvContext* ctx, const ResourceDownloadTask& task,
                                       QObject* parent)
    : QThread(parent), ctx_(ctx), spec_(task.spec), progress_signal_(task.progress_signal) {
    register_metatypes();
}

// Sets the request on the signal this worker took at construction. A retry gives the task a new
// signal object and so does not touch this one.
void DownloadTaskWorker::cancel() {
    progress_signal_->cancel();
}

// Two guarded stages, the download and then after_download, followed by one task_finished. Each
// stage catches everything because an exception must not leave a QThread's run(). If
// before_download throws, the download is skipped but after_download(false) still runs.
void DownloadTaskWorker::run() {
    bool success = false;
    std::string error_text;
    try {
        if (spec_.before_download) {
            spec_.before_download();
        }
        // Calling an empty std::function would throw, so it is tested first. A missing factory and
        // one that returns null end in the same error below.
        std::unique_ptr<CommonDownloader> downloader =
            spec_.downloader_factory ? spec_.downloader_factory() : nullptr;
        if (!downloader) {
            throw std::runtime_error(korvane::gt("下载失败"));
        }
        // The smaller limit wins: with 500 expected bytes, no cap or a cap of 2000 becomes 500,
        // while a cap of 300 stays. An expected size of zero or less sets nothing.
        if (spec_.expected_bytes && *spec_.expected_bytes > 0) {
            std::optional<std::int64_t>& cap = downloader->param.max_bytes;
            if (!cap || *cap > *spec_.expected_bytes) cap = spec_.expected_bytes;
        }
        korvane::envs::EnvConfig& env = ctx_->env_config();
        std::optional<std::vector<std::string>> source_order;
        if (spec_.source_order && !spec_.source_order->empty()) {
            source_order = spec_.source_order;
        } else {
            source_order = env.get_resource_source_order();
        }
        // At most one of the two is set, and the personal proxy goes first. With neither
        // configured both stay empty.
        std::optional<std::string> proxy;
        std::optional<std::string> ghproxy;
        if (env.is_personal_proxy()) {
            proxy = env.personal_proxy();
        } else if (env.is_gh_proxy()) {
            ghproxy = env.gh_proxy_url();
        }
        // The callbacks use env by reference, so the context must outlive this run. A download
        // that returns false without throwing leaves error_text empty, and the queue then looks
        // for another text.
        success = downloader->download(
            source_order, proxy, ghproxy, /*skip_if_existed=*/false, progress_signal_.get(),
            /*progress_callback=*/nullptr, [this](const ResourceDownloadProgress& p) { emit progress_changed(p); },
            [&env](const std::string& id) { env.mark_resource_source_success(id); },
            [&env](const std::string& id) { env.mark_resource_source_failure(id); }, env.is_resource_source_auto());
    } catch (const std::exception& ex) {
        error_text = ex.what();
        KR_LOG_EXCEPTION(ex, "下载队列任务失败");
    } catch (...) {
        error_text = korvane::gt("下载失败");
        KR_LOG_ERROR("下载队列任务失败");
    }

    if (spec_.after_download) {
        try {
            // Sent before the hook starts, so the task can show as applying while the hook is
            // still working.
            if (success) {
                emit progress_changed(progress_record("applying", 1, korvane::gt("正在应用更新")));
            }
            spec_.after_download(success);
        } catch (const std::exception& ex) {
            // A failing hook turns a finished download into a failed task, and its text replaces
            // an earlier download error.
            success = false;
            error_text = ex.what();
            KR_LOG_EXCEPTION(ex, "下载任务后处理失败");
        } catch (...) {
            success = false;
            error_text = korvane::gt("下载失败");
            KR_LOG_ERROR("下载任务后处理失败");
        }
    }

    // Read last, so a request made during after_download is seen as well. success and cancelled
    // can therefore both be true.
    const bool cancelled = progress_signal_->is_cancel();
    emit task_finished(success, cancelled, QString::fromStdString(error_text));
}

// ---- queue ----------------------------------------------------------------------------

DownloadQueueService::DownloadQueueService(korvane::operation::KorvaneEnvContext* ctx, QObject* parent)
    : QObject(parent), ctx_(ctx) {
    register_metatypes();
}

DownloadQueueService::~DownloadQueueService() {
    if (DownloadTaskWorker* worker = worker_.data()) {
        // Cuts off later signals to a queue that is being destroyed. The connection from finished
        // to deleteLater has the worker as its receiver and stays in place.
        disconnect(worker, nullptr, this, nullptr);
        worker->cancel();
        if (!worker->wait(WORKER_SHUTDOWN_WAIT_MS)) {
            KR_LOG_WARNING("下载线程未及时结束");
        }
    }
}

// The iterator holds only until the next insert into or erase from tasks_.
std::vector<ResourceDownloadTaskPtr>::iterator DownloadQueueService::_find(const std::string& task_key) {
    return std::find_if(tasks_.begin(), tasks_.end(),
                        [&](const ResourceDownloadTaskPtr& t) { return t->task_key() == task_key; });
}

ResourceDownloadTaskPtr DownloadQueueService::get_task(const std::string& task_key) const {
    for (const auto& task : tasks_) {
        if (task->task_key() == task_key) {
            return task;
        }
    }
    return nullptr;
}

ResourceDownloadTaskPtr DownloadQueueService::enqueue(ResourceDownloadSpec spec, bool priority) {
    if (ResourceDownloadTaskPtr existing = get_task(spec.task_key())) {
        // Asked for again after it failed or was cancelled (the resource dialog offers such
        // a task as "重新下载"): it runs again, with the caller's fresh description, placed
        // as a retry places it. Any other task is returned as it is.
        if (existing->state == ResourceDownloadTaskState::FAILED ||
            existing->state == ResourceDownloadTaskState::CANCELLED) {
            // The new spec must be in place before retry(), which may start a worker at once, and
            // the worker copies the spec. Both specs have the same key, so the task is still
            // found.
            existing->spec = std::move(spec);
            retry(existing->task_key());
        }
        return existing;
    }
    auto task = std::make_shared<ResourceDownloadTask>(std::move(spec));
    auto position = tasks_.end();
    // With A running in [A, B, C], a priority task D gives [A, D, B, C], and a later priority task
    // E goes before D. With no current task, priority has no effect.
    if (priority && current_task_) {
        auto current = std::find(tasks_.begin(), tasks_.end(), current_task_);
        if (current != tasks_.end()) {
            position = std::next(current);
        }
    }
    tasks_.insert(position, task);
    emit task_added(task);
    emit queue_updated();
    _start_next();
    return task;
}

// List order is run order. This is also called while a task is running, and then does nothing.
void DownloadQueueService::_start_next() {
    // A worker whose end has not been handled yet still owns the current task, even when
    // its thread has already stopped: starting another now would leave that task running
    // for ever. The end-of-task slot clears the worker before it calls this again.
    if (worker_ || current_task_) {
        return;
    }
    auto next = std::find_if(tasks_.begin(), tasks_.end(), [](const ResourceDownloadTaskPtr& t) {
        return t->state == ResourceDownloadTaskState::WAITING;
    });
    if (next == tasks_.end()) {
        worker_.clear();
        current_task_.reset();
        emit queue_updated();
        return;
    }
    ResourceDownloadTaskPtr task = *next;
    // Set before the signals below: a receiver that enqueues or retries comes back into this
    // method and must find the queue busy.
    current_task_ = task;
    task->state = ResourceDownloadTaskState::DOWNLOADING;
    // Must come before the worker is created, because its constructor takes over this pointer.
    task->progress_signal = std::make_shared<ProgressSignal>();
    emit task_updated(task);
    emit queue_updated();

    // Created without a parent on purpose of lifetime: a parent deletes its children, and
    // destroying a QThread that still runs aborts the program.
    auto* worker = new DownloadTaskWorker(ctx_, *task);
    worker_ = worker;
    worker_result_.reset();
    last_worker_progress_ = ResourceDownloadProgress{};
    // The signals are emitted on the worker's thread and delivered on the queue's. Each lambda
    // carries its worker, so the slot can tell a late report of an earlier run from a current one.
    connect(worker, &DownloadTaskWorker::progress_changed, this,
            [this, worker, task](const ResourceDownloadProgress& p) { _on_progress(worker, task, p); });
    connect(worker, &DownloadTaskWorker::task_finished, this,
            [this, worker](bool success, bool cancelled, const QString& error) {
                _store_result(worker, success, cancelled, error);
            });
    // Connected before deleteLater, so the worker still exists when its end is handled.
    // task_finished was emitted earlier, so the result is stored by then.
    connect(worker, &QThread::finished, this, [this, worker] { _on_worker_finished(worker); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void DownloadQueueService::_on_progress(DownloadTaskWorker* worker, const ResourceDownloadTaskPtr& task,
                                        const ResourceDownloadProgress& progress) {
    if (task != current_task_ || worker != worker_.data()) {
        return;
    }
    last_worker_progress_ = progress;
    task->progress = progress;
    if (progress.phase == "extracting") {
        task->state = ResourceDownloadTaskState::EXTRACTING;
    } else if (progress.phase == "applying") {
        // Phases other than the two above count as downloading, but such a report must not turn a
        // cancelling task back into a downloading one.
        task->state = ResourceDownloadTaskState::APPLYING;
    } else if (task->state != ResourceDownloadTaskState::CANCELLING) {
        task->state = ResourceDownloadTaskState::DOWNLOADING;
    }
    emit task_updated(task);
}

// Keeps the result without settling the task, since the worker's thread is still running at this
// point.
void DownloadQueueService::_store_result(DownloadTaskWorker* worker, bool success, bool cancelled,
                                         const QString& error_message) {
    if (worker != worker_.data()) {
        return;
    }
    worker_result_ = WorkerResult{success, cancelled, error_message.toStdString()};
}

void DownloadQueueService::_on_worker_finished(DownloadTaskWorker* worker) {
    if (worker != worker_.data() || !current_task_) {
        return;
    }
    // QThread::finished is sent just before the thread's last clean-up; the next worker
    // must not start until this one has really ended.
    worker->wait();
    ResourceDownloadTaskPtr task = current_task_;
    // A worker that ended without reporting a result counts as cancelled if that was requested,
    // otherwise as failed with this text.
    const WorkerResult result =
        worker_result_.value_or(WorkerResult{false, task->progress_signal->is_cancel(), korvane::gt("下载线程异常结束")});
    task->error_message = result.error_message;
    // Success is tested first: a cancel request that came too late to stop the run leaves the task
    // succeeded.
    if (result.success) {
        task->state = ResourceDownloadTaskState::SUCCEEDED;
        task->progress = progress_record("succeeded", 1, korvane::gt("下载完成"));
    } else if (result.cancelled) {
        task->state = ResourceDownloadTaskState::CANCELLED;
        task->progress = progress_record("cancelled", 0, korvane::gt("已取消"));
    } else {
        task->state = ResourceDownloadTaskState::FAILED;
        // Keeps how far the download got: a failure at 40 of 100 bytes still shows those counts,
        // with the speed set to 0.
        ResourceDownloadProgress failed;
        failed.source_id = task->progress.source_id;
        failed.phase = "failed";
        failed.downloaded_bytes = task->progress.downloaded_bytes;
        failed.total_bytes = task->progress.total_bytes;
        failed.bytes_per_second = 0;
        failed.progress = task->progress.progress;
        // The text comes from the run's error, else from the worker's last progress message, else
        // from the general one.
        if (!result.error_message.empty()) {
            failed.message = result.error_message;
        } else if (!last_worker_progress_.message.empty()) {
            failed.message = last_worker_progress_.message;
        } else {
            failed.message = korvane::gt("下载失败");
        }
        task->progress = failed;
    }
    emit task_updated(task);
    emit queue_updated();
    // Cleared after the signals, so a task enqueued by a receiver cannot start in between; the
    // call below picks it up.
    worker_.clear();
    current_task_.reset();
    worker_result_.reset();
    _start_next();
}

void DownloadQueueService::cancel(const std::string& task_key) {
    ResourceDownloadTaskPtr task = get_task(task_key);
    if (!task) {
        return;
    }
    // A waiting task has no worker whose end could settle it, so it is settled here.
    if (task->state == ResourceDownloadTaskState::WAITING) {
        task->state = ResourceDownloadTaskState::CANCELLED;
        task->progress = progress_record("cancelled", 0, korvane::gt("已取消"));
        emit task_updated(task);
        emit queue_updated();
        return;
    }
    if (task == current_task_ && worker_) {
        task->state = ResourceDownloadTaskState::CANCELLING;
        // Works on a copy of the last progress, so the byte counts and fraction stay visible while
        // the worker winds down.
        ResourceDownloadProgress cancelling = task->progress;
        cancelling.phase = "cancelling";
        cancelling.message = korvane::gt("正在取消");
        task->progress = cancelling;
        worker_->cancel();
        emit task_updated(task);
        emit queue_updated();
    }
}

void DownloadQueueService::cancel_all() {
    // cancel() never changes the list, but a receiver of its signals might.
    const std::vector<ResourceDownloadTaskPtr> snapshot = tasks_;
    // The loop finishes before the event loop can deliver the running worker's end, so the waiting
    // tasks are already cancelled when the queue looks for its next one.
    for (const auto& task : snapshot) {
        if (is_cancellable_state(task->state)) {
            cancel(task->task_key());
        }
    }
}

void DownloadQueueService::retry(const std::string& task_key) {
    auto it = _find(task_key);
    if (it == tasks_.end()) {
        return;
    }
    ResourceDownloadTaskPtr task = *it;
    if (task->state != ResourceDownloadTaskState::FAILED && task->state != ResourceDownloadTaskState::CANCELLED) {
        return;
    }
    task->state = ResourceDownloadTaskState::WAITING;
    task->progress = ResourceDownloadProgress{};
    task->error_message.clear();
    task->progress_signal = std::make_shared<ProgressSignal>();
    // The erase invalidates iterators, so the current task is looked up afterwards. With A
    // running, [A, B, C] and a retry of C give [A, C, B]; with nothing running, C goes first.
    tasks_.erase(it);
    auto current = current_task_ ? std::find(tasks_.begin(), tasks_.end(), current_task_) : tasks_.end();
    tasks_.insert(current != tasks_.end() ? std::next(current) : tasks_.begin(), task);
    emit task_updated(task);
    emit queue_updated();
    _start_next();
}

// The running task is refused because its worker still reports to it. A waiting task just leaves
// the list and is not marked cancelled.
void DownloadQueueService::remove(const std::string& task_key) {
    auto it = _find(task_key);
    if (it == tasks_.end() || *it == current_task_) {
        return;
    }
    tasks_.erase(it);
    emit task_removed(QString::fromStdString(task_key));
    emit queue_updated();
}

void DownloadQueueService::clear_finished() {
    std::vector<std::string> removed;
    auto keep = std::remove_if(tasks_.begin(), tasks_.end(), [&](const ResourceDownloadTaskPtr& t) {
        const bool finished =
            t->state == ResourceDownloadTaskState::SUCCEEDED || t->state == ResourceDownloadTaskState::CANCELLED;
        // While _on_worker_finished() sends its signals, the current task may already be in an
        // ended state. It stays in the list if a receiver calls this then.
        if (t != current_task_ && finished) {
            removed.push_back(t->task_key());
            return true;
        }
        return false;
    });
    // Signals follow only after the erase, so receivers see the final list. The keys were
    // collected earlier because remove_if leaves no usable tasks behind.
    tasks_.erase(keep, tasks_.end());
    for (const auto& key : removed) {
        emit task_removed(QString::fromStdString(key));
    }
    if (!removed.empty()) {
        emit queue_updated();
    }
}

bool DownloadQueueService::has_active_tasks() const {
    return active_count() > 0;
}

// Waiting tasks count too: one running and two waiting give 3.
int DownloadQueueService::active_count() const {
    return static_cast<int>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return is_active_state(t->state); }));
}

int DownloadQueueService::failed_count() const {
    return static_cast<int>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
        return t->state == ResourceDownloadTaskState::FAILED;
    }));
}

void follow_download_queue_counts(DownloadQueueService* queue, ZuvaTitleBar* title_bar) {
    if (!queue || !title_bar) {
        return;
    }
    // With the title bar as context object, the connection ends when either side is destroyed, so
    // the captured pointers are valid whenever the lambda runs.
    QObject::connect(queue, &DownloadQueueService::queue_updated, title_bar, [queue, title_bar] {
        title_bar->set_download_queue_counts(queue->active_count(), queue->failed_count());
    });
    // Shows the present counts at once, as the signal comes only with the next change.
    title_bar->set_download_queue_counts(queue->active_count(), queue->failed_count());
}

}  // namespace korvane_qt
