/*
 * Checks the platform layer that hides the differences between Windows and Posix. Functions that
 * build names, commands, scripts and URLs take the OsKind as an argument, so their tables of
 * expected values cover both systems on whichever host runs the tests. The process tests mostly
 * start a helper program through start_child, whose arguments tell the child what to print, wait
 * for or return, and then compare its pipes, exit code or the files it leaves. Where two processes
 * or descriptors are involved the order matters: a marker or pid file is awaited before the next
 * step, and pipes are drained before wait. The last tests work on real locks, links and sockets
 * and check the state left behind as well as the return values.
 */
#include "korvane/platform/platform.h"
#include "korvane/platform/new_files.h"

#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#endif

namespace fs = std::filesystem;
namespace pf = korvane::platform;
using pf::OsKind;
using korvane::test::kr_child_path;
using korvane::test::ScopedEnv;
using korvane::test::TempWorkDir;

namespace {

#if defined(__aarch64__)
// The expected Posix archive names contain the architecture the tests were compiled for, so the
// tables below are built from this constant; a target other than aarch64 expects the x86_64 names.
const std::string kArch = "aarch64";
#else
const std::string kArch = "x86_64";
#endif

using Argv = std::vector<std::string>;

// Drains one stream until a read returns 0, which marks its end. It blocks as long as some process
// still holds the write end, so a test that needs both streams has to run one of the two calls on
// another thread.
std::string read_all(pf::ChildProcess& child, bool from_stderr) {
    std::string data;
    char buf[256];
    for (;;) {
        const auto n = from_stderr ? child.read_stderr(buf, sizeof buf) : child.read_stdout(buf, sizeof buf);
        if (n == 0) return data;
        // The buffer is not null-terminated; the count decides how much is taken, and a multi-byte
        // character split between two reads comes together again in the string.
        data.append(buf, n);
    }
}

// Puts the helper's own path in front of the given steps: {"exit:7"} is started as {helper path,
// "exit:7"}. Tests that need a working directory or an environment fill in ChildOptions
// themselves.
pf::ChildProcess start_child(const Argv& args, pf::ChildOptions::Output output = pf::ChildOptions::Output::Pipe) {
    pf::ChildOptions options;
    options.argv = {kr_child_path().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = output;
    return pf::ChildProcess::start(options);
}

}  // namespace

// ---- name tables and builders ----------------------------------------------------

TEST(PlatformNames, TablesForBothSystems) {
    struct Case {
        const char* what;
        std::string windows;
        std::string posix;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // that captured a local variable would not convert to it.
        std::string (*get)(OsKind);
    };
    const Case cases[] = {
        {"exe_suffix", ".exe", "", [](OsKind os) { return pf::exe_suffix(os); }},
        {"uv_exe_name", "uv.exe", "uv", [](OsKind os) { return pf::uv_exe_name(os); }},
        {"uv_archive_name", "uv-x86_64-pc-windows-msvc.zip", "uv-" + kArch + "-unknown-linux-gnu.zip",
         [](OsKind os) { return pf::uv_archive_name(os); }},
        {"python_archive_name", "cpython-3.12.8.zip", "cpython-3.12.8-" + kArch + "-linux.zip",
         [](OsKind os) { return pf::python_archive_name("3.12.8", os); }},
        {"venv_python", ".venv/Scripts/python.exe", ".venv/bin/python",
         [](OsKind os) { return pf::venv_python_rel_path(os).generic_string(); }},
        {"venv_pythonw", ".venv/Scripts/pythonw.exe", ".venv/bin/python",
         [](OsKind os) { return pf::venv_pythonw_rel_path(os).generic_string(); }},
        {"env_script_name", "env.bat", "env.sh", [](OsKind os) { return pf::env_script_name(os); }},
        {"launcher", "Korvane-Launcher.exe", "Korvane-Launcher", [](OsKind os) { return pf::launcher_exe_name(os); }},
        {"runtime launcher", "Korvane-RuntimeLauncher.exe", "Korvane-RuntimeLauncher",
         [](OsKind os) { return pf::runtime_launcher_exe_name(os); }},
        {"backup suffix", ".bak.exe", ".bak", [](OsKind os) { return pf::backup_exe_suffix(os); }},
        {"line end", "\r\n", "\n", [](OsKind os) { return pf::settings_line_end(os); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.get(OsKind::Windows), c.windows);
        EXPECT_EQ(c.get(OsKind::Posix), c.posix);
        // The host's own kind must select the matching column too, which catches a function that
        // handles both explicit values but is wrong for kHostOs.
        EXPECT_EQ(c.get(pf::kHostOs), pf::kHostOs == OsKind::Windows ? c.windows : c.posix);
    }
}

TEST(PlatformNames, EnvScriptContentIsOneLineAndQuotesSafely) {
    // The whole script is compared, so a trailing line end or a second line would fail here. The
    // quotes enclose the complete NAME=value pair, and the backslashes of a Windows path stay
    // single.
    EXPECT_EQ(pf::env_script_content(R"(D:\Ossel\.venv\Scripts\pythonw.exe)", OsKind::Windows),
              R"(set "PYTHON=D:\Ossel\.venv\Scripts\pythonw.exe")");
    // cmd expands %NAME% even inside the quotes: a literal '%' is written doubled.
    EXPECT_EQ(pf::env_script_content(R"(C:\100%\%OS%\pythonw.exe)", OsKind::Windows),
              R"(set "PYTHON=C:\100%%\%%OS%%\pythonw.exe")");
    // Non-ASCII characters must pass through unchanged, neither escaped nor dropped.
    EXPECT_EQ(pf::env_script_content("/opt/安装/.venv/bin/python", OsKind::Posix),
              R"(export PYTHON="/opt/安装/.venv/bin/python")");
    // Shell-active characters stay literal inside the double quotes.
    EXPECT_EQ(pf::env_script_content(R"(/a"b/$HOME/`x`/c\d)", OsKind::Posix),
              R"(export PYTHON="/a\"b/\$HOME/\`x\`/c\\d")");
}

TEST(PlatformNames, DriveRoot) {
    struct Case {
        const char* path;
        bool windows;
        bool posix;
    };
    // An empty path counts as a root for Windows but not for Posix, and a bare "C:" needs no
    // slash. In the last row the first character takes three bytes in UTF-8, so the path is 5
    // bytes long, and a test for a length of 3 bytes would reject it.
    const Case cases[] = {
        {"C:/", true, false}, {"C:", true, false},  {"D:\\", true, false}, {"/", true, true},
        {"//", true, true},   {"C:/a", false, false}, {"/home", false, false}, {"", true, false},
        {"中:/", true, false},  // three characters, more bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pf::is_drive_root(c.path, OsKind::Windows), c.windows);
        EXPECT_EQ(pf::is_drive_root(c.path, OsKind::Posix), c.posix);
    }
}

TEST(PlatformCommands, CommandLinesForBothSystems) {
    EXPECT_EQ(pf::find_on_path_command("uv", OsKind::Windows), (Argv{"where", "uv"}));
    EXPECT_EQ(pf::find_on_path_command("uv", OsKind::Posix), (Argv{"which", "-a", "uv"}));
    // The two ping programs use different units for the same limit of one second: -w takes
    // milliseconds on Windows, -W takes seconds on Linux.
    EXPECT_EQ(pf::ping_command("pypi.org", OsKind::Windows), (Argv{"ping", "-n", "1", "-w", "1000", "pypi.org"}));
    EXPECT_EQ(pf::ping_command("pypi.org", OsKind::Posix), (Argv{"ping", "-c", "1", "-W", "1", "pypi.org"}));
    EXPECT_EQ(pf::cancel_shutdown_command(OsKind::Windows), (Argv{"shutdown", "/a"}));
    EXPECT_EQ(pf::cancel_shutdown_command(OsKind::Posix), (Argv{"shutdown", "-c"}));

    // One delay in seconds with the text expected on either side: Windows takes seconds, while the
    // Posix command takes whole minutes.
    struct Shutdown {
        int seconds;
        const char* windows_seconds;
        const char* posix_minutes;
    };
    // Minutes are rounded up so that the machine never goes down earlier than asked: 60 s gives
    // +1, 61 s gives +2, and 1 s gives +1 rather than an immediate shutdown. A negative delay is
    // treated as 0 on both sides.
    for (const auto& c : {Shutdown{0, "0", "+0"}, Shutdown{1, "1", "+1"}, Shutdown{60, "60", "+1"},
                          Shutdown{61, "61", "+2"}, Shutdown{3600, "3600", "+60"}, Shutdown{-5, "0", "+0"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(pf::shutdown_command(c.seconds, OsKind::Windows), (Argv{"shutdown", "/s", "/t", c.windows_seconds}));
        EXPECT_EQ(pf::shutdown_command(c.seconds, OsKind::Posix), (Argv{"shutdown", "-h", c.posix_minutes}));
    }
}

TEST(PlatformCommands, PingRefusesHostsThatWouldReadAsOptions) {
    // Even without a shell, ping itself would take an argument with a leading dash as an option,
    // so such a host must be refused before a command is built. Empty text and text with blanks,
    // tabs or line breaks are refused as well.
    for (const char* host : {"", "-f", "--help", "a b", "host\n-c9", "\t"}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(pf::ping_command(host, OsKind::Windows), std::invalid_argument);
        EXPECT_THROW(pf::ping_command(host, OsKind::Posix), std::invalid_argument);
    }
    EXPECT_NO_THROW(pf::ping_command("127.0.0.1"));
    // Only a leading dash is a reason to refuse; one inside a host name is ordinary.
    EXPECT_NO_THROW(pf::ping_command("mirrors.example-cdn.net"));
}

TEST(PlatformErrors, LockedErrorFamily) {
    struct Case {
        int code;
        OsKind os;
        bool locked;
    };
    // The same number can mean different things on the two systems, so the code is judged together
    // with its OsKind. The family is narrow: on Posix EACCES belongs to it, but the similar EPERM
    // does not.
    const Case cases[] = {
        {5, OsKind::Windows, true},        {32, OsKind::Windows, true},     {2, OsKind::Windows, false},
        {33, OsKind::Windows, false},      {EACCES, OsKind::Posix, true},   {EBUSY, OsKind::Posix, true},
        {ETXTBSY, OsKind::Posix, true},    {ENOENT, OsKind::Posix, false},  {EPERM, OsKind::Posix, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(pf::is_locked_error_code(c.code, c.os), c.locked);
    }
    // make_error_code yields a generic-category error, whereas the EBUSY line below uses the
    // system category. Both must be recognised, since errors from the standard library and from
    // raw errno values can differ in this. A default error_code means success and is not locked.
    EXPECT_TRUE(pf::is_locked_error(std::make_error_code(std::errc::permission_denied)));
    EXPECT_TRUE(pf::is_locked_error(std::make_error_code(std::errc::text_file_busy)));
    EXPECT_TRUE(pf::is_locked_error(std::error_code(EBUSY, std::system_category())));
    EXPECT_FALSE(pf::is_locked_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_FALSE(pf::is_locked_error(std::error_code()));
}

// ---- environment and identity ------------------------------------------------------

TEST(PlatformEnv, LocaleNameFromTheVariablesInOrder) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt lc_all, lc_messages, lang;
        std::string expected;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. The encoding and the modifier are cut
    // off: "zh_TW.UTF-8@radical" becomes "zh_TW". In that row the two empty variables are passed
    // over instead of ending the search with an empty name.
    const Case cases[] = {
        {"zh_CN.UTF-8", "en_US.UTF-8", "de_DE", "zh_CN"},
        {std::nullopt, "en_US.UTF-8", "zh_CN", "en_US"},
        {"", "", "zh_TW.UTF-8@radical", "zh_TW"},  // empty values do not count
        {std::nullopt, std::nullopt, "C", "C"},
        {std::nullopt, std::nullopt, "", ""},  // set but empty: no name
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv a("LC_ALL", c.lc_all);
        ScopedEnv m("LC_MESSAGES", c.lc_messages);
        ScopedEnv l("LANG", c.lang);
        // The expected value is wrapped in an optional on purpose: with no usable variable the
        // result is a present but empty string, and nullopt would fail the comparison.
        EXPECT_EQ(pf::user_locale_name(), std::optional<std::string>(c.expected)) << c.expected;
    }
}

TEST(PlatformEnv, VariablesAndEnvironmentCopy) {
    // The value itself contains '=', so an environment entry must be split at its first '=' only;
    // splitting at the last one would give the name "KR_PLATFORM_TEST_VAR=a=b".
    ScopedEnv set("KR_PLATFORM_TEST_VAR", "a=b=c");
    ScopedEnv unset("KR_PLATFORM_TEST_UNSET", std::nullopt);
    EXPECT_EQ(pf::get_env_var("KR_PLATFORM_TEST_VAR"), "a=b=c");
    EXPECT_EQ(pf::get_env_var("KR_PLATFORM_TEST_UNSET"), std::nullopt);
    const auto env = pf::environment_copy();
    ASSERT_TRUE(env.count("KR_PLATFORM_TEST_VAR"));
    EXPECT_EQ(env.at("KR_PLATFORM_TEST_VAR"), "a=b=c");
    EXPECT_FALSE(env.count("KR_PLATFORM_TEST_UNSET"));
}

TEST(PlatformProcess, IdentityAndAliveTest) {
    EXPECT_EQ(pf::current_pid(), static_cast<pf::Pid>(::getpid()));
    EXPECT_TRUE(pf::is_process_alive(pf::current_pid()));
    // Neither value names a single process. To the Posix kill call 0 means the caller's process
    // group and -1 means all processes it may signal, so a probe that passed them on would report
    // them as alive.
    EXPECT_FALSE(pf::is_process_alive(0));
    EXPECT_FALSE(pf::is_process_alive(-1));
    // The name of the test binary is fixed here, so renaming the build target breaks this check.
    EXPECT_EQ(pf::current_executable_path().filename(), "korvane_unit_tests");
    EXPECT_TRUE(pf::current_executable_path().is_absolute());
}

// ---- child processes ----------------------------------------------------------------

TEST(PlatformProcess, PipesCarryBothStreamsAndTheExitCode) {
    auto child = start_child({"out:one", "err:two", "out:три", "exit:7"});
    std::string err;
    // Both pipes are drained at the same time; otherwise a child that fills one pipe would block
    // while the test waits for the end of the other. The string err may be read only after join.
    std::thread reader([&] { err = read_all(child, true); });
    const std::string out = read_all(child, false);
    reader.join();
    EXPECT_EQ(out, "one\nтри\n");
    EXPECT_EQ(err, "two\n");
    EXPECT_EQ(child.wait(), 7);
    EXPECT_EQ(child.wait(), 7);  // a second wait gives the same answer
    EXPECT_TRUE(korvane::test::process_ended(child.pid()));
}

TEST(PlatformProcess, WorkingDirectoryAndEnvironment) {
    TempWorkDir twd;
    pf::ChildOptions options;
    options.argv = {kr_child_path().string(), "pwd", "env:KR_CHILD_ONLY", "env:HOME"};
    options.cwd = twd.path();
    // The map replaces the child's environment and is not merged into ours: HOME is asked for as
    // well and must come back as "<unset>".
    options.env = std::map<std::string, std::string>{{"KR_CHILD_ONLY", "值 1"}};
    auto child = pf::ChildProcess::start(options);
    const std::string out = read_all(child, false);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(out, twd.path().string() + "\n值 1\n<unset>\n");
}

TEST(PlatformProcess, NullAndInheritedOutput) {
    auto quiet = start_child({"out:hidden", "exit:3"}, pf::ChildOptions::Output::Null);
    char buf[8];
    // With Null output there is no pipe to read, so the read reports the end at once instead of
    // blocking or failing.
    EXPECT_EQ(quiet.read_stdout(buf, sizeof buf), 0u);
    EXPECT_EQ(quiet.wait(), 3);

    // The capture redirects this process's standard output, so it must begin before the child
    // starts and inherits it. It is collected only after wait, when the child has written
    // everything.
    testing::internal::CaptureStdout();
    auto loud = start_child({"out:shown-through-our-stream"}, pf::ChildOptions::Output::Inherit);
    EXPECT_EQ(loud.wait(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("shown-through-our-stream"), std::string::npos);
}

TEST(PlatformProcess, TimeoutKillsTheChildAndItsGroup) {
    TempWorkDir twd;
    const fs::path pid_file = twd.path() / "grandchild.pid";
    auto child = start_child({"grandchild:" + pid_file.string(), "out:ready", "sleep-forever"});
    // The pid file proves that the grandchild is running before the timeout strikes; without this
    // wait the kill could come first and the group check would prove nothing.
    ASSERT_TRUE(korvane::test::wait_for_file(pid_file));
    const pf::Pid grandchild = std::stoll(*korvane::test::read_file(pid_file));

    // nullopt means that the limit passed. By the time wait returns the child itself has been
    // ended, which the next line checks without waiting.
    EXPECT_EQ(child.wait(std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_TRUE(korvane::test::process_ended(child.pid()));
    // The grandchild is not our own child, so we cannot collect it with wait; its end may show
    // slightly later and is therefore awaited.
    EXPECT_TRUE(korvane::test::wait_for_process_end(grandchild));
    // Every writer is gone: the pipe ends after what was written.
    EXPECT_EQ(read_all(child, false), "ready\n");
}

TEST(PlatformProcess, ChildEndingBeforeTheLimitAndKilledByHand) {
    auto quick = start_child({"exit:0"});
    // The limit is only an upper bound: a child that exits earlier returns its own code.
    EXPECT_EQ(quick.wait(std::chrono::seconds(60)), 0);

    auto sleeper = start_child({"sleep-forever"});
    EXPECT_TRUE(pf::is_process_alive(sleeper.pid()));
    sleeper.kill();
    // A child ended by a signal reports 128 plus the signal number, as shells do; SIGKILL is 9, so
    // the result is 137.
    EXPECT_EQ(sleeper.wait(), 128 + 9);
}

TEST(PlatformProcess, DestroyingARunningChildEndsIt) {
    pf::Pid pid = -1;
    {
        auto child = start_child({"sleep-forever"});
        pid = child.pid();
        // Ownership moves with the object. The source is left with pid -1, and when the block ends
        // it is the destructor of the new owner that has to end the process.
        pf::ChildProcess moved = std::move(child);
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(korvane::test::process_ended(pid));
}

TEST(PlatformProcess, StartFailuresThrow) {
    // A missing program, an empty argument vector and a missing working directory must all show as
    // an exception from start itself, not as an exit code found later by wait.
    pf::ChildOptions missing;
    missing.argv = {"/nonexistent/kr-no-such-program"};
    EXPECT_THROW(pf::ChildProcess::start(missing), std::system_error);
    pf::ChildOptions empty;
    EXPECT_THROW(pf::ChildProcess::start(empty), std::system_error);
    pf::ChildOptions bad_cwd;
    bad_cwd.argv = {kr_child_path().string()};
    bad_cwd.cwd = fs::path("/nonexistent/kr-dir");
    EXPECT_THROW(pf::ChildProcess::start(bad_cwd), std::system_error);

    EXPECT_THROW(pf::start_detached({"/nonexistent/kr-no-such-program"}), std::system_error);
    EXPECT_THROW(pf::start_detached({}), std::system_error);
    EXPECT_THROW(pf::start_detached({kr_child_path().string()}, fs::path("/nonexistent/kr-dir")), std::system_error);
}

TEST(PlatformProcess, DetachedStartRunsInItsOwnSession) {
    TempWorkDir twd;
    fs::create_directory(twd.path() / "run here");
    const fs::path marker = twd.path() / "marker.txt";
    pf::start_detached({kr_child_path().string(), "marker:" + marker.string()}, twd.path() / "run here");
    // Nothing is kept to wait on for a detached program, so the marker file it writes is the sign
    // that it ran.
    ASSERT_TRUE(korvane::test::wait_for_file(marker));
    const std::string text = *korvane::test::read_file(marker);
    // The first line of the marker is the child's working directory; the blank in the folder name
    // shows that the path arrives in one piece.
    EXPECT_EQ(text.substr(0, text.find('\n')), (twd.path() / "run here").string());
    const auto sid_pos = text.find("sid=");
    ASSERT_NE(sid_pos, std::string::npos) << text;
    // Skips the four characters of "sid=" and compares session ids: a child in our own session
    // could still be reached by a hangup of our terminal.
    EXPECT_NE(std::stoll(text.substr(sid_pos + 4)), static_cast<long long>(::getsid(0)));
}


namespace {

TEST(PlatformFileUrl, LocalPathsOnBothSides) {
    namespace pf = korvane::platform;
    using pf::OsKind;
    struct Case {
        std::string path;
        OsKind os;
        std::string url;
    };
    // The colon after a drive letter stays, but a colon elsewhere becomes %3A. Non-ASCII text is
    // escaped byte by byte, so one Chinese character gives three escapes. In a share path the
    // server takes the host's place, which is why that URL has two slashes after "file:" instead
    // of three.
    const std::vector<Case> cases = {
        {"/work/repo", OsKind::Posix, "file:///work/repo"},
        {"/work/host:dir/a b%c", OsKind::Posix, "file:///work/host%3Adir/a%20b%25c"},
        {"/work/\xe4\xb8\xad", OsKind::Posix, "file:///work/%E4%B8%AD"},
        {"C:\\Users\\a b\\x:y", OsKind::Windows, "file:///C:/Users/a%20b/x%3Ay"},
        {"D:/tools", OsKind::Windows, "file:///D:/tools"},
        {"\\\\server\\share\\repo", OsKind::Windows, "file://server/share/repo"},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::file_url_from_path(c.path, c.os), c.url) << c.path;
}

TEST(PlatformFileLock, SecondHolderWaitsUntilTheFirstReleases) {
    namespace pf = korvane::platform;
    // The process id in the name keeps test runs going on at the same time from competing for one
    // lock file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kr_lock_" + std::to_string(pf::current_pid()) + ".lock");
    auto first = pf::FileLock::acquire(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(first.held());
    // another lock on the same file, even in this process, is refused while the first holds
    EXPECT_FALSE(pf::FileLock::acquire(path, std::chrono::milliseconds(100)).held());
    first.release();
    // The temporary lock is released at the end of this statement, so nothing holds the file when
    // it is removed.
    EXPECT_TRUE(pf::FileLock::acquire(path, std::chrono::milliseconds(0)).held());
    std::filesystem::remove(path);
}

// New files beneath an open folder: created exclusively, with the status the file has, and
// never through a link (a linked folder is not opened, a link in a file's place is neither
// followed nor removed).
TEST(PlatformNewFiles, CreatesOnlyNewFilesAndNeverFollowsALink) {
    korvane::test::TempWorkDir twd;
    const auto root_path = twd.path();
    auto root = pf::open_folder_for_new_files(root_path);
    ASSERT_TRUE(root.has_value());
    // A file that cannot be opened reads as an empty string, so a comparison with non-empty
    // content also proves that the file exists.
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ASSERT_TRUE(root->make_folder("a"));
    ASSERT_TRUE(root->make_folder("a/b"));
    EXPECT_TRUE(root->make_folder("a"));  // a real folder already there is fine
    // The length is passed separately from the text: "#!x\n" is 4 bytes, the size expected in the
    // returned status. The last argument asks for the execute permission.
    const auto status = root->open_subfolder("a/b").create_new_file("tool", "#!x\n", 4, true);
    ASSERT_TRUE(status.has_value());
    const auto written = root_path / "a" / "b" / "tool";
    EXPECT_EQ(read(written), "#!x\n");
    EXPECT_EQ(status->size, 4u);
    const auto perms = std::filesystem::status(written).permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    EXPECT_TRUE(root->create_new_file("plain", "", 0, false).has_value());
    EXPECT_EQ(std::filesystem::status(root_path / "plain").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);

    // an existing file is neither opened nor changed; a file in a folder's place is no folder
    EXPECT_FALSE(root->open_subfolder("a/b").create_new_file("tool", "other", 5, false).has_value());
    // The refused call offered "other" with 5 bytes; the old content shows that the file was not
    // truncated either.
    EXPECT_EQ(read(written), "#!x\n");
    EXPECT_FALSE(root->make_folder("plain"));
    EXPECT_FALSE(root->open_subfolder("plain").valid());

    // links: to a folder outside, and to a file outside
    const auto outside = twd.path().parent_path() / (twd.path().filename().string() + "_outside");
    // The target folder lies beside the work folder, not beneath it, so a write through a link
    // would really leave the root. For the same reason it is removed separately at the end.
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "victim") << "keep";
    std::filesystem::create_directory_symlink(outside, root_path / "linked");
    std::filesystem::create_symlink(outside / "victim", root_path / "victim");
    EXPECT_FALSE(root->open_subfolder("linked").valid());
    EXPECT_FALSE(root->make_folder("linked"));
    EXPECT_FALSE(root->create_new_file("victim", "x", 1, false).has_value());
    root->remove_regular_file("victim");
    // is_symlink looks at the link itself, so this proves that the link was left in place, and the
    // next line that its target was not touched.
    EXPECT_TRUE(std::filesystem::is_symlink(root_path / "victim"));
    EXPECT_EQ(read(outside / "victim"), "keep");
    // One entry, the original file, means that no call created anything in the folder behind the
    // link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);

    root->remove_regular_file("plain");  // a plain file goes; a folder stays
    root->remove_regular_file("a");
    EXPECT_FALSE(std::filesystem::exists(root_path / "plain"));
    EXPECT_TRUE(std::filesystem::is_directory(root_path / "a"));
    std::filesystem::remove_all(outside);
}

#ifndef _WIN32
// A write on a connection the peer has closed: inside the guard it fails with EPIPE and the
// process lives on; afterwards the thread's mask is as before and no signal is left pending.
TEST(PlatformBrokenPipe, GuardTurnsTheSignalIntoAnError) {
    sigset_t before;
    // With a null new set the call changes nothing and only reads the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    // If SIGPIPE were already blocked, the writes would fail with EPIPE even without the guard and
    // the test would prove nothing.
    ASSERT_FALSE(sigismember(&before, SIGPIPE));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    {
        pf::BrokenPipeGuard guard;
        // Two writes show that the protection lasts for the whole scope and is not used up by the
        // first failure.
        for (int i = 0; i < 2; ++i) {  // the second write meets the same closed peer
            errno = 0;
            EXPECT_EQ(::write(fds[0], "x", 1), -1);
            EXPECT_EQ(errno, EPIPE);
        }
    }
    ::close(fds[0]);
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_FALSE(sigismember(&after, SIGPIPE));
    // A blocked SIGPIPE stays pending and would strike as soon as the mask is restored, so one
    // raised inside the guard must be gone by now.
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}
#endif

}  // namespace
