#include "korvane/utils/payload_mover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pm = korvane::payload_mover;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("kr_payload_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(const std::string& data, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

struct Recorder {
    std::vector<std::string> messages;
    std::vector<std::pair<int, int>> progress;
    std::vector<bool> done;

    pm::UnpackCallbacks callbacks() {
        return {[this](const std::string& m) { messages.push_back(m); },
                [this](int a, int b) { progress.emplace_back(a, b); },
                [this](bool ok) { done.push_back(ok); }};
    }
};

struct Layout {
    ScratchDir root;
    fs::path installer = root.path() / "installer";
    fs::path work = root.path() / "work";
    fs::path exe = installer / "bin" / "setup.exe";

    pm::UnpackOptions options() const {
        pm::UnpackOptions o;
        o.running_executable = exe;
        o.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); };
        return o;
    }
    void write_manifest(const json& manifest) const { write_file(installer / pm::MANIFEST_FILE_NAME, manifest.dump()); }
    void write_manifest_text(const std::string& text) const { write_file(installer / pm::MANIFEST_FILE_NAME, text); }
};

TEST(PayloadMover, MovesVerifiedFilesAndLeavesEverythingElseInPlace) {
    Layout l;
    const std::string a = "alpha payload";
    const std::string ok = std::string(3 * 1048576 + 17, 'k');  // several chunks and a tail
    write_file(l.installer / "sub" / "a.dat", a);
    write_file(l.installer / "deep" / "y" / "z" / "ok.bin", ok);
    write_file(l.installer / "deep" / "x" / "wrong.bin", "twelve bytes");
    write_file(l.installer / "badhash.txt", "content");
    write_file(l.exe, "exe bytes");
    write_file(l.root.path() / "outside.txt", "keep me");
    fs::create_directories(l.installer / "emptydir");
    fs::permissions(l.installer / "sub" / "a.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(l.installer / "sub" / "a.dat", old_time);

    l.write_manifest({{"version", "1"},
                      {"files",
                       json::array({
                           {{"path", "sub\\a.dat"}, {"size", a.size()}, {"sha256", sha256_hex(a, false)}},
                           {{"path", "../outside.txt"}, {"size", 7}},
                           {{"path", "bin/setup.exe"}, {"size", 9}},
                           {{"path", "deep/x/wrong.bin"}, {"size", 11}},
                           {{"path", "badhash.txt"}, {"sha256", std::string(64, 'A')}},
                           42,
                           {{"size", 3}},
                           {{"path", ""}},
                           {{"path", "missing.dat"}},
                           {{"path", "emptydir"}},
                           {{"path", "deep/y/z/ok.bin"}, {"size", ok.size()}, {"sha256", sha256_hex(ok, true)}},
                       })}});

    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));

    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "sub/a.dat", "bin/setup.exe", "deep/x/wrong.bin",
                                        "文件大小校验失败，跳过: deep/x/wrong.bin", "badhash.txt",
                                        "文件哈希校验失败，跳过: badhash.txt", "deep/y/z/ok.bin"));
    EXPECT_THAT(r.progress, ElementsAre(std::pair(1, 11), std::pair(3, 11), std::pair(4, 11), std::pair(5, 11),
                                        std::pair(11, 11), std::pair(-1, -1)));
    EXPECT_THAT(r.done, ElementsAre(true));

    // moved and verified
    EXPECT_EQ(read_file(l.work / "sub" / "a.dat"), a);
    EXPECT_EQ(read_file(l.work / "deep" / "y" / "z" / "ok.bin"), ok);
    EXPECT_FALSE(fs::exists(l.installer / "sub"));
    EXPECT_FALSE(fs::exists(l.installer / "deep" / "y"));
    EXPECT_EQ(fs::status(l.work / "sub" / "a.dat").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(l.work / "sub" / "a.dat"), old_time);
    // running executable: copied, never deleted, its folder stays
    EXPECT_EQ(read_file(l.work / "bin" / "setup.exe"), "exe bytes");
    EXPECT_EQ(read_file(l.exe), "exe bytes");
    // failed checks: nothing at the destination, source untouched
    EXPECT_FALSE(fs::exists(l.work / "deep" / "x" / "wrong.bin"));
    EXPECT_EQ(read_file(l.installer / "deep" / "x" / "wrong.bin"), "twelve bytes");
    EXPECT_FALSE(fs::exists(l.work / "badhash.txt"));
    EXPECT_EQ(read_file(l.installer / "badhash.txt"), "content");
    // outside the installer directory: neither read nor deleted
    EXPECT_EQ(read_file(l.root.path() / "outside.txt"), "keep me");
    // directory entries are created and not removed at the source
    EXPECT_TRUE(fs::is_directory(l.work / "emptydir"));
    EXPECT_TRUE(fs::is_directory(l.installer / "emptydir"));
    // the manifest travelled last
    EXPECT_FALSE(fs::exists(l.installer / pm::MANIFEST_FILE_NAME));
    EXPECT_TRUE(fs::exists(l.work / pm::MANIFEST_FILE_NAME));
}

TEST(PayloadMover, PathsThatLeaveEitherRootAreSkipped) {
    Layout l;
    write_file(l.root.path() / "secret" / "key.txt", "secret");
    fs::create_directories(l.installer);
    fs::create_directory_symlink(l.root.path() / "secret", l.installer / "link");
    write_file(l.installer / "inside.txt", "in");
    const std::string abs = (l.root.path() / "secret" / "key.txt").string();
    // "../installer/inside.txt" resolves inside the installer directory but its
    // destination would land beside the work directory.
    l.write_manifest({{"files", json::array({{{"path", "link/key.txt"}},
                                             {{"path", abs}},
                                             {{"path", "../installer/inside.txt"}},
                                             {{"path", "..\\secret\\key.txt"}}})}});

    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单..."));
    EXPECT_EQ(read_file(l.root.path() / "secret" / "key.txt"), "secret");
    EXPECT_EQ(read_file(l.installer / "inside.txt"), "in");
    EXPECT_FALSE(fs::exists(l.work / "link"));
    EXPECT_FALSE(fs::exists(l.root.path() / "installer" / "installer"));
}

TEST(PayloadMover, ManifestFailures) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"not json", "{files: [", "读取安装清单失败: "},
        {"root is a list", "[]", "安装清单格式不正确"},
        {"no files", R"({"items": []})", "安装清单格式不正确"},
        {"files not a list", R"({"files": {"path": "a"}})", "安装清单格式不正确"},
        {"text size", R"({"files": [{"path": "a.txt", "size": "12"}]})", "解包资源失败: "},
        {"null size", R"({"files": [{"path": "a.txt", "size": null}]})", "解包资源失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        write_file(l.installer / "a.txt", "abc");
        l.write_manifest_text(c.manifest);
        Recorder r;
        EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.front(), "正在读取安装清单...");
        EXPECT_THAT(r.messages.back(), StartsWith(c.expected_prefix));
        EXPECT_THAT(r.done, ElementsAre(false));
        EXPECT_TRUE(r.progress.empty());
        EXPECT_EQ(read_file(l.installer / "a.txt"), "abc");
        EXPECT_TRUE(fs::exists(l.installer / pm::MANIFEST_FILE_NAME));
        EXPECT_FALSE(fs::exists(l.work / "a.txt"));
    }
}

TEST(PayloadMover, TooLittleDiskSpaceStopsBeforeCopying) {
    Layout l;
    write_file(l.installer / "big.bin", "x");
    const std::uintmax_t gib = 1073741824;
    l.write_manifest({{"files", json::array({{{"path", "big.bin"}, {"size", 9 * gib}}})}});
    auto options = l.options();
    std::vector<fs::path> probed;
    options.free_space = [&](const fs::path& p) {
        probed.push_back(p);
        return std::optional<std::uintmax_t>(10 * gib);
    };
    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), options));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "磁盘空间不足: 需要 9.00GB, 可用 10.00GB"));
    EXPECT_THAT(probed, ElementsAre(l.work));
    EXPECT_FALSE(fs::exists(l.work / "big.bin"));
    EXPECT_TRUE(r.progress.empty());

    // an unmeasurable free space skips the test; the copy then fails its size check only
    options.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(); };
    Recorder r2;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r2.callbacks(), options));
    EXPECT_EQ(r2.messages.back(), "文件大小校验失败，跳过: big.bin");
}

TEST(PayloadMover, DiskSpaceThreshold) {
    EXPECT_EQ(pm::check_disk_space(100, 120), std::nullopt);
    EXPECT_EQ(pm::check_disk_space(0, 0), std::nullopt);
    EXPECT_EQ(pm::check_disk_space(100, 119), "磁盘空间不足: 需要 0.00GB, 可用 0.00GB");
    EXPECT_EQ(pm::check_disk_space(1610612736, 1073741824), "磁盘空间不足: 需要 1.50GB, 可用 1.00GB");
    // the manifest's sum is taken as it is: fractions count, a negative sum never fails
    EXPECT_EQ(pm::check_disk_space(536870912.5 * 3, 1073741824), "磁盘空间不足: 需要 1.50GB, 可用 1.00GB");
    EXPECT_EQ(pm::check_disk_space(-5, 0), std::nullopt);
}

TEST(PayloadMover, SourcesReadAgainLaterAreDeletedOnlyAfterwards) {
    // A file listed twice and a link to a listed file: every listing is copied from
    // the intact source, and all sources are gone at the end.
    Layout l;
    write_file(l.installer / "real.txt", "real");
    write_file(l.installer / "twice.txt", "twice");
    write_file(l.installer / "last.txt", "last");
    fs::create_symlink("real.txt", l.installer / "alias.txt");
    l.write_manifest({{"files", json::array({{{"path", "real.txt"}, {"size", 4}},
                                             {{"path", "twice.txt"}},
                                             {{"path", "alias.txt"}, {"size", 4}},
                                             {{"path", "twice.txt"}, {"size", 5}},
                                             {{"path", "last.txt"}}})}});
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "real.txt", "twice.txt", "alias.txt", "twice.txt",
                                        "last.txt"));
    EXPECT_EQ(read_file(l.work / "real.txt"), "real");
    EXPECT_EQ(read_file(l.work / "alias.txt"), "real");
    EXPECT_FALSE(fs::is_symlink(l.work / "alias.txt"));
    EXPECT_EQ(read_file(l.work / "twice.txt"), "twice");
    EXPECT_EQ(read_file(l.work / "last.txt"), "last");
    for (const char* name : {"real.txt", "alias.txt", "twice.txt", "last.txt"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(l.installer / name))) << name;
    }
}

TEST(PayloadMover, AMoveThatFailsPartWayDeletesNoSource) {
    // A file where a destination folder must go is an unexpected failure: the move
    // fails, and files copied before it still have their sources for another try.
    Layout l;
    write_file(l.installer / "a.txt", "abc");
    write_file(l.installer / "b" / "x.txt", "bcd");
    write_file(l.installer / "c.txt", "cde");
    write_file(l.work / "b", "in the way");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}}, {{"path", "b/x.txt"}}, {{"path", "c.txt"}}})}});

    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    ASSERT_FALSE(r.messages.empty());
    EXPECT_THAT(r.messages.back(), StartsWith("解包资源失败: "));
    EXPECT_THAT(r.done, ElementsAre(false));
    EXPECT_EQ(read_file(l.work / "a.txt"), "abc");
    for (const char* name : {"a.txt", "b/x.txt", "c.txt", "install_manifest.json"}) {
        EXPECT_TRUE(fs::exists(l.installer / name)) << name;
    }
}

TEST(PayloadMover, ShortcutsEmitNothing) {
    Layout l;
    write_file(l.installer / "a.txt", "abc");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}}})}});
    fs::create_directory_symlink(l.installer, l.root.path() / "alias");

    for (const fs::path& target : {l.installer, l.root.path() / "alias", l.installer / "sub" / ".."}) {
        SCOPED_TRACE(target.string());
        Recorder r;
        EXPECT_TRUE(pm::unpack_resources(l.installer, target, r.callbacks(), l.options()));
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(r.progress.empty());
        EXPECT_THAT(r.done, ElementsAre(true));
    }
    EXPECT_TRUE(fs::exists(l.installer / "a.txt"));

    fs::remove(l.installer / pm::MANIFEST_FILE_NAME);
    Recorder r;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_THAT(r.done, ElementsAre(true));
    EXPECT_FALSE(fs::exists(l.work / "a.txt"));
}

TEST(PayloadMover, CopyFailuresSkipTheFileAndKeepTheSource) {
    Layout l;
    write_file(l.installer / "a.txt", "abc");
    write_file(l.installer / "b.txt", "bcd");
    write_file(l.installer / "c.txt", "cde");
    fs::create_directories(l.work / "a.txt" / "occupied");  // a directory where the copy must go
    fs::create_directories(l.work / "c.txt");               // an empty one: not ours to remove
    fs::create_directories(l.work / pm::MANIFEST_FILE_NAME / "occupied");
    l.write_manifest(
        {{"files", json::array({{{"path", "a.txt"}}, {{"path", "b.txt"}, {"size", 3}}, {{"path", "c.txt"}}})}});

    Recorder r;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    ASSERT_EQ(r.messages.size(), 7u);
    EXPECT_THAT(r.messages[2], StartsWith("复制文件失败，跳过: a.txt err="));
    EXPECT_EQ(r.messages[3], "b.txt");
    EXPECT_THAT(r.messages[5], StartsWith("复制文件失败，跳过: c.txt err="));
    EXPECT_THAT(r.messages[6], StartsWith("搬运清单文件失败: "));
    EXPECT_TRUE(fs::is_directory(l.work / "c.txt"));
    EXPECT_EQ(read_file(l.installer / "c.txt"), "cde");
    EXPECT_EQ(read_file(l.installer / "a.txt"), "abc");
    EXPECT_FALSE(fs::exists(l.installer / "b.txt"));
    EXPECT_EQ(read_file(l.work / "b.txt"), "bcd");
    // a manifest that could not be copied stays at the source
    EXPECT_TRUE(fs::exists(l.installer / pm::MANIFEST_FILE_NAME));
}

TEST(PayloadMover, CopyAndHashReplacesReadOnlyLeftovers) {
    ScratchDir d;
    write_file(d.path() / "src.bin", "");
    write_file(d.path() / "dst.bin", "stale and longer");
    fs::permissions(d.path() / "dst.bin", fs::perms::owner_read, fs::perm_options::replace);
    auto [count, hash] = pm::copy_and_hash(d.path() / "src.bin", d.path() / "dst.bin");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hash, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(read_file(d.path() / "dst.bin"), "");
    EXPECT_THROW(pm::copy_and_hash(d.path() / "none.bin", d.path() / "x.bin"), std::runtime_error);
}

}  // namespace
