// No outside text reaches a shell. Every command we start from outside values (a package
// index from the settings, tool and interpreter paths, the work directory the user chose,
// the launcher's path) is an argument vector handed to the system as it is: shell
// metacharacters in a value arrive intact as one argument, and nothing they would do in
// a shell (start a second command, expand a variable) happens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/process_helpers.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/envs/python_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/os_utils.h"

namespace {

namespace fs = std::filesystem;
namespace cu = korvane::cmd_utils;
using korvane::test::ScopedEnv;
using StringList = std::vector<std::string>;

// A value that a shell would turn into several commands and substitutions. Each command it
// would run creates a file named "injected-N" in the current directory; the variable would
// expand to the home directory.
const std::string kHostile = "a b;touch injected-1 && touch injected-2 | touch injected-3 $(touch injected-4) "
                             "`touch injected-5` > injected-6 $HOME '\"\\ *";
// The same characters where a path can carry them (no "/").
const std::string kHostileName = "x;touch injected-1 && '\" $(touch injected-4) `touch injected-5` $HOME & y";

void expect_nothing_injected(const fs::path& dir) {
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "injected-" + std::to_string(i);
        EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    }
}

TEST(NoShell, CommandArgumentsArriveIntact) {
    korvane::test::TempWorkDir twd;
    const std::string child = korvane::test::kr_child_path().string();

    // run_command: the child echoes its argument; the line comes back as it was sent
    std::vector<std::string> messages;
    const auto out = cu::run_command({child, "out:" + kHostile}, twd.path().string(),
                                     [&](const std::string& m) { messages.push_back(m); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, kHostile);
    EXPECT_EQ(messages.back(), kHostile);
    expect_nothing_injected(twd.path());

    // run_command_with_code: one argument, one action; an exit code the child was told
    EXPECT_EQ(cu::run_command_with_code({child, "out:" + kHostile, "exit:7"}, twd.path().string(), true), 7);
    expect_nothing_injected(twd.path());
}

// A program whose own path holds metacharacters (a work directory the user named so, a
// tool found there) is started by that path, not by what a shell would make of it.
TEST(NoShell, ProgramPathsWithMetacharactersRunThatProgram) {
    korvane::test::TempWorkDir twd;
    const fs::path odd = twd.path() / kHostileName;
    fs::create_directories(odd);
    const fs::path child = korvane::test::copy_kr_child(odd / "tool");

    const auto out = cu::run_command({child.string(), "pwd"}, odd.string());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, odd.string());
    EXPECT_EQ(cu::run_command_with_code({child.string(), "exit:3"}, odd.string(), true), 3);

    std::ofstream(child.string() + ".version") << "tool 9.8.7\n";
    EXPECT_EQ(korvane::app_utils::get_exe_version(child), "9.8.7");
    expect_nothing_injected(twd.path());
    expect_nothing_injected(odd);
}

// The launcher lies in the work directory, whose name is the user's choice.
TEST(NoShell, LauncherInAWorkDirectoryWithMetacharactersStarts) {
    korvane::test::TempWorkDir outer;
    const fs::path work = outer.path() / kHostileName;
    fs::create_directories(work);
    korvane::os_utils::set_work_dir(work);  // outer's destructor clears it again
    const fs::path launcher = korvane::test::copy_kr_child(work / korvane::platform::launcher_exe_name());
    korvane::app_utils::start_korvane(false);
    const fs::path marker = launcher.string() + ".started";
    EXPECT_TRUE(korvane::test::wait_for_file(marker));
    const auto text = korvane::test::read_file(marker);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->substr(0, text->find('\n')), work.string());
    expect_nothing_injected(work);
    expect_nothing_injected(outer.path());
}

// uv gets the package index of the settings and the paths under the work directory as
// single arguments, however they are written.
TEST(NoShell, PackageIndexAndToolPathsReachUvAsSingleArguments) {
    ScopedEnv no_venv("VIRTUAL_ENV", std::nullopt), no_install_dir("UV_PYTHON_INSTALL_DIR", std::nullopt);
    korvane::test::PythonEnvSettings settings;
    korvane::test::FakeUvState state(settings.work_dir() / ".fake_uv");
    ScopedEnv state_dir("FAKE_UV_STATE_DIR", state.dir().string());
    const fs::path uv_dir = settings.work_dir() / kHostileName;
    const fs::path uv = korvane::test::copy_fake_uv(uv_dir / korvane::platform::uv_exe_name());
    settings.env().set_uv_path(uv.string());
    const std::string index = "https://127.0.0.1/simple;touch injected-1 $(touch injected-4)";
    settings.env().set_pip_source(index);

    korvane::envs::PythonService service(settings.project(), settings.env(), settings.downloads());
    EXPECT_TRUE(service.uv_sync(nullptr, StringList{kHostileName}).first);
    const auto calls = state.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (StringList{"sync", "--find-links", (settings.work_dir() / ".install/wheels").string(),
                                         "--default-index", index, "--group", kHostileName}));
    expect_nothing_injected(settings.work_dir());
    expect_nothing_injected(uv_dir);
}

}  // namespace
