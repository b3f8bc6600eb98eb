#include "korvane/utils/cmd_utils.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/output_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace korvane::cmd_utils {

namespace {

std::string join_command(const std::vector<std::string>& commands) {
    std::string text;
    for (const auto& part : commands) {
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

// The lines of both streams in the order the readers take them.
class OutputCollector {
public:
    explicit OutputCollector(const MessageCallback& callback) : callback_(callback) {}

    void add_line(std::string_view raw, bool from_stderr) {
        const auto line = output_text::clean_line(output_text::drop_invalid_utf8(raw));
        if (!line) return;
        std::lock_guard lock(mutex_);
        // What a child prints is outside text: it may hold credentials (an index
        // URL) or control characters that would forge log lines. The result keeps
        // the line as it came, for the caller to parse.
        const std::string shown = log_safety::outside_text(*line);
        if (from_stderr) {
            KR_LOG_ERROR("{}", shown);
        } else {
            KR_LOG_INFO("{}", shown);
        }
        if (callback_) {
            // A failing receiver must not stop the reading: the child would block on a full pipe.
            try {
                callback_(shown);
            } catch (const std::exception& e) {
                KR_LOG_EXCEPTION(e, "命令输出回调失败");
            }
        }
        result_ += '\n';
        result_ += *line;
    }

    std::string result() {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    const MessageCallback& callback_;
    std::mutex mutex_;
    std::string result_;
};

void pump(platform::ChildProcess& child, bool from_stderr, OutputCollector& collector) {
    output_text::LineSplitter splitter;
    char buf[4096];
    const auto on_line = [&](std::string_view line) { collector.add_line(line, from_stderr); };
    for (;;) {
        const std::size_t n = from_stderr ? child.read_stderr(buf, sizeof buf) : child.read_stdout(buf, sizeof buf);
        if (n == 0) break;
        splitter.feed(std::string_view(buf, n), on_line);
    }
    splitter.finish(on_line);
}

std::optional<std::map<std::string, std::string>> child_environment(const EnvOverrides& env) {
    if (env.empty()) return std::nullopt;
    auto full = platform::environment_copy();
    for (const auto& [key, value] : env) full[key] = value;
    return full;
}

// Time the readers get after the time limit killed the child.
constexpr std::chrono::milliseconds DRAIN_AFTER_KILL{300};

// Counts the readers that reached the end of their stream.
class ReadersDone {
public:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }
    bool wait_until(int readers, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, until, [&] { return finished_ >= readers; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int finished_ = 0;
};

// Kills the child when the caller's scope is left by an exception.
struct KillOnUnwind {
    platform::ChildProcess& child;
    int exceptions = std::uncaught_exceptions();
    ~KillOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) child.kill();
    }
};

// The children running now, for cancel_running_commands(). A child is registered after its
// start and leaves before it is destroyed; a kill under the lock therefore never reaches a
// destroyed child.
class RunningChildren {
public:
    static RunningChildren& instance() {
        static RunningChildren children;
        return children;
    }
    // False when commands are cancelled: the child is killed at once.
    bool add(platform::ChildProcess* child) {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            child->kill();
            return false;
        }
        children_.insert(child);
        return true;
    }
    void remove(platform::ChildProcess* child) {
        std::lock_guard lock(mutex_);
        children_.erase(child);
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        for (platform::ChildProcess* child : children_) child->kill();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    void allow() {
        std::lock_guard lock(mutex_);
        cancelled_ = false;
    }

private:
    std::mutex mutex_;
    std::set<platform::ChildProcess*> children_;
    bool cancelled_ = false;
};

struct RegisteredChild {
    explicit RegisteredChild(platform::ChildProcess& child) : child(child) {
        RunningChildren::instance().add(&child);
    }
    ~RegisteredChild() { RunningChildren::instance().remove(&child); }
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;
    platform::ChildProcess& child;
};

bool refuse_when_cancelled(const std::string& command_text) {
    if (!RunningChildren::instance().cancelled()) return false;
    KR_LOG_WARNING("命令已取消，不再启动: {}", command_text);
    return true;
}

}  // namespace

void cancel_running_commands() { RunningChildren::instance().cancel(); }

bool commands_cancelled() { return RunningChildren::instance().cancelled(); }

void allow_commands() { RunningChildren::instance().allow(); }

std::optional<std::string> run_command(const std::vector<std::string>& commands,
                                       const std::optional<std::filesystem::path>& cwd,
                                       const MessageCallback& message_callback, std::chrono::milliseconds timeout,
                                       const EnvOverrides& env) {
    try {
        // Arguments may carry credentials (an index URL with a token): shown masked.
        const std::string command_text = log_safety::outside_text(join_command(commands));
        KR_LOG_INFO("{}", command_text);
        if (message_callback) message_callback(command_text);
        if (refuse_when_cancelled(command_text)) return std::nullopt;

        platform::ChildOptions options;
        options.argv = commands;
        options.cwd = cwd ? *cwd : os_utils::get_work_dir();
        options.env = child_environment(env);
        options.output = platform::ChildOptions::Output::Pipe;
        options.hide_window = true;
        platform::ChildProcess child = platform::ChildProcess::start(options);
        const RegisteredChild registered(child);

        OutputCollector collector(message_callback);
        std::optional<int> exit_code;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ReadersDone readers_done;
        {
            std::jthread out_reader([&] {
                pump(child, false, collector);
                readers_done.finish();
            });
            std::jthread err_reader([&] {
                pump(child, true, collector);
                readers_done.finish();
            });
            KillOnUnwind guard{child};
            // Waiting here while the readers run lets the time limit end a child that
            // never closes its streams; killing its group ends the readers as well.
            exit_code = child.wait(timeout);
            // Except for a process that left the group (a grandchild in a session of its
            // own): it may hold the pipes for ever. The readers get until the time limit
            // (after a kill, a moment to take what is already in the pipes), then are let go.
            const auto after_kill = std::chrono::steady_clock::now() + DRAIN_AFTER_KILL;
            const auto drain_until = commands_cancelled() ? after_kill : std::max(deadline, after_kill);
            if (!readers_done.wait_until(2, drain_until)) child.stop_reading();
        }
        if (!exit_code) {
            KR_LOG_ERROR("命令执行超时，已终止: {}", command_text);
            return std::nullopt;
        }
        if (*exit_code != 0) {
            if (commands_cancelled()) KR_LOG_WARNING("命令已取消并终止: {}", command_text);
            return std::nullopt;
        }
        return output_text::trim(collector.result());
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, "执行命令失败");
        return std::nullopt;
    }
}

std::optional<int> run_command_with_code(const std::vector<std::string>& commands,
                                         const std::optional<std::filesystem::path>& cwd, bool quiet, bool mute,
                                         const EnvOverrides& env) {
    try {
        const std::string command_text = log_safety::outside_text(join_command(commands));
        if (!mute) KR_LOG_INFO("{}", command_text);
        if (refuse_when_cancelled(command_text)) return std::nullopt;
        platform::ChildOptions options;
        options.argv = commands;
        options.cwd = cwd ? *cwd : os_utils::get_work_dir();
        options.env = child_environment(env);
        options.output = quiet ? platform::ChildOptions::Output::Null : platform::ChildOptions::Output::Inherit;
        options.hide_window = false;
        platform::ChildProcess child = platform::ChildProcess::start(options);
        const RegisteredChild registered(child);
        return child.wait();
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, "执行命令失败");
        return std::nullopt;
    }
}

void shutdown_sys(int seconds) { run_command_with_code(platform::shutdown_command(seconds)); }

void cancel_shutdown_sys() { run_command_with_code(platform::cancel_shutdown_command()); }

}  // namespace korvane::cmd_utils
