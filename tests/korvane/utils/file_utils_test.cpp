#include "korvane/utils/file_utils.h"

#include "fixtures/temp_work_dir.h"
#include "fixtures/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace fu = korvane::file_utils;
using korvane::test::TempWorkDir;
using korvane::test::write_zip;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below dir, as relative generic paths.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SafeEntryPath, Names) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a.txt", "a.txt"},
        {"dir/b.txt", "dir/b.txt"},
        {"../x.txt", "x.txt"},
        {"/abs.txt", "abs.txt"},
        {"//server/share.txt", "server/share.txt"},
        {"C:/drive.txt", "drive.txt"},
        {"C:drive2.txt", "drive2.txt"},
        {"sub\\win.txt", "sub/win.txt"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"a/../../c.txt", "a/c.txt"},
        {"./a/./b", "a/b"},
        {"a/C:/b", "a/b"},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const auto got = fu::safe_entry_path(name);
        if (expected) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->generic_string(), *expected);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(UnzipFile, HostileNamesStayInsideTheTarget) {
    TempWorkDir work;
    const fs::path zip = work.path() / "a.zip";
    write_zip(zip, {{"a.txt", "A", {}},
                    {"dir/", "", {}},
                    {"dir/b.txt", "B", {}},
                    {"../x.txt", "X", {}},
                    {"/abs.txt", "ABS", {}},
                    {"C:/drive.txt", "D", {}},
                    {"sub\\win.txt", "W", {}},
                    {"..\\..\\evil.txt", "E", {}},
                    {"tool", "#!/bin/sh\n", 0755}});
    const fs::path target = work.path() / "out" / "deep";
    fs::create_directories(target);
    std::ofstream(target / "a.txt") << "old content that is longer";

    ASSERT_TRUE(fu::unzip_file(zip, target));
    EXPECT_EQ(tree(work.path() / "out"),
              (std::vector<std::string>{"deep/a.txt", "deep/abs.txt", "deep/dir/b.txt", "deep/drive.txt",
                                        "deep/evil.txt", "deep/sub/win.txt", "deep/tool", "deep/x.txt"}));
    EXPECT_EQ(read_file(target / "a.txt"), "A");  // overwritten
    EXPECT_EQ(read_file(target / "x.txt"), "X");
    EXPECT_FALSE(fs::exists(work.path() / "x.txt"));
    EXPECT_FALSE(fs::exists(work.path() / "evil.txt"));
    EXPECT_NE(fs::status(target / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(target / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(UnzipFile, LinksInsideTheTargetDoNotLeadOut) {
    TempWorkDir work;
    const fs::path outside = work.path() / "outside";
    const fs::path target = work.path() / "target";
    fs::create_directories(outside);
    fs::create_directories(target);
    std::ofstream(outside / "victim.txt") << "safe";
    fs::create_directory_symlink(outside, target / "link");
    fs::create_symlink(outside / "victim.txt", target / "file_link");
    const fs::path zip = work.path() / "a.zip";
    write_zip(zip, {{"link/pwn.txt", "P", {}}, {"link/new/", "", {}}, {"file_link", "replaced", {}}});

    ASSERT_TRUE(fu::unzip_file(zip, target));
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(outside / "victim.txt"), "safe");
    EXPECT_FALSE(fs::is_symlink(target / "file_link"));
    EXPECT_EQ(read_file(target / "file_link"), "replaced");
}

TEST(UnzipFile, BrokenInputsGiveFalse) {
    TempWorkDir work;
    const fs::path damaged = work.path() / "damaged.zip";
    korvane::test::write_damaged_zip(damaged, {{"a.txt", std::string(4096, 'a'), {}}});
    EXPECT_FALSE(fu::unzip_file(damaged, work.path() / "d"));

    const fs::path not_zip = work.path() / "plain.zip";
    std::ofstream(not_zip) << "this is not an archive";
    EXPECT_FALSE(fu::unzip_file(not_zip, work.path() / "n"));
    EXPECT_FALSE(fu::unzip_file(work.path() / "missing.zip", work.path() / "m"));

    // target blocked by a file
    const fs::path ok = work.path() / "ok.zip";
    write_zip(ok, {{"a.txt", "A", {}}});
    std::ofstream(work.path() / "blocked") << "x";
    EXPECT_FALSE(fu::unzip_file(ok, work.path() / "blocked"));
}

TEST(FindSrcDir, Components) {
    EXPECT_EQ(fu::find_src_dir("/a/src/b/src/c.py"), fs::path("/a/src/b/src"));
    EXPECT_EQ(fu::find_src_dir("/a/b/src"), fs::path("/a/b/src"));
    EXPECT_EQ(fu::find_src_dir("src/x.py"), fs::path("src"));
    EXPECT_EQ(fu::find_src_dir("/a/b/c.py"), std::nullopt);
    EXPECT_EQ(fu::find_src_dir("/a/Src/source/srcs/x"), std::nullopt);
}

}  // namespace
