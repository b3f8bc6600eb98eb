// Process control, environment and locale on POSIX systems.

#include "korvane/platform/platform.h"
#include "korvane/platform/new_files.h"
#include "korvane/platform/root_certificates.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

// Implements the platform layer with POSIX and Linux calls: environment and file helpers, child
// processes, file locks, a SIGPIPE block and file creation beneath an open folder. A started
// child's pid and pipe ends sit in one heap object. Readers use the pipes without its mutex, while
// waiting, killing and destruction take the mutex, because a pid must not be signalled once it was
// reaped. The process, lock and folder code opens descriptors close-on-exec, so that programs
// started meanwhile do not keep them open. Process and lock failures are thrown as
// std::system_error; the folder methods report theirs by return value.
extern char** environ;

namespace korvane::platform {

namespace {

// The number is a parameter because some callers saved errno earlier or got the error as a return
// value, as from posix_spawnp.
[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// A file descriptor closed at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor to the caller without closing it; the -1 left behind makes the
    // destructor do nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// pipe2 sets close-on-exec in the same step as the creation. With a separate fcntl, a program
// started on another thread in between could inherit a write end, and the reader would not see end
// of file.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
}

Fd open_null(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "open /dev/null");
    return Fd(fd);
}

// argv / envp arrays that point into strings owned by this object.
class CStrings {
public:
    // The pointers are taken only after the strings have reached their final place, as a short
    // string may keep its text inside the object itself. items_ must not change afterwards. The
    // closing null pointer is how exec finds the end of the list.
    explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
        for (auto& s : items_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char* const* data() { return ptrs_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> ptrs_;
};

std::vector<std::string> env_lines(const std::map<std::string, std::string>& env) {
    std::vector<std::string> lines;
    lines.reserve(env.size());
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    return lines;
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string locale_name_part(const std::string& value) {
    // language[_territory][.codeset][@modifier] -> language[_territory]
    return value.substr(0, value.find_first_of(".@"));
}

}  // namespace

// ---- environment -------------------------------------------------------------

std::optional<std::string> get_env_var(const std::string& key) {
    // The text is copied at once, since a later setenv may invalidate the pointer.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_env_var(const std::string& key, const std::string& value) { ::setenv(key.c_str(), value.c_str(), 1); }

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

void copy_file_times(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), src.string());
    // utimensat expects the access time first, then the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), dst.string());
    }
}

// Only the nine permission bits are taken, so setuid, setgid, sticky and file type bits are
// dropped, and the owner can always read and write: 0100555 becomes 0555 | 0600 = 0755. A failure
// lands in ec and is ignored.
void apply_unix_mode(const fs::path& path, unsigned mode) {
    std::error_code ec;
    fs::permissions(path, static_cast<fs::perms>(mode & 0777) | fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
}

fs::path resolve_file_link(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on a chain of links
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) return current;
        // A relative target counts from the folder that holds the link: "/a/b/link" pointing to
        // "../c" continues at "/a/b/../c".
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw std::system_error(ELOOP, std::generic_category(), path.string());
}

void replace_file_keeping_mode(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    // The permissions go onto the new file before the rename, so `to` is never seen with other
    // ones. When `to` does not exist, stat fails and `from` keeps its own mode.
    if (::stat(to.c_str(), &st) == 0 && ::chmod(from.c_str(), st.st_mode & 07777) != 0) {
        ec.assign(errno, std::generic_category());
        return;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) ec.assign(errno, std::generic_category());
}

std::optional<std::string> system_ca_directory() { return std::string("/etc/ssl/certs"); }

std::vector<std::string> system_root_certificates() { return {}; }

void set_current_thread_name(const std::string& name) {
#ifdef __APPLE__
    pthread_setname_np(name.c_str());
#else
    // A name longer than 15 bytes plus terminator is refused by Linux, not shortened, hence the
    // cut here.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    // localtime would return a buffer shared by all threads; localtime_r fills our own.
    localtime_r(&t, &tm);
    return tm;
}

std::map<std::string, std::string> environment_copy() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        // Split at the first '=', so "A=b=c" gives A with the value "b=c". Entries without a name
        // are skipped, and emplace keeps the first of two entries with the same name.
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

// ---- processes -------------------------------------------------------------

Pid current_pid() { return static_cast<Pid>(::getpid()); }

bool is_process_alive(Pid pid) {
    // 0 and negative numbers address process groups, never one process.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process can be signalled. A process that
    // has ended but was not yet reaped still counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // it exists but belongs to someone else
}

fs::path current_executable_path() {
    std::error_code ec;
    // Linux appends " (deleted)" to this link's target when the running program's file was
    // removed.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::system_error(ec, "read /proc/self/exe");
    return p;
}

std::optional<std::string> user_locale_name() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset: LC_ALL="" with LANG="de_DE.UTF-8" gives "de_DE".
        if (value != nullptr && *value != '\0') return locale_name_part(value);
    }
    return std::string();
}

// Lives on the heap so that moving a ChildProcess only moves a pointer: the mutex keeps its
// address while another thread waits on it.
struct ChildProcess::Impl {
    pid_t pid = -1;
    // When true, the child's pid is also the id of its process group, so -pid addresses the group.
    bool own_group = false;
    // Read ends of the child's streams; they stay at -1 without Output::Pipe, which makes reads
    // return 0.
    Fd out;
    Fd err;
    // Readable once stop_reading() was called; readers poll it beside their stream.
    Fd wake_read;
    Fd wake_write;
    std::mutex mutex;  // guards the wait state below
    // Once true, the system may give the pid to another process, so it must not be signalled or
    // waited for again.
    bool reaped = false;
    int exit_code = -1;

    // Reaps the child when it has ended; true once it is reaped.
    bool try_reap(bool block) {
        if (reaped) return true;
        int status = 0;
        for (;;) {
            // With WNOHANG waitpid returns 0 while the child still runs. The caller holds the
            // mutex, so a kill cannot slip in between the reaping and the setting of `reaped`.
            pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
            if (r == pid) {
                reaped = true;
                exit_code = decode_status(status);
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            // ECHILD: someone else reaped it; nothing more to learn.
            reaped = true;
            exit_code = -1;
            return true;
        }
    }

    void kill_locked() {
        // The caller holds the mutex. The pid test matters because kill(-1) would signal every
        // process we may reach.
        if (reaped || pid <= 0) return;
        if (own_group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
};

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
    if (impl_ != nullptr) {
        {
            // The inner scope unlocks the mutex before the delete below destroys it. No other
            // thread may still be inside a method of this object. Killing before the blocking reap
            // keeps the destructor from waiting for the child's natural end.
            std::lock_guard lock(impl_->mutex);
            if (!impl_->reaped) {
                impl_->kill_locked();
                impl_->try_reap(true);
            }
        }
        delete impl_;
    }
}

ChildProcess ChildProcess::start(const ChildOptions& options) {
    if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");

    auto impl = std::make_unique<Impl>();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Frees the spawn structures on every way out, including a throw from make_pipe or open_null.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    // Our copies of the child's ends close when this function returns. If the write ends stayed
    // open here, the readers would never see end of file.
    Fd out_write;
    Fd err_write;
    Fd null_in;
    Fd null_out;
    // The child starts with no signal blocked and with default handling. Otherwise a program
    // started under a BrokenPipeGuard would inherit the blocked SIGPIPE, and ignored signals would
    // stay ignored across exec.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    switch (options.output) {
        case ChildOptions::Output::Pipe:
            make_pipe(impl->out, out_write);
            make_pipe(impl->err, err_write);
            make_pipe(impl->wake_read, impl->wake_write);
            null_in = open_null(O_RDONLY);
            // The duplicate on the standard number does not carry close-on-exec, so it survives
            // into the program while the original closes.
            posix_spawn_file_actions_adddup2(&actions, null_in.get(), STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
            impl->own_group = true;
            break;
        case ChildOptions::Output::Null:
            null_in = open_null(O_RDONLY);
            null_out = open_null(O_WRONLY);
            posix_spawn_file_actions_adddup2(&actions, null_in.get(), STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, null_out.get(), STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, null_out.get(), STDERR_FILENO);
            impl->own_group = true;
            break;
        case ChildOptions::Output::Inherit:
            break;
    }
    if (impl->own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    sigset_t empty_set;
    sigset_t all_set;
    sigemptyset(&empty_set);
    sigfillset(&all_set);
    posix_spawnattr_setsigmask(&attr, &empty_set);
    posix_spawnattr_setsigdefault(&attr, &all_set);
    posix_spawnattr_setflags(&attr, flags);

    std::string cwd_text;
    if (options.cwd) {
        cwd_text = options.cwd->string();
        // The folder changes in the child, not in this process. It happens before the exec, so a
        // relative program path with a slash is looked up from the new folder.
        posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());
    }

    CStrings argv(options.argv);
    std::optional<CStrings> envp;
    if (options.env) envp.emplace(env_lines(*options.env));

    pid_t pid = -1;
    // A name without a slash is searched in this process's PATH, not in the one given in
    // options.env.
    int rc = ::posix_spawnp(&pid, options.argv.front().c_str(), &actions, &attr, argv.data(),
                            envp ? envp->data() : environ);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw_errno(rc, "cannot start '" + options.argv.front() + "'");
    impl->pid = pid;

    ChildProcess child;
    child.impl_ = impl.release();
    return child;
}

Pid ChildProcess::pid() const { return impl_ != nullptr ? static_cast<Pid>(impl_->pid) : -1; }

namespace {
std::size_t read_fd(int fd, int wake_fd, char* buf, std::size_t len) {
    if (fd < 0 || len == 0) return 0;
    for (;;) {
        if (wake_fd >= 0) {
            // Waits without limit for data, the end of the stream or the wake byte. The wake end
            // is tested first, so after stop_reading() even data still in the pipe is not
            // returned.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            if (fds[1].revents != 0) return 0;  // stop_reading()
        }
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return 0;
    }
}
}  // namespace

std::size_t ChildProcess::read_stdout(char* buf, std::size_t len) {
    return impl_ != nullptr ? read_fd(impl_->out.get(), impl_->wake_read.get(), buf, len) : 0;
}

std::size_t ChildProcess::read_stderr(char* buf, std::size_t len) {
    return impl_ != nullptr ? read_fd(impl_->err.get(), impl_->wake_read.get(), buf, len) : 0;
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (impl_ == nullptr) return std::nullopt;
    // Polled without holding the lock in between, also without a time limit, so that kill()
    // from another thread (cmd_utils::cancel_running_commands) gets through at once.
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    // The pause doubles from 1 ms (1, 2, 4 ... 32) and then stays at 50, so short commands are
    // noticed quickly and long ones cost little.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            // Reaping is tried before the deadline is checked: a child that ended just in time
            // still gives its exit code, and a timeout of 0 still gets one look.
            if (impl_->try_reap(false)) return impl_->exit_code;
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                impl_->kill_locked();
                impl_->try_reap(true);
                return std::nullopt;
            }
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Only sends the signal; reaping is left to wait() or the destructor. Does nothing once the child
// was reaped.
void ChildProcess::kill() {
    if (impl_ == nullptr) return;
    std::lock_guard lock(impl_->mutex);
    impl_->kill_locked();
}

void ChildProcess::stop_reading() {
    if (impl_ == nullptr || impl_->wake_write.get() < 0) return;
    // The byte is never read: the wake end stays readable for every later read.
    const char byte = 1;
    while (::write(impl_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

// Forks twice: the middle process opens a new session, forks the program and exits, while this
// process reads the report pipe and reaps the middle one. An errno on the pipe means the start
// failed; end of file means the exec closed the last write end.
void start_detached(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");

    // Everything the forked processes use is prepared here: after fork() only
    // async-signal-safe calls are made.
    CStrings args(argv);
    const std::string cwd_text = cwd ? cwd->string() : std::string();
    Fd null_in = open_null(O_RDONLY);
    Fd null_out = open_null(O_WRONLY);
    Fd report_read;
    Fd report_write;
    make_pipe(report_read, report_write);  // carries errno of a failed start; EOF on success
    sigset_t all_set;
    sigset_t old_set;
    sigfillset(&all_set);
    // With all signals blocked across fork, no handler of this process can run in the forked
    // copies. The parent restores its mask below.
    pthread_sigmask(SIG_SETMASK, &all_set, &old_set);

    pid_t middle = ::fork();
    if (middle < 0) {
        int err = errno;
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
        throw_errno(err, "fork");
    }
    if (middle == 0) {
        // Middle process: new session, start the program, leave at once so the
        // program is adopted by init and never becomes our zombie.
        auto report = [&](int err) {
            (void)!::write(report_write.get(), &err, sizeof err);
            ::_exit(127);
        };
        if (::setsid() < 0) report(errno);
        // After the second fork the program is not the session leader, so opening a terminal does
        // not make that its controlling terminal.
        pid_t program = ::fork();
        if (program < 0) report(errno);
        if (program > 0) ::_exit(0);
        // Handling is reset before the mask is lifted, so a signal that arrived meanwhile cannot
        // reach one of our handlers. Ignored signals need this too, as exec keeps them ignored.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t empty_set;
        sigemptyset(&empty_set);
        ::sigprocmask(SIG_SETMASK, &empty_set, nullptr);
        if (::dup2(null_in.get(), STDIN_FILENO) < 0 || ::dup2(null_out.get(), STDOUT_FILENO) < 0 ||
            ::dup2(null_out.get(), STDERR_FILENO) < 0) {
            report(errno);
        }
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
        // Our other descriptors (log files, sockets) must not live on in the program.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
        // The close_range call above only marks descriptors for closing at exec, so the report
        // pipe still works if this step or the exec fails.
        if (!cwd_text.empty() && ::chdir(cwd_text.c_str()) != 0) report(errno);
        ::execvp(args.data()[0], args.data());
        report(errno);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // Must come before the read: while our own write end is open, the pipe never reaches end of
    // file.
    report_write.reset();

    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) throw_errno(err, "cannot start '" + argv.front() + "'");
    // Catches a middle process that died without a report, for example by a signal. There is no
    // errno to pass on, so ECHILD is used.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::system_error(ECHILD, std::generic_category(), "cannot start '" + argv.front() + "'");
    }
}

// ---- advisory file locks -------------------------------------------------------

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Our own lock is dropped first; overwriting the handle would leave its file open and
        // locked.
        release();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

FileLock FileLock::acquire(const fs::path& path, std::chrono::milliseconds wait) {
    // Close-on-exec matters here: a flock lock belongs to the open file, so a program that
    // inherited the descriptor would keep the lock after our release. The lock file itself is not
    // deleted.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_errno(errno, "cannot open lock file '" + path_to_utf8(path) + "'");
    // flock, not fcntl: an fcntl lock belongs to the process, so a second lock of ours would
    // not conflict, and closing any descriptor of the file would drop it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            FileLock lock;
            lock.handle_ = fd.release();
            return lock;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw_errno(errno, "cannot lock '" + path_to_utf8(path) + "'");
        // Checked after an attempt, so a wait of 0 still tries once. With 120 ms the attempts fall
        // at about 0, 50, 100 and 150 ms, so the wait can run over by up to one pause.
        if (std::chrono::steady_clock::now() >= deadline) return FileLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void FileLock::release() {
    if (handle_ == kNoHandle) return;
    // closing the only descriptor drops the lock
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
}

// ---- broken connections ---------------------------------------------------------

BrokenPipeGuard::BrokenPipeGuard() {
    // The mask is kept as plain bytes, which spares the header a signal.h include; this check
    // guards the memcpy below.
    static_assert(sizeof(sigset_t) <= sizeof(old_mask_), "the saved mask must hold a sigset_t");
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t old;
    if (::pthread_sigmask(SIG_BLOCK, &block, &old) != 0) return;
    std::memcpy(old_mask_, &old, sizeof old);
    // This is also the case of a guard inside another one: the inner stays inactive and the outer
    // does the clean-up.
    if (sigismember(&old, SIGPIPE)) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);  // blocked already: someone else's choice
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    // Remembered so that the destructor discards only a SIGPIPE that came up during the guard's
    // life.
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    active_ = true;
}

// Must run on the thread that made the guard, as the mask belongs to the thread. The pending
// signal is taken before the old mask returns; otherwise unblocking would deliver it and end the
// process.
BrokenPipeGuard::~BrokenPipeGuard() {
    if (!active_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec none{0, 0};
        // The zero timeout takes a pending signal without waiting; if none is left, the call fails
        // with EAGAIN and the loop ends.
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    sigset_t old;
    std::memcpy(&old, old_mask_, sizeof old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- new files beneath an open folder -----------------------------------------------

FolderHandle::~FolderHandle() {
    if (handle_ >= 0) ::close(handle_);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

std::optional<FolderHandle> open_folder_for_new_files(const fs::path& folder) {
    // The starting folder itself may be reached through a link; O_DIRECTORY refuses anything that
    // is not a folder.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return FolderHandle(fd);
}

FolderHandle FolderHandle::open_subfolder(const std::string& rel) const {
    if (handle_ < 0) return {};
    // An empty name is no valid openat path, so the handle is duplicated instead; the copy is
    // closed independently of this one.
    const int fd = rel.empty() ? ::fcntl(handle_, F_DUPFD_CLOEXEC, 0)
                               : ::openat(handle_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? FolderHandle() : FolderHandle(fd);
}

bool FolderHandle::make_folder(const std::string& rel) const {
    if (handle_ < 0) return false;
    if (::mkdirat(handle_, rel.c_str(), 0777) == 0) return true;
    // EEXIST also comes for a file or a link of that name, hence the look without following links.
    // A folder that another thread made first counts as success.
    if (errno != EEXIST) return false;
    struct stat st {};
    return ::fstatat(handle_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void FolderHandle::remove_regular_file(const std::string& name) const {
    struct stat st {};
    // The type is read without following links, so a link to a regular file is left alone.
    if (handle_ >= 0 && ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        ::unlinkat(handle_, name.c_str(), 0);
    }
}

std::optional<NewFileStatus> FolderHandle::create_new_file(const std::string& name, const char* data, std::size_t size,
                                                           bool executable) const {
    if (handle_ < 0) return std::nullopt;
    // O_CREAT with O_EXCL fails if the name exists in any form, even as a dangling link. Of two
    // threads creating the same name, one gets the file and the other nullopt. The umask still
    // narrows the mode.
    const int fd = ::openat(handle_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            executable ? 0755 : 0644);
    if (fd < 0) return std::nullopt;
    bool ok = true;
    while (ok && size > 0) {
        // write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round starts
        // at data + 4 with 6 left. An empty file skips the loop.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
        } else {
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    struct stat st {};
    // Read after the last write, so size and modification time are those of the full content.
    ok = ok && ::fstat(fd, &st) == 0;
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    // The unlink below removes only a file this call created, since an existing name already
    // returned at the open.
    if (!ok) {
        ::unlinkat(handle_, name.c_str(), 0);
        return std::nullopt;
    }
    NewFileStatus status;
    status.ctime_seconds = st.st_ctim.tv_sec;
    status.ctime_nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    status.mtime_seconds = st.st_mtim.tv_sec;
    status.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    status.device = st.st_rdev;
    status.inode = st.st_ino;
    status.uid = st.st_uid;
    status.gid = st.st_gid;
    status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

}  // namespace korvane::platform
