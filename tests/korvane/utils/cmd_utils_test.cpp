/*
 * Tests the cleaning of raw output text and the running of child programs against a scripted
 * helper. Most command tests build an argument list with child(), whose arguments tell the helper
 * what to print, how long to sleep and how to exit, then compare the returned text or code with
 * what the callback, the log and the file system saw. Commands work relative to a temporary work
 * directory set up first. Cancelling is state shared by the whole process: once set, it refuses
 * new commands until allow_commands() is called, so tests that cancel must lift it again before
 * they end.
 */
#include "korvane/utils/cmd_utils.h"

#include "fixtures/captured_log.h"
#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/output_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
namespace cu = korvane::cmd_utils;
namespace lu = korvane::log_utils;
using korvane::test::kr_child_path;
using korvane::test::TempWorkDir;

namespace {

using Argv = std::vector<std::string>;

Argv child(const Argv& args) {
    Argv argv{kr_child_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The callback keeps a pointer to this object, so the object must outlive the call it is passed
// to. The lock covers lines handed on from another thread; the tests read items without it, but
// only after the call has returned.
struct Messages {
    std::mutex mutex;
    std::vector<std::string> items;
    cu::MessageCallback callback() {
        return [this](const std::string& m) {
            std::lock_guard lock(mutex);
            items.push_back(m);
        };
    }
};

std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a byte of 0x80 or above in a signed char would be
    // negative, and the shift would then index before the table. The letter v, 0x76, becomes 76.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Commands are allowed again when a cancelling test ends, however it ends.
struct AllowCommandsAtEnd {
    ~AllowCommandsAtEnd() { cu::allow_commands(); }
};

std::string join_lines(const std::vector<std::string>& lines, std::size_t from) {
    std::string text;
    // The newline goes in only once text holds something, so there is none at the start or the
    // end. With from = 1 the command line in front is skipped; a from at or past the end gives an
    // empty string.
    for (std::size_t i = from; i < lines.size(); ++i) text += (text.empty() ? "" : "\n") + lines[i];
    return text;
}

}  // namespace

TEST(OutputText, LineCleaningAndDecoding) {
    struct Case {
        std::string raw;
        std::optional<std::string> cleaned;
    };
    // Whitespace outside the quotes goes first, then the quotes at both ends, however many;
    // whitespace inside them stays. So a quoted blank with spaces around it comes out as one
    // space, while three bare quotes leave nothing and give nullopt.
    const Case cases[] = {
        {"  plain  ", "plain"},
        {"\"C:\\a b\\uv.exe\"", "C:\\a b\\uv.exe"},
        {"  \"\"quoted twice\"\"\t", "quoted twice"},
        {"\" inner space \"", " inner space "},
        {"", std::nullopt},
        {" \t\v ", std::nullopt},
        {"\"\"", std::nullopt},
        {" \" \" ", " "},
        {"中文", "中文"},
        // Unicode spaces count as whitespace too: ideographic, no-break, separators
        {"\u3000\u3000安装完成\u3000", "安装完成"},
        {"\u00a0\"x\"\u2028", "x"},
        {"\u3000", std::nullopt},
        {"\x1c a \x1f", "a"},
        {"a\u3000b", "a\u3000b"},
        {"\u3001", "\u3001"},  // a Chinese comma is no space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(korvane::output_text::clean_line(c.raw), c.cleaned);
    }

    struct Bytes {
        std::string in;
        std::string out;
    };
    // Some literals are split in two because a hex escape takes in all hex digits that follow it,
    // and a and b are such digits. In the last row the lead byte and the stray continuation byte
    // are dropped and the letter between them stays.
    const Bytes bytes[] = {
        {"a\xff" "b", "ab"},
        {"\xe4\xb8\xad\xe6\x96", "\xe4\xb8\xad"},  // a cut-off character at the end
        {"\xc0\xaf/", "/"},                         // overlong form of '/'
        {"\xed\xa0\x80x", "x"},                     // surrogate
        {"\xf4\x90\x80\x80y", "y"},                 // past U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},   // four-byte character kept
        {"\xe4" "a\xb8", "a"},
    };
    for (const auto& b : bytes) {
        EXPECT_EQ(korvane::output_text::drop_invalid_utf8(b.in), b.out);
    }
}

TEST(OutputText, Utf8PrefixNeverEndsInsideACharacter) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    };
    // Both Chinese characters take three bytes, so a limit of 5 falls inside the second one and
    // the prefix goes back to 3 bytes. A limit of 2 does not even hold the first and gives an
    // empty string.
    const Case cases[] = {
        {"abc", 5, "abc"}, {"abc", 3, "abc"}, {"abc", 2, "ab"},      {"", 0, ""},
        {"中文", 6, "中文"}, {"中文", 5, "中"}, {"中文", 3, "中"},     {"中文", 2, ""},
        {"a\xf0\x9f\x98\x80", 4, "a"},  // a four-byte character is kept whole or not at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvane::output_text::utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " " << c.max_bytes;
    }
}

TEST(RunCommand, CleansLinesAndReturnsThemInOrder) {
    TempWorkDir twd;
    korvane::test::CapturedLog logs;
    Messages messages;
    // The steps that print nothing, blanks or an empty pair of quotes must add no line to the
    // result. The single outraw step supplies the last three lines, and its final one counts
    // although no line ending follows it.
    const Argv cmd = child({"out:first", "out:\"C:\\Program Files\\uv.exe\"", "out:", "out:   ", "out:\"\"",
                            "out:  spaced  ", "outraw:6c6173740d0a63720d6e6f2d656e64"});
    const auto result = cu::run_command(cmd, std::nullopt, messages.callback());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "first\nC:\\Program Files\\uv.exe\nspaced\nlast\ncr\nno-end");

    // The command line first, then every kept line once.
    std::string command_text = cmd[0];
    // The arguments are joined by single spaces with no quoting added; the quotes around the path
    // are part of the argument itself.
    for (std::size_t i = 1; i < cmd.size(); ++i) command_text += " " + cmd[i];
    ASSERT_FALSE(messages.items.empty());
    EXPECT_EQ(messages.items.front(), command_text);
    EXPECT_EQ(join_lines(messages.items, 1), *result);

    EXPECT_EQ(logs.level_of(command_text), lu::LogLevel::Info);
    EXPECT_EQ(logs.level_of("C:\\Program Files\\uv.exe"), lu::LogLevel::Info);
    // The logged command line contains the quoted path as well, so this check holds only because
    // level_of compares whole messages and not parts of them.
    EXPECT_FALSE(logs.level_of("\"C:\\Program Files\\uv.exe\""));
    EXPECT_FALSE(logs.level_of(""));
}

TEST(RunCommand, StandardErrorLinesJoinTheResultInReadingOrder) {
    TempWorkDir twd;
    korvane::test::CapturedLog logs;
    Messages messages;
    // The pauses put the lines in a known reading order.
    const auto result = cu::run_command(child({"out:o1", "sleep:400", "err:e1", "sleep:400", "out:o2", "err:e2"}),
                                        std::nullopt, messages.callback());
    ASSERT_TRUE(result);
    const std::string text = *result;
    // o2 and e2 come without a pause between them: either order.
    EXPECT_TRUE(text == "o1\ne1\no2\ne2" || text == "o1\ne1\ne2\no2") << text;
    // The result follows the order in which the lines were handed on.
    EXPECT_EQ(join_lines(messages.items, 1), text);
    // Text on standard error raises the log level of that line only; the run still succeeds and
    // returns it with the rest.
    EXPECT_EQ(logs.level_of("e1"), lu::LogLevel::Error);
    EXPECT_EQ(logs.level_of("e2"), lu::LogLevel::Error);
    EXPECT_EQ(logs.level_of("o1"), lu::LogLevel::Info);
}

TEST(RunCommand, FailuresGiveNull) {
    TempWorkDir twd;
    {
        korvane::test::CapturedLog logs;
        Messages messages;
        EXPECT_EQ(cu::run_command(child({"out:partial", "err:broken", "exit:1"}), std::nullopt, messages.callback()),
                  std::nullopt);
        // The output was still handed on line by line (the two streams in either order).
        ASSERT_EQ(messages.items.size(), 3u);
        // Sorting starts after the first item so that the command line stays in front; the two
        // output lines then compare the same whichever stream was read first.
        std::sort(messages.items.begin() + 1, messages.items.end());
        EXPECT_EQ(join_lines(messages.items, 1), "broken\npartial");
        // This message belongs to commands that could not be started. A child that ran and exited
        // with 1 gives null without it.
        EXPECT_FALSE(logs.contains("执行命令失败"));
    }
    {
        korvane::test::CapturedLog logs;
        EXPECT_EQ(cu::run_command({(twd.path() / "no-such-program").string(), "--flag"}), std::nullopt);
        EXPECT_EQ(logs.level_containing("执行命令失败"), lu::LogLevel::Error);
    }
    {
        korvane::test::CapturedLog logs;
        // An empty argument list has no program to start and is reported like a failed start.
        EXPECT_EQ(cu::run_command({}), std::nullopt);
        EXPECT_TRUE(logs.contains("执行命令失败"));
    }
}

TEST(RunCommand, WorkingDirectoryDefaultsToTheWorkDir) {
    TempWorkDir twd;
    fs::create_directory(twd.path() / "other");
    // The optional result is compared directly with a string, so a failed run, which gives
    // nullopt, fails the check too.
    EXPECT_EQ(cu::run_command(child({"pwd"})), twd.path().string());
    EXPECT_EQ(cu::run_command(child({"pwd"}), twd.path() / "other"), (twd.path() / "other").string());
}

TEST(RunCommand, ChildPastTheTimeLimitIsKilled) {
    TempWorkDir twd;
    korvane::test::CapturedLog logs;
    const fs::path pid_file = twd.path() / "grandchild.pid";
    // The grandchild holds the output pipes open as well; the call must still come back.
    const auto result = cu::run_command(child({"grandchild:" + pid_file.string(), "out:started", "sleep-forever"}),
                                        std::nullopt, nullptr, std::chrono::milliseconds(500));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(logs.level_of("started"));
    EXPECT_EQ(logs.level_containing("超时"), lu::LogLevel::Error);
    // The pid file is written by another process, so its presence is checked before its content is
    // read and converted.
    ASSERT_TRUE(korvane::test::wait_for_file(pid_file, std::chrono::seconds(5)));
    // The pid is the grandchild's, so this shows that the kill reaches what the child started and
    // not the child alone.
    EXPECT_TRUE(korvane::test::wait_for_process_end(std::stoll(*korvane::test::read_file(pid_file))));
}

TEST(RunCommand, FailingCallbackDoesNotStopTheReading) {
    TempWorkDir twd;
    korvane::test::CapturedLog logs;
    int calls = 0;
    const auto result = cu::run_command(child({"out:a", "out:b", "err:c"}), std::nullopt, [&](const std::string&) {
        // The first call brings the command line and succeeds; the callback throws from the second
        // call on, that is for the output lines.
        if (++calls > 1) throw std::runtime_error("receiver gone");
    });
    ASSERT_TRUE(result);
    // Three letters and two newlines make 5. Only the length is compared because c comes through
    // the other stream and may land anywhere among the lines.
    EXPECT_EQ(result->size(), 5u);  // a, b and c on three lines, in reading order
    EXPECT_TRUE(logs.contains("receiver gone"));
}

TEST(RunCommand, EnvironmentOverridesReachOnlyTheChild) {
    TempWorkDir twd;
    // The three variables cover the three cases: passed on unchanged, replaced by an override, and
    // absent in the parent but added for the child.
    korvane::test::ScopedEnv inherited("KR_TEST_INHERITED", "from-parent");
    korvane::test::ScopedEnv replaced("KR_TEST_REPLACED", "old");
    korvane::test::ScopedEnv fresh("KR_TEST_FRESH", std::nullopt);
    const cu::EnvOverrides env{{"KR_TEST_REPLACED", "new"}, {"KR_TEST_FRESH", "set for the child"}};
    const auto result = cu::run_command(child({"env:KR_TEST_INHERITED", "env:KR_TEST_REPLACED", "env:KR_TEST_FRESH"}),
                                        std::nullopt, nullptr, cu::RUN_COMMAND_TIMEOUT, env);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "from-parent\nnew\nset for the child");
    // The std::string on the right makes this a comparison of text; two char pointers would be
    // compared by address.
    EXPECT_EQ(std::getenv("KR_TEST_REPLACED"), std::string("old"));
    EXPECT_EQ(std::getenv("KR_TEST_FRESH"), nullptr);
}

TEST(RunCommandWithCode, ExitCodesAndStartFailures) {
    TempWorkDir twd;
    EXPECT_EQ(cu::run_command_with_code(child({"exit:0"}), std::nullopt, true), 0);
    // Unlike run_command, a non-zero exit is an ordinary answer here; nullopt is left for a
    // command that did not start.
    EXPECT_EQ(cu::run_command_with_code(child({"exit:5"}), std::nullopt, true), 5);
    korvane::test::CapturedLog logs;
    EXPECT_EQ(cu::run_command_with_code({(twd.path() / "missing").string()}), std::nullopt);
    EXPECT_TRUE(logs.contains("执行命令失败"));
}

TEST(RunCommandWithCode, QuietAndMute) {
    TempWorkDir twd;
    // Hex, so that the printed words do not appear in the logged command line.
    const Argv cmd = child({"outraw:" + hex("visible-out\n"), "errraw:" + hex("visible-err\n")});
    std::string command_text = cmd[0] + " " + cmd[1] + " " + cmd[2];
    {
        korvane::test::CapturedLog logs;
        // GoogleTest redirects the file descriptor itself, so output that a child writes to an
        // inherited stream is caught too. A capture must be fetched before the next one on the
        // same stream begins, as the second block does.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(cu::run_command_with_code(cmd, std::nullopt, /*quiet=*/true), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("visible-out"), std::string::npos);
        EXPECT_EQ(err.find("visible-err"), std::string::npos);
        EXPECT_EQ(logs.level_of(command_text), lu::LogLevel::Info);
        EXPECT_FALSE(logs.contains("visible-"));
    }
    {
        korvane::test::CapturedLog logs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(cu::run_command_with_code(cmd, std::nullopt, false, /*mute=*/true), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("visible-out"), std::string::npos);
        // Not quiet: the child's lines go to our own streams, not into the log.
        EXPECT_TRUE(logs.records().empty());
    }
}

TEST(CmdUtilsLimits, ProductDefaults) {
    EXPECT_EQ(cu::RUN_COMMAND_TIMEOUT, std::chrono::hours(1));
}

// Cancels the running commands and joins the thread that waits on one, also when a
// failed check leaves the test early (a joinable thread would end the whole program).
struct CancelAndJoin {
    // A reference, so the thread must be declared before this object and is still there when the
    // destructor runs.
    std::thread& caller;
    void operator()() {
        // The cancel must come before the join, or the join would wait for a child that sleeps
        // forever.
        cu::cancel_running_commands();
        if (caller.joinable()) caller.join();
    }
    ~CancelAndJoin() {
        // After a normal call the thread is already joined and nothing happens here. Without the
        // check a second cancel would follow and undo an allow_commands() made in between.
        if (caller.joinable()) (*this)();
    }
};

TEST(RunCommand, CancelEndsTheRunningChildWithWhatItStartedAndRefusesNewOnes) {
    TempWorkDir twd;
    // Declared before CancelAndJoin and so destroyed after it: when a check fails early, the
    // cancel and join come first and commands are allowed last. In the reverse order the cancel
    // would stay in force for later tests.
    AllowCommandsAtEnd allow_at_end;
    korvane::test::CapturedLog logs;
    const fs::path pid_file = twd.path() / "grandchild.pid";
    // The starting text differs from nullopt, so the later check proves that the call returned and
    // stored null. The thread writes this variable and the test reads it only after the join, so
    // no lock is needed.
    std::optional<std::string> result = "not returned";
    std::thread caller([&] {
        result = cu::run_command(child({"grandchild:" + pid_file.string(), "out:started", "sleep-forever"}));
    });
    CancelAndJoin cancel_and_join{caller};  // without the cancel the call waits for the hour-long time limit
    // The file shows that the grandchild is running. A cancel sent earlier could meet a command
    // not yet started and would test only the refusal.
    ASSERT_TRUE(korvane::test::wait_for_file(pid_file, std::chrono::seconds(5)));
    cancel_and_join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(korvane::test::wait_for_process_end(std::stoll(*korvane::test::read_file(pid_file))));
    EXPECT_TRUE(cu::commands_cancelled());

    // Nothing new starts until commands are allowed again, with either call.
    const fs::path marker = twd.path() / "ran";
    // The child would create the marker file if it ran, so its absence shows that the command was
    // refused and not merely reported as failed.
    EXPECT_EQ(cu::run_command(child({"marker:" + marker.string()})), std::nullopt);
    EXPECT_EQ(cu::run_command_with_code(child({"marker:" + marker.string()}), std::nullopt, true), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(logs.level_containing("命令已取消"), lu::LogLevel::Warning);

    cu::allow_commands();
    // The same command now succeeds and leaves its marker, which shows that the earlier absence
    // came from the cancel.
    EXPECT_EQ(cu::run_command_with_code(child({"marker:" + marker.string()}), std::nullopt, true), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(RunCommandWithCode, CancelReachesAChildWaitedForWithoutATimeLimit) {
    TempWorkDir twd;
    AllowCommandsAtEnd allow_at_end;
    const fs::path marker = twd.path() / "child.marker";
    std::optional<int> code = 99;
    std::thread caller([&] {
        code = cu::run_command_with_code(child({"marker:" + marker.string(), "sleep-forever"}), std::nullopt, true);
    });
    CancelAndJoin cancel_and_join{caller};
    ASSERT_TRUE(korvane::test::wait_for_file(marker, std::chrono::seconds(5)));
    cancel_and_join();
    cu::allow_commands();
    // A child that was already running when cancelled still yields an exit code, and not 0;
    // nullopt is what a refused command gives.
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
}
