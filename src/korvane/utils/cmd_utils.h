#pragma once
// Running outside programs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cmd_utils {

using MessageCallback = std::function<void(const std::string&)>;
// Variables set (or replaced) in one child's environment on top of the inherited one;
// the installer's own environment stays as it is.
using EnvOverrides = std::map<std::string, std::string>;

// Time limit after which a child of run_command is killed (with everything it started in
// its process group / job) and the call fails. Dependency installs with uv can take long on
// slow mirrors, so the limit only guards against a child that never ends.
inline constexpr std::chrono::seconds RUN_COMMAND_TIMEOUT{3600};

// Runs the program directly (no shell) in `cwd` (null: the work directory). Each output line
// (both streams) is trimmed of whitespace and then of double quotes; blank lines are skipped;
// the rest is logged (standard output info, standard error error), handed to the callback
// (first the command line itself; calls come from reader threads) and collected in reading
// order. Exit code 0 gives the collected text, anything else null; a start failure is logged
// as "执行命令失败". Bytes that are not UTF-8 are dropped. The call returns by the time limit
// even when a process that escaped the child's group still holds its output streams.
std::optional<std::string> run_command(const std::vector<std::string>& commands,
                                       const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                       const MessageCallback& message_callback = nullptr,
                                       std::chrono::milliseconds timeout = RUN_COMMAND_TIMEOUT,
                                       const EnvOverrides& env = {});
// Exit code of the program, null when it cannot be started. quiet: output to the null
// device, otherwise to our own streams; mute: the command line is not logged. No time limit.
std::optional<int> run_command_with_code(const std::vector<std::string>& commands,
                                         const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                         bool quiet = false, bool mute = false, const EnvOverrides& env = {});
// Ends every child that run_command or run_command_with_code runs now, each with everything
// it started (its process group here, its job object on Windows), and refuses to start any
// further command (the call fails at once, as a program that cannot be started) until
// allow_commands(). For closing the program during an install: the abandoned run must leave
// no child running on, and must not go on with its next command. Any thread.
void cancel_running_commands();
bool commands_cancelled();
void allow_commands();
// Run directly, not through a shell (see platform::shutdown_command).
void shutdown_sys(int seconds);
void cancel_shutdown_sys();

}  // namespace korvane::cmd_utils
