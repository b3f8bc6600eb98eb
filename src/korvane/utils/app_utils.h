#pragma once
// Starting the installed launcher and asking an executable for its version.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::app_utils {

inline constexpr std::chrono::seconds GET_EXE_VERSION_TIMEOUT{15};

// One ANSI control sequence (ECMA-48 CSI): ESC "[" parameter bytes 0x30-0x3F,
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
inline constexpr const char* ANSI_ESCAPE_PATTERN = "\x1B\\[[0-?]*[ -/]*[@-~]";

// The text with every ANSI_ESCAPE_PATTERN sequence removed (matched without a
// regular-expression engine, so that any length is safe).
std::string strip_ansi_sequences(std::string_view text);

// Set to "1" in the environment of an executable asked for its version: our launcher
// executables then ignore the unpacked package of the program that asked.
inline constexpr const char* KR_LAUNCHER_RESET_ENV_VAR = "KORVANE_LAUNCHER_RESET_ENVIRONMENT";

// Starts the launcher of the work directory as a detached program (no shell); a missing or
// unstartable launcher is logged. With restart true the process then ends with exit code 0
// (log flushed, no static destructors: worker threads may still be running).
void start_korvane(bool restart);
// The last word of what the executable prints for "--version", colour codes removed;
// empty on any failure or when it runs past the time limit (it is then killed).
std::string get_exe_version(const std::filesystem::path& exe_path,
                            std::chrono::milliseconds timeout = GET_EXE_VERSION_TIMEOUT);

}  // namespace korvane::app_utils
