#pragma once
// Running outside programs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cmd_utils {

using MessageCallback = std::function<void(const std::string&)>;

// Time limit after which a child of run_command is killed and the call fails.
inline constexpr std::chrono::seconds RUN_COMMAND_TIMEOUT{3600};

std::optional<std::string> run_command(const std::vector<std::string>& commands,
                                       const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                       const MessageCallback& message_callback = nullptr,
                                       std::chrono::milliseconds timeout = RUN_COMMAND_TIMEOUT);
std::optional<int> run_command_with_code(const std::vector<std::string>& commands,
                                         const std::optional<std::filesystem::path>& cwd = std::nullopt,
                                         bool quiet = false, bool mute = false);
void shutdown_sys(int seconds);
void cancel_shutdown_sys();

}  // namespace korvane::cmd_utils
