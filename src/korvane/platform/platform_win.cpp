// Process control, environment and locale on Windows.
//
// Children of ChildProcess run inside a job object of their own (when the system allows
// it), so that a kill also ends what they started: a grandchild that still holds our
// pipes would otherwise keep the readers waiting after the child is gone.

#include "korvane/platform/platform.h"
#include "korvane/platform/new_files.h"
#include "korvane/platform/root_certificates.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <mutex>

namespace korvane::platform {

namespace {

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "UTF-8 to UTF-16");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string to_utf8(const wchar_t* text, std::size_t len) {
    if (len == 0) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "UTF-16 to UTF-8");
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

std::string to_utf8(const std::wstring& text) { return to_utf8(text.data(), text.size()); }

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A handle closed at the end of its scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset() {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// One argument quoted the way the C runtime splits a command line back into argv.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');  // escape them and the quote
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // before the closing quote
    line += L'"';
}

// CreateProcess looks a bare program name up in our own folder and in the current
// directory before the system folder, so a "where.exe" or "ping.exe" lying in the work
// directory would run instead of the system's. A bare name is therefore resolved here:
// the system folder, the Windows folder, then the absolute entries of PATH. A name with
// a folder part is left to CreateProcess (empty result). Throws ERROR_FILE_NOT_FOUND
// when nothing matches.
std::wstring resolve_program(const std::string& program) {
    const std::wstring name = to_wide(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return {};
    const bool has_extension = name.find(L'.') != std::wstring::npos;
    std::vector<std::wstring> folders;
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(buf, n);
    n = ::GetWindowsDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(buf, n);
    if (const auto path = get_env_var("PATH")) {
        const std::wstring list = to_wide(*path);
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(L';', start);
            if (end == std::wstring::npos) end = list.size();
            std::wstring entry = list.substr(start, end - start);
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
            if (fs::path(entry).is_absolute()) folders.push_back(entry);
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        fs::path candidate = fs::path(folder) / name;
        if (!has_extension) candidate += L".exe";
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.wstring();
    }
    throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), "cannot find '" + program + "'");
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += L' ';
        append_quoted(line, to_wide(arg));
    }
    return line;
}

// UTF-16 environment block: sorted by name without regard to case, each "NAME=value\0", ending "\0".
std::wstring environment_block(const std::map<std::string, std::string>& env) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [k, v] : env) entries.emplace_back(to_wide(k), to_wide(v));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [k, v] : entries) {
        block += k;
        block += L'=';
        block += v;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

Handle open_nul(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_last_error("open NUL");
    return Handle(h);
}

// A pipe whose write end the child inherits; our read end stays ours.
void make_pipe(Handle& our_read, Handle& child_write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) throw_last_error("CreatePipe");
    our_read = Handle(r);
    child_write = Handle(w);
    if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) throw_last_error("SetHandleInformation");
}

}  // namespace

// ---- environment -------------------------------------------------------------

std::optional<std::string> get_env_var(const std::string& key) {
    const std::wstring name = to_wide(key);
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
    value.resize(n);
    return to_utf8(value);
}

void set_env_var(const std::string& key, const std::string& value) {
    // _wputenv_s keeps the C runtime's copy (getenv) and the process block in step.
    _wputenv_s(to_wide(key).c_str(), to_wide(value).c_str());
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    return _wfopen(path.c_str(), to_wide(mode).c_str());
}

void copy_file_times(const fs::path& src, const fs::path& dst) {
    // Modification time through the library; Windows keeps no separate change of
    // access time that the payload needs.
    fs::last_write_time(dst, fs::last_write_time(src));
}

void apply_unix_mode(const fs::path&, unsigned) {}

fs::path resolve_file_link(const fs::path& path) {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
    // Opening follows the whole chain; the handle then names the file it ends at.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_CANT_RESOLVE_FILENAME) {
            throw std::system_error(static_cast<int>(ERROR_CANT_RESOLVE_FILENAME), std::system_category(),
                                    path_to_utf8(path));
        }
        return path;  // the target is missing
    }
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    if (n >= name.size()) {
        name.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    }
    ::CloseHandle(h);
    if (n == 0 || n >= name.size()) return path;
    name.resize(n);
    // "\\?\C:\dir\file" or "\\?\UNC\server\share\file"
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + name.substr(8));
    if (name.rfind(L"\\\\?\\", 0) == 0) return fs::path(name.substr(4));
    return fs::path(name);
}

void replace_file_keeping_mode(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    const bool read_only = exists && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !::SetFileAttributesW(to.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        ec.assign(static_cast<int>(::GetLastError()), std::system_category());
        return;
    }
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ec.assign(static_cast<int>(::GetLastError()), std::system_category());
        if (read_only) ::SetFileAttributesW(to.c_str(), attrs);  // the old file stays as it was
        return;
    }
    if (exists && (attrs & kept) != 0) {
        const DWORD now = ::GetFileAttributesW(to.c_str());
        if (now != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(to.c_str(), (now & ~kept) | (attrs & kept));
    }
}

std::optional<std::string> system_ca_directory() { return std::nullopt; }

std::vector<std::string> system_root_certificates() {
    std::vector<std::string> certificates;
    // Also the roots Windows Update has fetched so far; not those it would fetch on demand.
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return certificates;
    PCCERT_CONTEXT context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(store, context)) != nullptr) {
        if ((context->dwCertEncodingType & X509_ASN_ENCODING) != 0 && context->cbCertEncoded > 0) {
            certificates.emplace_back(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
        }
    }
    ::CertCloseStore(store, 0);
    return certificates;
}

void set_current_thread_name(const std::string& name) {
    // Looked up at run time: systems before Windows 10 1607 lack the function, and
    // MinGW's headers do not declare it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(::GetCurrentThread(), to_wide(name).c_str());
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::map<std::string, std::string> environment_copy() {
    std::map<std::string, std::string> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::wstring entry(p);
        const auto eq = entry.find(L'=', 1);  // names like "=C:" start with '='; they are skipped
        if (entry[0] == L'=' || eq == std::wstring::npos) continue;
        env.emplace(to_utf8(entry.substr(0, eq)), to_utf8(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

// ---- processes -------------------------------------------------------------

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

bool is_process_alive(Pid pid) {
    if (pid <= 0) return false;
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // it exists but is not ours to look at
    return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

fs::path current_executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw_last_error("GetModuleFileNameW");
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> user_locale_name() {
    wchar_t buf[LOCALE_NAME_MAX_LENGTH];
    const int n = ::GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH);
    if (n <= 0) return std::nullopt;
    return to_utf8(buf, static_cast<std::size_t>(n - 1));  // n counts the terminating null
}

struct ChildProcess::Impl {
    Handle process;
    Handle job;
    Pid pid = -1;
    Handle out;
    Handle err;
    std::atomic<bool> reading_stopped{false};
    std::mutex mutex;  // guards the wait state below
    bool finished = false;
    int exit_code = -1;

    void collect_locked() {
        DWORD code = 0;
        exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
        finished = true;
    }

    void kill_locked() {
        if (finished) return;
        if (job) ::TerminateJobObject(job.get(), 1);
        ::TerminateProcess(process.get(), 1);
    }
};

namespace {

// A new process that ends before it has been set up, without a status of its own,
// fails CreateProcess with ERROR_INTERNAL_ERROR. None of its code has run then (the
// loader could not map its image; seen with compatibility layers under load), so a
// second attempt is safe and usually starts it.
BOOL create_process(const std::wstring& program, std::wstring& line, BOOL inherit, DWORD flags, void* env,
                    const std::wstring& cwd, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const BOOL ok = ::CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr, inherit,
                                         flags, env, cwd.empty() ? nullptr : cwd.c_str(), si, pi);
        if (ok || ::GetLastError() != ERROR_INTERNAL_ERROR || attempt == attempts) return ok;
        ::Sleep(50 * attempt);
    }
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
    if (impl_ != nullptr) {
        {
            std::lock_guard lock(impl_->mutex);
            if (!impl_->finished) {
                impl_->kill_locked();
                ::WaitForSingleObject(impl_->process.get(), INFINITE);
                impl_->collect_locked();
            }
        }
        delete impl_;
    }
}

ChildProcess ChildProcess::start(const ChildOptions& options) {
    if (options.argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");

    auto impl = std::make_unique<Impl>();
    const std::wstring program = resolve_program(options.argv.front());
    std::wstring line = command_line(options.argv);
    std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
    std::wstring env_block;
    if (options.env) env_block = environment_block(*options.env);

    Handle in_read;
    Handle out_write;
    Handle err_write;
    Handle null_out;
    std::vector<HANDLE> inherited;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (options.hide_window) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    if (options.output != ChildOptions::Output::Inherit) {
        in_read = open_nul(GENERIC_READ);
        if (options.output == ChildOptions::Output::Pipe) {
            make_pipe(impl->out, out_write);
            make_pipe(impl->err, err_write);
            si.StartupInfo.hStdOutput = out_write.get();
            si.StartupInfo.hStdError = err_write.get();
            inherited = {in_read.get(), out_write.get(), err_write.get()};
        } else {
            null_out = open_nul(GENERIC_WRITE);
            si.StartupInfo.hStdOutput = null_out.get();
            si.StartupInfo.hStdError = null_out.get();
            inherited = {in_read.get(), null_out.get()};
        }
        si.StartupInfo.hStdInput = in_read.get();
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    }

    // Only the handles named here reach the child, not those of children started at
    // the same time on other threads (they would hold those pipes open).
    std::unique_ptr<char[]> attr_storage;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attr_storage = std::make_unique<char[]>(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
        if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
            throw_last_error("InitializeProcThreadAttributeList");
        }
        if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(si.lpAttributeList);
            throw_last_error("UpdateProcThreadAttribute");
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION pi{};
    const BOOL ok = create_process(program, line, inherited.empty() ? FALSE : TRUE, flags, options.env ? env_block.data() : nullptr, cwd,
                                   &si.StartupInfo, &pi);
    const DWORD create_error = ::GetLastError();
    if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) {
        throw std::system_error(static_cast<int>(create_error), std::system_category(),
                                "cannot start '" + options.argv.front() + "'");
    }
    impl->process = Handle(pi.hProcess);
    Handle thread(pi.hThread);
    impl->pid = static_cast<Pid>(pi.dwProcessId);

    // Everything the child starts stays in its job, so a kill reaches all of it. A system
    // that refuses the job (an outer job without nesting) falls back to ending the child alone.
    if (options.output != ChildOptions::Output::Inherit) {
        Handle job(::CreateJobObjectW(nullptr, nullptr));
        if (job && ::AssignProcessToJobObject(job.get(), impl->process.get())) impl->job = std::move(job);
    }
    ::ResumeThread(thread.get());

    ChildProcess child;
    child.impl_ = impl.release();
    return child;
}

Pid ChildProcess::pid() const { return impl_ != nullptr ? impl_->pid : -1; }

namespace {
std::size_t read_handle(HANDLE h, const std::atomic<bool>& stopped, char* buf, std::size_t len) {
    if (h == nullptr || len == 0 || stopped.load()) return 0;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, 1u << 20));
    if (!::ReadFile(h, buf, want, &n, nullptr)) return 0;  // ERROR_BROKEN_PIPE: every writer is gone
    return n;
}
}  // namespace

std::size_t ChildProcess::read_stdout(char* buf, std::size_t len) {
    return impl_ != nullptr ? read_handle(impl_->out.get(), impl_->reading_stopped, buf, len) : 0;
}

std::size_t ChildProcess::read_stderr(char* buf, std::size_t len) {
    return impl_ != nullptr ? read_handle(impl_->err.get(), impl_->reading_stopped, buf, len) : 0;
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (impl_ == nullptr) return std::nullopt;
    // The wait itself runs without the lock, so that kill() from another thread gets through.
    DWORD limit = INFINITE;
    if (timeout) {
        const auto ms = std::max<std::int64_t>(0, timeout->count());
        limit = static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1));
    }
    const DWORD r = ::WaitForSingleObject(impl_->process.get(), limit);
    std::lock_guard lock(impl_->mutex);
    if (r == WAIT_OBJECT_0) {
        if (!impl_->finished) impl_->collect_locked();
        return impl_->exit_code;
    }
    impl_->kill_locked();
    ::WaitForSingleObject(impl_->process.get(), INFINITE);
    impl_->collect_locked();
    return std::nullopt;
}

void ChildProcess::kill() {
    if (impl_ == nullptr) return;
    std::lock_guard lock(impl_->mutex);
    impl_->kill_locked();
}

void ChildProcess::stop_reading() {
    if (impl_ == nullptr) return;
    impl_->reading_stopped.store(true);
    // A process that broke away from the job may still hold the pipes: end blocked reads.
    if (impl_->out) ::CancelIoEx(impl_->out.get(), nullptr);
    if (impl_->err) ::CancelIoEx(impl_->err.get(), nullptr);
}

void start_detached(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
    if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");
    const std::wstring program = resolve_program(argv.front());
    std::wstring line = command_line(argv);
    const std::wstring dir = cwd ? cwd->wstring() : std::wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD base_flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    // Leave our job when allowed, so that the program outlives us even when whoever
    // started us ends the job with us.
    BOOL ok = create_process(program, line, FALSE, base_flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, dir, &si, &pi);
    if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) ok = create_process(program, line, FALSE, base_flags, nullptr, dir, &si, &pi);
    if (!ok) throw_last_error("cannot start '" + argv.front() + "'");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

// ---- advisory file locks -------------------------------------------------------

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

FileLock FileLock::acquire(const fs::path& path, std::chrono::milliseconds wait) {
    // Other openers may read, write and delete the file: only the byte-range lock excludes.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.get()) throw_last_error("cannot open lock file '" + path_to_utf8(path) + "'");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED region{};
        if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region)) {
            FileLock lock;
            lock.handle_ = reinterpret_cast<std::intptr_t>(file.release());
            return lock;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION) throw_last_error("cannot lock '" + path_to_utf8(path) + "'");
        if (std::chrono::steady_clock::now() >= deadline) return FileLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void FileLock::release() {
    if (handle_ == kNoHandle) return;
    // closing the handle releases its locks
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNoHandle;
}

// ---- broken connections ---------------------------------------------------------

// A write on a dropped connection returns an error on Windows; there is no signal to hold.
BrokenPipeGuard::BrokenPipeGuard() = default;
BrokenPipeGuard::~BrokenPipeGuard() = default;

// ---- new files beneath an open folder ----------------------------------------------
// Not offered here: the index needs the file status as libgit2 reads it on Windows, so the
// first checkout stays with libgit2's own.

FolderHandle::~FolderHandle() = default;
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    handle_ = std::exchange(other.handle_, -1);
    return *this;
}
std::optional<FolderHandle> open_folder_for_new_files(const fs::path&) { return std::nullopt; }
FolderHandle FolderHandle::open_subfolder(const std::string&) const { return {}; }
bool FolderHandle::make_folder(const std::string&) const { return false; }
void FolderHandle::remove_regular_file(const std::string&) const {}
std::optional<NewFileStatus> FolderHandle::create_new_file(const std::string&, const char*, std::size_t, bool) const {
    return std::nullopt;
}

}  // namespace korvane::platform
