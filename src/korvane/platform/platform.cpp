// Name tables, command-line builders and error classes of both operating systems.
// Nothing here touches the running system, so both sides are testable on any host.

#include "korvane/platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace korvane::platform {

namespace {

// Architecture word of the POSIX archive names, fixed by the build.
constexpr const char* posix_arch() {
#if defined(__aarch64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

bool is_windows(OsKind os) { return os == OsKind::Windows; }

// Number of code points of a UTF-8 text (continuation bytes are not counted).
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// POSIX shell double-quoted form: \ " $ ` are escaped, everything else is literal.
std::string shell_double_quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string exe_suffix(OsKind os) { return is_windows(os) ? ".exe" : ""; }

std::string uv_exe_name(OsKind os) { return "uv" + exe_suffix(os); }

std::string uv_archive_name(OsKind os) {
    if (is_windows(os)) return "uv-x86_64-pc-windows-msvc.zip";
    return std::string("uv-") + posix_arch() + "-unknown-linux-gnu.zip";
}

std::string python_archive_name(const std::string& python_version, OsKind os) {
    if (is_windows(os)) return "cpython-" + python_version + ".zip";
    return "cpython-" + python_version + "-" + posix_arch() + "-linux.zip";
}

fs::path venv_python_rel_path(OsKind os) {
    return is_windows(os) ? fs::path(".venv") / "Scripts" / "python.exe" : fs::path(".venv") / "bin" / "python";
}

fs::path venv_pythonw_rel_path(OsKind os) {
    return is_windows(os) ? fs::path(".venv") / "Scripts" / "pythonw.exe" : fs::path(".venv") / "bin" / "python";
}

std::string env_script_name(OsKind os) { return is_windows(os) ? "env.bat" : "env.sh"; }

std::string env_script_content(const std::string& python_path, OsKind os) {
    // One line, no line end after it.
    if (is_windows(os)) {
        // Inside the quotes only '%' still means something to cmd: "%%" keeps a literal one.
        std::string escaped;
        for (char c : python_path) {
            escaped += c;
            if (c == '%') escaped += '%';
        }
        return "set \"PYTHON=" + escaped + "\"";
    }
    return "export PYTHON=" + shell_double_quoted(python_path);
}

std::string launcher_exe_name(OsKind os) { return "Korvane-Launcher" + exe_suffix(os); }

std::string runtime_launcher_exe_name(OsKind os) { return "Korvane-RuntimeLauncher" + exe_suffix(os); }

std::string backup_exe_suffix(OsKind os) { return is_windows(os) ? ".bak.exe" : ".bak"; }

std::string settings_line_end(OsKind os) { return is_windows(os) ? "\r\n" : "\n"; }

bool is_drive_root(const std::string& path, OsKind os) {
    if (is_windows(os)) return utf8_length(path) <= 3;
    // "/" (however many slashes) is the only root; an empty text is no path at all.
    return !path.empty() && path.find_first_not_of('/') == std::string::npos;
}

std::string file_url_from_path(const std::string& absolute_path, OsKind os) {
    std::string path = absolute_path;
    std::string authority;
    if (is_windows(os)) {
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.rfind("//", 0) == 0) {
            // UNC "\\\\server\\share\\...": the server is the URL's host
            const auto end = path.find('/', 2);
            authority = path.substr(2, end == std::string::npos ? std::string::npos : end - 2);
            path = end == std::string::npos ? "/" : path.substr(end);
        } else {
            path.insert(path.begin(), '/');  // "/C:/..."
        }
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://" + authority;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        const bool drive_colon = is_windows(os) && authority.empty() && i == 2 && c == ':';
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || drive_colon) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::vector<std::string> find_on_path_command(const std::string& program, OsKind os) {
    if (is_windows(os)) return {"where", program};
    return {"which", "-a", program};
}

std::vector<std::string> ping_command(const std::string& host, OsKind os) {
    if (host.empty() || host.front() == '-') {
        throw std::invalid_argument("not a host name: '" + host + "'");
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F) throw std::invalid_argument("not a host name: '" + host + "'");
    }
    if (is_windows(os)) return {"ping", "-n", "1", "-w", "1000", host};
    return {"ping", "-c", "1", "-W", "1", host};
}

std::vector<std::string> shutdown_command(int seconds, OsKind os) {
    if (seconds < 0) seconds = 0;
    if (is_windows(os)) return {"shutdown", "/s", "/t", std::to_string(seconds)};
    // POSIX shutdown counts in whole minutes: round up so it never comes early.
    const int minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
    return {"shutdown", "-h", "+" + std::to_string(minutes)};
}

std::vector<std::string> cancel_shutdown_command(OsKind os) {
    if (is_windows(os)) return {"shutdown", "/a"};
    return {"shutdown", "-c"};
}

bool is_locked_error_code(int code, OsKind os) {
    if (is_windows(os)) return code == 5 || code == 32;  // access denied, sharing violation
#ifdef _WIN32
    // errno numbers of the POSIX side as they are on Linux.
    return code == 13 || code == 16 || code == 26;
#else
    return code == EACCES || code == EBUSY || code == ETXTBSY;
#endif
}

bool is_locked_error(const std::error_code& ec) {
    if (!ec) return false;
    if (ec.category() == std::system_category()) return is_locked_error_code(ec.value(), kHostOs);
    return ec == std::errc::permission_denied || ec == std::errc::device_or_resource_busy ||
           ec == std::errc::text_file_busy;
}

// Moving hands the child over; the moved-to object's previous child (if any) is
// released as its destructor on each side defines.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

}  // namespace korvane::platform
