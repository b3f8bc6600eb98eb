#include "korvane/utils/app_utils.h"

#include "fixtures/captured_log.h"
#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/os_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;
namespace au = korvane::app_utils;
namespace lu = korvane::log_utils;
using korvane::test::CapturedLog;
using korvane::test::copy_kr_child;
using korvane::test::TempWorkDir;

namespace {

// A copy of the stand-in child whose "--version" answer is `version_text`.
fs::path fake_exe(const fs::path& dir, const std::string& version_text) {
    // The name is fixed, so a second call with the same dir replaces the earlier answer; run each
    // copy before making the next. The answer file is named after the returned path, which need
    // not equal the one passed in.
    const fs::path exe = copy_kr_child(dir / "Fake-Launcher");
    std::ofstream(exe.string() + ".version", std::ios::binary) << version_text;
    return exe;
}

}  // namespace

TEST(AnsiEscapePattern, MatchesOneControlSequence) {
    const std::regex re(au::ANSI_ESCAPE_PATTERN);
    for (const char* seq : {"\x1b[0m", "\x1b[1;32m", "\x1b[K", "\x1b[?25l", "\x1b[2 q", "\x1b[38;5;208m"}) {
        // seq + 1 skips the escape byte, so a failure message does not send a live control
        // sequence to the terminal.
        EXPECT_TRUE(std::regex_match(seq, re)) << seq + 1;
    }
    // regex_match must cover the whole text, which is why two complete sequences in a row are
    // rejected along with the incomplete ones and the title sequence.
    for (const char* not_seq : {"\x1b", "[0m", "\x1b]0;title\x07", "\x1b[0", "\x1b[0m\x1b[0m"}) {
        EXPECT_FALSE(std::regex_match(not_seq, re)) << not_seq;
    }
}

TEST(AnsiEscapePattern, StrippingAgreesWithThePattern) {
    const std::regex re(au::ANSI_ESCAPE_PATTERN);
    for (const std::string text : {"\x1b[0mv1", "a\x1b[1;32mb\x1b[0mc", "\x1b[2 q\x1b[?25l", "\x1b", "\x1b[0", "\x1b]0;t\x07",
                                   "\x1b[\x1b[0m", "x\x1b[12;3 !@y", "中文\x1b[31m文"}) {
        // The expected value is computed from the pattern, so the separate stripping routine
        // cannot drift from it. substr(1) requires non-empty texts: it throws on an empty one.
        EXPECT_EQ(au::strip_ansi_sequences(text), std::regex_replace(text, re, "")) << text.substr(1);
    }
}

TEST(GetExeVersion, LastWordOfTheAnswerWithoutColours) {
    TempWorkDir twd;
    struct Case {
        std::string answer;
        std::string version;
    };
    // Common std::regex implementations recurse for each matched character, so an input this long
    // could exhaust the stack.
    const std::string digits(1000000, '1');
    // Colours go first, then the last whitespace-separated word is taken: the coloured "Korvane
    // Launcher 2.6.0-beta.1" gives "2.6.0-beta.1". An answer with nothing but blanks and sequences
    // has no last word and gives "".
    const Case cases[] = {
        // a sequence with a million parameter digits: matched without recursion
        {"\x1b[" + digits + "mv9.9.9\n", "v9.9.9"},
        {"v1.0 \x1b[" + digits + "\n", "\x1b[" + digits},  // unterminated: kept as it is
        {"v2.5.2\n", "v2.5.2"},
        {"\x1b[32mv2.5.2\x1b[0m\n", "v2.5.2"},
        {"\x1b[1;32mKorvane Launcher\x1b[0m \x1b[33m2.6.0-beta.1\x1b[0m\n", "2.6.0-beta.1"},
        {"Korvane Launcher\nversion 1.2.3   \n\n", "1.2.3"},
        {"word\tv3\r\n", "v3"},
        {"", ""},
        {"  \n\x1b[0m\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        EXPECT_EQ(au::get_exe_version(fake_exe(twd.path(), c.answer)), c.version);
    }
}

TEST(GetExeVersion, ChildSeesTheTwoExtraVariables) {
    TempWorkDir twd;
    const std::string reset_var = au::KR_LAUNCHER_RESET_ENV_VAR;
    // Shows that the two extra variables are added to the inherited environment and do not replace
    // it. An answer of "$NAME" makes the child print that variable's value.
    korvane::test::ScopedEnv inherited("KR_APP_UTILS_INHERITED", "kept");
    EXPECT_EQ(au::get_exe_version(fake_exe(twd.path(), "$__COMPAT_LAYER\n")), "RunAsInvoker");
    EXPECT_EQ(au::get_exe_version(fake_exe(twd.path(), "$" + reset_var + "\n")), "1");
    EXPECT_EQ(au::get_exe_version(fake_exe(twd.path(), "$KR_APP_UTILS_INHERITED\n")), "kept");
    // Our own environment is left as it was.
    EXPECT_EQ(korvane::platform::get_env_var("__COMPAT_LAYER"), std::nullopt);
    // Both checks also presume that the test process was started without these variables.
    EXPECT_EQ(korvane::platform::get_env_var(reset_var), std::nullopt);
}

TEST(GetExeVersion, FailuresGiveEmptyText) {
    TempWorkDir twd;
    // Each failure ends in the same empty text as an empty answer, without an exception, so
    // callers cannot tell the cases apart by the result.
    EXPECT_EQ(au::get_exe_version(twd.path() / "missing.exe"), "");
    EXPECT_EQ(au::get_exe_version(twd.path()), "");  // a folder
    std::ofstream(twd.path() / "not-a-program") << "text";
    EXPECT_EQ(au::get_exe_version(twd.path() / "not-a-program"), "");

    CapturedLog logs;
    // The answer begins with a valid version, yet a child that never finishes must still give "":
    // output before the time-out does not count.
    const fs::path hanging = fake_exe(twd.path(), "v9.9.9\n!sleep-forever\n");
    EXPECT_EQ(au::get_exe_version(hanging, std::chrono::milliseconds(500)), "");
    EXPECT_TRUE(logs.contains("超时"));

    EXPECT_EQ(au::GET_EXE_VERSION_TIMEOUT, std::chrono::seconds(15));
}

TEST(StartKorvane, StartsTheWorkDirLauncherAndReturns) {
    TempWorkDir twd;
    const fs::path launcher = copy_kr_child(twd.path() / korvane::platform::launcher_exe_name());
    CapturedLog logs;
    au::start_korvane(false);
    const fs::path marker = launcher.string() + ".started";
    // start_korvane(false) does not wait for the launcher, so the marker may appear only after the
    // call has returned.
    if (!korvane::test::wait_for_file(marker)) {
        // What the call logged and what the folder holds, to tell a start that failed from a
        // launcher that never wrote its marker.
        std::string seen;
        for (const auto& r : logs.records()) seen += r.message + "\n";
        for (const auto& entry : fs::directory_iterator(twd.path())) seen += entry.path().filename().string() + "\n";
        FAIL() << "no marker from the started launcher; log and folder:\n" << seen;
    }
    const std::string text = *korvane::test::read_file(marker);
    EXPECT_EQ(text.substr(0, text.find('\n')), twd.path().string());  // runs in the work directory
    EXPECT_FALSE(logs.contains("启动器不存在"));
}

TEST(StartKorvane, MissingLauncherIsLogged) {
    TempWorkDir twd;
    CapturedLog logs;
    au::start_korvane(false);
    EXPECT_EQ(logs.level_containing("启动器不存在"), lu::LogLevel::Error);
}

// A path written to the log cannot start a forged line: its control characters are escaped.
TEST(StartKorvane, ThePathInTheLogIsEscaped) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
    TempWorkDir twd;
    const fs::path odd = twd.path() / "dir\n[00:00:00.000] [INFO]: forged\x1b[2J";
    fs::create_directories(odd);
    korvane::os_utils::set_work_dir(odd);
    CapturedLog logs;
    au::start_korvane(false);
    // Restored before the ASSERT below, which would leave the test early and keep the work
    // directory pointing at the odd folder.
    korvane::os_utils::set_work_dir(twd.path());
    std::string logged;
    for (const auto& r : logs.records()) {
        if (r.message.find("启动器不存在") != std::string::npos) logged = r.message;
    }
    // An empty string would pass both "not found" checks that follow, so the message must be known
    // to exist first.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.find('\n'), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
    EXPECT_NE(logged.find("dir\\n[00:00:00.000] [INFO]: forged\\x1b[2J"), std::string::npos) << logged;
}

TEST(StartKorvaneDeathTest, RestartEndsTheProgramWithCodeZero) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's work directory
    TempWorkDir twd;
    const fs::path launcher = copy_kr_child(twd.path() / korvane::platform::launcher_exe_name());
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the test run; the
    // marker file is visible here because both share the directory.
    EXPECT_EXIT(au::start_korvane(true), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(korvane::test::wait_for_file(launcher.string() + ".started"));

    // Without a launcher the restart still exits with 0, so the exit code does not tell whether a
    // new launcher was started. The marker of the first run is still there and would prove nothing
    // now.
    fs::remove(launcher);
    EXPECT_EXIT(au::start_korvane(true), testing::ExitedWithCode(0), "");
}
