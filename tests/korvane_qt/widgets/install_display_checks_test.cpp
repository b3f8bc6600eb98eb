// Each row of the install cards' display checks against a prepared work directory.
// (No Qt here: the checks are plain functions of the services.)

#include "korvane_qt/widgets/install_card/install_display_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/python_env_fixture.h"
#include "korvane/base/config/yaml_operator.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/python_service.h"
#include "korvane/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncStatus;
using namespace korvane_qt;

// A stand-in program: prints `version_line` for --version (fails when empty) and exits
// with sync_rc for anything else (uv sync --check).
void write_stand_in(const fs::path& path, const std::string& version_line, int sync_rc = 0) {
    // The paths used here lie in directories that do not exist yet, and opening the stream would
    // fail without them.
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "if [ \"$1\" = \"--version\" ]; then\n";
    // An empty line makes the version query exit with 3 and print nothing: a program that is
    // present but broken.
    if (version_line.empty()) {
        out << "  exit 3\n";
    } else {
        out << "  echo '" << version_line << "'\n  exit 0\n";
    }
    // Reached for arguments other than --version, so the version answer and the sync result can be
    // set independently of each other.
    out << "fi\nexit " << sync_rc << "\n";
    // Closed before the file is made executable: buffered text would otherwise be missing, and
    // Linux refuses to execute a file that is still open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The same conversion is used for the stored setting and the expected message, so the two texts
// can be compared exactly.
std::string text(const fs::path& p) { return korvane::config::path_to_text(p); }

// The settings fixture is declared before the context, so the work directory is in place when the
// context is built and outlasts it. Each test gets a fresh pair.
class DisplayChecksTest : public ::testing::Test {
protected:
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    korvane::envs::EnvConfig& env() { return ctx.env_config(); }
    korvane::envs::PythonService& python() { return ctx.python_service(); }
};

// Walks the rows in the order in which the check can fail: no path set, no file at the path, no
// version answer, then installed. Each step removes only the obstacle reported before it.
TEST_F(DisplayChecksTest, UvRows) {
    EXPECT_EQ(uv_display_state(env(), python()), (DisplayState{DisplayColour::Red, "未安装。可选择你自己的 uv.exe"}));

    const fs::path uv = fx.work_dir() / ".install" / "uv" / "uv";
    env().set_uv_path(text(uv));
    EXPECT_EQ(uv_display_state(env(), python()), (DisplayState{DisplayColour::Red, "文件不存在 " + text(uv)}));

    write_stand_in(uv, "");  // present but broken
    EXPECT_EQ(uv_display_state(env(), python()), (DisplayState{DisplayColour::Red, "无法获取 UV 版本 " + text(uv)}));

    // Rewrites the same file, so the change from red to blue comes from the version answer alone.
    write_stand_in(uv, "uv 0.5.4");
    EXPECT_EQ(uv_display_state(env(), python()), (DisplayState{DisplayColour::Blue, "已安装 " + text(uv)}));
}

// The location is judged apart from the version: an interpreter of the suggested version is
// refused elsewhere, while an older one in the default place is only a gold hint.
TEST_F(DisplayChecksTest, PythonRows) {
    const std::string venv_dir = text(korvane::envs::DEFAULT_VENV_DIR_PATH());
    const fs::path default_python = korvane::envs::DEFAULT_VENV_PYTHON_PATH();
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Red, "未安装。可选择手动创建 " + venv_dir}));

    env().set_python_path(text(default_python));
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Red, "文件不存在 " + text(default_python)}));

    // A working interpreter elsewhere is still refused: the project expects the default place.
    const fs::path elsewhere = fx.work_dir() / "myenv" / "bin" / "python";
    // Prints the suggested version 3.11.9 on purpose, which leaves the location as the only
    // possible reason for the red row.
    write_stand_in(elsewhere, "Python 3.11.9");
    env().set_python_path(text(elsewhere));
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Red, "请确保手动创建的虚拟环境目录为: " + venv_dir}));

    env().set_python_path(text(default_python));
    write_stand_in(default_python, "");
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Red, "无法获取 Python 版本 " + text(default_python)}));

    // The number is taken from the program's answer: "Python 3.10.2" is shown as 3.10.2 beside the
    // suggested 3.11.9.
    write_stand_in(default_python, "Python 3.10.2");
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Gold, "当前版本: 3.10.2; 建议版本: 3.11.9 " + text(default_python)}));

    write_stand_in(default_python, "Python 3.11.9");
    EXPECT_EQ(python_display_state(env(), ctx.project_config(), python()),
              (DisplayState{DisplayColour::Blue, "已安装 " + text(default_python)}));
}

TEST_F(DisplayChecksTest, VenvAndGamepadRowsFollowUvSyncCheck) {
    // Without a uv path there is nothing to ask, so the gamepad row answers gold before any sync
    // check.
    EXPECT_EQ(gamepad_display_state(env(), python()), (DisplayState{DisplayColour::Gold, "未配置 UV"}));

    const fs::path uv = fx.work_dir() / ".install" / "uv" / "uv";
    env().set_uv_path(text(uv));
    // The version query still succeeds, but other commands exit with 1, which reads as "not in
    // sync". The two rows grade the same answer differently: red for the environment, gold for the
    // gamepad part.
    write_stand_in(uv, "uv 0.5.4", 1);
    EXPECT_EQ(venv_display_state(python()), (DisplayState{DisplayColour::Red, "环境未同步，请点击默认安装更新"}));
    EXPECT_EQ(gamepad_display_state(env(), python()), (DisplayState{DisplayColour::Gold, "需更新"}));

    // Only the exit code changes, from 1 to 0, and both rows turn blue.
    write_stand_in(uv, "uv 0.5.4", 0);
    EXPECT_EQ(venv_display_state(python()), (DisplayState{DisplayColour::Blue, "环境已同步"}));
    EXPECT_EQ(gamepad_display_state(env(), python()), (DisplayState{DisplayColour::Blue, "已安装"}));
}

TEST_F(DisplayChecksTest, LauncherRows) {
    EXPECT_EQ(launcher_display_state(), (DisplayState{DisplayColour::Red, "需下载"}));
    // a file named like the launcher that does not answer its version query is no launcher
    std::ofstream(fx.work_dir() / korvane::platform::launcher_exe_name()) << "x";
    EXPECT_EQ(launcher_display_state(), (DisplayState{DisplayColour::Red, "需下载"}));
    // Replaces that file under the same name, so the row turns blue because of the version answer
    // and not because a file exists.
    korvane::test::make_fake_launcher(fx.work_dir() / korvane::platform::launcher_exe_name(), "v1.0.0");
    EXPECT_EQ(launcher_display_state(), (DisplayState{DisplayColour::Blue, "已安装"}));
}

TEST(CodeDisplayTest, Rows) {
    int asked = 0;
    // Builds the query for the latest version that code_display_state receives. The counter is
    // held by reference, so all cases add to one total; the answer is copied into each query.
    auto latest = [&asked](bool is_latest, std::string msg) {
        return [&asked, is_latest, msg] {
            ++asked;
            return std::make_pair(is_latest, msg);
        };
    };
    // Added to both main rows, synced or outdated, when the card has been updated in this run. The
    // branch rows above them do not carry it even though updated is true there.
    const std::string restart = " 更新后需重启脚本生效。如不能运行，请更新启动器";
    struct Case {
        // Empty means there is no working copy to read a branch from.
        std::optional<std::string> current;
        bool is_latest;
        bool updated;
        DisplayState expected;
    };
    const Case cases[] = {
        {std::nullopt, true, true, {DisplayColour::Red, "未同步代码"}},
        {"dev", true, true, {DisplayColour::Gold, "当前分支: dev; 建议分支: main; 不自动同步"}},
        {"main", true, false, {DisplayColour::Blue, "代码已同步 main"}},
        {"main", false, false, {DisplayColour::Gold, "有新版本"}},
        {"main", true, true, {DisplayColour::Blue, "代码已同步 main" + restart}},
        {"main", false, true, {DisplayColour::Gold, "有新版本" + restart}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_display_state(c.current, "main", latest(c.is_latest, "有新版本"), c.updated), c.expected)
            << c.expected.text;
    }
    // Six cases minus the two that are settled earlier, no working copy and dev instead of main,
    // leave 4 queries. A higher count would mean the remote is asked without need.
    EXPECT_EQ(asked, 4);  // only when the configured branch is checked out
}

TEST(CodeDisplayTest, CompletionHints) {
    struct Case {
        GitSyncStatus status;
        DisplayState expected;
        // True for SUCCESS alone: it is the one outcome after which the running program differs
        // from the code on disk and needs a restart.
        bool sets_updated;
    };
    const Case cases[] = {
        {GitSyncStatus::SUCCESS, {DisplayColour::Blue, "消息, 重启后生效"}, true},
        {GitSyncStatus::UP_TO_DATE, {DisplayColour::Blue, "消息"}, false},
        {GitSyncStatus::RUNTIME_INCOMPATIBLE, {DisplayColour::Gold, "消息, 请先更新启动器"}, false},
        {GitSyncStatus::BUILTIN_TAG_UNAVAILABLE, {DisplayColour::Gold, "消息, 请稍后重试"}, false},
        {GitSyncStatus::REMOTE_UNAVAILABLE, {DisplayColour::Gold, "消息, 请稍后重试或切换代码源"}, false},
        {GitSyncStatus::LOCAL_CHANGES, {DisplayColour::Gold, "消息, 可开启“强制更新”后重试"}, false},
        {GitSyncStatus::LOCAL_UPDATE_FAILED, {DisplayColour::Red, "消息, 请重启后重试；仍然失败时请重新安装"}, false},
        {GitSyncStatus::FAILED, {DisplayColour::Red, "消息, 请稍后重试；仍然失败时请查看日志"}, false},
    };
    for (const auto& c : cases) {
        // The text is the sync message followed by ", " and a hint for the status. UP_TO_DATE has
        // no hint, so its message stands alone.
        const CodeCompletion got = code_completion_state(c.status, "消息");
        EXPECT_EQ(got.state, c.expected) << korvane::envs::git_sync_status_name(c.status);
        EXPECT_EQ(got.sets_updated, c.sets_updated) << korvane::envs::git_sync_status_name(c.status);
    }
    // The status before any sync has reported is a failure, so a run that ends without setting one
    // is not shown as a success.
    EXPECT_EQ(initial_sync_status(), GitSyncStatus::FAILED);

    // a first clone needs no restart: it says the code is installed (a done word), without the
    // hint and without marking the card updated; other outcomes of a first sync keep their rows
    const CodeCompletion first = code_completion_state(GitSyncStatus::SUCCESS, "更新完成", true);
    EXPECT_EQ(first.state, (DisplayState{DisplayColour::Blue, "代码已安装"}));
    EXPECT_FALSE(first.sets_updated);
    EXPECT_EQ(code_completion_state(GitSyncStatus::FAILED, "消息", true).state,
              (DisplayState{DisplayColour::Red, "消息, 请稍后重试；仍然失败时请查看日志"}));
}

}  // namespace
