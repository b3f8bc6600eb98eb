// The unattended mode's command line, and the exit status of what it refuses or fails at
// before any setting, log or context exists (run in-process: nothing below gets that far).

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ossel_installer/unattended.h"

namespace fs = std::filesystem;
using ossel_installer::parse_unattended_args;
using ossel_installer::run_unattended_if_requested;

namespace {

struct Outcome {
    int exit_code = -1;
    std::string output;  // standard output and error
};

Outcome run_installer(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto status = run_unattended_if_requested(static_cast<int>(argv.size()), argv.data());
    Outcome r;
    r.output = testing::internal::GetCapturedStdout();
    r.output += testing::internal::GetCapturedStderr();
    r.exit_code = status.value_or(-1);
    return r;
}

}  // namespace

TEST(UnattendedArgumentsTest, OptionsAndRefusedCommandLines) {
    std::string error;
    const auto all = parse_unattended_args(
        {"--headless", "--dir", "D:/Games", "--region", "cn", "--lang", "en", "--no-extras", "--force"}, &error);
    ASSERT_TRUE(all) << error;
    EXPECT_TRUE(all->headless);
    EXPECT_EQ(all->dir, "D:/Games");
    EXPECT_EQ(all->region, "cn");
    EXPECT_EQ(all->lang, "en");
    EXPECT_TRUE(all->no_extras);
    EXPECT_TRUE(all->force);
    const auto plain = parse_unattended_args({"--headless", "--dir", "D:/Games"}, &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->no_extras);
    EXPECT_FALSE(plain->force);

    // An option where a value belongs is no value: "--dir --force" must not install into a
    // folder named "--force" (nor lose the --force the user meant).
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--headless", "--dir", "--force"}, "--dir"},
        {{"--headless", "--dir", "--force", "D:/Games"}, "--dir"},
        {{"--headless", "--force", "--dir"}, "--dir"},
        {{"--headless", "--dir", "D:/x", "--region", "--no-extras"}, "--region"},
        {{"--headless", "--dir", "D:/x", "--lang", "fr"}, "--lang"},
        {{"--headless"}, "--dir"},
    };
    for (const auto& c : refused) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        error.clear();
        EXPECT_FALSE(parse_unattended_args(c.args, &error)) << joined;
        EXPECT_NE(error.find(c.says), std::string::npos) << joined << ": " << error;
    }
}

// A refused directory and a failed payload move end with their own exit statuses (3 and 4),
// so that a script can tell "choose another folder" from "the installer folder is broken".
TEST(UnattendedRunTest, ARefusedDirectoryAndAFailedMoveHaveTheirOwnExitStatus) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path root = tmp.path().toStdString();
    const fs::path installer = root / "payload" / "ossel_installer";
    fs::create_directories(installer.parent_path());
    std::ofstream(installer) << "stand-in";

    const Outcome refused =
        run_installer({installer.string(), "--headless", "--dir", (root / "with space").string(), "--lang", "zh"});
    EXPECT_EQ(refused.exit_code, 3) << refused.output;
    EXPECT_NE(refused.output.find("非法字符"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(root / "with space"));

    // A manifest the move cannot use: the move failed, the directory was fine.
    std::ofstream(installer.parent_path() / "install_manifest.json") << "[]";
    const Outcome failed =
        run_installer({installer.string(), "--headless", "--dir", (root / "target").string(), "--lang", "zh"});
    EXPECT_EQ(failed.exit_code, 4) << failed.output;
    EXPECT_NE(failed.output.find("安装文件搬运失败"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("安装清单格式不正确"), std::string::npos) << failed.output;
    EXPECT_FALSE(fs::exists(root / "target" / "config"));
}
