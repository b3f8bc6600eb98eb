#pragma once
// Collects formatted log lines for the user interface while it is switched on.
//
// Records arrive on whatever thread logs; get_new_logs() and clear_logs() run on the
// GUI thread. One mutex guards both buffers and each operation holds it for its whole
// work, so no line is lost or doubled between fetching and emptying. The receiver never
// touches a widget. A line is the bare message text (no time, file or level).

#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/utils/log_utils.h"

namespace korvane_qt {

// Signal carrier for new log lines.
class LogSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void new_log(const QString& line);
};

class LogReceiver {
public:
    static constexpr std::size_t LOG_LIST_CAPACITY = 64;

    LogReceiver();
    // Detaches from every logger it was added to.
    ~LogReceiver();
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;

    // Adds the receiver to the logger as an extra handler; it sees what passes the
    // logger's level.
    void attach(const std::shared_ptr<spdlog::logger>& logger);

    // A record (any thread): kept only while update is on.
    void handle(const std::string& line);

    // The pending lines in arrival order; empties them.
    std::vector<std::string> get_new_logs();
    void clear_logs();
    // The last LOG_LIST_CAPACITY lines, oldest first.
    std::vector<std::string> log_list() const;
    std::size_t pending_count() const;

    bool update() const { return state_->update.load(); }
    void set_update(bool on) { state_->update.store(on); }

private:
    struct State {
        std::atomic<bool> update{false};
        mutable std::mutex mutex;
        std::deque<std::string> log_list;
        std::vector<std::string> new_logs;
    };
    // Shared with the logger's handler, so a record in flight never sees a dead receiver.
    std::shared_ptr<State> state_;
    std::vector<std::pair<std::weak_ptr<spdlog::logger>, korvane::log_utils::ReceiverHandle>> handles_;

    static void handle_in(State& state, const std::string& line);
};

}  // namespace korvane_qt
