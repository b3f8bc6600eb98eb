// The Windows side of the platform layer, run under Wine (label "windows").
// The name tables and command builders are tested for both systems on Linux; here the
// same words meet a Windows process table, file system, command interpreter and locale.

#include "korvane/platform/platform.h"
#include "korvane/platform/root_certificates.h"
#include "korvane/platform/uv_commands.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/i18_utils.h"

#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
namespace pf = korvane::platform;
using korvane::test::TempWorkDir;

namespace {

using Argv = std::vector<std::string>;

fs::path win_child_path() { return fs::path(KR_TEST_PROGRAMS_DIR) / "win_child.exe"; }

std::string read_all(pf::ChildProcess& child) {
    std::string data;
    char buf[512];
    for (std::size_t n; (n = child.read_stdout(buf, sizeof buf)) > 0;) data.append(buf, n);
    return data;
}

struct Outcome {
    std::optional<int> exit_code;
    std::string out;
};

Outcome run(const Argv& argv, bool hide_window = true, const std::optional<fs::path>& cwd = std::nullopt) {
    pf::ChildOptions options;
    options.argv = argv;
    options.hide_window = hide_window;
    options.cwd = cwd;
    auto child = pf::ChildProcess::start(options);
    Outcome r;
    r.out = read_all(child);
    r.exit_code = child.wait(std::chrono::seconds(60));
    return r;
}

Argv child_argv(const Argv& actions) {
    Argv argv{pf::path_to_utf8(win_child_path())};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return argv;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Makes a folder the process's current directory for one scope.
class CurrentDir {
public:
    explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

// ---- system commands --------------------------------------------------------------

// The start-up makes the work directory current, and the work directory is the user's
// folder: a where.exe, ping.exe, shutdown.exe or cmd.exe lying there must not be what runs.
TEST(WindowsCommands, SystemCommandsRunFromTheSystemFolderNotTheCurrentOne) {
    TempWorkDir twd;
    for (const char* name : {"where.exe", "ping.exe", "shutdown.exe", "cmd.exe"}) {
        fs::copy_file(win_child_path(), twd.path() / name);
    }
    CurrentDir cd(twd.path());

    struct Case {
        const char* what;
        Argv argv;
        std::optional<int> exit_code;  // nullopt: whatever the real program answers
    };
    const Case cases[] = {
        {"where", pf::find_on_path_command("cmd"), 0},
        {"ping", pf::ping_command("127.0.0.1"), std::nullopt},
        {"shutdown /a", pf::cancel_shutdown_command(), std::nullopt},
        {"cmd", {"cmd", "/d", "/c", "exit", "7"}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.argv, true, twd.path());
        EXPECT_EQ(r.out.find("PLANTED"), std::string::npos) << r.out;
        ASSERT_TRUE(r.exit_code.has_value());
        if (c.exit_code) {
            EXPECT_EQ(*r.exit_code, *c.exit_code) << r.out;
        }
    }

    // The core's own path. (Wine's where.exe is a stub that prints nothing, so what it
    // lists is not checked here; the planted copy would have answered.)
    const auto found = korvane::cmd_utils::run_command(pf::find_on_path_command("uv"), pf::path_to_utf8(twd.path()));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->find("PLANTED"), std::string::npos) << *found;

    // A name found nowhere fails to start instead of falling back to the current directory.
    EXPECT_THROW(run({"kr-no-such-program"}, true, twd.path()), std::system_error);
    // A path with a folder part is still used as given.
    const Outcome planted = run({pf::path_to_utf8(twd.path() / "where.exe")});
    EXPECT_EQ(planted.out, "PLANTED where.exe\n");
}

// ---- hidden consoles ----------------------------------------------------------------

TEST(WindowsProcess, ChildrenStartHiddenUnlessTheirOutputIsOurs) {
    struct Case {
        const char* what;
        bool hide_window;
        const char* startup;
    };
    const Case cases[] = {
        {"hidden", true, "showwindow=1:0"},  // STARTF_USESHOWWINDOW with SW_HIDE
        {"plain", false, "showwindow=0:-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(child_argv({"startup"}), c.hide_window);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind(c.startup, 0), 0u) << r.out;
    }
    // run_command hides the window; run_command_with_code sets no window flags.
    const auto out = korvane::cmd_utils::run_command(child_argv({"startup"}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rfind("showwindow=1:0", 0), 0u) << *out;
}

// ---- job object ---------------------------------------------------------------------------

TEST(WindowsProcess, KillAtTheLimitTakesTheGrandchildWithIt) {
    TempWorkDir twd;
    const fs::path pid_file = twd.path() / "grandchild.pid";
    pf::ChildOptions options;
    options.argv = child_argv({"grandchild:" + pf::path_to_utf8(pid_file), "sleep-forever"});
    auto child = pf::ChildProcess::start(options);
    ASSERT_TRUE(korvane::test::wait_for_file(pid_file));
    const pf::Pid grandchild = std::stoll(korvane::test::read_file(pid_file).value());
    EXPECT_TRUE(pf::is_process_alive(grandchild));

    EXPECT_EQ(child.wait(std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_FALSE(pf::is_process_alive(child.pid()));
    ASSERT_TRUE(korvane::test::wait_for_process_end(grandchild, std::chrono::seconds(10)))
        << "the grandchild outlived the kill and still holds our pipe";
    EXPECT_EQ(read_all(child), "");  // every writer is gone: end of stream, no hang
}

// ---- locked files -----------------------------------------------------------------------

TEST(WindowsErrors, LockedFilesGiveErrors5And32) {
    TempWorkDir twd;
    struct Case {
        const char* what;
        int expected;
        std::function<std::error_code(const fs::path& dir)> act;
    };
    const auto hold = [](const fs::path& file) {
        { std::ofstream(file) << "x"; }
        return ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    std::vector<HANDLE> held;
    const Case cases[] = {
        {"remove a file held open without sharing", ERROR_SHARING_VIOLATION,
         [&](const fs::path& dir) {
             held.push_back(hold(dir / "held.txt"));
             std::error_code ec;
             fs::remove(dir / "held.txt", ec);
             return ec;
         }},
        {"remove a folder holding such a file", ERROR_SHARING_VIOLATION,
         [&](const fs::path& dir) {
             fs::create_directories(dir / "tree" / "sub");
             held.push_back(hold(dir / "tree" / "sub" / "held.txt"));
             std::error_code ec;
             fs::remove_all(dir / "tree", ec);
             return ec;
         }},
        {"remove a read-only file", ERROR_ACCESS_DENIED,
         [&](const fs::path& dir) {
             { std::ofstream(dir / "ro.txt") << "x"; }
             ::SetFileAttributesW((dir / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
             std::error_code ec;
             fs::remove(dir / "ro.txt", ec);
             ::SetFileAttributesW((dir / "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
             return ec;
         }},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = twd.path() / std::to_string(k++);
        fs::create_directories(dir);
        const std::error_code ec = c.act(dir);
        for (HANDLE h : held) ::CloseHandle(h);
        held.clear();
        ASSERT_TRUE(ec) << "the operation succeeded";
        EXPECT_EQ(ec.category(), std::system_category()) << ec.message();
        EXPECT_EQ(ec.value(), c.expected) << ec.message();
        EXPECT_TRUE(pf::is_locked_error(ec)) << ec.value() << " " << ec.message();
    }
    EXPECT_FALSE(pf::is_locked_error(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())));
}

// ---- locale -----------------------------------------------------------------------------

// ctest runs this once per LC_ALL the Wine process starts with, and names the
// locale name Windows must report in KR_EXPECT_LOCALE.
TEST(WindowsLocale, UserDefaultLocaleNameGivesTheLanguage) {
    const auto name = pf::user_locale_name();
    ASSERT_TRUE(name.has_value());
    if (const auto expected = pf::get_env_var("KR_EXPECT_LOCALE")) {
        EXPECT_EQ(*name, *expected);
    }
    EXPECT_EQ(korvane::i18_utils::detect_language(), name->rfind("zh", 0) == 0 ? "zh" : "en") << *name;
    if (const auto expected = pf::get_env_var("KR_EXPECT_LANGUAGE")) {
        EXPECT_EQ(korvane::i18_utils::detect_language(), *expected) << *name;
    }
}

// ---- env.bat -----------------------------------------------------------------------------

TEST(WindowsEnvScript, CmdReadsTheInterpreterPathBackUnchanged) {
    TempWorkDir twd;
    const std::string paths[] = {
        R"(C:\work\.venv\Scripts\pythonw.exe)",
        R"(C:\100%\.venv\Scripts\pythonw.exe)",
        R"(C:\%OS%\.venv\Scripts\pythonw.exe)",
        R"(C:\a&b (x)\^caret;!bang\.venv\Scripts\pythonw.exe)",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        std::ofstream(twd.path() / pf::env_script_name(), std::ios::binary) << pf::env_script_content(path);
        const Outcome r = run({"cmd", "/d", "/q", "/c", "call", "env.bat", "&&", pf::path_to_utf8(win_child_path()), "env:PYTHON"},
                          true, twd.path());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, path + "\n");
    }
}

// ---- Unicode and spaces ------------------------------------------------------------------

TEST(WindowsPaths, ChineseAndSpacesThroughFilesAndTheCommandLine) {
    TempWorkDir twd;
    const fs::path dir = twd.path() / pf::path_from_utf8("中文 目录 (x86)");
    fs::create_directories(dir);

    // open_file: written and read back under the wide name.
    const fs::path file = dir / pf::path_from_utf8("配置 文件.yml");
    std::FILE* f = pf::open_file(file, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("语言: zh\r\n", f);
    std::fclose(f);
    f = pf::open_file(file, "rb");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "语言: zh\r\n");
    EXPECT_EQ(pf::path_to_utf8(fs::directory_iterator(dir)->path().filename()), "配置 文件.yml");
    EXPECT_EQ(pf::open_file(dir / "missing.txt", "rb"), nullptr);

    // A child started from that folder, in it, receives every argument as it was sent.
    const fs::path child = dir / "win_child.exe";
    fs::copy_file(win_child_path(), child);
    const Argv args = {
        pf::path_to_utf8(file),
        "",
        "two  spaces",
        "quote\"inside",
        R"(trailing backslash\)",
        R"(C:\with space\)",
        R"(\\server\share\a b\\)",
        "tab\tand\nnewline",
        "%PATH% ^&|<>",
        "emoji 😀",
    };
    Argv argv{pf::path_to_utf8(child), "argv"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome r = run(argv, true, dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string expected;
    for (const auto& a : args) expected += hex(a) + "\n";
    EXPECT_EQ(r.out, expected);

    const Outcome pwd = run({pf::path_to_utf8(child), "pwd"}, true, dir);
    EXPECT_EQ(pwd.out, pf::path_to_utf8(dir) + "\n");

    // The environment block carries Unicode names and values both ways.
    pf::ChildOptions options;
    options.argv = {pf::path_to_utf8(child), "env:KR_路径"};
    auto env = pf::environment_copy();
    env["KR_路径"] = pf::path_to_utf8(dir);
    options.env = env;
    auto c = pf::ChildProcess::start(options);
    EXPECT_EQ(read_all(c), pf::path_to_utf8(dir) + "\n");
    EXPECT_EQ(c.wait(), 0);
}

// ---- thread names --------------------------------------------------------------------------

TEST(WindowsThreads, ThreadNameIsSetWhereTheSystemHasTheCall) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    std::string seen;
    std::thread([&] {
        pf::set_current_thread_name("git-fetch-worker 取");
        PWSTR text = nullptr;
        if (SUCCEEDED(get_description(::GetCurrentThread(), &text)) && text != nullptr) {
            seen = pf::path_to_utf8(fs::path(text));
            ::LocalFree(text);
        }
    }).join();
    EXPECT_EQ(seen, "git-fetch-worker 取");
}

// ---- file lock ---------------------------------------------------------------------------

TEST(WindowsFileLock, SecondHolderWaitsUntilTheFirstLetsGo) {
    TempWorkDir twd;
    const fs::path path = twd.path() / pf::path_from_utf8("工作 副本.lock");
    {
        auto first = pf::FileLock::acquire(path, std::chrono::milliseconds(0));
        ASSERT_TRUE(first.held());
        EXPECT_FALSE(pf::FileLock::acquire(path, std::chrono::milliseconds(100)).held());
        first.release();
        EXPECT_FALSE(first.held());
        auto second = pf::FileLock::acquire(path, std::chrono::milliseconds(0));
        EXPECT_TRUE(second.held());
        // A waiter gets the lock once the holder lets go on another thread.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            second.release();
        });
        EXPECT_TRUE(pf::FileLock::acquire(path, std::chrono::seconds(20)).held());
        releaser.join();
    }
    // Every lock has been destroyed: the file can go.
    std::error_code ec;
    EXPECT_TRUE(fs::remove(path, ec)) << ec.message();
}

// libgit2 on OpenSSL reads no Windows store: the roots are handed over from the system's
// ROOT store (Wine fills it from the machine's own trusted certificates). Each must be a
// certificate Windows itself can read, and the usual self-signed roots must be among them.
TEST(WindowsCertificates, SystemRootsComeFromTheRootStoreAsDer) {
    const auto roots = pf::system_root_certificates();
    ASSERT_FALSE(roots.empty());
    int self_signed = 0;
    for (const std::string& der : roots) {
        ASSERT_GT(der.size(), 100u);
        EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // an ASN.1 SEQUENCE
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        ASSERT_NE(ctx, nullptr);
        if (CertCompareCertificateName(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, &ctx->pCertInfo->Issuer)) {
            ++self_signed;
        }
        CertFreeCertificateContext(ctx);
    }
    EXPECT_GT(self_signed, 0);
}

// The installer's entry reads its arguments again as UTF-16 and hands them on as UTF-8: what
// the C runtime (or Qt's WinMain) gives main() is in the ANSI code page, where Chinese text
// does not survive.
TEST(WindowsArguments, EntryReadsArgumentsAsUtf8WhateverTheCodePage) {
    const std::string program = pf::path_to_utf8(fs::path(KR_TEST_PROGRAMS_DIR) / "utf8_args.exe");
    const Argv args = {"--dir", "C:\\安装 目录", "emoji 😀", "plain"};
    Argv argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome r = run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string expected;
    for (const auto& a : args) expected += hex(a) + "\n";
    EXPECT_EQ(r.out, expected);

    // For the record: what main() itself received (not asserted; it depends on the code page
    // Wine derives from the locale).
    Argv raw{program, "raw"};
    raw.insert(raw.end(), args.begin(), args.end());
    std::printf("main() received, as hex: %s", run(raw).out.c_str());
}
