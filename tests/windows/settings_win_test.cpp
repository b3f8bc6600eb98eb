// Settings files on Windows: CR LF line ends, saves that replace a file someone else
// is reading at that moment, and read-only files.

#include "korvane/base/config/yaml_operator.h"
#include "korvane/platform/platform.h"

#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace pf = korvane::platform;
using korvane::config::YamlOperator;
using korvane::test::TempWorkDir;

namespace {

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(WindowsSettings, FilesAreWrittenWithCrLfAndReadEitherWay) {
    TempWorkDir twd;
    const fs::path file = twd.path() / pf::path_from_utf8("设置 文件.yml");
    std::ofstream(file, std::ios::binary) << "name: 中文\nlist:\n- a\n- b\n";  // LF, as a Linux editor leaves it

    YamlOperator op(pf::path_to_utf8(file));
    EXPECT_EQ(op.get("name"), "中文");
    op.update("name", "中文");  // the same text with other line ends: nothing is written
    EXPECT_EQ(bytes_of(file), "name: 中文\nlist:\n- a\n- b\n");

    op.update("lang", "zh");
    EXPECT_EQ(bytes_of(file), "name: 中文\r\nlist:\r\n- a\r\n- b\r\nlang: zh\r\n");
    EXPECT_EQ(YamlOperator(pf::path_to_utf8(file)).data(), op.data());
}

// Without retries a reader loses the race against the replace now and then, reads
// nothing and falls back to the defaults, which the next save writes over the user's.
TEST(WindowsSettings, ReadersDuringSavesSeeTheFileNotTheDefaults) {
    TempWorkDir twd;
    const std::string path = pf::path_to_utf8(twd.path() / "env.yml");
    YamlOperator writer(path);
    writer.update("user_choice", "keep me");
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            YamlOperator r(path);
            if (r.get("user_choice") != "keep me") ++lost;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) writer.update("counter", i);
    done = true;
    reader.join();
    EXPECT_EQ(lost.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(YamlOperator(path).get("counter"), 299);
}

// Windows refuses to replace a read-only file; the save lifts the attribute for the
// moment of the replace and the new file is read-only again.
TEST(WindowsSettings, ReadOnlyFileIsReplacedAndStaysReadOnly) {
    TempWorkDir twd;
    const fs::path file = twd.path() / "env.yml";
    std::ofstream(file, std::ios::binary) << "a: 1\r\n";
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    YamlOperator op(pf::path_to_utf8(file));
    op.update("a", 2);
    EXPECT_EQ(bytes_of(file), "a: 2\r\n");
    const DWORD attrs = ::GetFileAttributesW(file.c_str());
    EXPECT_NE(attrs & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0u);
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can be removed
}
