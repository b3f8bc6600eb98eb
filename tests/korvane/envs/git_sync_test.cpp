// Status values and the shortened source errors of the code synchronisation.

#include <gtest/gtest.h>

#include "korvane/envs/git_service.h"

namespace {

using korvane::envs::GitError;
using korvane::envs::GitService;
using korvane::envs::GitSyncStatus;

TEST(GitSyncStatusTest, ValuesAreTheUserTexts) {
    const std::pair<GitSyncStatus, const char*> table[] = {
        {GitSyncStatus::SUCCESS, "更新完成"},
        {GitSyncStatus::UP_TO_DATE, "当前已是最新版本"},
        {GitSyncStatus::RUNTIME_INCOMPATIBLE, "新版本需要更新启动器才能使用"},
        {GitSyncStatus::BUILTIN_TAG_UNAVAILABLE, "暂时无法获取当前版本所需文件"},
        {GitSyncStatus::REMOTE_UNAVAILABLE, "暂时无法获取更新"},
        {GitSyncStatus::LOCAL_CHANGES, "检测到程序文件有改动，未自动更新"},
        {GitSyncStatus::LOCAL_UPDATE_FAILED, "更新没有完成"},
        {GitSyncStatus::FAILED, "更新失败"},
    };
    for (const auto& [status, text] : table) {
        EXPECT_STREQ(korvane::envs::git_sync_status_value(status), text) << korvane::envs::git_sync_status_name(status);
    }
}

TEST(GitSyncStatusTest, SourceErrorsAreShortenedSafely) {
    const std::string long_ascii(200, 'x');
    EXPECT_EQ(GitService::_format_source_error(std::runtime_error(long_ascii)), std::string(117, 'x') + "...");
    EXPECT_EQ(GitService::_format_source_error(std::runtime_error(std::string(120, 'y'))), std::string(120, 'y'));
    EXPECT_EQ(GitService::_format_source_error(std::runtime_error("  padded reason \n")), "padded reason");
    EXPECT_EQ(GitService::_format_source_error(std::runtime_error("   ")), "RuntimeError");
    EXPECT_EQ(GitService::_format_source_error(GitError(-1, 0, "")), "GitError");
    // counted in characters: a cut never splits one
    std::string chinese;
    for (int i = 0; i < 130; ++i) chinese += "错";
    std::string expected;
    for (int i = 0; i < 117; ++i) expected += "错";
    EXPECT_EQ(GitService::_format_source_error(std::runtime_error(chinese)), expected + "...");
    // credentials and control characters from outside never reach the message
    const std::string shown = GitService::_format_source_error(
        std::runtime_error("failed https://bob:s3cret@host/x.git\nforged line"));
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

}  // namespace
