#pragma once
// Every operating-system specific of the core lives behind this header.
//
// Pure parts (names, command lines) take the OS they describe as a parameter so
// that both sides are tested on any host; kHostOs is the side this build runs on.
// Process control is implemented in platform_win.cpp / platform_posix.cpp.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::platform {

namespace fs = std::filesystem;

enum class OsKind { Windows, Posix };
#ifdef _WIN32
inline constexpr OsKind kHostOs = OsKind::Windows;
#else
inline constexpr OsKind kHostOs = OsKind::Posix;
#endif

// ---- UTF-8 text <-> path -----------------------------------------------------
// Paths are built from UTF-8 text through these two (never the ANSI code page).
inline fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---- name tables ---------------------------------------------------------
std::string exe_suffix(OsKind os = kHostOs);                 // ".exe" / ""
std::string uv_exe_name(OsKind os = kHostOs);                // "uv.exe" / "uv"
std::string uv_archive_name(OsKind os = kHostOs);            // "uv-x86_64-pc-windows-msvc.zip" / "uv-<arch>-unknown-linux-gnu.zip"
std::string python_archive_name(const std::string& python_version, OsKind os = kHostOs);
fs::path venv_python_rel_path(OsKind os = kHostOs);          // ".venv/Scripts/python.exe" / ".venv/bin/python"
fs::path venv_pythonw_rel_path(OsKind os = kHostOs);         // ".venv/Scripts/pythonw.exe" / ".venv/bin/python"
std::string env_script_name(OsKind os = kHostOs);            // "env.bat" / "env.sh"
std::string env_script_content(const std::string& python_path, OsKind os = kHostOs);
std::string launcher_exe_name(OsKind os = kHostOs);          // "Korvane-Launcher(.exe)"
std::string runtime_launcher_exe_name(OsKind os = kHostOs);  // "Korvane-RuntimeLauncher(.exe)"
std::string backup_exe_suffix(OsKind os = kHostOs);          // ".bak.exe" / ".bak"
std::string settings_line_end(OsKind os = kHostOs);          // "\r\n" / "\n"
bool is_drive_root(const std::string& path, OsKind os = kHostOs);

// ---- command-line builders -------------------------------------------------
std::vector<std::string> find_on_path_command(const std::string& program, OsKind os = kHostOs);  // where uv / which -a uv
// One echo request with a one-second limit. Throws std::invalid_argument for a host that is
// empty, begins with '-' or holds whitespace or control characters (it would read as an option).
std::vector<std::string> ping_command(const std::string& host, OsKind os = kHostOs);
std::vector<std::string> shutdown_command(int seconds, OsKind os = kHostOs);
std::vector<std::string> cancel_shutdown_command(OsKind os = kHostOs);

// ---- errors --------------------------------------------------------------
// True for the "file is locked / in use" family (Windows 5 and 32; EACCES, EBUSY, ETXTBSY).
bool is_locked_error(const std::error_code& ec);
bool is_locked_error_code(int code, OsKind os = kHostOs);

// ---- environment -------------------------------------------------------------
// Value of one variable of this process's environment (UTF-8), nullopt when unset.
std::optional<std::string> get_env_var(const std::string& key);
// A copy of this process's whole environment (UTF-8).
std::map<std::string, std::string> environment_copy();
// Sets one variable of this process's environment (UTF-8); children inherit it.
void set_env_var(const std::string& key, const std::string& value);

// ---- files -------------------------------------------------------------------
// std::fopen for a path of any characters (wide API on Windows); mode as for fopen
// ("rb", "wb", "ab", "wbx", ...). Null with errno set on failure.
std::FILE* open_file(const fs::path& path, const char* mode);
// Copies the access and modification times of src to dst (nanoseconds where the
// system keeps them). Throws std::system_error.
void copy_file_times(const fs::path& src, const fs::path& dst);
// Applies the permission bits a Unix archiver recorded for an extracted file;
// nothing on Windows, where files carry no such bits.
void apply_unix_mode(const fs::path& path, unsigned mode);
// The file a path finally names when the path is a symbolic link (or a chain of them,
// or on Windows any reparse point such as a junction): a settings file linked to one
// shared by several installations is written there, and the link stays. A path that is
// no link, or a link whose target is missing, comes back unchanged. Throws
// std::system_error for a loop of links.
fs::path resolve_file_link(const fs::path& path);
// Puts the file `from` in the place of `to` in one step (a rename in the same folder),
// with the permissions `to` had: a read-only file stays read-only (Windows refuses to
// replace a read-only file, so its attribute is lifted for the moment of the replace
// and put back). On failure `to` is as it was and ec says why.
void replace_file_keeping_mode(const fs::path& from, const fs::path& to, std::error_code& ec);
// The folder of the system's trusted CA certificates for libraries that take a
// folder (libcurl's CAPATH, libgit2's certificate locations); nullopt where the
// system store is reached otherwise (Windows).
std::optional<std::string> system_ca_directory();

// A local path as a file:// URL that every reader takes as local, whatever the path holds
// (a ':' in a bare path reads as an SSH address "host:path"). The path must be absolute,
// as UTF-8 text. Bytes other than letters, digits, "-._~/" (and a Windows drive's ':')
// are percent-encoded; backslashes become '/'.
//   Posix:   "/work/a:b c"        -> "file:///work/a%3Ab%20c"
//   Windows: "C:\\Users\\a b"      -> "file:///C:/Users/a%20b"
//            "\\\\server\\share\\x" -> "file://server/share/x"
std::string file_url_from_path(const std::string& absolute_path, OsKind os = kHostOs);

// An exclusive advisory lock on a file (flock on POSIX, LockFileEx on Windows), held until
// the object is released or destroyed. Two locks conflict even within one process (each
// holds its own open file); a program that does not ask for the lock is not stopped by it.
// The system drops the lock when its holder dies, however it ends.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens (creating when missing) the file and waits up to `wait` for the lock. When
    // another holder keeps it past the wait, the result is not held. Throws
    // std::system_error when the file cannot be opened or locked for another reason.
    static FileLock acquire(const fs::path& path, std::chrono::milliseconds wait);
    bool held() const { return handle_ != kNoHandle; }
    void release();

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
};

// While an object of this class lives, a write on a connection that the peer has dropped
// fails on the calling thread with an error instead of ending the process. POSIX raises
// SIGPIPE for such a write, and libgit2 writes to its sockets without suppressing it, so a
// server or proxy that hangs up mid-handshake would end the whole program. The signal is
// blocked for this thread only (a process-wide "ignore" would be inherited by the programs
// we start) and one it left pending is discarded. Windows has no such signal.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    bool active_ = false;        // this object blocked the signal and restores the mask
    bool was_pending_ = false;   // a pending signal from before is not ours to discard
    unsigned char old_mask_[128] = {};  // the thread's signal mask before (sigset_t on POSIX)
};

// ---- threads -----------------------------------------------------------------
// Names the calling thread for debuggers and process listings (Linux keeps the
// first 15 bytes of the name).
void set_current_thread_name(const std::string& name);

// ---- clock -------------------------------------------------------------------
// Broken-down local time of t (thread-safe).
std::tm local_time(std::time_t t);

// ---- processes -------------------------------------------------------------
using Pid = std::int64_t;
Pid current_pid();
bool is_process_alive(Pid pid);
fs::path current_executable_path();
// User's locale name (e.g. "zh_CN"); empty text when none is set; nullopt when it cannot be queried.
// POSIX: the first non-empty of LC_ALL, LC_MESSAGES, LANG without codeset and modifier
// ("zh_CN.UTF-8@x" -> "zh_CN"); empty text when all three are unset or empty; never nullopt.
std::optional<std::string> user_locale_name();

struct ChildOptions {
    std::vector<std::string> argv;          // program and arguments, no shell
    std::optional<fs::path> cwd;
    // Full environment of the child; nullopt inherits the parent's.
    std::optional<std::map<std::string, std::string>> env;
    enum class Output { Pipe, Inherit, Null } output = Output::Pipe;
    bool hide_window = true;                // Windows: CREATE_NO_WINDOW + SW_HIDE
};

// A running child. With Output::Pipe both streams are readable until end of file;
// the two streams may be read on two threads while a third waits.
// POSIX: with Output::Pipe or Null the child leads a process group of its own (stdin is the
// null device) and kill() ends the whole group; with Output::Inherit it stays in ours
// (it may share our terminal) and only the child itself is killed.
// Destroying a child that was not waited for kills it and reaps it.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Throws std::system_error when the program cannot be started.
    static ChildProcess start(const ChildOptions& options);

    Pid pid() const;
    // Blocking reads of raw bytes; 0 at end of stream (or on a read error, or without a pipe).
    std::size_t read_stdout(char* buf, std::size_t len);
    std::size_t read_stderr(char* buf, std::size_t len);
    // Waits for the end; with a timeout the child is killed when it runs past it,
    // and nullopt is returned. Otherwise the exit code (a signal gives 128+signal).
    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void kill();
    // Ends the reading of both streams: blocked and later reads return 0. A process that
    // left the child's group (a grandchild in a session of its own) may hold the pipes open
    // for ever; killing the group does not reach it, so the readers must be let go.
    void stop_reading();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// Starts a program detached from this process (new session / no console), no shell.
// Its standard streams are the null device; it is not a child we have to reap.
// Throws std::system_error when it cannot be started.
void start_detached(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt);

}  // namespace korvane::platform
