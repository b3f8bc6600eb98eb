// The installer's console companion (windows/console_companion.cpp, ossel_installer.com in
// the package), run under Wine in front of the stand-in child: "tool.com" beside "tool.exe".
// It must pass its arguments on unchanged, hand down its standard output and return the
// program's exit status, also when cmd starts it by the bare name.

#include "korvane/platform/platform.h"

#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pf = korvane::platform;

namespace {

struct Result {
    std::optional<int> exit_code;
    std::string out;
};

Result run(const std::vector<std::string>& argv) {
    pf::ChildOptions options;
    options.argv = argv;
    auto child = pf::ChildProcess::start(options);
    Result r;
    char buf[512];
    for (std::size_t n; (n = child.read_stdout(buf, sizeof buf)) > 0;) r.out.append(buf, n);
    r.exit_code = child.wait(std::chrono::seconds(60));
    std::erase(r.out, '\r');  // the stand-in writes text-mode line ends
    return r;
}

class ConsoleCompanion : public ::testing::Test {
protected:
    void SetUp() override {
        // No space: cmd's own quoting rules are not what this is about.
        dir_ = twd_.path() / "toolfolder";
        fs::create_directories(dir_);
        fs::copy_file(fs::path(KR_TEST_PROGRAMS_DIR) / "console_companion.com", dir_ / "tool.com");
        fs::copy_file(fs::path(KR_TEST_PROGRAMS_DIR) / "kr_child.exe", dir_ / "tool.exe");
    }
    std::string companion() const { return pf::path_to_utf8(dir_ / "tool.com"); }

    korvane::test::TempWorkDir twd_;
    fs::path dir_;
};

}  // namespace

TEST_F(ConsoleCompanion, PassesArgumentsOutputAndExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"out:hello", "exit:7"}, 7, {"hello"}},
        {{"out:two  spaces", "out:quote\"inside", R"(out:C:\trailing\)"}, 0, {"two  spaces", "quote\"inside", R"(C:\trailing\)"}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{companion()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = run(argv);
        EXPECT_EQ(r.exit_code, c.status) << r.out;
        for (const auto& line : c.lines) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " in " << r.out;
    }
    // No arguments: the stand-in leaves its marker, so the .exe did run.
    EXPECT_TRUE(fs::exists(dir_ / "tool.exe.started"));
}

TEST_F(ConsoleCompanion, CmdFindsItByTheBareNameAndWaitsForTheStatus) {
    const std::string line = "cd /d " + pf::path_to_utf8(dir_) + " && tool out:from-cmd exit:3";
    const Result r = run({"cmd", "/c", line});
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_NE(r.out.find("from-cmd"), std::string::npos) << r.out;
    // The bare name reaches the .com (PATHEXT): without its .exe it answers with its own status.
    fs::remove(dir_ / "tool.exe");
    EXPECT_EQ(run({"cmd", "/c", line}).exit_code, 5);
}

TEST_F(ConsoleCompanion, WithoutItsProgramItSaysSoAndFails) {
    fs::remove(dir_ / "tool.exe");
    const Result r = run({companion(), "out:x"});
    EXPECT_EQ(r.exit_code, 5);
}
