/*
 * Runs the payload move on a worker thread and passes its callbacks on as signals, then stores the
 * outcome for the getters.
 */
#include "korvane_qt/services/unpack_runner.h"

#include "korvane/platform/platform.h"

namespace korvane_qt {

UnpackResourceRunner::UnpackResourceRunner(const QString& installer_dir, const QString& work_dir, QObject* parent)
    : QThread(parent), installer_dir(installer_dir), work_dir(work_dir) {}

UnpackResourceRunner::~UnpackResourceRunner() {
    wait();
}

// options_ is read here without a lock, so set_options() has to come before start().
void UnpackResourceRunner::run() {
    using korvane::platform::path_from_utf8;
    korvane::payload_mover::UnpackCallbacks callbacks;
    callbacks.log_message = [this](const std::string& message) { emit log_message(QString::fromStdString(message)); };
    callbacks.progress_changed = [this](int current, int total) { emit progress_changed(current, total); };
    callbacks.bytes_progress = [this](std::uint64_t done, std::uint64_t total) {
        emit bytes_changed(static_cast<qint64>(done), static_cast<qint64>(total));
    };
    // toStdString() gives UTF-8, which path_from_utf8() expects, so folder names outside ASCII
    // survive.
    korvane::payload_mover::UnpackResult result = korvane::payload_mover::unpack_resources(
        path_from_utf8(installer_dir.toStdString()), path_from_utf8(work_dir.toStdString()), callbacks, options_);
    // The result (and the files left behind) is set before the signal, so a receiver of
    // unpack_done reads it as final.
    skipped_ = std::move(result.skipped);
    success_.store(result.success, std::memory_order_release);
    // Stored last: skipped_ is not atomic, and this release store pairs with the acquire in
    // is_done(), so a thread that reads true also sees skipped_ and success_.
    done_.store(true, std::memory_order_release);
    emit unpack_done(result.success);
}

}  // namespace korvane_qt
