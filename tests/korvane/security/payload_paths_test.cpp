// Manifest paths never escape their roots: whatever an entry says ("..", an absolute
// path, backslashes, a drive letter) and whatever links lie in the installer folder or in
// the work directory, nothing outside the installer folder is read, moved or deleted, and
// nothing is written outside the work directory. Every hostile entry names a file whose
// size the manifest gets right, so only the path rules can keep it out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/temp_work_dir.h"
#include "korvane/utils/payload_mover.h"

namespace {

namespace fs = std::filesystem;
namespace pm = korvane::payload_mover;
using json = nlohmann::json;

const std::string kSecret = "TOP SECRET";

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below dir (links not followed) holding the secret.
std::vector<std::string> files_holding_secret(const fs::path& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) continue;
        if (it->is_regular_file() && read_file(it->path()) == kSecret) found.push_back(it->path().string());
    }
    return found;
}

class PayloadPathsTest : public ::testing::TestWithParam<bool> {};

TEST_P(PayloadPathsTest, HostileEntriesAndLinksStayOutside) {
    korvane::test::TempWorkDir scratch;
    const fs::path root = scratch.path();
    const fs::path installer = root / "installer";
    const fs::path work = root / "work";
    const fs::path outside = root / "outside";
    const fs::path landing = root / "landing";  // where a link in the work directory leads
    write_file(outside / "secret.txt", kSecret);
    fs::create_directories(landing);

    write_file(installer / "ok.txt", "fine");
    // links inside the installer folder that lead out of it
    fs::create_symlink(outside / "secret.txt", installer / "file_link.txt");
    fs::create_symlink("../outside/secret.txt", installer / "relative_link.txt");
    fs::create_directory_symlink(outside, installer / "dir_link");
    fs::create_directories(installer / "nested");
    fs::create_directory_symlink("../../outside", installer / "nested" / "up_link");
    // a payload file whose folder in the work directory is a link leading elsewhere
    write_file(installer / "through" / "x.txt", kSecret);
    fs::create_directories(work);
    fs::create_directory_symlink(landing, work / "through");

    const std::vector<std::string> hostile = {
        "file_link.txt",
        "relative_link.txt",
        "dir_link/secret.txt",
        "nested/up_link/secret.txt",
        (outside / "secret.txt").string(),
        "../outside/secret.txt",
        "..\\outside\\secret.txt",
        "ok/../../outside/secret.txt",
        "nested\\..\\..\\outside\\secret.txt",
        "C:\\..\\outside\\secret.txt",
        "C:/../outside/secret.txt",
        "through/x.txt",
        "through/../../outside/secret.txt",
    };
    json files = json::array({{{"path", "ok.txt"}, {"size", 4}}});
    for (const auto& p : hostile) files.push_back({{"path", p}, {"size", kSecret.size()}});
    write_file(installer / pm::MANIFEST_FILE_NAME, json{{"files", files}}.dump());

    pm::UnpackOptions options;
    options.running_executable = installer / "setup";
    options.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); };
    if (!GetParam()) options.same_volume = [](const fs::path&, const fs::path&) { return false; };
    std::vector<std::string> messages;
    pm::UnpackCallbacks callbacks;
    callbacks.log_message = [&](const std::string& m) { messages.push_back(m); };

    ASSERT_TRUE(pm::unpack_resources(installer, work, callbacks, options));
    EXPECT_EQ(read_file(work / "ok.txt"), "fine");  // the run itself did move files

    // nothing outside was read into the work directory or written where a link leads
    EXPECT_THAT(files_holding_secret(work), ::testing::IsEmpty());
    EXPECT_TRUE(fs::is_empty(landing));
    // nothing outside was moved or deleted, and the skipped links stay where they were
    EXPECT_EQ(read_file(outside / "secret.txt"), kSecret);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    for (const char* link : {"file_link.txt", "relative_link.txt", "dir_link"}) {
        EXPECT_TRUE(fs::is_symlink(installer / link)) << link;
    }
    EXPECT_TRUE(fs::is_symlink(installer / "nested" / "up_link"));
    EXPECT_EQ(read_file(installer / "through" / "x.txt"), kSecret);
    // and nothing appeared beside the two roots
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root)) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ::testing::UnorderedElementsAre("installer", "work", "outside", "landing"));
}

INSTANTIATE_TEST_SUITE_P(BothWays, PayloadPathsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Rename" : "Copy");
                         });

}  // namespace
