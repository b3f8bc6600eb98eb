#include "korvane_qt/services/unpack_runner.h"

#include "korvane/platform/platform.h"

namespace korvane_qt {

UnpackResourceRunner::UnpackResourceRunner(const QString& installer_dir, const QString& work_dir, QObject* parent)
    : QThread(parent), installer_dir(installer_dir), work_dir(work_dir) {}

UnpackResourceRunner::~UnpackResourceRunner() {
    wait();
}

void UnpackResourceRunner::run() {
    using korvane::platform::path_from_utf8;
    korvane::payload_mover::UnpackCallbacks callbacks;
    callbacks.log_message = [this](const std::string& message) { emit log_message(QString::fromStdString(message)); };
    callbacks.progress_changed = [this](int current, int total) { emit progress_changed(current, total); };
    // The result is set before the signal, so a receiver of unpack_done reads it as final.
    callbacks.unpack_done = [this](bool success) {
        success_.store(success, std::memory_order_release);
        done_.store(true, std::memory_order_release);
        emit unpack_done(success);
    };
    korvane::payload_mover::unpack_resources(path_from_utf8(installer_dir.toStdString()),
                                             path_from_utf8(work_dir.toStdString()), callbacks, options_);
}

}  // namespace korvane_qt
