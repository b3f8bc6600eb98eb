#pragma once
// The worker thread of the directory picker: runs the verified payload move and turns its
// callbacks into signals, which reach receivers on the GUI thread queued.

#include <QString>
#include <QThread>

#include <atomic>

#include "korvane/utils/payload_mover.h"

namespace korvane_qt {

class UnpackResourceRunner : public QThread {
    Q_OBJECT
public:
    UnpackResourceRunner(const QString& installer_dir, const QString& work_dir, QObject* parent = nullptr);
    // Waits for a run still going: the move cannot be cancelled, and the thread must not
    // outlive the object whose signals it emits.
    ~UnpackResourceRunner() override;

    const QString installer_dir;
    const QString work_dir;

    bool is_done() const { return done_.load(std::memory_order_acquire); }
    // Valid once is_done() is true.
    bool is_success() const { return success_.load(std::memory_order_acquire); }

    // Tests only: the move's knobs (free-space probe, running executable).
    void set_options(korvane::payload_mover::UnpackOptions options) { options_ = std::move(options); }

signals:
    void unpack_done(bool success);
    void log_message(const QString& text);
    void progress_changed(int current, int total);

protected:
    void run() override;

private:
    korvane::payload_mover::UnpackOptions options_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
};

}  // namespace korvane_qt
