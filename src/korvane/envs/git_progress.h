#pragma once
// Adapter from libgit2's remote callbacks to progress messages, with a time budget.

#include <git2.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::envs {

using GitProgressCallback = std::function<void(double fraction, const std::string& message)>;

inline constexpr double REMOTE_FETCH_INITIAL_TIMEOUT = 10.0;
inline constexpr double REMOTE_FETCH_IDLE_TIMEOUT = 30.0;
inline constexpr double REMOTE_FETCH_TIMEOUT = 120.0;

// Seconds in their shortest text: 120.0 -> "120", 2.5 -> "2.5".
std::string format_seconds(double seconds);

class FetchProgressRemoteCallbacks {
public:
    using Clock = std::chrono::steady_clock;

    explicit FetchProgressRemoteCallbacks(GitProgressCallback progress_callback,
                                          std::optional<double> timeout = REMOTE_FETCH_TIMEOUT);

    // Each returns 0, or a negative code after recording the budget failure.
    int transfer_progress(const git_indexer_progress* stats);
    int sideband_progress(std::string_view text);
    int update_tips(const char* refname, const git_oid* old_oid, const git_oid* new_oid);
    void flush_sideband_progress();

    // Told when libgit2 has refused the server's certificate (host name as libgit2 gives
    // it). Telling is all it does: libgit2's own verification decides, always.
    std::function<void(const std::string& host)> on_certificate_refused;
    int certificate_check(int valid, const char* host);

    // libgit2 callbacks table whose payload is this adapter (it must outlive the call).
    git_remote_callbacks callbacks();
    void install(git_remote_callbacks& callbacks);

    // The budget failure text when the budget ran out during a callback.
    const std::optional<std::string>& budget_error() const { return budget_error_; }
    // Throws GitError with the budget text when the budget ran out, else nothing.
    void raise_if_budget_exceeded() const;

    static constexpr double THROTTLE_SECONDS = 0.2;

private:
    int check_budget();
    void report(const std::string& message, std::optional<double> fraction = std::nullopt);
    void report_stage(const std::string& stage, const std::string& label, std::uint64_t current, std::uint64_t total);
    void report_bytes(std::uint64_t received_bytes);
    bool throttled(const std::string& stage, const std::string& message, bool final_message);
    void handle_server_message(std::string line);

    GitProgressCallback progress_callback_;
    std::optional<double> timeout_;
    Clock::time_point started_at_;
    double last_fraction_ = 0.0;
    std::map<std::string, std::string> last_message_;
    std::map<std::string, Clock::time_point> last_emit_;
    std::optional<std::string> last_server_message_;
    std::string server_buffer_;
    std::optional<std::string> budget_error_;
};

}  // namespace korvane::envs
