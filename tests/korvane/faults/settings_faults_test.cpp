// Many writers of one settings file. A reader watching the file meanwhile must always
// find a whole document. Within one process the writers share one YamlOperator, and
// no key any of them wrote may go missing. Separate processes each hold their own copy
// of the document and there is no lock between processes: each save replaces the file
// with the saving process's copy, so a key another process wrote since is overwritten.
// That last-writer-wins outcome is reported, not asserted.

#include "korvane/base/config/yaml_operator.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/yaml_utils.h"

#include "fixtures/temp_work_dir.h"
#include "fixtures/text_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvane::config::YamlOperator;
using korvane::test::read_text_file;
using korvane::yaml_utils::YamlNode;
using namespace std::chrono_literals;

// Writes per writer: 10,000 each took 10 s (threads) and 15 s (processes) on a busy 2-core machine.
constexpr int WRITES = 10000;

// Reads and parses the file over and over until told to stop. Every read must give a
// mapping; a writer's key, once seen, must stay and its count never go back.
class Watcher {
public:
    Watcher(fs::path path, std::vector<std::string> keys, bool keys_may_vanish)
        : path_(std::move(path)), keys_(std::move(keys)), keys_may_vanish_(keys_may_vanish),
          thread_([this](std::stop_token stop) { watch(stop); }) {}

    void stop() {
        thread_.request_stop();
        thread_.join();
    }
    int parses() const { return parses_; }
    const std::vector<std::string>& problems() const { return problems_; }
    // Times a key that had been seen was missing from a later read.
    int vanished() const { return vanished_; }

private:
    void watch(const std::stop_token& stop) {
        std::map<std::string, std::int64_t> last;
        while (!stop.stop_requested() && problems_.size() < 10) {
            if (!fs::exists(path_)) {
                std::this_thread::yield();
                continue;
            }
            const std::string text = read_text_file(path_);
            YamlNode doc;
            try {
                doc = korvane::yaml_utils::safe_load(text);
            } catch (const std::exception& e) {
                problems_.push_back(std::string("does not parse (") + e.what() + "): " + text);
                continue;
            }
            ++parses_;
            if (!doc.is_mapping()) {
                problems_.push_back("not a mapping: " + text);
                continue;
            }
            for (const auto& key : keys_) {
                const YamlNode* value = doc.find(key);
                if (value == nullptr) {
                    if (last.count(key) != 0) {
                        ++vanished_;
                        if (!keys_may_vanish_) problems_.push_back(key + " vanished: " + text);
                    }
                    continue;
                }
                if (!value->is_int()) {
                    problems_.push_back(key + " is not a number: " + text);
                    continue;
                }
                if (!keys_may_vanish_ && last.count(key) != 0 && value->as_int() < last[key]) {
                    problems_.push_back(key + " went back from " + std::to_string(last[key]) + ": " + text);
                }
                last[key] = value->as_int();
            }
        }
    }

    fs::path path_;
    std::vector<std::string> keys_;
    bool keys_may_vanish_;
    int parses_ = 0;
    int vanished_ = 0;
    std::vector<std::string> problems_;
    std::jthread thread_;
};

void write_count(YamlOperator& settings, const std::string& key, int writes) {
    for (int i = 1; i <= writes; ++i) settings.update(key, YamlNode(i));
}

TEST(SettingsFaults, TwoThreadsSharingOneDocument) {
    korvane::test::TempWorkDir twd;
    const fs::path file = twd.path() / "config" / "settings.yml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kept: true\n";

    const auto start = std::chrono::steady_clock::now();
    YamlOperator settings(file.string());
    Watcher watcher(file, {"thread_a", "thread_b"}, false);
    {
        std::jthread a([&] { write_count(settings, "thread_a", WRITES); });
        std::jthread b([&] { write_count(settings, "thread_b", WRITES); });
    }
    watcher.stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (const auto& p : watcher.problems()) ADD_FAILURE() << p;
    EXPECT_GT(watcher.parses(), 0);
    const YamlNode last = korvane::yaml_utils::safe_load(read_text_file(file));
    ASSERT_TRUE(last.is_mapping());
    ASSERT_NE(last.find("thread_a"), nullptr);
    ASSERT_NE(last.find("thread_b"), nullptr);
    EXPECT_EQ(last.find("thread_a")->as_int(), WRITES);
    EXPECT_EQ(last.find("thread_b")->as_int(), WRITES);
    ASSERT_NE(last.find("kept"), nullptr);  // what was there before stays
    EXPECT_TRUE(last.find("kept")->as_bool());
    std::cout << "two threads: " << 2 * WRITES << " writes in " << seconds << " s, the watcher parsed the file "
              << watcher.parses() << " times\n";
}

// The writer process: started by the test below with the file, key and count in its
// environment (disabled, so that a plain run of the suite skips it).
TEST(SettingsFaults, DISABLED_WriterProcess) {
    const char* file = std::getenv("KR_FAULTS_SETTINGS_FILE");
    const char* key = std::getenv("KR_FAULTS_SETTINGS_KEY");
    if (file == nullptr || key == nullptr) GTEST_SKIP() << "started only by TwoProcesses";
    YamlOperator settings(file);
    write_count(settings, key, WRITES);
    // its own copy holds every write of its own
    ASSERT_NE(settings.data().find(key), nullptr);
    EXPECT_EQ(settings.data().find(key)->as_int(), WRITES);
}

TEST(SettingsFaults, TwoProcesses) {
    korvane::test::TempWorkDir twd;
    const fs::path file = twd.path() / "config" / "settings.yml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kept: true\n";

    const std::vector<std::string> keys{"process_a", "process_b"};
    const auto start = std::chrono::steady_clock::now();
    Watcher watcher(file, keys, true);
    std::vector<std::future<std::optional<std::string>>> writers;
    for (const auto& key : keys) {
        const std::vector<std::string> argv{korvane::platform::current_executable_path().string(),
                                            "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=SettingsFaults.DISABLED_WriterProcess"};
        const korvane::cmd_utils::EnvOverrides env{{"KR_FAULTS_SETTINGS_FILE", file.string()},
                                                   {"KR_FAULTS_SETTINGS_KEY", key}};
        writers.push_back(std::async(std::launch::async, [argv, env] {
            return korvane::cmd_utils::run_command(argv, std::nullopt, nullptr, std::chrono::minutes(2), env);
        }));
    }
    for (auto& w : writers) EXPECT_TRUE(w.get().has_value()) << "a writer process failed (see its output in the log)";
    watcher.stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (const auto& p : watcher.problems()) ADD_FAILURE() << p;
    EXPECT_GT(watcher.parses(), 0);
    const YamlNode last = korvane::yaml_utils::safe_load(read_text_file(file));
    ASSERT_TRUE(last.is_mapping());
    ASSERT_NE(last.find("kept"), nullptr);  // in both copies from the start
    // The last save is one process's copy, whole: its own key at the final count.
    int complete = 0;
    std::string outcome;
    for (const auto& key : keys) {
        const YamlNode* value = last.find(key);
        if (value != nullptr && value->is_int() && value->as_int() == WRITES) ++complete;
        outcome += " " + key + "=" + (value == nullptr ? std::string("absent") : value->is_int() ? std::to_string(value->as_int()) : "not a number");
    }
    EXPECT_GE(complete, 1) << outcome;
    std::cout << "two processes: " << 2 * WRITES << " writes in " << seconds << " s, the watcher parsed the file "
              << watcher.parses() << " times; a key seen earlier was missing from a later read "
              << watcher.vanished() << " times; final file:" << outcome << "\n";
}

}  // namespace
