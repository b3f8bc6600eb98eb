/*
 * Checks logger configuration, the line format, receivers, the project/framework split, secret
 * masking, exception texts and the sink that rotates at midnight, using real files in temporary
 * folders. Logger tests share a fixture that owns a work directory; records go in through the
 * macros or SPDLOG_LOGGER_CALL, and results are read back from the file, from the sinks in the
 * logger's hub or from a collecting receiver. Registered loggers outlive a single test, so named
 * ones get a fresh name. The sink tests bypass loggers: they set an injected clock before each
 * record, so rollovers happen without waiting.
 */
#include "korvane/utils/log_utils.h"

#include "fixtures/log_i18_support.h"
#include "korvane/utils/log_sinks.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>

namespace korvane::log_utils {
namespace {

using test::log_i18::read_file;
using test::log_i18::RecordCollector;
using test::log_i18::split_lines;
using test::TempWorkDir;
using test::log_i18::write_file;

// Stays all zero when the logger has no hub, so an expectation of one file sink also fails for a
// logger that was not configured.
struct SinkCounts {
    int file = 0;
    int console = 0;
    int other = 0;
};

SinkCounts count_sinks(const spdlog::logger& logger) {
    SinkCounts counts;
    auto hub = find_hub(logger);
    if (!hub) {
        return counts;
    }
    for (const auto& sink : hub->sinks()) {
        // The dynamic type picks the bucket. Only the plain stderr sink counts as console; a
        // stdout or coloured sink would end up in other.
        if (std::dynamic_pointer_cast<MidnightRotatingFileSink>(sink)) {
            ++counts.file;
        } else if (std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(sink)) {
            ++counts.console;
        } else {
            ++counts.other;
        }
    }
    return counts;
}

// A reused name would bring back an already registered logger with its earlier handlers. The
// counter is shared by all stems, so two calls never give the same name: "twice" may yield
// kr-test-twice-0 and a following "level" kr-test-level-1.
std::string unique_name(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "kr-test-" + stem + "-" + std::to_string(counter.fetch_add(1));
}

// Path and default name keep their defaults, so records land in .log/log.txt of the current work
// directory and none of them clutter stderr.
LoggerConfig file_only(LogLevel level = LogLevel::Info) {
    LoggerConfig config;
    config.level = level;
    config.add_console_handler = false;
    return config;
}

// Each test gets its own work directory; the default logger is put back to its
// start-up configuration afterwards so nothing keeps writing into a removed folder.
class LogUtilsTest : public ::testing::Test {
protected:
    // The order matters: configuring resolves the log path against the current work directory, so
    // the temporary one must be gone first. Otherwise the default logger would be pointed into a
    // folder that is about to be removed.
    ~LogUtilsTest() override {
        work_.reset();
        configure_logger(get_logger(), LoggerConfig{});
    }
    const fs::path& work() const { return work_->path(); }
    fs::path default_log() const { return work() / ".log" / "log.txt"; }

    // Held by pointer so that the destructor body can release it early; a plain member would be
    // destroyed only after the default logger was configured again.
    std::unique_ptr<TempWorkDir> work_ = std::make_unique<TempWorkDir>();
};

TEST_F(LogUtilsTest, MacrosWriteTheLineFormatToTheDefaultFile) {
    configure_logger(get_logger(), file_only(LogLevel::Debug));
    // no file before the first record
    EXPECT_TRUE(fs::is_directory(work() / ".log"));
    EXPECT_FALSE(fs::exists(default_log()));

    // Each expected number is taken as __LINE__ + 1, so the logging call must stay on the line
    // directly below. Even a comment between the two would make the test fail.
    const int line_debug = __LINE__ + 1;
    KR_LOG_DEBUG("调试 {}", 1);
    const int line_info = __LINE__ + 1;
    KR_LOG_INFO("开始下载 {}", "http://127.0.0.1/x.zip");
    const int line_warning = __LINE__ + 1;
    KR_LOG_WARNING("警告");
    const int line_error = __LINE__ + 1;
    KR_LOG_ERROR("错误");
    const int line_critical = __LINE__ + 1;
    KR_LOG_CRITICAL("严重");
    int line_exception = 0;
    try {
        throw std::runtime_error("磁盘已满");
    } catch (const std::exception& ex) {
        line_exception = __LINE__ + 1;
        KR_LOG_EXCEPTION(ex, "执行命令失败");
    }

    // The file is read without a flush, so the test also relies on every record being visible on
    // disk once the logging call returns.
    const auto lines = split_lines(read_file(default_log()));
    // Six records give seven lines, because the exception record spans two: its message and then
    // the exception's description.
    ASSERT_EQ(lines.size(), 7u) << read_file(default_log());
    // Group 1 is the hour alternative (23 fits, 24 does not), so the useful groups start at 2:
    // source line, level, message.
    const std::regex re(R"(^\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}\] \[log_utils_test\.cpp (\d+)\] \[([A-Z]+)\]: (.*)$)");
    struct Expected {
        int line;
        const char* level;
        const char* message;
    };
    const Expected expected[] = {
        {line_debug, "DEBUG", "调试 1"},
        {line_info, "INFO", "开始下载 http://127.0.0.1/x.zip"},
        {line_warning, "WARNING", "警告"},
        {line_error, "ERROR", "错误"},
        {line_critical, "CRITICAL", "严重"},
        {line_exception, "ERROR", "执行命令失败"},
    };
    // Covers the six lines that carry a prefix; the seventh has none and is compared separately
    // below.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
        EXPECT_EQ(std::stoi(m[2].str()), expected[i].line) << lines[i];
        EXPECT_EQ(m[3].str(), expected[i].level) << lines[i];
        EXPECT_EQ(m[4].str(), expected[i].message) << lines[i];
    }
    // the failure's description continues on the following line
    EXPECT_EQ(lines[6], "std::runtime_error: 磁盘已满");
}

// A missing, empty or blank input falls back to the default name, other input is trimmed, and a
// relative result goes below .log. So "  project.txt " becomes .log/project.txt, while an absolute
// path is returned unchanged.
TEST_F(LogUtilsTest, LogFilePathResolution) {
    const fs::path absolute = work() / "elsewhere" / "app.log";
    struct Case {
        std::optional<std::string> input;
        std::string default_name;
        fs::path expected;
    };
    const Case cases[] = {
        {std::nullopt, "log.txt", work() / ".log" / "log.txt"},
        {"", "log.txt", work() / ".log" / "log.txt"},
        {"  \t ", "log.txt", work() / ".log" / "log.txt"},
        {std::nullopt, "other.txt", work() / ".log" / "other.txt"},
        {"  project.txt ", "log.txt", work() / ".log" / "project.txt"},
        {"sub/x.txt", "log.txt", work() / ".log" / "sub" / "x.txt"},
        {absolute.string(), "log.txt", absolute},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::path(get_log_file_path(c.input, c.default_name)), c.expected) << c.input.value_or("<null>");
    }
    // No logger is configured in this test, so the folder has to come from resolving the paths.
    EXPECT_TRUE(fs::is_directory(work() / ".log"));
    EXPECT_FALSE(fs::exists(absolute.parent_path()));  // absolute paths are taken as they are
}

TEST_F(LogUtilsTest, RepeatedGetKeepsOneFileAndOneConsoleHandler) {
    const auto name = unique_name("twice");
    auto first = get_or_create_logger(name);
    auto second = get_or_create_logger(name);
    EXPECT_EQ(first, second);
    // Had the second get configured the logger again on top of the first, these counts would be 2.
    auto counts = count_sinks(*first);
    EXPECT_EQ(counts.file, 1);
    EXPECT_EQ(counts.console, 1);
    EXPECT_EQ(counts.other, 0);

    get_logger();
    get_logger();
    // The default logger outlives the tests, but the fixture's destructor returns it to the
    // default configuration, so one file and one console sink are expected whatever ran before.
    counts = count_sinks(*get_logger());
    EXPECT_EQ(counts.file, 1);
    EXPECT_EQ(counts.console, 1);

    // reconfiguring replaces, never adds
    configure_logger(first, LoggerConfig{});
    // This configuration has no console, so that count must fall from 1 to 0: handlers of the
    // previous configuration are removed even when no new one takes their place.
    configure_logger(first, file_only());
    counts = count_sinks(*first);
    EXPECT_EQ(counts.file, 1);
    EXPECT_EQ(counts.console, 0);
}

// Configuration replaces only the handlers it made itself. A receiver stays attached until
// detach_receiver, and it gets the level and the formatted message without the time, source and
// level prefix.
TEST_F(LogUtilsTest, ForeignReceiverSurvivesConfigurationAndSeesMessageTextOnly) {
    const auto name = unique_name("receiver");
    auto logger = spdlog::get(name);
    // register_logger throws for a name that is already taken, so the name is first shown to be
    // free.
    ASSERT_EQ(logger, nullptr);

    // attached before the logger is configured: configuration still happens
    logger = std::make_shared<spdlog::logger>(name);
    // Registration lets get_or_create_logger find this very object by name instead of making
    // another one.
    spdlog::register_logger(logger);
    RecordCollector collected;
    auto receiver = attach_receiver(logger, collected.callback());
    ASSERT_NE(receiver, nullptr);
    // Neither being registered nor having a receiver counts as configured: the same object comes
    // back, now with its file handler.
    EXPECT_EQ(get_or_create_logger(name, file_only()), logger);
    EXPECT_EQ(count_sinks(*logger).file, 1);

    SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, "第一条 {}", 1);
    // The Error level would stop the info record that follows; it arrives because the last
    // configuration replaces the level as well.
    configure_logger(logger, file_only(LogLevel::Error));
    configure_logger(logger, file_only(LogLevel::Info));
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "第二条");

    const auto records = collected.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], std::make_pair(LogLevel::Warning, std::string("第一条 1")));
    EXPECT_EQ(records[1], std::make_pair(LogLevel::Info, std::string("第二条")));

    detach_receiver(logger, receiver);
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "第三条");
    EXPECT_EQ(collected.records().size(), 2u);
    // the file got all three
    const auto lines = split_lines(read_file(default_log()));
    // Three lines also show that configuring the same path again appends to the file rather than
    // truncating it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("第三条"), std::string::npos);
}

TEST_F(LogUtilsTest, SetLogLevelChangesOwnedHandlersOnly) {
    const auto name = unique_name("level");
    auto logger = get_or_create_logger(name, file_only());
    RecordCollector collected;
    auto receiver = attach_receiver(logger, collected.callback());
    // The receiver is given a stricter level than the logger will have, so that a change reaching
    // it by mistake would show.
    receiver->set_level(spdlog::level::warn);

    // The logger is still at Info, the default of file_only, so this record is dropped and must
    // not appear in the file later.
    SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, "看不见");
    set_log_level(LogLevel::Debug, logger);
    SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, "看得见");
    SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, "警告");

    EXPECT_EQ(logger->level(), spdlog::level::debug);
    EXPECT_EQ(receiver->level(), spdlog::level::warn);
    const auto lines = split_lines(read_file(default_log()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[DEBUG]: 看得见"), std::string::npos);
    // The visible debug record passes the logger and its file handler but stops at the receiver's
    // own warn level, so the receiver holds one message while the file holds two lines.
    EXPECT_EQ(collected.messages(), std::vector<std::string>{"警告"});

    // a higher level silences the owned handlers again
    set_log_level(LogLevel::Error, logger);
    SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, "被过滤");
    EXPECT_EQ(split_lines(read_file(default_log())).size(), 2u);

    // null means the default logger
    set_log_level(LogLevel::Warning);
    // This changes the shared default logger; the fixture's destructor undoes it.
    EXPECT_EQ(get_logger()->level(), spdlog::level::warn);
    detach_receiver(logger, receiver);
}

// The name check has to come before any handler is closed. Otherwise a rejected call would already
// have stripped the existing logger of its configuration.
TEST_F(LogUtilsTest, ProjectRuntimeLoggingWithEqualNamesFailsBeforeTouchingLoggers) {
    const auto name = unique_name("same");
    auto logger = get_or_create_logger(name, file_only(LogLevel::Warning));
    // Plain auto copies the list, so it does not follow later changes. The comparison at the end
    // is by pointer, so closing the handlers and building equal ones would be noticed too.
    const auto before = find_hub(*logger)->sinks();

    ProjectRuntimeLoggingOptions options;
    options.framework_logger_name = name;
    try {
        configure_project_runtime_logging(name, "project.txt", "framework.txt", options);
        // FAIL returns from the test, so the checks after the catch block run only when the
        // exception was thrown.
        FAIL() << "equal names were accepted";
    } catch (const std::invalid_argument& ex) {
        // The text is compared verbatim; a change of its wording must be made here as well.
        EXPECT_STREQ(ex.what(),
                     "configure_project_runtime_logging 需要不同的 project_logger_name 和 framework_logger_name；"
                     "否则 _configure_runtime_logger 会对同一个 logger 调用两次 _close_managed_handlers，"
                     "导致 ProjectRuntimeLoggingContext 静默丢失其中一套 handler 配置。");
    }
    EXPECT_EQ(find_hub(*logger)->sinks(), before);
    EXPECT_EQ(logger->level(), spdlog::level::warn);
}

TEST_F(LogUtilsTest, ProjectRuntimeLoggingSplitsTheTwoLogs) {
    ProjectRuntimeLoggingOptions options;
    options.framework_logger_name = unique_name("framework");
    options.level = LogLevel::Debug;
    const auto project_name = unique_name("project");
    const fs::path absolute_project = work() / "project-logs" / "run.txt";
    // Resolving an absolute path creates no folder, so the test has to supply the parent itself.
    fs::create_directories(absolute_project.parent_path());

    // The two path arguments follow the usual resolution independently: the project path stays as
    // it is, while " fw.txt " is trimmed and placed below .log.
    auto ctx = configure_project_runtime_logging(project_name, absolute_project.string(), " fw.txt ", options);
    EXPECT_EQ(ctx.framework_logger->name(), options.framework_logger_name);
    EXPECT_EQ(ctx.project_logger->name(), project_name);
    EXPECT_EQ(fs::path(ctx.project_log_file_path), absolute_project);
    EXPECT_EQ(fs::path(ctx.framework_log_file_path), work() / ".log" / "fw.txt");
    // The options set only a name and a level, and with those neither logger gets a console
    // handler.
    EXPECT_EQ(count_sinks(*ctx.framework_logger).console, 0);
    EXPECT_EQ(count_sinks(*ctx.project_logger).console, 0);

    SPDLOG_LOGGER_CALL(ctx.project_logger, spdlog::level::debug, "项目日志");
    SPDLOG_LOGGER_CALL(ctx.framework_logger, spdlog::level::info, "框架日志");
    const auto project_text = read_file(absolute_project);
    const auto framework_text = read_file(ctx.framework_log_file_path);
    // Each text is looked for in both files, since a record written to both would pass a check of
    // its own file alone.
    EXPECT_NE(project_text.find("[DEBUG]: 项目日志"), std::string::npos);
    EXPECT_EQ(project_text.find("框架日志"), std::string::npos);
    EXPECT_NE(framework_text.find("[INFO]: 框架日志"), std::string::npos);
    EXPECT_EQ(framework_text.find("项目日志"), std::string::npos);
}

// The parent is found by name: the part before the last dot of the child's name is the name of a
// configured logger.
TEST_F(LogUtilsTest, PropagationPassesRecordsToTheDottedParent) {
    const auto parent_name = unique_name("parent");
    auto parent = get_or_create_logger(parent_name, file_only(LogLevel::Error));
    RecordCollector at_parent;
    auto receiver = attach_receiver(parent, at_parent.callback());

    LoggerConfig child_config = file_only();
    // A file of its own keeps the child's output apart from the parent's log.txt, whose absence is
    // checked below.
    child_config.default_name = "child.txt";
    child_config.propagate = true;
    auto child = get_or_create_logger(parent_name + ".child", child_config);
    SPDLOG_LOGGER_CALL(child, spdlog::level::info, "向上传递");
    child_config.propagate = false;
    configure_logger(child, child_config);
    SPDLOG_LOGGER_CALL(child, spdlog::level::info, "不再传递");

    // the parent's handlers see the child's record regardless of the parent logger's own level,
    // but the parent's file handler (level ERROR) filters it
    EXPECT_EQ(at_parent.messages(), std::vector<std::string>{"向上传递"});
    // The file is created by the first record that gets through to it, so a missing file proves
    // that the ERROR filter let nothing pass.
    EXPECT_FALSE(fs::exists(default_log()));
    // Propagation is an addition: both records reach the child's own file, whether or not they are
    // passed upwards.
    EXPECT_EQ(split_lines(read_file(work() / ".log" / "child.txt")).size(), 2u);
    detach_receiver(parent, receiver);
}

TEST_F(LogUtilsTest, UnwritableFileDropsRecordsForThatHandlerOnly) {
    // a directory where the file should be: opening fails for every user
    const fs::path blocked = work() / "blocked";
    fs::create_directories(blocked);
    const auto name = unique_name("blocked");
    // The console handler is left on here, because its output on stderr shows that a working
    // handler still gets the records.
    LoggerConfig config;
    config.log_file_path = blocked.string();
    auto logger = get_or_create_logger(name, config);
    // An exception from one receiver must neither reach the code that logs nor keep the record
    // from the other handlers.
    auto failing = attach_receiver(logger, [](LogLevel, const std::string&) { throw std::runtime_error("接收失败"); });
    RecordCollector collected;
    auto receiver = attach_receiver(logger, collected.callback());

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "第一条"));
    EXPECT_NO_THROW(SPDLOG_LOGGER_CALL(logger, spdlog::level::err, "第二条"));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(collected.messages(), (std::vector<std::string>{"第一条", "第二条"}));
    // The capture is searched rather than compared as a whole, since a file that cannot be opened
    // is reported on stderr too.
    EXPECT_NE(err.find("[INFO]: 第一条"), std::string::npos) << err;
    EXPECT_NE(err.find("[ERROR]: 第二条"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(blocked));
    detach_receiver(logger, receiver);
    detach_receiver(logger, failing);
}

TEST_F(LogUtilsTest, ConcurrentRecordsStayWholeWhileHandlersChange) {
    const auto name = unique_name("threads");
    auto logger = get_or_create_logger(name, file_only());
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    // Holds the threads back until all of them exist, so that they log at the same time instead of
    // one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are starting; the rest
        // is captured by reference and must outlive the joins below.
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRecords; ++i) {
                // The 64 trailing characters make a record long enough for a torn or mixed line to
                // show up in the pattern check.
                SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "线程 {} 记录 {} {}", t, i, std::string(64, 'x'));
            }
        });
    }
    go = true;
    RecordCollector collected;
    for (int i = 0; i < 50; ++i) {  // receivers come and go meanwhile
        auto receiver = attach_receiver(logger, collected.callback());
        detach_receiver(logger, receiver);
        // Sets the level that is already in force: the handlers are touched while others log, but
        // no record may be filtered out.
        set_log_level(LogLevel::Info, logger);
    }
    // The file is complete only after all threads have ended, so the joins must come before it is
    // read.
    for (auto& th : threads) {
        th.join();
    }
    const auto lines = split_lines(read_file(default_log()));
    // 4 threads with 300 records each must give exactly 1200 lines; a lost record lowers the count
    // and a split one raises it.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    // The thread number is matched as a single digit, which holds for up to ten threads.
    const std::regex re(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[log_utils_test\.cpp \d+\] \[INFO\]: 线程 \d 记录 \d+ x{64}$)");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, re)) << line;
    }
}

TEST_F(LogUtilsTest, ReceiverThatLogsItselfDoesNotDeadlock) {
    const auto name = unique_name("reentrant");
    auto logger = get_or_create_logger(name, file_only());
    int calls = 0;
    // Logs to the logger that is just calling it. A lock held during the callback and taken again
    // by the nested call would hang the test rather than fail it.
    auto receiver = attach_receiver(logger, [&](LogLevel, const std::string& message) {
        ++calls;
        SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "回声 {}", message);
    });
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "原始");
    detach_receiver(logger, receiver);
    // The nested record goes to the file but not back to this receiver; otherwise each echo would
    // cause another one without end.
    EXPECT_EQ(calls, 1);
    const auto text = read_file(default_log());
    EXPECT_NE(text.find("[INFO]: 原始"), std::string::npos);
    EXPECT_NE(text.find("[INFO]: 回声 原始"), std::string::npos);
}

// Long texts keep two code points at each end, and the rows of two and four keep only the first.
// "ghp_中文token" has 11 code points, so 11 - 4 = 7 stars; counting UTF-8 bytes would give more and
// could cut a character in half.
TEST(MaskText, KeepsEdgesAndCountsCodePoints) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "a"},
        {"ab", "a*"},
        {"abcd", "a***"},
        {"abcde", "ab*de"},
        {"abcdef", "ab**ef"},
        {"密码", "密*"},
        {"令牌密钥值", "令牌*钥值"},
        {"ghp_中文token", "gh*******en"},
        {"😀😀😀😀😀😀", "😀😀**😀😀"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(mask_text(input), expected) << input;
    }
}

TEST(DescribeException, NamesTheTypeAndFollowsNestedCauses) {
    try {
        try {
            throw std::out_of_range("索引越界");
        } catch (...) {
            // Must be called inside a handler, since it stores the exception being handled as the
            // cause. What it throws is a library type derived from runtime_error, which is why
            // only part of the type name is searched for below.
            std::throw_with_nested(std::runtime_error("读取配置失败"));
        }
    } catch (const std::exception& ex) {
        const std::string text = describe_exception(ex);
        EXPECT_NE(text.find("读取配置失败"), std::string::npos) << text;
        EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
        // The search for the cause starts at the line break, so it has to stand on a later line
        // than the outer error.
        const auto cause = text.find('\n');
        ASSERT_NE(cause, std::string::npos) << text;
        EXPECT_NE(text.find("std::out_of_range: 索引越界", cause), std::string::npos) << text;
    }
}

// ---- the daily file handler with an injected clock ------------------------------------------

class DailyFileTest : public ::testing::Test {
protected:
    // The clock is set before the record is passed on, because the sink asks it while handling the
    // record. The message's own time stamp is still the real one and plays no part in the expected
    // results.
    void log_at(MidnightRotatingFileSink& sink, std::chrono::system_clock::time_point when, const std::string& text) {
        now_ = when;
        spdlog::details::log_msg msg(spdlog::source_loc{}, "daily", spdlog::level::info, text);
        sink.log(msg);
    }
    // The creation time is set first, since the sink works out its next rollover while being
    // constructed. The 3 is the number of backups kept, and the pattern writes the bare message so
    // that files can be compared exactly. The clock captures this, so the sink must not be used
    // after the fixture is gone.
    std::shared_ptr<MidnightRotatingFileSink> make_sink(std::chrono::system_clock::time_point created) {
        now_ = created;
        auto sink = std::make_shared<MidnightRotatingFileSink>(file_, 3, [this] { return now_; });
        sink->set_pattern("%v");
        return sink;
    }
    // A backup carries the date of the day it covers, not the day of the rename:
    // log.txt.2024-02-29 is made by the first record of March.
    fs::path backup(const std::string& date) const { return fs::path(file_.string() + "." + date); }

    TempWorkDir work_;
    // Initialised from work_, so it has to be declared after it.
    fs::path file_ = work_.path() / "log.txt";
    std::chrono::system_clock::time_point now_;
};

TEST_F(DailyFileTest, RollsOverAtLocalMidnight) {
    using test::log_i18::local_time;
    auto sink = make_sink(local_time(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(sink->next_rollover(), local_time(2024, 3, 1));
    EXPECT_FALSE(fs::exists(file_));  // opened at the first record only

    log_at(*sink, local_time(2024, 2, 29, 23, 59, 59), "二月最后一条");
    // The first record past midnight triggers the rename before it is written, so it opens the new
    // file; the next one, on the same day, is appended.
    log_at(*sink, local_time(2024, 3, 1, 0, 0, 1), "三月第一条");
    log_at(*sink, local_time(2024, 3, 1, 23, 0, 0), "三月又一条");
    sink->flush();

    EXPECT_EQ(read_file(backup("2024-02-29")), "二月最后一条\n");
    EXPECT_EQ(read_file(file_), "三月第一条\n三月又一条\n");
    EXPECT_EQ(sink->next_rollover(), local_time(2024, 3, 2));
}

TEST_F(DailyFileTest, StaleFileFromAnEarlierDayRollsAtTheFirstRecord) {
    using test::log_i18::local_time;
    write_file(file_, "旧日志\n");
    // The date of an existing file is taken from its last write time, so it must be set back
    // before the sink is made. from_sys converts between clocks that may count from different
    // epochs.
    fs::last_write_time(file_, std::chrono::file_clock::from_sys(local_time(2024, 2, 20, 10, 30)));

    auto sink = make_sink(local_time(2024, 3, 1, 9, 0));
    // Written on 20 February, the file was due at the following midnight, which is already past,
    // so the next record rolls it.
    EXPECT_EQ(sink->next_rollover(), local_time(2024, 2, 21));
    log_at(*sink, local_time(2024, 3, 1, 9, 0, 5), "今天的日志");
    sink->flush();

    EXPECT_EQ(read_file(backup("2024-02-20")), "旧日志\n");
    EXPECT_EQ(read_file(file_), "今天的日志\n");
    // The next rollover is counted from the current time, not from the missed one: 2 March rather
    // than 22 February.
    EXPECT_EQ(sink->next_rollover(), local_time(2024, 3, 2));
}

TEST_F(DailyFileTest, FileFromTodayIsAppendedTo) {
    using test::log_i18::local_time;
    write_file(file_, "早上\n");
    fs::last_write_time(file_, std::chrono::file_clock::from_sys(local_time(2024, 3, 1, 8, 0)));
    auto sink = make_sink(local_time(2024, 3, 1, 9, 0));
    log_at(*sink, local_time(2024, 3, 1, 9, 0, 1), "上午");
    sink->flush();
    EXPECT_EQ(read_file(file_), "早上\n上午\n");
    // The last write at 08:00 lies on the same day as the record, so no midnight has passed and
    // nothing is renamed.
    EXPECT_FALSE(fs::exists(backup("2024-03-01")));
}

TEST_F(DailyFileTest, KeepsTheThreeNewestBackups) {
    using test::log_i18::local_time;
    for (const char* date : {"2024-02-24", "2024-02-25", "2024-02-26", "2024-02-27"}) {
        write_file(backup(date), std::string(date) + "\n");
    }
    // Neither file may be deleted: one has the right prefix but no date, the other a date but a
    // different base name.
    write_file(work_.path() / "log.txt.bak", "unrelated\n");
    write_file(work_.path() / "other.txt.2024-01-01", "unrelated\n");

    auto sink = make_sink(local_time(2024, 2, 28, 12, 0));
    log_at(*sink, local_time(2024, 2, 28, 12, 0, 1), "28日");
    // The two rollovers add backups for the 28th and the 29th to the four already there. Of these
    // six the newest three stay, so the 24th, 25th and 26th are gone in the end.
    log_at(*sink, local_time(2024, 2, 29, 0, 0, 1), "29日");
    log_at(*sink, local_time(2024, 3, 1, 0, 0, 1), "1日");
    sink->flush();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log.txt", "log.txt.2024-02-27", "log.txt.2024-02-28",
                                               "log.txt.2024-02-29", "log.txt.bak", "other.txt.2024-01-01"}));
    EXPECT_EQ(read_file(backup("2024-02-29")), "29日\n");
    EXPECT_EQ(read_file(file_), "1日\n");
}

TEST_F(DailyFileTest, RecordsAfterAFailedOpenArriveOnceTheFileCanBeOpened) {
    using test::log_i18::local_time;
    fs::create_directories(file_);  // a folder in the way
    auto sink = make_sink(local_time(2024, 3, 1, 9, 0));
    ::testing::internal::CaptureStderr();
    log_at(*sink, local_time(2024, 3, 1, 9, 0, 1), "丢弃");
    log_at(*sink, local_time(2024, 3, 1, 9, 0, 2), "也丢弃");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(split_lines(err).size(), 1u) << err;  // said once

    // Opening is tried again with the next record, so no new sink is needed once the folder is
    // gone. The two earlier records are lost, not kept for later.
    fs::remove(file_);
    log_at(*sink, local_time(2024, 3, 1, 9, 0, 3), "写入");
    sink->flush();
    EXPECT_EQ(read_file(file_), "写入\n");
}

// Midnight is found on the local calendar, also on days that daylight saving makes 23 or 25 hours long.
TEST(DailyFileMidnight, NextLocalMidnightAcrossDaylightSaving) {
    // The zones are POSIX rule strings, which need no installed time zone database. Their offsets
    // count westwards, so CET-1 is one hour ahead of UTC.
    struct Case {
        const char* tz;
        int y, mo, d;
    };
    const Case cases[] = {
        {"UTC0", 2024, 2, 28},
        {"UTC0", 2024, 12, 31},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, 3, 31},   // 23 hours
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, 10, 27},  // 25 hours
        {"EST5EDT,M3.2.0,M11.1.0", 2024, 3, 10},
        {"EST5EDT,M3.2.0,M11.1.0", 2024, 11, 3},
    };
    {
        // The inner block ends this object's life before the last tzset, so that call reads the
        // restored variable.
        test::log_i18::ScopedEnv restore("TZ");
        for (const auto& c : cases) {
            test::log_i18::set_env("TZ", c.tz);
            tzset();
            // The small hours lie around the clock change, where adding a fixed 24 hours would
            // miss midnight.
            for (int hour : {0, 1, 2, 3, 12, 23}) {
                const auto t = test::log_i18::local_time(c.y, c.mo, c.d, hour, 30);
                const auto midnight = MidnightRotatingFileSink::next_local_midnight(t);
                const std::time_t mt = std::chrono::system_clock::to_time_t(midnight);
                const std::tm tm = *std::localtime(&mt);
                EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0) << c.tz << " " << c.mo << "/" << c.d;
                EXPECT_GT(midnight, t);
                EXPECT_LE(midnight - t, std::chrono::hours(25));
                // Twelve hours before the found midnight must be the same date as t, which shows
                // that no day was skipped. Going back 24 hours would not do: on a 23-hour day that
                // lands at 23:00 of the day before.
                EXPECT_EQ(MidnightRotatingFileSink::local_date_text(midnight - std::chrono::hours(12)),
                          MidnightRotatingFileSink::local_date_text(t));
            }
        }
    }
    tzset();  // the zone as it was
}

}  // namespace
}  // namespace korvane::log_utils
