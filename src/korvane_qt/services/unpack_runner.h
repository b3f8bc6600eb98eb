#pragma once
// The worker thread of the directory picker: runs the verified payload move and turns its
// callbacks into signals, which reach receivers on the GUI thread queued.

#include <QString>
#include <QThread>

#include <atomic>
#include <vector>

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
    // The files a successful move left behind, with why, in manifest order. Valid once
    // is_done() is true.
    const std::vector<korvane::payload_mover::SkippedFile>& skipped_files() const { return skipped_; }

    // Tests only: the move's knobs (free-space probe, running executable).
    void set_options(korvane::payload_mover::UnpackOptions options) { options_ = std::move(options); }

signals:
    void unpack_done(bool success);
    void log_message(const QString& text);
    void progress_changed(int current, int total);
    // (bytes read, bytes to read) while moving files: rises within a large file too, never
    // goes back, and reaches total before progress_changed(-1, -1).
    void bytes_changed(qint64 done, qint64 total);

protected:
    void run() override;

private:
    korvane::payload_mover::UnpackOptions options_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
    std::vector<korvane::payload_mover::SkippedFile> skipped_;  // written before done_
};

}  // namespace korvane_qt
