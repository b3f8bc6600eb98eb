/*
 * Buffers log lines between logging threads and a reader. Each attached logger gets a handler that
 * shares State, and handle_in() stores a line in two places: new_logs, handed over and emptied by
 * get_new_logs(), and log_list, a capped history that fetching leaves alone.
 */
#include "korvane_qt/widgets/log_receiver.h"

namespace korvane_qt {

LogReceiver::LogReceiver() : state_(std::make_shared<State>()) {}

LogReceiver::~LogReceiver() {
    for (const auto& [weak_logger, handle] : handles_) {
        // Loggers are held weakly, so one that is already gone is skipped.
        if (auto logger = weak_logger.lock()) {
            korvane::log_utils::detach_receiver(logger, handle);
        }
    }
}

void LogReceiver::attach(const std::shared_ptr<spdlog::logger>& logger) {
    if (!logger) {
        return;
    }
    auto handle = korvane::log_utils::attach_receiver(
        logger, [state = state_](korvane::log_utils::LogLevel, const std::string& line) { handle_in(*state, line); });
    if (handle) {
        handles_.emplace_back(logger, std::move(handle));
    }
}

void LogReceiver::handle(const std::string& line) {
    handle_in(*state_, line);
}

void LogReceiver::handle_in(State& state, const std::string& line) {
    // Tested before locking, so while the receiver is off logging threads never wait for the mutex
    // here.
    if (!state.update.load()) {
        return;
    }
    std::lock_guard lock(state.mutex);
    // The 65th line pushes out the first; new_logs has no such cap and grows until it is fetched
    // or cleared.
    if (state.log_list.size() == LOG_LIST_CAPACITY) {
        state.log_list.pop_front();
    }
    state.log_list.push_back(line);
    state.new_logs.push_back(line);
}

std::vector<std::string> LogReceiver::get_new_logs() {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.swap(state_->new_logs);
    return out;
}

void LogReceiver::clear_logs() {
    std::lock_guard lock(state_->mutex);
    state_->log_list.clear();
    state_->new_logs.clear();
}

std::vector<std::string> LogReceiver::log_list() const {
    std::lock_guard lock(state_->mutex);
    return {state_->log_list.begin(), state_->log_list.end()};
}

std::size_t LogReceiver::pending_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->new_logs.size();
}

}  // namespace korvane_qt
