/*
 * Checks how the repository and project settings are read from YAML, validated and queried. Each
 * test writes its files into the config folder of a temporary work directory and then
 * default-constructs RepoConfig or ProjectConfig, which takes no path and finds the file there.
 * The file therefore has to be in place before the object is built, and bad content shows up as a
 * ConfigError from the constructor. Some inputs are fixtures, some are written inline, and the
 * last group reads the configuration that ships with the program.
 */
#include "korvane/envs/repo_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/config_test_support.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/envs/project_config.h"

namespace {

namespace fs = std::filesystem;
using korvane::config::ConfigError;
using korvane::envs::ProjectConfig;
using korvane::envs::RepoConfig;
using korvane::test::read_text_file;
using korvane::test::TempWorkDir;
using korvane::test::write_text_file;

// Both roots come from macros that the build has to define. The shipped files are read from the
// source tree, so an edit to them is checked directly.
const fs::path kRepositoryFixtures = fs::path(KR_TEST_FIXTURES_DIR) / "config" / "repository";
const fs::path kShippedConfig = fs::path(KR_SOURCE_ROOT) / "resources" / "config";

// Each fixture's first line names the expected outcome: "# expect: valid" or
// "# expect: <the configuration-error message>".
TEST(RepoConfigValidationTest, EachFixtureGivesItsExactMessage) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kRepositoryFixtures)) {
        if (e.path().extension() == ".yml") files.push_back(e.path());
    }
    // A directory iterator gives its entries in no fixed order; sorting makes the order of
    // failures the same on each machine.
    std::sort(files.begin(), files.end());
    // Without a minimum, an empty or wrongly located fixture folder would skip the loop and the
    // test would pass without checking anything.
    ASSERT_GT(files.size(), 3u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string text = read_text_file(file);
        const std::string prefix = "# expect: ";
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with test.
        ASSERT_EQ(text.rfind(prefix, 0), 0u);
        // The text between the prefix and the first line break. For "# expect: valid" the prefix
        // has 10 characters and the break is at 15, which leaves 5 characters, "valid".
        const std::string expected = text.substr(prefix.size(), text.find('\n') - prefix.size());

        // One work directory per fixture, so that no file of the previous round can influence the
        // next.
        TempWorkDir twd;
        write_text_file(twd.path() / "config" / "repository.yml", text);
        if (expected == "valid") {
            // Building a temporary is the whole check, as validation happens in the constructor.
            EXPECT_NO_THROW(RepoConfig{});
            continue;
        }
        try {
            // The constructor has to throw, so the failure on the next line is reached only when a
            // bad file was accepted. An exception of another type is not caught below and fails
            // the test as well.
            RepoConfig repo;
            ADD_FAILURE() << "no configuration error, expected: " << expected;
        } catch (const ConfigError& ex) {
            EXPECT_EQ(std::string(ex.what()), expected);
        }
    }
}

// Puts the full fixture in place for each test but leaves building RepoConfig to the test body, so
// that a test can replace the file first.
class RepoConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_text_file(twd_.path() / "config" / "repository.yml",
                        read_text_file(kRepositoryFixtures / "valid_full.yml"));
    }
    TempWorkDir twd_;
};

TEST_F(RepoConfigTest, RecordsKeepFileOrderAndResolveRegionValues) {
    RepoConfig repo;
    EXPECT_EQ(repo.primary_branch(), "main");
    ASSERT_EQ(repo.branches().size(), 2u);
    EXPECT_EQ(repo.branches()[1].branch_name, "dev");
    // A branch without a description reads as an empty text, not as an error.
    EXPECT_EQ(repo.branches()[1].desc, "");
    EXPECT_EQ(repo.primary_repository().repository_id, "gh");
    EXPECT_TRUE(repo.primary_repository().use_proxy);
    // The proxy flag belongs to the single repository; one may use it while another does not.
    EXPECT_FALSE(repo.get_repository("mirror")->use_proxy);

    // a group option id resolves to its URL; other keys keep their text
    const auto* cn = repo.get_region_preset("cn");
    ASSERT_NE(cn, nullptr);
    EXPECT_EQ(cn->values, (korvane::envs::OrderedTextMap{{"env_source", "https://env.example.cn"},
                                                         {"proxy_type", "None"}}));
    EXPECT_TRUE(repo.get_region_preset("global")->values.empty());
    // Lookups of unknown names do not throw. A record lookup gives a null pointer, a default gives
    // an empty text and a value list comes back empty, so callers have to check for the matching
    // form.
    EXPECT_EQ(repo.get_region_preset("nowhere"), nullptr);

    EXPECT_EQ(repo.get_source_default("env_source"), "https://env.example.cn");
    EXPECT_EQ(repo.get_source_default("unknown"), "");
    EXPECT_TRUE(repo.get_source_values("unknown").empty());
    ASSERT_EQ(repo.get_source_values("env_source").size(), 2u);
    EXPECT_EQ(repo.get_source_values("env_source")[1].source_id, "global");

    const auto& model = *repo.get_model_resource("det");
    EXPECT_EQ(model.display_name, "检测");
    EXPECT_EQ(model.release_tag, "v2.0");
    // An optional setting that is left out stays empty, which can be told apart from an empty
    // text.
    EXPECT_FALSE(model.gpu_config_key.has_value());
    EXPECT_EQ(model.required_files, (std::vector<std::string>{"model.onnx", "labels.csv"}));
}

TEST_F(RepoConfigTest, RegionValuesThatAreUrlsStayAsWritten) {
    // Replaces the file written by SetUp; this has to happen before RepoConfig is built.
    write_text_file(twd_.path() / "config" / "repository.yml",
                    "repositories:\n  primary: gh\n  primary_branch: main\n  branches: {main: {label: m}}\n"
                    "  options: {gh: {label: G, url: 'https://g.org/r.git'}}\n"
                    "env_source: {default: a, options: {a: {label: A, value: 'https://a.org'}}}\n"
                    "regions:\n  r:\n    label: R\n    repository: gh\n"
                    "    values: {env_source: 'https://own.org/env', proxy_type: ghproxy, pip_source: 'x'}\n");
    RepoConfig repo;
    EXPECT_EQ(repo.get_region_preset("r")->values,
              (korvane::envs::OrderedTextMap{{"env_source", "https://own.org/env"},
                                             {"proxy_type", "ghproxy"},
                                             {"pip_source", "x"}}));  // pip_source is no group here
    // With no resource_download section there is no source to offer, and even the choice "auto"
    // yields an empty candidate list.
    EXPECT_TRUE(repo.resource_sources().empty());
    EXPECT_TRUE(repo.get_resource_source_candidates("auto", "", "zh").empty());
}

TEST_F(RepoConfigTest, ChoiceListOptions) {
    RepoConfig repo;
    const auto repos = repo.repository_options();
    // The automatic entry comes first, followed by the two configured repositories, which makes
    // three.
    ASSERT_EQ(repos.size(), 3u);
    EXPECT_EQ(repos[0].label(), "自动");
    EXPECT_EQ(repos[0].value().as_string(), "auto");
    // A repository option carries the URL as its value, while regions and resource sources carry
    // their ids. Code that stores a choice has to know which of the two it holds.
    EXPECT_EQ(repos[1].value().as_string(), "https://github.com/o/r.git");
    const auto branches = repo.branch_options();
    EXPECT_EQ(branches[0].value().as_string(), "main");
    EXPECT_EQ(branches[0].desc(), "稳定");
    EXPECT_EQ(repo.region_options()[0].value().as_string(), "cn");
    const auto sources = repo.resource_source_options();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].value().as_string(), "auto");
    EXPECT_EQ(sources[2].value().as_string(), "mirror");
    EXPECT_EQ(repo.get_source_options("pip_source")[0].value().as_string(), "https://pypi.example.cn/simple");

    // One lookup accepts the id, the text 镜像 or the URL, so a stored choice in any of these forms
    // leads back to the same record.
    EXPECT_EQ(repo.find_repository("mirror")->repository_id, "mirror");
    EXPECT_EQ(repo.find_repository("镜像")->repository_id, "mirror");
    EXPECT_EQ(repo.find_repository("https://github.com/o/r.git")->repository_id, "gh");
    EXPECT_EQ(repo.find_repository("nope"), nullptr);
}

TEST_F(RepoConfigTest, ReleaseUrls) {
    RepoConfig repo;
    // An empty tag means the newest release and gives the path "latest/download"; a tag gives
    // "download/" followed by the tag. An unknown repository or source gives an empty text.
    EXPECT_EQ(repo.get_resource_download_base_url("main", "", "github"),
              "https://github.com/o/r/releases/latest/download");
    EXPECT_EQ(repo.get_resource_download_base_url("main", "v2.0", "mirror"), "https://dl.example.cn/r/download/v2.0");
    EXPECT_EQ(repo.get_resource_download_base_url("main", "v1", "nope"), "");
    EXPECT_EQ(repo.get_resource_download_base_url("nope", "v1", "github"), "");
    // No tag is passed for a model, because its record holds its own, here v2.0.
    EXPECT_EQ(repo.get_model_download_base_url("det", "github"), "https://github.com/o/m/releases/download/v2.0");
    EXPECT_EQ(repo.get_model_download_base_url("det", "mirror"), "");  // not configured for the models repo
    EXPECT_EQ(repo.get_model_download_base_url("nope", "github"), "");
    // The result has one entry per source, in order, with the file name appended to the base URL
    // of that source.
    EXPECT_EQ(repo.get_resource_asset_urls("main", "", "a.zip"),
              (korvane::envs::OrderedTextMap{{"github", "https://github.com/o/r/releases/latest/download/a.zip"},
                                             {"mirror", "https://dl.example.cn/r/latest/download/a.zip"}}));
    EXPECT_TRUE(repo.get_resource_asset_urls("nope", "", "a.zip").empty());
}

TEST(RepoConfigCandidatesTest, OrderIsChoiceLastSuccessRecommendationThenFileOrder) {
    TempWorkDir twd;
    // Appends a top-level section to the minimal fixture, which works only while that fixture ends
    // with a line break and has no resource_download section of its own.
    write_text_file(twd.path() / "config" / "repository.yml",
                    read_text_file(kRepositoryFixtures / "valid_minimal.yml") +
                        "resource_download:\n  sources:\n    S1: {label: s1}\n    S2: {label: s2}\n"
                        "    S3: {label: s3}\n  recommend: {zh: S3}\n");
    RepoConfig repo;
    struct Case {
        std::string choice, last, lang;
        std::vector<std::string> expected;
    };
    // In the first row "auto" names no source, so the last success S2 leads, the recommendation
    // for "zh", S3, follows, and S1 is what remains in file order. Names that are not configured,
    // such as "S9" or "gone", are skipped, and no source is listed twice.
    const Case cases[] = {
        {"auto", "S2", "zh", {"S2", "S3", "S1"}},
        {"S1", "S2", "zh", {"S1", "S2", "S3"}},
        {"S9", "S2", "zh", {"S2", "S3", "S1"}},  // a stale choice is dropped
        {"S2", "S2", "", {"S2", "S1", "S3"}},    // a last success equal to the choice occurs once
        {"", "", "en", {"S1", "S2", "S3"}},
        {"auto", "gone", "zh", {"S3", "S1", "S2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repo.get_resource_source_candidates(c.choice, c.last, c.lang), c.expected)
            << c.choice << "/" << c.last << "/" << c.lang;
    }
    EXPECT_EQ(repo.get_recommended_resource_source("zh"), "S3");
    // A language without a recommendation gives an empty optional, and the candidates then follow
    // file order after the choice and the last success.
    EXPECT_FALSE(repo.get_recommended_resource_source("en").has_value());
}

TEST(ShippedConfigTest, ShippedFilesAreValid) {
    TempWorkDir twd;
    write_text_file(twd.path() / "config" / "repository.yml", read_text_file(kShippedConfig / "repository.yml"));
    write_text_file(twd.path() / "config" / "project.yml", read_text_file(kShippedConfig / "project.yml"));
    RepoConfig repo;
    // The checks on shipped data are lower bounds and presence tests, so that adding a region or
    // source does not break them.
    EXPECT_GE(repo.regions().size(), 2u);
    EXPECT_NE(repo.get_resource_source("github"), nullptr);
    EXPECT_GE(repo.resource_sources().size(), 2u);
    EXPECT_FALSE(repo.get_source_default("pip_source").empty());
    EXPECT_FALSE(repo.get_source_default("env_source").empty());
    EXPECT_FALSE(repo.get_resource_asset_urls("main", "", "x.zip").empty());
    ProjectConfig project;
    EXPECT_FALSE(project.project_name.empty());
    EXPECT_TRUE(project.python_version.has_value());
    // The archive name is built from the project name, so renaming the project also changes the
    // file that has to be published.
    EXPECT_EQ(project.env_archive_name(), project.project_name + "-Environment.zip");
}

TEST(ProjectConfigTest, ScreenSizesAreRequiredIntegers) {
    struct Case {
        const char* text;
        bool ok;
        // Compared only in rows that load; the zeros in the failing rows are fillers.
        int width;
    };
    // A quoted '1280' and a whole 720.0 count as integers. A missing key, a word, null or a file
    // holding just a comment has to throw instead of falling back to a default size.
    const Case cases[] = {
        {"project_name: P\nscreen_standard_width: 1920\nscreen_standard_height: 1080\n", true, 1920},
        {"project_name: P\nscreen_standard_width: '1280'\nscreen_standard_height: 720.0\n", true, 1280},
        {"project_name: P\nscreen_standard_height: 1080\n", false, 0},
        {"project_name: P\nscreen_standard_width: wide\nscreen_standard_height: 1080\n", false, 0},
        {"project_name: P\nscreen_standard_width: null\nscreen_standard_height: 1080\n", false, 0},
        {"# empty\n", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempWorkDir twd;
        write_text_file(twd.path() / "config" / "project.yml", c.text);
        if (c.ok) {
            ProjectConfig p;
            EXPECT_EQ(p.screen_standard_width, c.width);
            EXPECT_EQ(p.project_name, "P");
            // Optional keys left out do not stop loading: the homepage stays empty as an optional,
            // the executable name as a text.
            EXPECT_FALSE(p.github_homepage.has_value());
            EXPECT_EQ(p.game_executable_name, "");
        } else {
            EXPECT_THROW(ProjectConfig{}, ConfigError);
        }
    }
}

}  // namespace
