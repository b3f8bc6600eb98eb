/*
 * Checks how the YOLO logger turns an environment value into a level, and what then reaches its
 * sinks. Most tests build a private logger, run it through configure_yolo_logger and compare two
 * outputs: records collected by an attached receiver and text captured from stderr. The last test
 * uses the process-wide logger instead, so its result depends on the environment in force when
 * that logger was first created.
 */
#include "korvane/yolo/yolo_logger.h"

#include "fixtures/log_i18_support.h"
#include "korvane/utils/log_sinks.h"
#include "korvane/utils/log_utils.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <regex>

namespace korvane::yolo {
namespace {

using log_utils::LogLevel;
using test::log_i18::RecordCollector;

TEST(YoloLogger, VerbosityFromTheEnvironment) {
    // Unset counts as verbose, but an empty string does not. Otherwise only the word "true" in any
    // letter case matches, with no trimming: "tRuE" passes while " true" and "1" fail.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"true", true},   {"TRUE", true},  {"True", true}, {"tRuE", true},
        {"false", false},     {"FALSE", false}, {"1", false},    {"", false},    {"yes", false},
        {" true", false},     {"true ", false}, {"truex", false},
    };
    for (const auto& [value, verbose] : cases) {
        EXPECT_EQ(yolo_verbose_from_env(value), verbose) << value.value_or("<unset>");
    }
}

// What gets through for each verbosity: INFO and up when verbose, ERROR and up otherwise.
TEST(YoloLogger, LevelFollowsVerbosity) {
    int n = 0;
    for (const bool verbose : {true, false}) {
        // The counter gives each pass its own logger name, ending in 0 and then 1.
        auto logger = std::make_shared<spdlog::logger>("kr-test-yolo-" + std::to_string(n++));
        configure_yolo_logger(*logger, verbose);
        RecordCollector collected;
        // Attach after configuring: configuration drops receivers attached earlier, so the reverse
        // order would collect nothing.
        auto receiver = log_utils::attach_receiver(logger, collected.callback());
        ::testing::internal::CaptureStderr();
        for (auto level : {spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err,
                           spdlog::level::critical}) {
            // This macro takes the level at run time, so the debug record is turned away by the
            // logger's level and not compiled out.
            SPDLOG_LOGGER_CALL(logger, level, "检测 {}", static_cast<int>(level));
        }
        const std::string console = ::testing::internal::GetCapturedStderr();
        const std::vector<LogLevel> expected =
            verbose ? std::vector<LogLevel>{LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Critical}
                    : std::vector<LogLevel>{LogLevel::Error, LogLevel::Critical};
        std::vector<LogLevel> seen;
        for (const auto& r : collected.records()) {
            seen.push_back(r.first);
        }
        EXPECT_EQ(seen, expected) << "verbose=" << verbose;
        // One console line per accepted record: 4 of the 5 when verbose, 2 otherwise.
        EXPECT_EQ(test::log_i18::split_lines(console).size(), expected.size()) << console;
        EXPECT_EQ(console.find("[INFO]") != std::string::npos, verbose) << console;
        EXPECT_NE(console.find("[ERROR]"), std::string::npos) << console;
        log_utils::detach_receiver(logger, receiver);
    }
}

TEST(YoloLogger, CreationRemovesEveryEarlierHandler) {
    auto logger = std::make_shared<spdlog::logger>("kr-test-yolo-clean");
    RecordCollector before;
    log_utils::attach_receiver(logger, before.callback());
    auto direct = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // This sink bypasses the hub and also writes to stderr; if it survived configuration, the
    // message below would appear twice.
    logger->sinks().push_back(direct);

    configure_yolo_logger(*logger, true);
    ::testing::internal::CaptureStderr();
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "新的");
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(before.records().empty());
    EXPECT_EQ(test::log_i18::split_lines(console).size(), 1u) << console;
    auto hub = log_utils::find_hub(*logger);
    ASSERT_NE(hub, nullptr);
    // One sink inside the hub and one on the logger, so neither route keeps a leftover.
    EXPECT_EQ(hub->sinks().size(), 1u);
    EXPECT_EQ(logger->sinks().size(), 1u);
}

TEST(YoloLogger, LineFormatHasNoMilliseconds) {
    auto formatter = get_yolo_formatter();
    spdlog::details::log_msg msg(spdlog::source_loc{"/src/korvane/yolo/detector.cpp", 42, "f"}, "Korvane-YOLO",
                                 spdlog::level::warn, "目标丢失");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    const std::string line(out.data(), out.size());
    // The closing bracket must directly follow the seconds, so a fraction such as 12:30:45.123
    // fails. The source path must be cut to its file name, and either line ending is accepted.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\[\d{2}:\d{2}:\d{2}\] \[detector\.cpp 42\] \[WARNING\]: 目标丢失\r?\n$)")))
        << line;
}

TEST(YoloLogger, ProcessLoggerReadsTheEnvironmentOnce) {
    test::log_i18::ScopedEnv restore(YOLO_VERBOSE_ENV);
    // Read before the first get_yolo_logger call here, so the expected level matches whatever
    // value the test run started with.
    const bool verbose = yolo_verbose_from_env(test::log_i18::get_env(YOLO_VERBOSE_ENV));
    auto logger = get_yolo_logger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), YOLO_LOGGER_NAME);
    EXPECT_EQ(spdlog::get(YOLO_LOGGER_NAME), logger);
    EXPECT_EQ(logger->level(), verbose ? spdlog::level::info : spdlog::level::err);

    // a later change of the variable changes nothing
    test::log_i18::set_env(YOLO_VERBOSE_ENV, verbose ? "false" : "true");
    // The variable now holds the opposite choice, so a second read would switch the level between
    // info and err.
    EXPECT_EQ(get_yolo_logger(), logger);
    EXPECT_EQ(&yolo_log(), logger.get());
    EXPECT_EQ(logger->level(), verbose ? spdlog::level::info : spdlog::level::err);
}

}  // namespace
}  // namespace korvane::yolo
