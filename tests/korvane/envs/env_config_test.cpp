/*
 * Exercises the environment settings against real YAML files in a temporary work directory. Values
 * come from env.yml where present and otherwise from defaults, some of them supplied by the
 * repository configuration; setters write the file at once, which the tests confirm by reading its
 * text or building a second EnvConfig. Further tests cover values derived from settings, side
 * effects on the process environment and the interpreter script, the order of resource sources,
 * and setters called from two threads.
 */
#include "korvane/envs/env_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fixtures/config_test_support.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/yaml_print.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::config::get_config_item_from_enum;
using korvane::config::YamlNode;
using korvane::envs::EnvConfig;
using korvane::envs::ProxyTypeEnum;
using korvane::envs::RepoConfig;
using korvane::test::read_text_file;
using korvane::test::TempWorkDir;
using korvane::test::write_text_file;

const fs::path kRepositoryFixtures = fs::path(KR_TEST_FIXTURES_DIR) / "config" / "repository";

// Gives each test a work directory that has a repository.yml but no env.yml, so it begins with
// defaults.
class EnvConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_text_file(twd_.path() / "config" / "repository.yml",
                        read_text_file(kRepositoryFixtures / "valid_full.yml"));
        // Created here and not as a plain member, because the repository file must be in place
        // before the configuration is built.
        repo_ = std::make_unique<RepoConfig>();
    }
    fs::path env_yml() const { return twd_.path() / "config" / "env.yml"; }

    TempWorkDir twd_;
    std::unique_ptr<RepoConfig> repo_;
};

TEST_F(EnvConfigTest, FreshWorkDirectoryReadsDefaultsWithoutWriting) {
    EnvConfig env(*repo_);
    EXPECT_EQ(env.repository_url(), "auto");
    EXPECT_EQ(env.resource_source(), "auto");
    EXPECT_EQ(env.git_branch(), "main");
    EXPECT_EQ(env.pip_source(), "https://pypi.example.cn/simple");
    EXPECT_EQ(env.env_source(), "https://env.example.cn");
    EXPECT_EQ(env.proxy_type(), "None");
    EXPECT_EQ(env.git_remote(), "origin");
    EXPECT_EQ(env.gh_proxy_url(), korvane::envs::GH_PROXY_URL);
    EXPECT_EQ(env.key_start_running(), "f9");
    EXPECT_EQ(env.key_debug(), "f12");
    EXPECT_EQ(env.screenshot_method(), "auto");
    EXPECT_TRUE(env.force_update());
    EXPECT_TRUE(env.is_first_run());
    EXPECT_FALSE(env.developer_mode());
    EXPECT_EQ(env.uv_path(), "");
    EXPECT_TRUE(env.is_resource_source_auto());
    // Reading the defaults above must not create the file; the first setter does.
    EXPECT_FALSE(fs::exists(env_yml()));

    env.set_git_branch("dev");
    // Only keys that were set are stored, in the order they were first set. Defaults stay out of
    // the file, so a later change of a default still reaches users who did not override it.
    EXPECT_EQ(read_text_file(env_yml()), "git_branch: dev\n");
    env.set_force_update(false);
    EXPECT_EQ(read_text_file(env_yml()), "git_branch: dev\nforce_update: false\n");
    // A second instance has to get the value from disk, which proves the write and not just the
    // in-memory state.
    EXPECT_EQ(EnvConfig(*repo_).git_branch(), "dev");
}

TEST_F(EnvConfigTest, StoredValuesOfOtherTypes) {
    write_text_file(env_yml(),
                    "repository_url: ''\nresource_source: 5\nuv_path: 12\nforce_update: 'no'\n"
                    "is_debug: 1\npersonal_proxy: null\n");
    EnvConfig env(*repo_);
    // An empty text and a number both fall back to "auto" for these two settings, unlike uv_path
    // below, whose number is kept and turned into text.
    EXPECT_EQ(env.repository_url(), "auto");
    EXPECT_EQ(env.resource_source(), "auto");
    // returned as stored through the named accessors; typed getters give text / truth value
    EXPECT_EQ(env.get_prop("uv_path"), YamlNode(12));
    EXPECT_EQ(env.uv_path(), "12");
    EXPECT_EQ(env.get_prop("force_update"), YamlNode("no"));
    EXPECT_TRUE(env.force_update());  // a non-empty text is true
    EXPECT_TRUE(env.is_debug());
    // A stored null counts as a value: the accessor returns a null node, whereas an unknown key
    // returns no value at all. The typed getter turns the null into an empty text.
    EXPECT_EQ(env.get_prop("personal_proxy"), YamlNode());
    EXPECT_EQ(env.personal_proxy(), "");
    EXPECT_EQ(env.get_prop("repository_url"), YamlNode("auto"));
}

TEST_F(EnvConfigTest, UnreadableFileReadsDefaultsAndIsReplacedByTheNextChange) {
    // The unclosed bracket makes the file invalid YAML, so reading falls back to defaults. The
    // next setter starts from an empty set of values, and the broken text is gone from the file
    // afterwards.
    write_text_file(env_yml(), "proxy_type: [unclosed\n");
    EnvConfig env(*repo_);
    EXPECT_EQ(env.proxy_type(), "None");
    env.set_proxy_type("personal");
    EXPECT_EQ(read_text_file(env_yml()), "proxy_type: personal\n");
}

TEST_F(EnvConfigTest, NamedAccessorsApplyTheGettersDefaults) {
    EnvConfig env(*repo_);
    // Access by name returns the same defaults as the typed getters, even though nothing is stored
    // yet.
    EXPECT_EQ(env.get_prop("git_branch"), YamlNode("main"));
    EXPECT_EQ(env.get_prop("pip_source"), YamlNode("https://pypi.example.cn/simple"));
    EXPECT_EQ(env.get_prop("auto_fetch_gh_proxy_url"), YamlNode(true));
    EXPECT_EQ(env.get_prop("is_gh_proxy"), YamlNode(false));
    EXPECT_FALSE(env.get_prop("no_such_key").has_value());
    for (const char* bound : {"repository_url", "resource_source", "env_source", "pip_source", "proxy_type",
                              "personal_proxy", "gh_proxy_url"}) {
        EXPECT_TRUE(env.has_prop(bound)) << bound;
    }
}

TEST_F(EnvConfigTest, DerivedValues) {
    EnvConfig env(*repo_);
    const std::string gui = korvane::platform::venv_pythonw_rel_path().filename().string();
    // With no Python path set, the result is just the program's file name, without a directory.
    EXPECT_EQ(env.pythonw_path(), gui);

    struct Case {
        const char* pip;
        const char* host;
    };
    const Case cases[] = {
        {"https://mirror.example.cn:8443/simple", "mirror.example.cn:8443"},
        {"https://pypi.example.org/simple", "pypi.example.org"},
        {"http://user:pw@idx.local/simple", "idx.local"},
    };
    for (const auto& c : cases) {
        env.set_pip_source(c.pip);
        EXPECT_EQ(env.pip_trusted_host(), c.host);
    }
    env.set_proxy_type("ghproxy");
    EXPECT_TRUE(env.is_gh_proxy());
    EXPECT_FALSE(env.is_personal_proxy());
    env.set_proxy_type("personal");
    EXPECT_TRUE(env.is_personal_proxy());
}

TEST_F(EnvConfigTest, PythonPathSetterWritesTheInterpreterScript) {
    EnvConfig env(*repo_);
    const fs::path python = twd_.path() / korvane::platform::venv_python_rel_path();
    env.set_python_path(python.string());
    // The windowed interpreter is looked for beside the configured one, so its path is derived
    // from the same parent directory.
    const fs::path expected_gui = python.parent_path() / korvane::platform::venv_pythonw_rel_path().filename();
    EXPECT_EQ(env.pythonw_path(), expected_gui.string());
    // Setting the path also writes the script into the work directory, with the derived
    // interpreter in it and not the path that was passed in.
    EXPECT_EQ(read_text_file(twd_.path() / korvane::platform::env_script_name()),
              korvane::platform::env_script_content(expected_gui.string()));
    // Naming the platform explicitly lets the Windows form be checked on other systems. The quotes
    // enclose the whole assignment, which keeps them out of the variable's value.
    EXPECT_EQ(korvane::platform::env_script_content("C:\\w\\.venv\\Scripts\\pythonw.exe",
                                                    korvane::platform::OsKind::Windows),
              "set \"PYTHON=C:\\w\\.venv\\Scripts\\pythonw.exe\"");
}

TEST_F(EnvConfigTest, InitSystemProxy) {
    EnvConfig env(*repo_);
    env.set_personal_proxy("http://127.0.0.1:7890");
    env.set_proxy_type("personal");
    // Copies the personal proxy into variables of the test process itself, where getenv can see
    // them.
    env.init_system_proxy();
    EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://127.0.0.1:7890");
    EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://127.0.0.1:7890");
    env.set_proxy_type("ghproxy");
    env.init_system_proxy();
    // Checked with ASSERT because the comparison below needs a real string. Leaving personal mode
    // empties both variables, although a personal proxy address was set earlier.
    ASSERT_NE(std::getenv("HTTP_PROXY"), nullptr);  // set to empty, not removed
    EXPECT_STREQ(std::getenv("HTTP_PROXY"), "");
    EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "");
}

TEST_F(EnvConfigTest, ResourceSourceMarksAndOrder) {
    // The language is fixed first because the expected order, mirror before github, is the one for
    // Chinese when no success has been recorded.
    korvane::i18_utils::update_default_lang("zh");
    EnvConfig env(*repo_);
    EXPECT_EQ(env.get_resource_source_order(), (std::vector<std::string>{"mirror", "github"}));
    EXPECT_EQ(env.get_recommended_resource_source(), "mirror");
    // A recorded success moves that source to the front; the other one stays in the list as the
    // fallback.
    env.mark_resource_source_success("github");
    EXPECT_EQ(env.last_resource_source(), "github");
    EXPECT_EQ(env.get_resource_source_order(), (std::vector<std::string>{"github", "mirror"}));

    env.set_resource_source("github");  // not auto: a failure changes nothing
    env.mark_resource_source_failure("github");
    EXPECT_EQ(env.last_resource_source(), "github");

    env.set_resource_source("auto");
    env.mark_resource_source_failure("mirror");  // not the last success: nothing
    EXPECT_EQ(env.last_resource_source(), "github");
    // In auto mode a failure of the last successful source clears the record, which brings back
    // the initial order.
    env.mark_resource_source_failure("github");
    EXPECT_EQ(env.last_resource_source(), "");
    EXPECT_EQ(env.get_resource_source_order(), (std::vector<std::string>{"mirror", "github"}));
}

TEST_F(EnvConfigTest, EnumerationsAndDefaultPaths) {
    EXPECT_EQ(get_config_item_from_enum<ProxyTypeEnum>(YamlNode("ghproxy"))->label(), "GitHub 代理");
    // A stored text that matches no member yields an empty result, not a default member.
    EXPECT_FALSE(get_config_item_from_enum<ProxyTypeEnum>(YamlNode("socks")).has_value());
    EXPECT_EQ(ProxyTypeEnum::members()[0].item.value(), YamlNode("None"));
    EXPECT_EQ(korvane::envs::ScreenshotMethodEnum::members().size(), 4u);
    EXPECT_EQ(korvane::envs::GitRemoteEnum::UPSTREAM.value(), YamlNode("upstream"));

    EXPECT_EQ(korvane::envs::DEFAULT_ENV_PATH(), twd_.path() / ".install");
    // Asking for this path has created the directory, and the same holds for the venv directory on
    // the next line.
    EXPECT_TRUE(fs::is_directory(twd_.path() / ".install"));
    EXPECT_TRUE(fs::is_directory(korvane::envs::DEFAULT_VENV_DIR_PATH()));
    EXPECT_EQ(korvane::envs::DEFAULT_UV_PATH(),
              twd_.path() / ".install" / "uv" / korvane::platform::uv_exe_name());
    EXPECT_EQ(korvane::envs::DEFAULT_VENV_PYTHON_PATH(), twd_.path() / korvane::platform::venv_python_rel_path());
    EXPECT_FALSE(fs::exists(korvane::envs::DEFAULT_UV_DIR_PATH()));  // a plain join
}

// Services record values from worker threads while the GUI thread sets others.
TEST_F(EnvConfigTest, ConcurrentSettersLoseNoUpdate) {
    // The two threads change different keys of the same file. If one saved a stale copy of the
    // values, the other's latest change would be missing from disk.
    EnvConfig env(*repo_);
    std::thread worker([&] {
        for (int i = 0; i < 30; ++i) env.set_last_repository_url("https://r" + std::to_string(i));
    });
    for (int i = 0; i < 30; ++i) env.set_personal_proxy("http://127.0.0.1:" + std::to_string(7000 + i));
    worker.join();
    EnvConfig reread(*repo_);
    EXPECT_EQ(reread.last_repository_url(), "https://r29");
    EXPECT_EQ(reread.personal_proxy(), "http://127.0.0.1:7029");
}

}  // namespace
