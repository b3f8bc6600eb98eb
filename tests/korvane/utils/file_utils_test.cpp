#include "korvane/utils/file_utils.h"

#include "fixtures/temp_work_dir.h"
#include "fixtures/test_mount.h"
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
    // planted at the name an entry is first written under
    fs::create_symlink(outside / "victim.txt", target / ".planted.txt.kr-unzip.part");
    const fs::path zip = work.path() / "a.zip";
    write_zip(zip, {{"link/pwn.txt", "P", {}},
                    {"link/new/", "", {}},
                    {"file_link", "replaced", {}},
                    {"planted.txt", "not through the link", {}}});

    ASSERT_TRUE(fu::unzip_file(zip, target));
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(outside / "victim.txt"), "safe");
    EXPECT_FALSE(fs::is_symlink(target / "file_link"));
    EXPECT_EQ(read_file(target / "file_link"), "replaced");
    EXPECT_FALSE(fs::is_symlink(target / "planted.txt"));
    EXPECT_EQ(read_file(target / "planted.txt"), "not through the link");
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

std::uintmax_t bytes_under(const fs::path& dir) {
    std::uintmax_t total = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

// An archive may write no more than it declares, and what it declares must fit.
TEST(UnzipFile, SizeLimits) {
    TempWorkDir work;
    const std::string mib(1048576, '\0');
    const fs::path lying = work.path() / "lying.zip";  // ~64 KiB declaring 10 bytes, inflating to 64 MiB
    korvane::test::write_zip(lying, {{"big.bin", std::string(64 * 1048576, '\0'), {}}},
                             {true, {{"big.bin", 10}}});
    ASSERT_LT(fs::file_size(lying), 1048576u);
    const fs::path three = work.path() / "three.zip";  // honest, 3 MiB unpacked
    korvane::test::write_zip(three, {{"a", mib, {}}, {"b", mib, {}}, {"c", mib, {}}}, {true, {}});
    const fs::path one = work.path() / "one.zip";  // a single entry, larger than the cap on its own
    korvane::test::write_zip(one, {{"a", mib, {}}}, {true, {}});

    const struct {
        const char* name;
        fs::path zip;
        std::optional<std::uint64_t> cap;
        bool ok;
        std::uintmax_t max_written;
    } cases[] = {
        {"entry past its declared size", lying, std::nullopt, false, 10},
        {"declared total past the cap", three, 2 * 1048576, false, 0},
        {"declared total at the cap", three, 3 * 1048576, true, 3 * 1048576},
        {"one entry past the cap", one, 1000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = work.path() / c.name;
        EXPECT_EQ(fu::unzip_file(c.zip, target, c.cap), c.ok);
        EXPECT_LE(bytes_under(target), c.max_written);
    }
    EXPECT_FALSE(fs::exists(work.path() / "entry past its declared size" / "big.bin"));  // the partial file is gone

    // by default the cap is the target volume's free space less a reserve: an archive
    // declaring more than that writes nothing at all
    std::vector<korvane::test::ZipEntry> entries;
    korvane::test::ZipOptions huge;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "part" + std::to_string(i);
        entries.push_back({name, "tiny", {}});
        huge.declared_sizes[name] = 0xFFFFFFFFu;
    }
    const fs::path claims = work.path() / "claims.zip";
    korvane::test::write_zip(claims, entries, huge);
    if (fs::space(work.path()).available > 64ull * 0xFFFFFFFFu) GTEST_SKIP() << "more free space than the archive claims";
    EXPECT_FALSE(fu::unzip_file(claims, work.path() / "claims"));
    EXPECT_EQ(bytes_under(work.path() / "claims"), 0u);
}

// A file shows up under its name only whole, and the files named to be written last
// (the ones whose presence says "unpacked") never exist while another entry failed:
// an unpack that stops part way must not pass for a finished one.
TEST(UnzipFile, ProofFilesAreWrittenLastAndOnlyWhole) {
    TempWorkDir work;
    const std::string exe = "Korvane-Launcher.exe";
    const std::vector<korvane::test::ZipEntry> entries = {
        {exe, std::string(100000, 'x'), {}},
        {"runtime/a.dll", "a", {}},
        {"runtime/b.dll", std::string(5000, 'b'), {}},
    };
    const fs::path good = work.path() / "good.zip";
    korvane::test::write_zip(good, entries, {true, {}});
    const fs::path bad = work.path() / "bad.zip";  // the last entry fails part way through
    korvane::test::write_zip(bad, entries, {true, {{"runtime/b.dll", 100}}});

    const fs::path failed = work.path() / "failed";
    EXPECT_FALSE(fu::unzip_file(bad, failed, std::nullopt, {failed / exe}));
    EXPECT_FALSE(fs::exists(failed / exe));
    EXPECT_EQ(read_file(failed / "runtime" / "a.dll"), "a");
    EXPECT_FALSE(fs::exists(failed / "runtime" / "b.dll"));  // nothing half-written under its name

    const fs::path done = work.path() / "done";
    fs::create_directories(done / "runtime");
    std::ofstream(done / "runtime" / "b.dll") << "old";
    ASSERT_TRUE(fu::unzip_file(good, done, std::nullopt, {done / exe}));
    EXPECT_EQ(fs::file_size(done / exe), 100000u);
    EXPECT_EQ(read_file(done / "runtime" / "b.dll"), std::string(5000, 'b'));

    for (const auto& dir : {failed, done}) {  // no temporary file stays behind
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
        }
    }
}

// Names up to the file system's 255 bytes extract whole, though the temporary name each is
// written under first carries more than the name itself.
TEST(UnzipFile, LongestNamesExtract) {
    TempWorkDir work;
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "中";  // 255 bytes
    const std::vector<korvane::test::ZipEntry> entries = {
        {std::string(255, 'a'), "first", {}},
        {std::string(254, 'a') + "b", "second", {}},  // the same prefix as the first
        {"dir/" + chinese, "chinese", {}},
        {std::string(240, 'c') + ".dll", "just fits with the additions", {}},
    };
    const fs::path archive = work.path() / "long.zip";
    korvane::test::write_zip(archive, entries, {true, {}});
    const fs::path target = work.path() / "out";
    ASSERT_TRUE(fu::unzip_file(archive, target));
    for (const auto& e : entries) EXPECT_EQ(read_file(target / fs::u8path(e.name)), e.content) << e.name.size();
    EXPECT_EQ(tree(target).size(), entries.size());  // and no temporary file left
}

// Folder entries as Windows tools write them (a name ending in a backslash) are folders, not
// empty files.
TEST(UnzipFile, BackslashFolderEntriesAreFolders) {
    TempWorkDir work;
    const fs::path zip = work.path() / "win.zip";
    write_zip(zip, {{"empty\\", "", {}}, {"dir\\", "", {}}, {"dir\\b.txt", "B", {}}});
    const fs::path target = work.path() / "out";
    ASSERT_TRUE(fu::unzip_file(zip, target));
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_TRUE(fs::is_directory(target / "dir"));
    EXPECT_EQ(read_file(target / "dir" / "b.txt"), "B");
}

// An entry that cannot take its place (a folder stands at its name) fails the unzip, and
// its temporary file goes.
TEST(UnzipFile, AnEntryThatCannotTakeItsPlaceFails) {
    TempWorkDir work;
    const fs::path zip = work.path() / "a.zip";
    write_zip(zip, {{"a.txt", "A", {}}});
    const fs::path target = work.path() / "out";
    fs::create_directories(target / "a.txt" / "inside");
    EXPECT_FALSE(fu::unzip_file(zip, target));
    EXPECT_TRUE(fs::is_directory(target / "a.txt" / "inside"));
    EXPECT_EQ(tree(target), std::vector<std::string>{});
}

#ifdef __linux__
// A full disk: the last bytes of a small entry are written only when its file is closed,
// and that failure fails the unzip; no short file appears under the entry's name.
TEST(UnzipFile, AFailedCloseOnAFullDiskFails) {
    TempWorkDir work;
    const fs::path zip = work.path() / "small.zip";
    write_zip(zip, {{"small.txt", std::string(1000, 's'), {}}});
    auto mount = korvane::test::TestMount::tmpfs(work.path() / "vol", "size=1m");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path target = mount->point() / "out";
    fs::create_directories(target);
    {
        std::ofstream filler(mount->point() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    EXPECT_FALSE(fu::unzip_file(zip, target, 1u << 20));
    EXPECT_EQ(tree(target), std::vector<std::string>{});
}
#endif

// A link entry never becomes a file (a regular one holding the link's target, or a
// link leading out); recorded modes lose group and other write permission.
TEST(UnzipFile, LinkEntriesSkippedAndWriteBitsDropped) {
    TempWorkDir work;
    const fs::path zip = work.path() / "modes.zip";
    korvane::test::write_zip(zip, {{"link", "/etc/passwd", 0120777},
                                   {"dir/link2", "../../outside", 0120755},
                                   {"tool.sh", "#!/bin/sh\n", 0777},
                                   {"shared.txt", "s", 0666},
                                   {"plain.txt", "p", {}}});
    const fs::path target = work.path() / "out";
    ASSERT_TRUE(fu::unzip_file(zip, target));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dir" / "link2")));
    const auto group_other_write = fs::perms::group_write | fs::perms::others_write;
    for (const char* name : {"tool.sh", "shared.txt", "plain.txt"}) {
        EXPECT_EQ(fs::status(target / name).permissions() & group_other_write, fs::perms::none) << name;
    }
    EXPECT_NE(fs::status(target / "tool.sh").permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(read_file(target / "shared.txt"), "s");
}

TEST(FindSrcDir, Components) {
    EXPECT_EQ(fu::find_src_dir("/a/src/b/src/c.py"), fs::path("/a/src/b/src"));
    EXPECT_EQ(fu::find_src_dir("/a/b/src"), fs::path("/a/b/src"));
    EXPECT_EQ(fu::find_src_dir("src/x.py"), fs::path("src"));
    EXPECT_EQ(fu::find_src_dir("/a/b/c.py"), std::nullopt);
    EXPECT_EQ(fu::find_src_dir("/a/Src/source/srcs/x"), std::nullopt);
}

}  // namespace
