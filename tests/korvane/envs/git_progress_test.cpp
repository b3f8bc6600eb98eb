// Message rules of the transfer-progress adapter.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane/envs/git_service.h"
#include "korvane/utils/log_utils.h"

namespace {

using korvane::envs::FetchProgressRemoteCallbacks;
using korvane::envs::GitService;

struct Emitted {
    double fraction;
    std::string message;
};

struct Recorder {
    std::vector<Emitted> items;
    korvane::envs::GitProgressCallback callback() {
        return [this](double f, const std::string& m) { items.push_back({f, m}); };
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : items) out.push_back(e.message);
        return out;
    }
};

git_indexer_progress stats(unsigned received, unsigned total, unsigned indexed_deltas = 0, unsigned total_deltas = 0,
                           std::size_t bytes = 0) {
    git_indexer_progress s{};
    s.received_objects = received;
    s.total_objects = total;
    s.indexed_deltas = indexed_deltas;
    s.total_deltas = total_deltas;
    s.received_bytes = bytes;
    return s;
}

// One step of a scenario fed to a fresh adapter, all steps back to back (well within 0.2 s).
struct Step {
    enum Kind { Transfer, Sideband, Flush, Tips } kind;
    git_indexer_progress stats{};
    std::string text;
};

struct AdapterCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

Step transfer(git_indexer_progress s) { return {Step::Transfer, s, {}}; }
Step sideband(std::string t) { return {Step::Sideband, {}, std::move(t)}; }
Step flush() { return {Step::Flush, {}, {}}; }
Step tips(std::string ref) { return {Step::Tips, {}, std::move(ref)}; }

class AdapterMessages : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterMessages, EmitsExpectedSequence) {
    Recorder rec;
    FetchProgressRemoteCallbacks adapter(rec.callback());
    for (const auto& step : GetParam().steps) {
        switch (step.kind) {
            case Step::Transfer: ASSERT_EQ(adapter.transfer_progress(&step.stats), 0); break;
            case Step::Sideband: ASSERT_EQ(adapter.sideband_progress(step.text), 0); break;
            case Step::Flush: adapter.flush_sideband_progress(); break;
            case Step::Tips: ASSERT_EQ(adapter.update_tips(step.text.c_str(), nullptr, nullptr), 0); break;
        }
    }
    EXPECT_EQ(rec.messages(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterMessages,
    ::testing::Values(
        AdapterCase{"one_of_eight_rounds_half_to_even", {transfer(stats(1, 8))}, {"拉取对象 1/8 (12%)"}},
        AdapterCase{"three_of_eight_rounds_up", {transfer(stats(3, 8))}, {"拉取对象 3/8 (38%)"}},
        AdapterCase{"second_message_within_throttle_dropped",
                    {transfer(stats(1, 8)), transfer(stats(2, 8))},
                    {"拉取对象 1/8 (12%)"}},
        AdapterCase{"final_message_passes_throttle",
                    {transfer(stats(7, 8)), transfer(stats(8, 8))},
                    {"拉取对象 7/8 (88%)", "拉取对象 8/8 (100%), done."}},
        AdapterCase{"identical_final_not_repeated",
                    {transfer(stats(8, 8)), transfer(stats(8, 8))},
                    {"拉取对象 8/8 (100%), done."}},
        AdapterCase{"deltas_follow_complete_objects",
                    {transfer(stats(4, 4, 0, 2)), transfer(stats(4, 4, 2, 2))},
                    {"拉取对象 4/4 (100%), done.", "处理增量 0/2 (0%)", "处理增量 2/2 (100%), done."}},
        AdapterCase{"bytes_without_object_total",
                    {transfer(stats(0, 0, 0, 0, 1572864))},
                    {"拉取对象 1.50 MB"}},
        AdapterCase{"server_line_split_inside_word",
                    {sideband("Coun"), sideband("ting objects: 5, done.\n")},
                    {"远程消息: 统计对象: 5, done."}},
        AdapterCase{"carriage_returns_end_lines_and_duplicates_dropped",
                    {sideband("Compressing objects:  50% (1/2)\rCompressing objects:  50% (1/2)\r"
                              "Compressing objects: 100% (2/2)\r\n")},
                    {"远程消息: 压缩对象:  50% (1/2)", "远程消息: 压缩对象: 100% (2/2)"}},
        AdapterCase{"unterminated_text_emitted_by_flush",
                    {sideband("Enumerating objects: 3"), flush(), flush()},
                    {"远程消息: 枚举对象: 3"}},
        AdapterCase{"other_server_text_kept_and_blank_ignored",
                    {sideband("  \nTotal 3 (delta 0)\n")},
                    {"远程消息: Total 3 (delta 0)"}},
        AdapterCase{"update_tips_flushes_server_text_first",
                    {sideband("Counting objects: 1"), tips("refs/heads/main")},
                    {"远程消息: 统计对象: 1", "更新引用: refs/heads/main"}}),
    [](const ::testing::TestParamInfo<AdapterCase>& info) { return std::string(info.param.name); });

TEST(FetchProgressAdapter, MessagesWithoutFractionCarryTheLastOne) {
    Recorder rec;
    FetchProgressRemoteCallbacks adapter(rec.callback());
    auto s = stats(3, 8);
    adapter.transfer_progress(&s);
    adapter.sideband_progress("Counting objects: 2\n");
    adapter.update_tips("refs/heads/main", nullptr, nullptr);
    ASSERT_EQ(rec.items.size(), 3u);
    for (const auto& e : rec.items) EXPECT_DOUBLE_EQ(e.fraction, 0.375);
}

TEST(FetchProgressAdapter, BudgetUsedUpFailsEveryCallbackWithItsMessage) {
    Recorder rec;
    FetchProgressRemoteCallbacks adapter(rec.callback(), 0.0);
    auto s = stats(1, 8);
    EXPECT_LT(adapter.transfer_progress(&s), 0);
    ASSERT_TRUE(adapter.budget_error().has_value());
    EXPECT_EQ(*adapter.budget_error(), "Git 远程拉取超过 0 秒");
    EXPECT_LT(adapter.sideband_progress("x\n"), 0);
    EXPECT_LT(adapter.update_tips("refs/heads/main", nullptr, nullptr), 0);
    EXPECT_TRUE(rec.items.empty());
    EXPECT_THROW(adapter.raise_if_budget_exceeded(), korvane::envs::GitError);

    FetchProgressRemoteCallbacks unlimited(rec.callback(), std::nullopt);
    EXPECT_EQ(unlimited.transfer_progress(&s), 0);
    EXPECT_FALSE(unlimited.budget_error().has_value());
}

TEST(FetchProgressAdapter, SecondsPrintInShortestForm) {
    EXPECT_EQ(korvane::envs::format_seconds(120.0), "120");
    EXPECT_EQ(korvane::envs::format_seconds(10.0), "10");
    EXPECT_EQ(korvane::envs::format_seconds(2.5), "2.5");
}

TEST(FetchProgressAdapter, WithoutCallbackLogsButFactoryWithNullCallbackDrops) {
    auto logger = korvane::log_utils::get_logger();
    std::vector<std::string> logged;
    auto receiver = korvane::log_utils::attach_receiver(
        logger, [&](korvane::log_utils::LogLevel, const std::string& m) { logged.push_back(m); });

    FetchProgressRemoteCallbacks direct(nullptr);
    direct.sideband_progress("Counting objects: 9\n");
    auto dropped = GitService::_create_fetch_callbacks(nullptr, 0.0, 1.0);
    dropped.sideband_progress("Counting objects: 7\n");
    korvane::log_utils::detach_receiver(logger, receiver);

    EXPECT_NE(std::find(logged.begin(), logged.end(), "远程消息: 统计对象: 9"), logged.end());
    EXPECT_EQ(std::find(logged.begin(), logged.end(), "远程消息: 统计对象: 7"), logged.end());
}

TEST(FetchProgressAdapter, FactoryMapsFractionsIntoTheStageRange) {
    Recorder rec;
    auto adapter = GitService::_create_fetch_callbacks(rec.callback(), 0.5, 0.75);
    auto s = stats(4, 8);
    adapter.transfer_progress(&s);
    ASSERT_EQ(rec.items.size(), 1u);
    EXPECT_DOUBLE_EQ(rec.items[0].fraction, 0.625);
    EXPECT_EQ(rec.items[0].message, "拉取对象 4/8 (50%)");
}

}  // namespace
