#include "korvane/utils/app_utils.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/output_text.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace korvane::app_utils {

namespace fs = std::filesystem;

namespace {

std::string read_all(platform::ChildProcess& child, bool from_stderr) {
    std::string data;
    char buf[4096];
    for (;;) {
        const std::size_t n = from_stderr ? child.read_stderr(buf, sizeof buf) : child.read_stdout(buf, sizeof buf);
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

std::string last_word(const std::string& text) {
    const auto end = text.find_last_not_of(" \t\n\r\f\v");
    if (end == std::string::npos) return {};
    const auto start = text.find_last_of(" \t\n\r\f\v", end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// One pass over the text, no regular expression: a sequence with very many
// parameter bytes must not recurse once per byte (std::regex does, and overflows
// the stack). Matches ANSI_ESCAPE_PATTERN: ESC "[", bytes 0x30-0x3F, bytes
// 0x20-0x2F, one final byte 0x40-0x7E; an unterminated sequence stays as it is.
std::string strip_ansi_sequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
            while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
            if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
                i = j + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

void start_korvane(bool restart) {
    const fs::path work_dir = os_utils::get_work_dir();
    const fs::path launcher = work_dir / platform::launcher_exe_name();
    std::error_code ec;
    if (!fs::is_regular_file(launcher, ec)) {
        KR_LOG_ERROR("启动器不存在: {}", log_safety::escape_control(platform::path_to_utf8(launcher)));
    } else {
        try {
            // Started directly, never through a shell: the path cannot change what runs.
            platform::start_detached({platform::path_to_utf8(launcher)}, work_dir);
            KR_LOG_INFO("已启动启动器: {}", log_safety::escape_control(platform::path_to_utf8(launcher)));
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, "启动启动器失败");
        }
    }
    if (restart) {
        // Ends at once. Worker threads of the caller may still run, so static destructors
        // are skipped (_Exit); what must survive is flushed first. Settings are saved on
        // every change and need nothing here.
        try {
            log_utils::log().flush();
        } catch (...) {
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

std::string get_exe_version(const fs::path& exe_path, std::chrono::milliseconds timeout) {
    try {
        std::error_code ec;
        if (!fs::is_regular_file(exe_path, ec)) return {};

        auto env = platform::environment_copy();
        env["__COMPAT_LAYER"] = "RunAsInvoker";
        env[KR_LAUNCHER_RESET_ENV_VAR] = "1";

        platform::ChildOptions options;
        // Absolute, so that a bare file name is never looked up on the search path.
        options.argv = {platform::path_to_utf8(fs::absolute(exe_path)), "--version"};
        options.env = std::move(env);
        options.output = platform::ChildOptions::Output::Pipe;
        options.hide_window = true;
        platform::ChildProcess child = platform::ChildProcess::start(options);

        std::string out;
        std::optional<int> exit_code;
        {
            std::jthread out_reader([&] { out = read_all(child, false); });
            std::jthread err_reader([&] { read_all(child, true); });  // drained so the child never blocks on it
            exit_code = child.wait(timeout);
        }
        if (!exit_code) {
            KR_LOG_WARNING("获取版本超时，已终止: {}", log_safety::escape_control(platform::path_to_utf8(exe_path)));
            return {};
        }
        return last_word(strip_ansi_sequences(output_text::drop_invalid_utf8(out)));
    } catch (const std::exception& e) {
        KR_LOG_DEBUG("获取版本失败 {}: {}", log_safety::escape_control(platform::path_to_utf8(exe_path)), e.what());
        return {};
    }
}

}  // namespace korvane::app_utils
