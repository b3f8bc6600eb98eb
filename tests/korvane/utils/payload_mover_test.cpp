/*
 * Runs the payload mover on real folder trees in the temp directory and checks what it leaves on
 * disk and reports through its callbacks. In the usual path a Layout supplies the folders and
 * options, a test writes payload files and a manifest, pm::unpack_resources moves them, and a
 * Recorder collects the callbacks for comparison. Tests built on PayloadMoveBothWays run once by
 * rename and once by copy with the same expectations, apart from file identity, the cleanup count
 * and what remains after a failed move. Payload, links and mounts must be in place before the
 * call, since the mover works directly on those folders. The Linux parts add sockets, pipes and
 * mounts to provoke unreadable sources, slow reads, full disks and refused renames.
 */
#include "korvane/utils/payload_mover.h"

#include "fixtures/test_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#ifdef __linux__
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pm = korvane::payload_mover;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
#ifdef __linux__
using korvane::test::TestMount;
#endif

// Owns a fresh folder under the system temp directory from construction until destruction.
// Whatever a test puts below path() goes with it.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        // Two random draws are joined in the name because create_directories does not complain
        // about a folder that already exists, so a clash between parallel runs would go unnoticed.
        path_ = fs::temp_directory_path() / ("kr_payload_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overloads keep the destructor from throwing, which would end the process
        // if it happened while a test was unwinding. A folder that cannot be removed is left
        // behind silently.
        std::error_code ec;
        // Owner rights are added to the bits already there, and to the top folder alone, so that
        // its entries can be listed and unlinked by the next call.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and the mover sees the full content. Binary
// mode keeps the byte count equal to content.size(), on which the size checks depend.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, not an error. Comparing with non-empty text
// therefore also proves that the file exists, while an expected empty result needs a separate
// existence check.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 64 hex digits for the 32 digest bytes. The case is selectable because manifests may carry
// either one, and the tests feed both to the mover.
std::string sha256_hex(const std::string& data, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        // The high four bits come first: a byte 0x3F becomes '3' and then 'F'.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

#ifdef __linux__
// A file that exists but cannot be opened for reading, even by root: a socket.
void make_unreadable_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // Binding a Unix socket to a path creates a file system entry that open() refuses for
    // everybody. Clearing the permission bits would not do, because root ignores them.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = p.string();
    // sun_path is a small fixed array, so a long temp directory would not fit. The strict
    // comparison leaves room for the terminating zero. A failed ASSERT here returns from this
    // helper alone; the calling test goes on, already marked as failed.
    ASSERT_LT(text.size(), sizeof(addr.sun_path)) << text;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    // bind() makes the entry, and it stays on disk after the descriptor is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ::close(fd);
}
#endif

// Builds one JSON object member, for example "k3": 3, for the oversized object used as a file size
// further down.
std::string fmt_key(int i) { return "\"k" + std::to_string(i) + "\": " + std::to_string(i); }

// Stores what the mover reports, one list per kind of callback. Order is kept within a list but
// not between lists, so tests that care about the order of different callbacks record them by
// themselves.
struct Recorder {
    std::vector<std::string> messages;
    // Position of the manifest entry and number of entries. The pair (-1, -1) announces the
    // cleanup.
    std::vector<std::pair<int, int>> progress;
    // A list instead of a flag, so that a second completion report would show up in the
    // comparison.
    std::vector<bool> done;
    std::vector<std::pair<int, int>> cleanup;

    // The lambdas capture this, so the Recorder has to outlive the unpack_resources call that uses
    // them. The fifth callback is left empty.
    pm::UnpackCallbacks callbacks() {
        return {[this](const std::string& m) { messages.push_back(m); },
                [this](int a, int b) { progress.emplace_back(a, b); },
                [this](bool ok) { done.push_back(ok); },
                [this](int a, int b) { cleanup.emplace_back(a, b); },
                {}};
    }
};

// On one volume verified files are renamed into place; across volumes (forced here
// on one) they are copied. Both ways must give the same messages and results.
enum class Way { Rename, Copy };

// Supplies the last part of the parameterized test names. GoogleTest requires these parts to be
// unique and made of letters, digits and underscores.
std::string way_name(const ::testing::TestParamInfo<Way>& info) {
    return info.param == Way::Rename ? "Rename" : "Copy";
}

// GoogleTest finds this overload through the namespace of Way, so it has to stay in the same
// namespace. Without it, failure messages would show the raw value instead of the name.
void PrintTo(Way way, std::ostream* os) { *os << (way == Way::Rename ? "Rename" : "Copy"); }

// The folders and options shared by the tests. The members are initialized in the order of
// declaration: installer and work need root, and exe needs installer, so reordering them would
// read paths that are not built yet. Only root is created on disk; the other paths come into being
// when a test writes below them.
struct Layout {
    ScratchDir root;
    fs::path installer = root.path() / "installer";
    fs::path work = root.path() / "work";
    fs::path exe = installer / "bin" / "setup.exe";
    // Plain TEST cases keep this default and so use the mover's own volume decision. The
    // parameterized ones overwrite it with GetParam() before calling options().
    Way way = Way::Rename;

    // Reads way at the time of the call, so way must be set first. Each call returns a new object,
    // which a test may change further without affecting the Layout.
    pm::UnpackOptions options() const {
        pm::UnpackOptions o;
        o.running_executable = exe;
        // Pretends 1 TiB (2 to the 40th bytes) is free, so that the result does not depend on the
        // machine. The one is typed as uintmax_t because shifting a 32-bit int by 40 would be
        // undefined.
        o.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); };
        // Rename: the product's own decision (a hard-link probe), true on one volume.
        if (way == Way::Copy) o.same_volume = [](const fs::path&, const fs::path&) { return false; };
        return o;
    }
    void write_manifest(const json& manifest) const { write_file(installer / pm::MANIFEST_FILE_NAME, manifest.dump()); }
    // Takes the text as it is, for manifests that are malformed or that would be costly to build
    // as a json value.
    void write_manifest_text(const std::string& text) const { write_file(installer / pm::MANIFEST_FILE_NAME, text); }
};

// Needs no shared state; it exists to carry the Way parameter. The single instantiation further
// down applies to the tests defined before it and after it.
class PayloadMoveBothWays : public ::testing::TestWithParam<Way> {};

// Puts 11 entries of different kinds into one manifest: good files, files failing a check, the
// running executable, a path outside, a folder, a missing file and malformed entries. A bad entry
// must neither stop the move nor affect its neighbours.
TEST_P(PayloadMoveBothWays, MovesVerifiedFilesAndLeavesEverythingElseInPlace) {
    Layout l;
    l.way = GetParam();
    const std::string a = "alpha payload";
    const std::string ok = std::string(3 * 1048576 + 17, 'k');  // several chunks and a tail
    write_file(l.installer / "sub" / "a.dat", a);
    write_file(l.installer / "deep" / "y" / "z" / "ok.bin", ok);
    // The text has 12 bytes while the manifest says 11, which gives the size mismatch.
    write_file(l.installer / "deep" / "x" / "wrong.bin", "twelve bytes");
    write_file(l.installer / "badhash.txt", "content");
    write_file(l.exe, "exe bytes");
    write_file(l.root.path() / "outside.txt", "keep me");
    fs::create_directories(l.installer / "emptydir");
    // Mode 0640 is set with replace, so the umask of the machine has no part in the later
    // comparison.
    fs::permissions(l.installer / "sub" / "a.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    // Two days back, so a kept time cannot be confused with the time at which a copy was written.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(l.installer / "sub" / "a.dat", old_time);
    // witnesses of the files' identities: a renamed file is still the same file
    fs::create_hard_link(l.installer / "deep" / "y" / "z" / "ok.bin", l.root.path() / "ok.witness");
    fs::create_hard_link(l.exe, l.root.path() / "exe.witness");

    // The position of the entries matters, because progress reports it. The first path uses a
    // backslash and is expected back as "sub/a.dat". The 64 letters 'A' form a well-shaped hash
    // that does not match the content, and the two genuine hashes differ in letter case to show
    // that both are accepted.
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
    const pm::UnpackResult result = pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options());
    ASSERT_TRUE(result.success);
    // the files left behind, with why, as the picker and the unattended mode name them
    ASSERT_EQ(result.skipped.size(), 2u);
    // Of the 11 entries just the two that failed a check are listed, in manifest order. The path
    // outside, the malformed entries and the missing file are passed over without a record.
    EXPECT_EQ(result.skipped[0].path, "deep/x/wrong.bin");
    EXPECT_EQ(result.skipped[0].reason, pm::SkipReason::SizeMismatch);
    EXPECT_EQ(result.skipped[1].path, "badhash.txt");
    EXPECT_EQ(result.skipped[1].reason, pm::SkipReason::HashMismatch);

    // A file's name is reported before its check, so a skipped file gives two messages. The
    // entries at positions 2 and 6 to 10 give none.
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "sub/a.dat", "bin/setup.exe", "deep/x/wrong.bin",
                                        "文件大小校验失败，跳过: deep/x/wrong.bin", "badhash.txt",
                                        "文件哈希校验失败，跳过: badhash.txt", "deep/y/z/ok.bin"));
    // The first number is the position in the manifest, not a count of files moved, hence the
    // jumps from 1 to 3 and from 5 to 11. Files that fail their check still count as progress.
    EXPECT_THAT(r.progress, ElementsAre(std::pair(1, 11), std::pair(3, 11), std::pair(4, 11), std::pair(5, 11),
                                        std::pair(11, 11), std::pair(-1, -1)));
    EXPECT_THAT(r.done, ElementsAre(true));

    // moved and verified
    EXPECT_EQ(read_file(l.work / "sub" / "a.dat"), a);
    EXPECT_EQ(read_file(l.work / "deep" / "y" / "z" / "ok.bin"), ok);
    // The source folder disappears once its last file has left.
    EXPECT_FALSE(fs::exists(l.installer / "sub"));
    // deep/y and deep/y/z are emptied and removed, while deep stays because deep/x still holds
    // wrong.bin.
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
    // renamed on one volume, copied otherwise; the running executable is always a copy
    EXPECT_EQ(fs::equivalent(l.work / "deep" / "y" / "z" / "ok.bin", l.root.path() / "ok.witness"),
              l.way == Way::Rename);
    // The witness is a hard link to the source executable. A renamed or hard-linked file would
    // compare as equivalent; a true copy is a file of its own.
    EXPECT_FALSE(fs::equivalent(l.work / "bin" / "setup.exe", l.root.path() / "exe.witness"));
    // the cleanup counts up to its end: copied sources deleted (none when renamed)
    // plus the folders sub, deep, deep/y, deep/y/z and bin
    const int cleanup_count = l.way == Way::Rename ? 5 : 7;
    ASSERT_FALSE(r.cleanup.empty());
    // Renaming leaves the five folders to handle. Copying adds the sources of a.dat and ok.bin,
    // which makes seven; the executable's source is not counted because it stays. Folders that
    // turn out not to be empty, such as deep and bin, are still part of the count.
    EXPECT_EQ(r.cleanup.back(), std::pair(cleanup_count, cleanup_count));
    // Strictly rising, so no cleanup step is reported twice.
    for (std::size_t i = 1; i < r.cleanup.size(); ++i) EXPECT_GT(r.cleanup[i].first, r.cleanup[i - 1].first);
    // nothing of ours is left beside the files
    for (const auto& e : fs::recursive_directory_iterator(l.work)) {
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".kr-"))) << e.path();
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::EndsWith(".part"))) << e.path();
    }
}

TEST_P(PayloadMoveBothWays, PathsThatLeaveEitherRootAreSkipped) {
    Layout l;
    l.way = GetParam();
    write_file(l.root.path() / "secret" / "key.txt", "secret");
    fs::create_directories(l.installer);
    // The link itself lies inside the installer folder but leads out of it, so a check of the path
    // text alone would accept "link/key.txt".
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
    // Such entries are passed over silently: neither their name nor a skip message appears, and
    // the move as a whole still succeeds.
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单..."));
    EXPECT_EQ(read_file(l.root.path() / "secret" / "key.txt"), "secret");
    // Seen from the work folder, "../installer/inside.txt" names this source file itself. Its
    // content shows that it was neither moved nor emptied by a copy onto itself.
    EXPECT_EQ(read_file(l.installer / "inside.txt"), "in");
    EXPECT_FALSE(fs::exists(l.work / "link"));
    EXPECT_FALSE(fs::exists(l.root.path() / "installer" / "installer"));
}

// Covers failures before the first file is touched: text that does not parse, JSON of the wrong
// shape, and a size that is not a number. Each must report one failure and leave both folders as
// they were.
TEST(PayloadMover, ManifestFailures) {
    struct Case {
        const char* name;
        std::string manifest;
        // A prefix is enough, since what follows may be the text of an exception, which depends on
        // the library.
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
        // A new Layout for each case keeps the files of one case from influencing the next.
        Layout l;
        write_file(l.installer / "a.txt", "abc");
        l.write_manifest_text(c.manifest);
        Recorder r;
        EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
        ASSERT_FALSE(r.messages.empty());
        // The announcement comes before the manifest is parsed, so it is present even when parsing
        // fails.
        EXPECT_EQ(r.messages.front(), "正在读取安装清单...");
        EXPECT_THAT(r.messages.back(), StartsWith(c.expected_prefix));
        EXPECT_THAT(r.done, ElementsAre(false));
        // A wrongly typed size ends the move before its entry is counted as progress.
        EXPECT_TRUE(r.progress.empty());
        EXPECT_EQ(read_file(l.installer / "a.txt"), "abc");
        EXPECT_TRUE(fs::exists(l.installer / pm::MANIFEST_FILE_NAME));
        EXPECT_FALSE(fs::exists(l.work / "a.txt"));
    }
}

// The need is taken from the manifest and a fifth is added as reserve: 9 GiB becomes 10.8 GiB,
// which is more than the 10 GiB offered here. The message names the bare 9 GiB, so it can show
// more available than needed.
TEST(PayloadMover, TooLittleDiskSpaceStopsBeforeCopying) {
    Layout l;
    write_file(l.installer / "big.bin", "x");
    const std::uintmax_t gib = 1073741824;
    // The real file has one byte. That the move is refused shows that the listed size decides, not
    // the size on disk.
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
    // Free space is asked for once, and for the work folder.
    EXPECT_THAT(probed, ElementsAre(l.work));
    EXPECT_FALSE(fs::exists(l.work / "big.bin"));
    EXPECT_TRUE(r.progress.empty());

    // an unmeasurable free space skips the test; the copy then fails its size check only
    options.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(); };
    Recorder r2;
    // The first attempt left big.bin at the source, so the second one gets as far as the size
    // check: one byte against 9 GiB. A file skipped for that reason does not make the move fail.
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r2.callbacks(), options));
    ASSERT_FALSE(r2.messages.empty());
    EXPECT_EQ(r2.messages.back(), "文件大小校验失败，跳过: big.bin");
}

// An empty optional means there is enough space. The available bytes must reach 1.2 times the
// need, so for 100 bytes 120 pass and 119 do not.
TEST(PayloadMover, DiskSpaceThreshold) {
    EXPECT_EQ(pm::check_disk_space(100, 120), std::nullopt);
    EXPECT_EQ(pm::check_disk_space(0, 0), std::nullopt);
    // Amounts are shown in units of 1073741824 bytes with two decimals, so 100 and 119 bytes both
    // appear as 0.00.
    EXPECT_EQ(pm::check_disk_space(100, 119), "磁盘空间不足: 需要 0.00GB, 可用 0.00GB");
    // 1610612736 divided by 1073741824 is exactly 1.5.
    EXPECT_EQ(pm::check_disk_space(1610612736, 1073741824), "磁盘空间不足: 需要 1.50GB, 可用 1.00GB");
    // the manifest's sum is taken as it is: fractions count, a negative sum never fails
    EXPECT_EQ(pm::check_disk_space(536870912.5 * 3, 1073741824), "磁盘空间不足: 需要 1.50GB, 可用 1.00GB");
    EXPECT_EQ(pm::check_disk_space(-5, 0), std::nullopt);
}

TEST_P(PayloadMoveBothWays, SourcesReadAgainLaterAreDeletedOnlyAfterwards) {
    // A file listed twice and a link to a listed file: every listing is copied from
    // the intact source, and all sources are gone at the end.
    Layout l;
    l.way = GetParam();
    write_file(l.installer / "real.txt", "real");
    write_file(l.installer / "twice.txt", "twice");
    write_file(l.installer / "last.txt", "last");
    // A relative target is resolved from the link's own folder, so this names installer/real.txt.
    fs::create_symlink("real.txt", l.installer / "alias.txt");
    // Moving real.txt away at once would leave alias.txt pointing at nothing, and the second
    // listing of twice.txt would find no source. The order of the entries sets up both situations.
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
    // The link is followed: the destination receives a regular file with the content of real.txt.
    EXPECT_FALSE(fs::is_symlink(l.work / "alias.txt"));
    EXPECT_EQ(read_file(l.work / "twice.txt"), "twice");
    EXPECT_EQ(read_file(l.work / "last.txt"), "last");
    for (const char* name : {"real.txt", "alias.txt", "twice.txt", "last.txt"}) {
        // symlink_status looks at the link itself. A plain exists() would follow alias.txt to the
        // deleted real.txt and report false even if the link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(l.installer / name))) << name;
    }
}

TEST_P(PayloadMoveBothWays, AMoveThatFailsPartWayDeletesNoSource) {
    // A file where a destination folder must go is an unexpected failure: the move
    // fails, and files copied before it still have their sources for another try.
    Layout l;
    l.way = GetParam();
    write_file(l.installer / "a.txt", "abc");
    write_file(l.installer / "b" / "x.txt", "bcd");
    write_file(l.installer / "c.txt", "cde");
    // A regular file named b keeps the folder work/b from being created, so the second entry fails
    // after the first has been placed and before the third is reached.
    write_file(l.work / "b", "in the way");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}}, {{"path", "b/x.txt"}}, {{"path", "c.txt"}}})}});

    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    ASSERT_FALSE(r.messages.empty());
    EXPECT_THAT(r.messages.back(), StartsWith("解包资源失败: "));
    EXPECT_THAT(r.done, ElementsAre(false));
    // a copy stays at the destination; a file renamed there went back
    EXPECT_EQ(fs::exists(l.work / "a.txt"), l.way == Way::Copy);
    // The manifest name is spelled out here, which also pins the value of MANIFEST_FILE_NAME under
    // which the Layout wrote it.
    for (const char* name : {"a.txt", "b/x.txt", "c.txt", "install_manifest.json"}) {
        EXPECT_TRUE(fs::exists(l.installer / name)) << name;
    }
}

// Without a Way parameter this runs with the mover's own volume decision, so the files before the
// failing entry are renamed. A failure must then undo those renames.
TEST(PayloadMover, AMoveThatFailsPartWayRenamesEveryMovedFileBack) {
    // Files renamed from several folders (and one whose folder the move would have
    // emptied) are all back, unchanged, with their times, when a later entry fails.
    Layout l;
    const std::string big(2 * 1048576 + 5, 'q');
    write_file(l.installer / "one.txt", "1");
    write_file(l.installer / "d1" / "two.txt", "22");
    write_file(l.installer / "d1" / "d2" / "big.bin", big);
    write_file(l.installer / "z" / "late.txt", "late");
    // Stands where the folder for the fourth entry must go, so three files are already in place
    // when the move fails.
    write_file(l.work / "z", "a file where a folder must go");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(l.installer / "d1" / "d2" / "big.bin", old_time);
    l.write_manifest({{"files", json::array({{{"path", "one.txt"}, {"size", 1}},
                                             {{"path", "d1/two.txt"}, {"sha256", sha256_hex("22", false)}},
                                             {{"path", "d1/d2/big.bin"}, {"size", big.size()}},
                                             {{"path", "z/late.txt"}}})}});
    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    // z/late.txt is not named, because the failure comes before its name is reported.
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "one.txt", "d1/two.txt", "d1/d2/big.bin",
                                        StartsWith("解包资源失败: ")));
    EXPECT_EQ(read_file(l.installer / "one.txt"), "1");
    EXPECT_EQ(read_file(l.installer / "d1" / "two.txt"), "22");
    EXPECT_EQ(read_file(l.installer / "d1" / "d2" / "big.bin"), big);
    // A rename does not touch the modification time, so it survives the way there and back.
    // Copying the file back would need to restore it.
    EXPECT_EQ(fs::last_write_time(l.installer / "d1" / "d2" / "big.bin"), old_time);
    EXPECT_EQ(read_file(l.installer / "z" / "late.txt"), "late");
    EXPECT_FALSE(fs::exists(l.work / "one.txt"));
    EXPECT_FALSE(fs::exists(l.work / "d1" / "d2" / "big.bin"));
}

TEST(PayloadMover, TheVolumeDecisionIsAskedOnceAndTheProbeLeavesNothing) {
    Layout l;
    write_file(l.installer / "a.txt", "abc");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}}})}});
    fs::create_hard_link(l.installer / "a.txt", l.root.path() / "a.witness");
    auto options = l.options();
    std::vector<std::pair<fs::path, fs::path>> asked;
    // Answers true, which selects renaming, and records the pair of folders it was asked about.
    options.same_volume = [&](const fs::path& from, const fs::path& to) {
        asked.emplace_back(from, to);
        return true;
    };
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), options));
    // Exactly one question for the whole move, about the two top folders and not about single
    // files.
    EXPECT_THAT(asked, ElementsAre(std::pair(l.installer, l.work)));
    // The witness was linked before the move, so being equivalent to it proves a rename.
    EXPECT_TRUE(fs::equivalent(l.work / "a.txt", l.root.path() / "a.witness"));

    // the product's own probe: a hard link that is removed at once
    Layout l2;
    write_file(l2.installer / "a.txt", "abc");
    l2.write_manifest({{"files", json::array({{{"path", "a.txt"}}})}});
    Recorder r2;
    ASSERT_TRUE(pm::unpack_resources(l2.installer, l2.work, r2.callbacks(), l2.options()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(l2.work)) names.push_back(e.path().filename().string());
    // The complete listing of the work folder; a file left by the probe would appear as an extra
    // name.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.txt", pm::MANIFEST_FILE_NAME));
}


// Two situations end at once with success and without messages: the target is the installer folder
// itself, or there is no manifest.
TEST(PayloadMover, ShortcutsEmitNothing) {
    Layout l;
    write_file(l.installer / "a.txt", "abc");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}}})}});
    fs::create_directory_symlink(l.installer, l.root.path() / "alias");

    // Three spellings of one folder: the path itself, a link to it, and a detour through "sub",
    // which does not exist. The comparison therefore has to resolve links and cope with missing
    // components.
    for (const fs::path& target : {l.installer, l.root.path() / "alias", l.installer / "sub" / ".."}) {
        SCOPED_TRACE(target.string());
        Recorder r;
        EXPECT_TRUE(pm::unpack_resources(l.installer, target, r.callbacks(), l.options()));
        EXPECT_TRUE(r.messages.empty());
        EXPECT_TRUE(r.progress.empty());
        EXPECT_THAT(r.done, ElementsAre(true));
    }
    EXPECT_TRUE(fs::exists(l.installer / "a.txt"));

    // Without a manifest there is nothing to move, and this counts as success; a.txt is not
    // carried over on its own.
    fs::remove(l.installer / pm::MANIFEST_FILE_NAME);
    Recorder r;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_THAT(r.done, ElementsAre(true));
    EXPECT_FALSE(fs::exists(l.work / "a.txt"));
}

// Names of the full 255 bytes a file system allows move like any other, though a copy is
// first written under a longer temporary name.
TEST_P(PayloadMoveBothWays, LongestNamesMove) {
    Layout l;
    l.way = GetParam();
    std::string chinese;
    // The character takes three bytes in UTF-8, and 85 times 3 is 255. The limit applies to bytes,
    // not characters.
    for (int i = 0; i < 85; ++i) chinese += "中";  // 255 bytes
    const std::vector<std::string> names = {std::string(255, 'a'), "dir/" + chinese, std::string(229, 'b')};
    json files = json::array();
    for (const auto& name : names) {
        // The first eight bytes of the name serve as content, so each file can be checked against
        // its own name. For the Chinese name the cut falls inside a character, which is harmless
        // because these bytes are written and hashed but never placed in the JSON.
        write_file(l.installer / fs::u8path(name), name.substr(0, 8));
        files.push_back({{"path", name}, {"size", 8}, {"sha256", sha256_hex(name.substr(0, 8), false)}});
    }
    // An earlier file under a name of full length must be replaced like one with a short name.
    write_file(l.work / fs::u8path(names[0]), "the user's earlier file");
    l.write_manifest({{"files", files}});

    Recorder r;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    for (const auto& name : names) {
        EXPECT_EQ(read_file(l.work / fs::u8path(name)), name.substr(0, 8)) << name.size();
        EXPECT_FALSE(fs::exists(l.installer / fs::u8path(name)));
    }
    // The matched word is common to the failure and skip messages checked in this document, so its
    // absence means that no file was passed over with a message.
    for (const auto& m : r.messages) EXPECT_THAT(m, ::testing::Not(HasSubstr("失败"))) << m;
    for (const auto& e : fs::recursive_directory_iterator(l.work)) {
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
}

TEST_P(PayloadMoveBothWays, CopyFailuresSkipTheFileAndKeepTheSource) {
    Layout l;
    l.way = GetParam();
    write_file(l.installer / "a.txt", "abc");
    write_file(l.installer / "b.txt", "bcd");
    write_file(l.installer / "c.txt", "cde");
    // The non-empty folder blocks a.txt, and the one for the manifest blocks the last step, while
    // b.txt between them has a free destination.
    fs::create_directories(l.work / "a.txt" / "occupied");  // a directory where the copy must go
    fs::create_directories(l.work / "c.txt");               // an empty one: not ours to remove
    fs::create_directories(l.work / pm::MANIFEST_FILE_NAME / "occupied");
    l.write_manifest(
        {{"files", json::array({{{"path", "a.txt"}}, {{"path", "b.txt"}, {"size", 3}}, {{"path", "c.txt"}}})}});

    Recorder r;
    const pm::UnpackResult result = pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options());
    // Neither skipped files nor a manifest that cannot be moved turn the result into a failure.
    EXPECT_TRUE(result.success);
    ASSERT_EQ(result.skipped.size(), 2u);
    EXPECT_EQ(result.skipped[0].path, "a.txt");
    EXPECT_EQ(result.skipped[0].reason, pm::SkipReason::CopyFailed);
    EXPECT_FALSE(result.skipped[0].detail.empty());
    EXPECT_EQ(result.skipped[1].path, "c.txt");
    // One announcement, three names, two skip messages and the manifest message make seven. The
    // indexes below rely on this count, hence the ASSERT.
    ASSERT_EQ(r.messages.size(), 7u);
    // The text after "err=" comes from the system, so it is not compared.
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

// Tests the copying step directly. It returns the number of bytes copied and their SHA-256 in
// upper-case hex, and it throws when the source cannot be read.
TEST(PayloadMover, CopyAndHashReplacesReadOnlyLeftovers) {
    ScratchDir d;
    write_file(d.path() / "src.bin", "");
    // Longer than the empty source, so bytes left over from the old file would show, and read-only
    // from the next line on, so it cannot simply be opened for writing.
    write_file(d.path() / "dst.bin", "stale and longer");
    fs::permissions(d.path() / "dst.bin", fs::perms::owner_read, fs::perm_options::replace);
    auto [count, hash] = pm::copy_and_hash(d.path() / "src.bin", d.path() / "dst.bin");
    EXPECT_EQ(count, 0u);
    // The SHA-256 of zero bytes: an empty file is a valid copy with a hash of its own.
    EXPECT_EQ(hash, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(read_file(d.path() / "dst.bin"), "");
    EXPECT_THROW(pm::copy_and_hash(d.path() / "none.bin", d.path() / "x.bin"), std::runtime_error);
    // a copy that fails leaves the destination as it was, and nothing beside it
    write_file(d.path() / "kept.bin", "kept");
    EXPECT_THROW(pm::copy_and_hash(d.path() / "none.bin", d.path() / "kept.bin"), std::runtime_error);
    EXPECT_THROW(pm::copy_and_hash(d.path(), d.path() / "kept.bin"), std::runtime_error);  // a folder reads as nothing
    EXPECT_EQ(read_file(d.path() / "kept.bin"), "kept");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    // Neither x.bin from the first failed copy nor a temporary file remains.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("src.bin", "dst.bin", "kept.bin"));
}

TEST(PayloadMover, NegativeSizesDoNotOffsetTheDiskSpaceNeed) {
    Layout l;
    write_file(l.installer / "big.bin", "x");
    // Signed, unlike the constant in the earlier disk space test, because -20 * gib would wrap to
    // a huge positive number in an unsigned type.
    const std::int64_t gib = 1073741824;
    // Adding up the sizes blindly would give 9 - 20 = -11 GiB for the first two entries and let
    // the move start. The third size lies far outside the 64-bit integer range.
    l.write_manifest({{"files", json::array({{{"path", "big.bin"}, {"size", 9 * gib}},
                                             {{"path", "minus.bin"}, {"size", -20 * gib}},
                                             {{"path", "huge.bin"}, {"size", -1e23}}})}});
    auto options = l.options();
    options.free_space = [&](const fs::path&) { return std::optional<std::uintmax_t>(10 * gib); };
    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), options));
    // The need stays at 9.00, so the negative entries were left out of the sum.
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "磁盘空间不足: 需要 9.00GB, 可用 10.00GB"));
    EXPECT_EQ(read_file(l.installer / "big.bin"), "x");
}

TEST(PayloadMover, AnUnexpectedSizeGivesAShortMessage) {
    // Nesting deep enough to overflow the stack of anything that recurses per level.
    const std::size_t depth = 500000;
    struct Case {
        const char* name;
        std::string size_json;
    };
    const std::vector<Case> cases = {
        {"deeply nested", std::string(depth, '[') + std::string(depth, ']')},
        {"megabyte text", "\"" + std::string(1 << 20, 'z') + "\""},
        {"large object", "{" + [] {
             std::string members;
             // The comma goes before each member except the first, because JSON allows none at the
             // end.
             for (int i = 0; i < 20000; ++i) members += (i ? "," : "") + fmt_key(i);
             return members;
         }() + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        write_file(l.installer / "a.txt", "abc");
        // The size is spliced in as text, so the test never builds or dumps a json value nested
        // 500000 levels deep itself.
        l.write_manifest_text(R"({"files": [{"path": "a.txt", "size": )" + c.size_json + "}]}");
        Recorder r;
        EXPECT_FALSE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
        ASSERT_FALSE(r.messages.empty());
        EXPECT_THAT(r.messages.back(), StartsWith("解包资源失败: "));
        // The bound shows that the offending value is not quoted in the message: the text case
        // alone is a megabyte long.
        EXPECT_LT(r.messages.back().size(), 300u);
        EXPECT_EQ(read_file(l.installer / "a.txt"), "abc");
    }
}

// The destination already holds a file of the user's. It may be replaced only after the new
// content has been read completely and verified, so each kind of failure must leave it as it was.
TEST_P(PayloadMoveBothWays, AFailedOrUnverifiedCopyLeavesTheOldDestinationFile) {
    struct Case {
        const char* name;
        json entry;
        std::string message_prefix;
    };
    const std::vector<Case> cases = {
        {"unreadable source", {{"path", "a.txt"}}, "复制文件失败，跳过: a.txt err="},
        {"size mismatch", {{"path", "a.txt"}, {"size", 99}}, "文件大小校验失败，跳过: a.txt"},
        {"hash mismatch", {{"path", "a.txt"}, {"sha256", std::string(64, 'b')}}, "文件哈希校验失败，跳过: a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
    l.way = GetParam();
        if (std::string(c.name) == "unreadable source") {
#ifdef __linux__
            // Linux offers a file that even root cannot read; on other systems this case is left
            // out.
            make_unreadable_file(l.installer / "a.txt");
#else
            continue;
#endif
        } else {
            write_file(l.installer / "a.txt", "payload");
        }
        write_file(l.work / "a.txt", "the user's own file");
        l.write_manifest({{"files", json::array({c.entry})}});
        Recorder r;
        EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
        // The announcement, the file name and the skip message, whose index is used below.
        ASSERT_EQ(r.messages.size(), 3u);
        EXPECT_THAT(r.messages[2], StartsWith(c.message_prefix));
        EXPECT_EQ(read_file(l.work / "a.txt"), "the user's own file");
        // symlink_status inspects the entry without opening or following it, which also works for
        // the socket.
        EXPECT_TRUE(fs::exists(fs::symlink_status(l.installer / "a.txt")));
        // nothing of ours is left beside it
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(l.work)) left.push_back(e.path().filename());
        // The manifest travels although the one listed file was skipped.
        EXPECT_THAT(left, ::testing::UnorderedElementsAre("a.txt", pm::MANIFEST_FILE_NAME));
    }
}

TEST_P(PayloadMoveBothWays, ALinkOutsideReachedThroughALinkedFolderIsNotDeleted) {
    // installer/linked -> outside/, and outside/entry -> installer/real.txt: the entry
    // "linked/entry" resolves inside, but the link that would be deleted lies outside.
    Layout l;
    l.way = GetParam();
    write_file(l.installer / "real.txt", "real");
    fs::create_directories(l.root.path() / "outside");
    fs::create_directory_symlink(l.root.path() / "outside", l.installer / "linked");
    fs::create_symlink(l.installer / "real.txt", l.root.path() / "outside" / "entry");
    l.write_manifest({{"files", json::array({{{"path", "linked/entry"}}})}});
    Recorder r;
    EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    // The entry is dropped before its name is reported, like the other paths that lead outside.
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单..."));
    EXPECT_TRUE(fs::is_symlink(l.root.path() / "outside" / "entry"));
    EXPECT_EQ(read_file(l.installer / "real.txt"), "real");
    EXPECT_FALSE(fs::exists(l.work / "linked"));
}

TEST_P(PayloadMoveBothWays, AWorkFolderReachingThePayloadByAnotherPathLosesNothing) {
    // The chosen folder (or a folder in it) is the installer folder, or a part of it,
    // reached by another path: every payload file must still exist afterwards.
    enum class Kind { LinkToSubfolder, BindMountOfFolder, BindMountOfSubfolder, LinkLeavingTheWorkFolder };
    struct Case {
        const char* name;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"link to a subfolder", Kind::LinkToSubfolder},
        {"bind mount of the installer folder", Kind::BindMountOfFolder},
        {"bind mount of a subfolder", Kind::BindMountOfSubfolder},
        {"link leaving the work folder", Kind::LinkLeavingTheWorkFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
    l.way = GetParam();
        write_file(l.installer / "sub" / "a.dat", "payload a");
        write_file(l.installer / "top.dat", "payload top");
        l.write_manifest({{"files", json::array({{{"path", "sub/a.dat"}, {"size", 9}, {"sha256", sha256_hex("payload a", false)}},
                                                 {{"path", "top.dat"}, {"size", 11}}})}});
        const fs::path elsewhere = l.root.path() / "elsewhere";
        fs::create_directories(elsewhere);
#ifdef __linux__
        // Declared after l, so it is destroyed before l removes its folders. In the other order
        // the removal would run through the mount into the folder behind it.
        std::unique_ptr<TestMount> mount;
#endif
        switch (c.kind) {
            case Kind::LinkToSubfolder:
                fs::create_directories(l.work);
                // work/sub is now installer/sub, so the destination of sub/a.dat is its own
                // source. Copying and then deleting the source, or truncating the destination
                // first, would lose the file.
                fs::create_directory_symlink(l.installer / "sub", l.work / "sub");
                break;
            case Kind::LinkLeavingTheWorkFolder:
                fs::create_directories(l.work);
                // Here the link leads out of the work folder into an empty folder, which must stay
                // empty.
                fs::create_directory_symlink(elsewhere, l.work / "sub");
                break;
            case Kind::BindMountOfFolder:
            case Kind::BindMountOfSubfolder:
#ifdef __linux__
                mount = c.kind == Kind::BindMountOfFolder ? TestMount::bind(l.installer, l.work)
                                                          : TestMount::bind(l.installer / "sub", l.work / "sub");
                // Mounting needs rights the test may not have. The continue belongs to the loop,
                // so one case is left out and the others still run.
                if (!mount) {
                    std::printf("skipped: %s (cannot mount here)\n", c.name);
                    continue;
                }
                break;
#else
                continue;
#endif
        }
        Recorder r;
        EXPECT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
        // the payload file reached twice is neither lost nor emptied
        const bool in_installer = fs::exists(l.installer / "sub" / "a.dat");
        EXPECT_TRUE(in_installer);
        // Guards the content check, so a lost file gives one clear failure instead of a second one
        // about empty text.
        if (in_installer) {
            EXPECT_EQ(read_file(l.installer / "sub" / "a.dat"), "payload a");
        }
        // whatever is reachable at the destination is the payload, never an empty file
        if (fs::exists(l.work / "sub" / "a.dat")) {
            EXPECT_EQ(read_file(l.work / "sub" / "a.dat"), "payload a");
        }
        // top.dat has a free destination in some cases and not in others. What counts is that it
        // exists in at least one of the two places with its content.
        EXPECT_TRUE(fs::exists(l.installer / "top.dat") || read_file(l.work / "top.dat") == "payload top");
        // nothing written through a link to a folder outside the work folder
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

#ifdef __linux__
TEST(PayloadMover, AcrossFileSystemsTheFilesAreCopied) {
    // The work folder on a tmpfs of its own: the product's probe finds another file
    // system, and every file is copied, verified and its source deleted.
    Layout l;
    // No same_volume override is set, so the mover itself has to notice that the tmpfs is another
    // file system. As above, the mount is declared after l and so goes away first.
    auto mount = TestMount::tmpfs(l.work, "size=8m");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string big(3 * 1048576 + 1, 'c');
    write_file(l.installer / "sub" / "a.txt", "abc");
    write_file(l.installer / "big.bin", big);
    write_file(l.exe, "exe");
    // Read-only for the owner: the copy must end up with this mode although it had to be written
    // first.
    fs::permissions(l.installer / "sub" / "a.txt", fs::perms::owner_read, fs::perm_options::replace);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(l.installer / "big.bin", old_time);
    l.write_manifest({{"files", json::array({{{"path", "sub/a.txt"}, {"sha256", sha256_hex("abc", true)}},
                                             {{"path", "big.bin"}, {"size", big.size()}},
                                             {{"path", "bin/setup.exe"}}})}});
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "sub/a.txt", "big.bin", "bin/setup.exe"));
    EXPECT_EQ(read_file(l.work / "sub" / "a.txt"), "abc");
    EXPECT_EQ(read_file(l.work / "big.bin"), big);
    EXPECT_EQ(fs::status(l.work / "sub" / "a.txt").permissions(), fs::perms::owner_read);
    EXPECT_EQ(fs::last_write_time(l.work / "big.bin"), old_time);
    EXPECT_FALSE(fs::exists(l.installer / "sub"));
    EXPECT_FALSE(fs::exists(l.installer / "big.bin"));
    EXPECT_EQ(read_file(l.exe), "exe");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(l.work)) names.push_back(e.path().filename().string());
    // The folder bin was created for the copied executable. No probe or temporary file appears in
    // the listing.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("sub", "big.bin", "bin", pm::MANIFEST_FILE_NAME));
}

TEST(PayloadMover, AFullDiskSkipsTheFileAndKeepsTheOldOne) {
    // The free-space test passes (a manifest without sizes), then the tmpfs fills up
    // during a copy: that file is skipped, the user's earlier file there stays, no
    // partial file is left, and the source stays for another try.
    Layout l;
    auto mount = TestMount::tmpfs(l.work, "size=256k");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(l.work / "big.bin", "the user's own file");
    write_file(l.installer / "small.txt", "small");
    // One MiB cannot fit into the 256 KiB of the tmpfs, so the write fails part way. The manifest
    // gives no size that could have warned earlier.
    write_file(l.installer / "big.bin", std::string(1048576, 'b'));
    l.write_manifest({{"files", json::array({{{"path", "small.txt"}}, {{"path", "big.bin"}}})}});
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "small.txt", "big.bin",
                                        StartsWith("复制文件失败，跳过: big.bin err=")));
    EXPECT_EQ(read_file(l.work / "small.txt"), "small");
    EXPECT_EQ(read_file(l.work / "big.bin"), "the user's own file");
    EXPECT_EQ(fs::file_size(l.installer / "big.bin"), 1048576u);
    EXPECT_FALSE(fs::exists(l.installer / "small.txt"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(l.work)) names.push_back(e.path().filename().string());
    // The manifest still arrives after the disk was full, since the partial copy has been removed.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("small.txt", "big.bin", pm::MANIFEST_FILE_NAME));
}

TEST(PayloadMover, ARefusedRenameFallsBackToCopying) {
    // One folder of the work directory is another mount of the same file system: the
    // probe at the top finds one volume, the rename into that folder is refused, and
    // the file is copied with the same messages; later files are copied as well.
    Layout l;
    fs::create_directories(l.root.path() / "other");
    // Linux refuses a rename between two mounts even when both show the same file system, which is
    // why the probe at the top cannot foresee it.
    auto mount = TestMount::bind(l.root.path() / "other", l.work / "mounted");
    if (!mount) GTEST_SKIP() << "cannot mount here";
    write_file(l.installer / "first.txt", "first");
    write_file(l.installer / "mounted" / "a.txt", "abc");
    write_file(l.installer / "b.txt", "bcd");
    fs::create_hard_link(l.installer / "first.txt", l.root.path() / "first.witness");
    fs::create_hard_link(l.installer / "b.txt", l.root.path() / "b.witness");
    l.write_manifest({{"files", json::array({{{"path", "first.txt"}},
                                             {{"path", "mounted/a.txt"}, {"size", 3}},
                                             {{"path", "b.txt"}, {"size", 3}}})}});
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_THAT(r.messages, ElementsAre("正在读取安装清单...", "first.txt", "mounted/a.txt", "b.txt"));
    // Read through the folder behind the mount, which proves that the file went through the mount
    // and was not placed under it.
    EXPECT_EQ(read_file(l.root.path() / "other" / "a.txt"), "abc");
    EXPECT_TRUE(fs::equivalent(l.work / "first.txt", l.root.path() / "first.witness"));
    // b.txt lies outside the mounted folder and could have been renamed. That it is a copy shows
    // that one refusal switches the rest of the move to copying, while first.txt, moved before it,
    // stays a rename.
    EXPECT_FALSE(fs::equivalent(l.work / "b.txt", l.root.path() / "b.witness"));
    EXPECT_EQ(read_file(l.work / "b.txt"), "bcd");
    EXPECT_FALSE(fs::exists(l.installer / "mounted"));
    EXPECT_FALSE(fs::exists(l.installer / "b.txt"));
}
#endif

// Yields names such as PayloadMover/PayloadMoveBothWays.LongestNamesMove/Rename. GoogleTest
// expands the suite when it is initialized, so the TEST_P definitions below this line are included
// too.
INSTANTIATE_TEST_SUITE_P(PayloadMover, PayloadMoveBothWays, ::testing::Values(Way::Rename, Way::Copy), way_name);

}  // namespace

// The running program's resources (the folder beside it), when listed, are copied like the
// program and stay with it: the installed copy gets its own, the running program keeps reading
// its catalogues; a folder merely named like it elsewhere moves as any payload does.
TEST_P(PayloadMoveBothWays, TheRunningProgramsResourcesAreCopiedAndStay) {
    Layout l;
    l.way = GetParam();
    write_file(l.exe, "exe bytes");
    // exe is installer/bin/setup.exe, so the folder beside it is installer/bin/resources.
    write_file(l.installer / "bin" / "resources" / "assets" / "ui" / "logo.ico", "logo");
    // Has the same folder name but does not lie beside the executable, so it must move and lose
    // its source.
    write_file(l.installer / "resources" / "other.txt", "not the program's");
    l.write_manifest({{"files", json::array({{{"path", "bin/setup.exe"}},
                                             {{"path", "bin/resources/assets/ui/logo.ico"}, {"size", 4}},
                                             {{"path", "resources/other.txt"}}})}});
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, r.callbacks(), l.options()));
    EXPECT_EQ(read_file(l.work / "bin" / "resources" / "assets" / "ui" / "logo.ico"), "logo");
    EXPECT_EQ(read_file(l.installer / "bin" / "resources" / "assets" / "ui" / "logo.ico"), "logo");
    EXPECT_EQ(read_file(l.work / "resources" / "other.txt"), "not the program's");
    EXPECT_FALSE(fs::exists(l.installer / "resources" / "other.txt"));
}

// Progress by bytes: the listed files' sizes (the manifest's where it gives one) make the total,
// the reports rise with the reading and never go back, and the last one, before the cleanup,
// is the total, files left behind included.
TEST_P(PayloadMoveBothWays, ByteProgressRisesToTheTotalBeforeTheCleanup) {
    Layout l;
    l.way = GetParam();
    const std::string big(5 * 1048576 + 3, 'b');
    write_file(l.installer / "a.txt", "alpha");
    write_file(l.installer / "big.bin", big);
    write_file(l.installer / "wrong.txt", "twelve bytes");
    write_file(l.installer / "sub" / "c.txt", "c");
    l.write_manifest({{"files", json::array({{{"path", "a.txt"}},
                                             {{"path", "big.bin"}, {"size", big.size()}},
                                             {{"path", "wrong.txt"}, {"size", 20}},
                                             {{"path", "missing.txt"}, {"size", 1000}},
                                             {{"path", "sub/c.txt"}}})}});
    // One common list for both callbacks, because the order between them is what the end of this
    // test checks.
    std::vector<std::string> events;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
    pm::UnpackCallbacks cb;
    // A negative position is the signal that the cleanup begins.
    cb.progress_changed = [&](int a, int) { events.push_back(a < 0 ? "cleanup" : "file"); };
    cb.bytes_progress = [&](std::uint64_t done, std::uint64_t total) {
        events.push_back("bytes");
        bytes.emplace_back(done, total);
    };
    ASSERT_TRUE(pm::unpack_resources(l.installer, l.work, cb, l.options()));
    // a.txt and sub/c.txt have no listed size and count with their real 5 bytes and 1 byte.
    // wrong.txt counts with the 20 bytes of the manifest although it holds 12, and the 1000 of the
    // missing file are left out. With 5242883 bytes for big.bin the total is 5242909.
    const std::uint64_t total = 5 + big.size() + 20 + 1;  // a missing file adds nothing
    ASSERT_FALSE(bytes.empty());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i].second, total);
        EXPECT_LE(bytes[i].first, total);
        if (i > 0) {
            // Strictly greater, so a report that brings no new bytes is not allowed either.
            EXPECT_GT(bytes[i].first, bytes[i - 1].first) << i;
        }
    }
    // Only 12 of the 20 bytes counted for wrong.txt can be read, so the mover has to make up the
    // difference for the last report to reach the total.
    EXPECT_EQ(bytes.back().first, total);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "bytes");
    EXPECT_EQ(events.back(), "cleanup");
    EXPECT_EQ(read_file(l.work / "big.bin"), big);
}

#ifdef __linux__
// One large file shows motion while it is read: the source here is a pipe the test feeds, so
// the move is held half way through the file until a report shows the bytes read so far.
TEST_P(PayloadMoveBothWays, AFileBeingReadMovesTheByteProgress) {
    Layout l;
    l.way = GetParam();
    constexpr std::size_t kMiB = 1048576;
    fs::create_directories(l.installer);
    ASSERT_EQ(::mkfifo((l.installer / "stream.bin").c_str(), 0600), 0) << std::strerror(errno);
    const std::string half(2 * kMiB, 's');
    // A pipe has no size on disk to measure, so the total of 4 MiB has to come from the manifest.
    l.write_manifest({{"files", json::array({{{"path", "stream.bin"}, {"size", 2 * half.size()}}})}});

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> seen;
    pm::UnpackCallbacks cb;
    cb.bytes_progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 4 * kMiB);
        // The callback runs during the move on the other thread while this test reads the list, so
        // both sides take the mutex.
        std::lock_guard lock(mutex);
        seen.push_back(done);
        changed.notify_all();
    };
    pm::UnpackResult result;
    std::thread move([&] { result = pm::unpack_resources(l.installer, l.work, cb, l.options()); });
    // The writing end opens once the move reads (bounded: a move that never reads fails the test).
    int fd = -1;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         fd < 0 && std::chrono::steady_clock::now() < until;) {
        // Without O_NONBLOCK this open would wait until a reader appears, possibly forever. With
        // it the call fails at once while nobody reads, and the loop tries again for up to 20
        // seconds.
        fd = ::open((l.installer / "stream.bin").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // By now the descriptor is blocking again, so write() waits while the pipe is full instead
        // of failing. It may still take fewer bytes than asked, hence the loop over the offset.
        auto write_all = [fd](const std::string& data) {
            for (std::size_t off = 0; off < data.size();) {
                const auto n = ::write(fd, data.data() + off, data.size() - off);
                ASSERT_GT(n, 0) << std::strerror(errno);
                off += static_cast<std::size_t>(n);
            }
        };
        write_all(half);
        std::unique_lock lock(mutex);
        // The predicate is also tested before waiting, so a report that came in before the lock
        // was taken is not missed. Two MiB have been written, and a report of at least one is
        // asked for, which leaves room for data still in the pipe or a buffer.
        const bool moved = changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return !seen.empty() && seen.back() >= kMiB;
        });
        EXPECT_TRUE(moved) << "no report while the file was half read";
        if (!seen.empty()) {
            // Nothing beyond the first half has been written yet, so a larger number would count
            // bytes that were not read.
            EXPECT_LE(seen.back(), 2 * kMiB);
        }
        // Must come before the second half is written. Otherwise the callback would wait for the
        // mutex, the move would stop reading, and write_all would block on the full pipe with the
        // lock held.
        lock.unlock();
        write_all(half);
        ::close(fd);
    }
    EXPECT_GE(fd, 0) << "the move never opened the file";
    // Until the thread has ended, result and seen may still be written, so the checks on them
    // follow the join.
    move.join();
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_EQ(read_file(l.work / "stream.bin"), half + half);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 4 * kMiB);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}
#endif

// Files read on several threads, large ones among many small ones so that readings finish out
// of order: messages, progress, skips and renames still come in manifest order, every file
// arrives verified and the manifest travels last.
TEST_P(PayloadMoveBothWays, FilesReadOnSeveralThreadsFinishInManifestOrder) {
    Layout l;
    l.way = GetParam();
    json files = json::array();
    std::vector<std::string> expected_messages = {"正在读取安装清单..."};
    std::vector<std::pair<int, int>> expected_progress;
    std::map<std::string, std::string> contents;
    constexpr int kFiles = 120;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        // Picks i = 3, 32, 61, 90 and 119 as files of a little over 3 MiB. The others have a few
        // bytes, so later small files can be read completely while a large one is still in
        // progress.
        const std::string data = i % 29 == 3 ? std::string(3 * 1048576 + i, static_cast<char>('a' + i % 26))
                                             : "file " + std::to_string(i);
        write_file(l.installer / rel, data);
        // Picks seven files, among them 90, which is also a large one, so a failed check is
        // covered for both sizes.
        const bool bad = i % 17 == 5;
        // Even numbers carry an upper-case hash and odd ones a lower-case hash; the bad ones get
        // 64 zeros, which do not match their content.
        files.push_back({{"path", rel}, {"sha256", bad ? std::string(64, '0') : sha256_hex(data, i % 2 == 0)}});
        expected_messages.push_back(rel);
        if (bad) expected_messages.push_back("文件哈希校验失败，跳过: " + rel);
        // Added for bad files too, because a skipped entry still advances the progress.
        expected_progress.emplace_back(i + 1, kFiles);
        // An empty string marks a file that must stay behind. This is unambiguous because none of
        // the contents written here is empty.
        contents[rel] = bad ? "" : data;
    }
    expected_progress.emplace_back(-1, -1);
    l.write_manifest({{"files", files}});
    auto options = l.options();
    // Several readers are asked for explicitly, so the test does not rely on the default.
    options.reader_threads = 4;
    Recorder r;
    const auto result = pm::unpack_resources(l.installer, l.work, r.callbacks(), options);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(r.messages, expected_messages);
    EXPECT_EQ(r.progress, expected_progress);
    ASSERT_EQ(result.skipped.size(), 7u);  // 5, 22, 39, 56, 73, 90, 107
    // The folder number is the remainder by 7: 5 gives d5, and 107 = 15 * 7 + 2 gives d2. Checking
    // the first and the last of the skipped files confirms their order.
    EXPECT_EQ(result.skipped[0].path, "d5/f5.bin");
    EXPECT_EQ(result.skipped[6].path, "d2/f107.bin");
    for (const auto& [rel, data] : contents) {
        if (data.empty()) {
            EXPECT_FALSE(fs::exists(l.work / rel)) << rel;
            EXPECT_TRUE(fs::exists(l.installer / rel)) << rel;
        } else {
            EXPECT_EQ(read_file(l.work / rel), data) << rel;
            EXPECT_FALSE(fs::exists(l.installer / rel)) << rel;
        }
    }
    EXPECT_TRUE(fs::exists(l.work / pm::MANIFEST_FILE_NAME));
    // All kinds of skipped files stay at the source, but the manifest leaves it even though seven
    // entries failed.
    EXPECT_FALSE(fs::exists(l.installer / pm::MANIFEST_FILE_NAME));
    for (const auto& e : fs::recursive_directory_iterator(l.work)) {
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::EndsWith(".part"))) << e.path();
    }
}
