// The payload move under faults: a destination file system that fills up part way
// (copying into a small tmpfs, and renaming inside one small tmpfs holding both
// folders), manifests that lie about sizes and hashes, and a mover process killed
// with SIGKILL at random points and then run again. Whatever happens, every listed
// file is whole in the installer folder or whole and verified at its destination,
// never half-written under its own name, and the messages are the mover's own.
//
// The random parts are seeded: KR_FAULTS_SEED=<n> replays a failing seed (its
// payloads and kill points; a kill after a delay lands where this machine's speed
// puts it, a kill at the n-th callback lands there every time). The file
// systems are tmpfs mounts (root in the test container and in CI); without the right
// to mount, the small-file-system tests skip and the killed moves run on the disk.

#ifdef __linux__

#include "korvane/utils/payload_mover.h"

#include "fixtures/faults_seed.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/test_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pm = korvane::payload_mover;
using json = nlohmann::json;
using korvane::test::TestMount;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::size_t MIB = 1048576;
constexpr const char* READING = "正在读取安装清单...";

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back("0123456789abcdef"[digest[i] >> 4]);
        out.push_back("0123456789abcdef"[digest[i] & 0xF]);
    }
    return out;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// A file's size and the start of its SHA-256: what the checks compare and print.
std::string fingerprint(const std::string& content) {
    return std::to_string(content.size()) + " B " + sha256_hex(content).substr(0, 12);
}

// Regular files below `dir` (links not followed), by generic relative path, with
// their fingerprints.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_regular_file(it->symlink_status())) {
            found[it->path().lexically_relative(dir).generic_string()] = fingerprint(read_file(it->path()));
        }
    }
    return found;
}

// The mover's own temporary names: a copy on its way in, and the volume probe.
bool is_mover_leftover(const std::string& rel) {
    static const std::regex pattern(R"((^|/)(\..+\.kr-[0-9a-f]{16}\.part|\.kr-volume-probe-[0-9a-f]{16})$)");
    return std::regex_search(rel, pattern);
}

std::string listing(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, print] : files) out += (out.empty() ? "" : ", ") + name + " (" + print + ")";
    return "[" + out + "]";
}

bool is_failure_message(const std::string& m) {
    return m.find("失败") != std::string::npos || m.find("不足") != std::string::npos ||
           m.find("不正确") != std::string::npos;
}

struct Recorder {
    std::vector<std::string> messages;
    std::vector<std::pair<int, int>> progress;
    std::vector<bool> done;

    pm::UnpackCallbacks callbacks() {
        return {[this](const std::string& m) { messages.push_back(m); },
                [this](int a, int b) { progress.emplace_back(a, b); }, [this](bool ok) { done.push_back(ok); }, {}};
    }
};

// One listed payload file, and the user's own file at its destination when there is one.
struct PayloadFile {
    std::string rel;
    std::string content;
    std::optional<std::string> earlier;
};

struct Payload {
    std::vector<PayloadFile> files;
    bool sizes = true;
    bool hashes = true;
    int manifest_listed_at = -1;  // >= 0: the manifest lists itself before that file
    std::size_t notes = 0;        // bytes of an ignored member that make the manifest larger

    json manifest() const {
        json list = json::array();
        for (const auto& f : files) {
            if (manifest_listed_at == static_cast<int>(list.size())) list.push_back({{"path", pm::MANIFEST_FILE_NAME}});
            json e = {{"path", f.rel}};
            if (sizes) e["size"] = f.content.size();
            if (hashes) e["sha256"] = sha256_hex(f.content);
            list.push_back(e);
        }
        if (manifest_listed_at >= static_cast<int>(list.size())) list.push_back({{"path", pm::MANIFEST_FILE_NAME}});
        json manifest = {{"version", "1"}, {"files", list}};
        if (notes > 0) manifest["notes"] = std::string(notes, 'n');
        return manifest;
    }
    void write(const fs::path& installer, const fs::path& work) const {
        for (const auto& f : files) {
            write_file(installer / f.rel, f.content);
            if (f.earlier) write_file(work / f.rel, *f.earlier);
        }
        write_file(installer / pm::MANIFEST_FILE_NAME, manifest().dump());
    }
    std::uintmax_t bytes() const {
        std::uintmax_t n = 0;
        for (const auto& f : files) n += f.content.size();
        return n;
    }
};

// What a listed file may look like at any moment of a move, killed or not: whole in
// the installer folder, or at its destination either whole or (not yet replaced) the
// user's earlier file. Anything else there is a half-written or corrupted file.
void check_nothing_lost(const Payload& payload, const fs::path& installer, const fs::path& work,
                        std::vector<std::string>& problems) {
    const auto sources = files_under(installer);
    const auto destinations = files_under(work);
    for (const auto& f : payload.files) {
        const auto src = sources.find(f.rel);
        const auto dst = destinations.find(f.rel);
        const bool whole_source = src != sources.end() && src->second == fingerprint(f.content);
        const bool whole_destination = dst != destinations.end() && dst->second == fingerprint(f.content);
        if (src != sources.end() && !whole_source) problems.push_back(f.rel + ": source changed");
        if (dst != destinations.end() && !whole_destination && (!f.earlier || dst->second != fingerprint(*f.earlier))) {
            problems.push_back(f.rel + ": destination holds neither file but " + dst->second);
        }
        if (!whole_source && !whole_destination) problems.push_back(f.rel + ": lost");
    }
}

// ---------------------------------------------------------------------------------
// A destination file system that fills up part way

struct Folders {
    korvane::test::TempWorkDir root;
    fs::path installer = root.path() / "installer";
    fs::path work = root.path() / "work";
    fs::path exe = installer / "bin" / "setup.exe";

    pm::UnpackOptions options() const {
        pm::UnpackOptions o;
        o.running_executable = exe;
        return o;
    }
};

TEST(PayloadFaults, CopyingIntoASmallFileSystemThatFillsPartWay) {
    // The work folder is a 3 MiB tmpfs of its own, so the mover copies. The manifest
    // gives hashes but no sizes, so the free-space test passes and the file system
    // fills during the move: a file that does not fit is skipped with the copy
    // message, no partial file stays, and later files that fit still move.
    Folders f;
    auto mount = TestMount::tmpfs(f.work, "size=3m");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::mt19937_64 rng(7);
    Payload p;
    p.sizes = false;
    p.files = {{"a/small.txt", random_bytes(rng, 1000), {}},
               {"a/b/big.bin", random_bytes(rng, MIB + MIB / 2), {}},
               {"too/big.bin", random_bytes(rng, 2 * MIB), std::string("the user's own file")},  // does not fit
               {"chunk.bin", random_bytes(rng, MIB + 1), {}},  // fits in the room the failed copy gave back
               {"page.bin", random_bytes(rng, 4096), {}},
               {"empty.bin", "", {}},
               {"a/tail.bin", random_bytes(rng, 200 * 1024), {}},
               {"last.bin", random_bytes(rng, 600 * 1024), {}}};  // does not fit any more
    p.write(f.installer, f.work);

    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, r.callbacks(), f.options()));
    const std::string full = std::strerror(ENOSPC);
    EXPECT_THAT(r.messages,
                ElementsAre(READING, "a/small.txt", "a/b/big.bin", "too/big.bin",
                            AllOf(StartsWith("复制文件失败，跳过: too/big.bin err="), HasSubstr(full)), "chunk.bin",
                            "page.bin", "empty.bin", "a/tail.bin", "last.bin",
                            AllOf(StartsWith("复制文件失败，跳过: last.bin err="), HasSubstr(full))));
    EXPECT_THAT(r.progress, ElementsAre(std::pair(1, 8), std::pair(2, 8), std::pair(3, 8), std::pair(4, 8),
                                        std::pair(5, 8), std::pair(6, 8), std::pair(7, 8), std::pair(8, 8),
                                        std::pair(-1, -1)));
    std::vector<std::string> problems;
    check_nothing_lost(p, f.installer, f.work, problems);
    EXPECT_THAT(problems, ElementsAre());
    // skipped: the source stays, the user's file at the destination too; the rest moved
    auto sources = files_under(f.installer);
    auto destinations = files_under(f.work);
    std::map<std::string, std::string> expected_sources = {{"too/big.bin", fingerprint(p.files[2].content)},
                                                           {"last.bin", fingerprint(p.files[7].content)}};
    EXPECT_EQ(sources, expected_sources) << listing(sources);
    EXPECT_EQ(destinations.at("too/big.bin"), fingerprint("the user's own file"));
    EXPECT_FALSE(destinations.contains("last.bin"));
    for (std::size_t i : {0, 1, 3, 4, 5, 6}) EXPECT_EQ(destinations[p.files[i].rel], fingerprint(p.files[i].content)) << p.files[i].rel;
    // the small manifest still fitted and travelled last
    EXPECT_TRUE(destinations.contains(pm::MANIFEST_FILE_NAME));
    for (const auto& [name, content] : destinations) EXPECT_FALSE(is_mover_leftover(name)) << name;

    // The manifest moved with the rest: a second run has nothing to go by, and the
    // skipped files stay in the installer folder, whole.
    Recorder again;
    ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, again.callbacks(), f.options()));
    EXPECT_THAT(again.messages, ElementsAre());
    EXPECT_EQ(files_under(f.installer), expected_sources);
}

TEST(PayloadFaults, CopyingIntoAFullFileSystemLeavesTheManifestForAnotherTry) {
    // Room for part of the payload only and none for the 40 KiB manifest: the files that fit
    // move, the manifest copy fails with its own message, the move still succeeds,
    // and the manifest stays behind, so the same move run again with room finishes.
    Folders f;
    auto mount = TestMount::tmpfs(f.work, "size=2m");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::mt19937_64 rng(11);
    Payload p;
    p.sizes = false;
    p.files = {{"one.bin", random_bytes(rng, MIB), {}},
               {"sub/two.bin", random_bytes(rng, 3 * MIB), {}},
               {"sub/three.bin", random_bytes(rng, MIB - 8192), {}}};  // two pages left
    p.notes = 40000;
    p.write(f.installer, f.work);

    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, r.callbacks(), f.options()));
    EXPECT_THAT(r.messages, ElementsAre(READING, "one.bin", "sub/two.bin", StartsWith("复制文件失败，跳过: sub/two.bin err="),
                                        "sub/three.bin", StartsWith("搬运清单文件失败: ")));
    EXPECT_THAT(r.done, ElementsAre(true));
    std::vector<std::string> problems;
    check_nothing_lost(p, f.installer, f.work, problems);
    EXPECT_THAT(problems, ElementsAre());
    EXPECT_TRUE(fs::exists(f.installer / pm::MANIFEST_FILE_NAME));
    for (const auto& [name, content] : files_under(f.work)) EXPECT_FALSE(is_mover_leftover(name)) << name;

    ASSERT_TRUE(mount->remount("size=16m"));
    Recorder again;
    ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, again.callbacks(), f.options()));
    // entries whose source is gone are passed over without a word
    EXPECT_THAT(again.messages, ElementsAre(READING, "sub/two.bin"));
    EXPECT_THAT(again.progress, ElementsAre(std::pair(2, 3), std::pair(-1, -1)));
    EXPECT_TRUE(files_under(f.installer).empty()) << listing(files_under(f.installer));
    std::map<std::string, std::string> expected;
    for (const auto& file : p.files) expected[file.rel] = fingerprint(file.content);
    expected[pm::MANIFEST_FILE_NAME] = fingerprint(p.manifest().dump());
    EXPECT_EQ(files_under(f.work), expected);
}

TEST(PayloadFaults, RenamingInsideOneSmallFullFileSystem) {
    // Both folders on one tmpfs that the payload and a filler leave without room.
    // Renames need none: every payload file moves. The running executable is copied
    // and stays, so its copy fails; the manifest's copy fails too, and it stays.
    korvane::test::TempWorkDir root;
    auto mount = TestMount::tmpfs(root.path() / "vol", "size=8m");
    if (!mount) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path installer = root.path() / "vol" / "installer";
    const fs::path work = root.path() / "vol" / "work";
    const fs::path filler = root.path() / "vol" / "filler";
    std::mt19937_64 rng(13);
    Payload p;
    p.sizes = false;
    p.files = {{"a/one.bin", random_bytes(rng, 2 * MIB + 3), {}},
               {"bin/setup.exe", random_bytes(rng, 300 * 1024), {}},
               {"a/b/two.bin", random_bytes(rng, 3 * MIB), {}},  // an earlier file there would free a page
               {"three.bin", "", {}}};
    p.write(installer, work);
    {
        // the rest of the file system, to the last page
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    // witnesses of identity: a renamed file is still the same file
    fs::create_hard_link(installer / "a" / "b" / "two.bin", root.path() / "vol" / "two.witness");

    pm::UnpackOptions options;
    options.running_executable = installer / "bin" / "setup.exe";
    Recorder r;
    ASSERT_TRUE(pm::unpack_resources(installer, work, r.callbacks(), options));
    EXPECT_THAT(r.messages, ElementsAre(READING, "a/one.bin", "bin/setup.exe",
                                        StartsWith("复制文件失败，跳过: bin/setup.exe err="), "a/b/two.bin",
                                        "three.bin", StartsWith("搬运清单文件失败: ")));
    std::vector<std::string> problems;
    check_nothing_lost(p, installer, work, problems);
    EXPECT_THAT(problems, ElementsAre());
    EXPECT_TRUE(fs::equivalent(work / "a" / "b" / "two.bin", root.path() / "vol" / "two.witness"));
    EXPECT_FALSE(fs::exists(installer / "a"));
    EXPECT_TRUE(read_file(installer / "bin" / "setup.exe") == p.files[1].content);
    EXPECT_FALSE(fs::exists(work / "bin" / "setup.exe"));
    EXPECT_TRUE(fs::exists(installer / pm::MANIFEST_FILE_NAME));
    for (const auto& [name, content] : files_under(work)) EXPECT_FALSE(is_mover_leftover(name)) << name;

    // with the filler gone, the same move run again copies the executable and the manifest
    fs::remove(filler);
    Recorder again;
    ASSERT_TRUE(pm::unpack_resources(installer, work, again.callbacks(), options));
    EXPECT_THAT(again.messages, ElementsAre(READING, "bin/setup.exe"));
    EXPECT_TRUE(read_file(work / "bin" / "setup.exe") == p.files[1].content);
    EXPECT_TRUE(read_file(installer / "bin" / "setup.exe") == p.files[1].content);
    EXPECT_TRUE(fs::exists(work / pm::MANIFEST_FILE_NAME));
    EXPECT_FALSE(fs::exists(installer / pm::MANIFEST_FILE_NAME));
}

TEST(PayloadFaults, RenamingStopsWhenTheFileSystemRunsOutOfInodes) {
    // One tmpfs with a few inodes to spare: the destination folder of a later file
    // cannot be made, an unexpected failure, and every file renamed so far goes back.
    korvane::test::TempWorkDir root;
    std::mt19937_64 rng(17);
    Payload p;
    p.sizes = false;
    p.files = {{"one.bin", random_bytes(rng, 100000), {}},
               {"d1/two.bin", random_bytes(rng, MIB + 5), {}},
               {"d2/three.bin", random_bytes(rng, 10), {}}};
    // inodes: the root, installer, work, d1, d2, three files, the manifest; and one spare
    // for work/d1 (kernels may keep a few more, so find the limit that just fits)
    std::unique_ptr<TestMount> mount;
    fs::path installer, work;
    for (int inodes = 9; inodes < 16 && !mount; ++inodes) {
        const std::string options = "size=8m,nr_inodes=" + std::to_string(inodes + 1);
        auto m = TestMount::tmpfs(root.path() / "vol", options.c_str());
        if (!m) GTEST_SKIP() << "cannot mount a tmpfs here";
        installer = root.path() / "vol" / "installer";
        work = root.path() / "vol" / "work";
        std::error_code ec;
        try {
            p.write(installer, work);
            fs::create_directories(work);
        } catch (const std::exception&) {
            continue;  // too few even for the payload
        }
        if (!fs::exists(installer / pm::MANIFEST_FILE_NAME) || read_file(installer / "d2" / "three.bin").size() != 10) continue;
        // exactly one more folder fits
        fs::create_directory(root.path() / "vol" / "probe1", ec);
        if (ec) continue;
        fs::create_directory(root.path() / "vol" / "probe2", ec);
        if (!ec) continue;
        fs::remove(root.path() / "vol" / "probe1");
        mount = std::move(m);
    }
    if (!mount) GTEST_SKIP() << "no inode limit found that leaves exactly one folder to spare";

    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(installer, work, r.callbacks(), {}));
    EXPECT_THAT(r.messages, ElementsAre(READING, "one.bin", "d1/two.bin", StartsWith("解包资源失败: ")));
    EXPECT_THAT(r.done, ElementsAre(false));
    // the installer folder is whole again, nothing of the payload in the work folder
    std::map<std::string, std::string> expected;
    for (const auto& file : p.files) expected[file.rel] = fingerprint(file.content);
    expected[pm::MANIFEST_FILE_NAME] = fingerprint(p.manifest().dump());
    EXPECT_EQ(files_under(installer), expected);
    EXPECT_TRUE(files_under(work).empty()) << listing(files_under(work));
}

// ---------------------------------------------------------------------------------
// Manifests that lie

enum class Way { Rename, Copy };

void PrintTo(Way way, std::ostream* os) { *os << (way == Way::Rename ? "Rename" : "Copy"); }

class PayloadLies : public ::testing::TestWithParam<Way> {};

TEST_P(PayloadLies, FilesAreVerifiedWhateverTheManifestSays) {
    const std::string a = "alpha";
    const std::string b = [] {
        std::mt19937_64 rng(5);
        return random_bytes(rng, 2 * MIB + 3);
    }();
    const std::string exe = "exe bytes";
    struct Case {
        const char* name;
        json entries;
        std::vector<std::string> messages;                  // after the reading line
        std::map<std::string, std::string> at_destination;  // listed payload files only
        std::map<std::string, std::string> left_behind;     // payload files still in the installer folder
    };
    const std::string hb = sha256_hex(b);
    const std::string ha = sha256_hex(a);
    std::string upper_ha = ha;
    for (char& c : upper_ha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::map<std::string, std::string> none;
    const std::vector<Case> cases = {
        {"size one too big", {{{"path", "a.txt"}, {"size", 6}}}, {"a.txt", "文件大小校验失败，跳过: a.txt"}, none, {{"a.txt", a}}},
        {"size one too small",
         {{{"path", "sub/b.bin"}, {"size", b.size() - 1}, {"sha256", hb}}},
         {"sub/b.bin", "文件大小校验失败，跳过: sub/b.bin"},
         none,
         {{"sub/b.bin", b}}},
        {"size zero", {{{"path", "a.txt"}, {"size", 0}}}, {"a.txt", "文件大小校验失败，跳过: a.txt"}, none, {{"a.txt", a}}},
        {"right size, wrong hash",
         {{{"path", "a.txt"}, {"size", 5}, {"sha256", std::string(64, 'A')}}},
         {"a.txt", "文件哈希校验失败，跳过: a.txt"},
         none,
         {{"a.txt", a}}},
        {"the hash of another file",
         {{{"path", "sub/b.bin"}, {"sha256", ha}}},
         {"sub/b.bin", "文件哈希校验失败，跳过: sub/b.bin"},
         none,
         {{"sub/b.bin", b}}},
        {"hash one digit short",
         {{{"path", "a.txt"}, {"sha256", ha.substr(1)}}},
         {"a.txt", "文件哈希校验失败，跳过: a.txt"},
         none,
         {{"a.txt", a}}},
        {"hash with a space", {{{"path", "a.txt"}, {"sha256", ha + " "}}}, {"a.txt", "文件哈希校验失败，跳过: a.txt"}, none, {{"a.txt", a}}},
        {"hash in either case", {{{"path", "a.txt"}, {"sha256", upper_ha}}, {{"path", "sub/b.bin"}, {"sha256", hb}}}, {"a.txt", "sub/b.bin"}, {{"a.txt", a}, {"sub/b.bin", b}}, none},
        {"checks the manifest does not make: fractional, negative, empty, not text",
         {{{"path", "a.txt"}, {"size", 4.5}, {"sha256", ""}}, {{"path", "sub/b.bin"}, {"size", -1}, {"sha256", 12}}},
         {"a.txt", "sub/b.bin"},
         {{"a.txt", a}, {"sub/b.bin", b}},
         none},
        {"listed twice, both right",
         {{{"path", "sub/b.bin"}, {"sha256", hb}}, {{"path", "sub/b.bin"}, {"size", b.size()}}},
         {"sub/b.bin", "sub/b.bin"},
         {{"sub/b.bin", b}},
         none},
        {"listed twice, the first wrong",
         {{{"path", "a.txt"}, {"sha256", hb}}, {{"path", "a.txt"}, {"sha256", ha}}},
         {"a.txt", "文件哈希校验失败，跳过: a.txt", "a.txt"},
         {{"a.txt", a}},
         none},
        // The first listing put a verified copy in place; the second, failing, must
        // neither remove it nor keep the source from going.
        {"listed twice, the second wrong",
         {{{"path", "sub/b.bin"}, {"sha256", hb}}, {{"path", "sub/b.bin"}, {"size", 1}}},
         {"sub/b.bin", "sub/b.bin", "文件大小校验失败，跳过: sub/b.bin"},
         {{"sub/b.bin", b}},
         none},
        {"listed twice, both wrong",
         {{{"path", "a.txt"}, {"size", 1}}, {{"path", "a.txt"}, {"sha256", hb}}},
         {"a.txt", "文件大小校验失败，跳过: a.txt", "a.txt", "文件哈希校验失败，跳过: a.txt"},
         none,
         {{"a.txt", a}}},
        {"one file by several spellings",
         {{{"path", "./a.txt"}, {"sha256", ha}},
          {{"path", "sub\\b.bin"}, {"size", b.size()}},
          {{"path", "sub/../a.txt"}, {"size", 5}},
          {{"path", "sub//./b.bin"}, {"sha256", hb}},
          {{"path", "a.txt"}}},
         {"./a.txt", "sub/b.bin", "sub/../a.txt", "sub//./b.bin", "a.txt"},
         {{"a.txt", a}, {"sub/b.bin", b}},
         none},
        {"one file by several spellings, the last wrong",
         {{{"path", "sub/b.bin"}, {"sha256", hb}}, {{"path", "sub\\.\\b.bin"}, {"sha256", ha}}},
         {"sub/b.bin", "sub/./b.bin", "文件哈希校验失败，跳过: sub\\.\\b.bin"},
         {{"sub/b.bin", b}},
         none},
        // a folder link inside the payload gives the same file a second destination
        {"one file by a linked folder",
         {{{"path", "alias/b.bin"}, {"sha256", hb}}, {{"path", "sub/b.bin"}, {"size", b.size()}}},
         {"alias/b.bin", "sub/b.bin"},
         {{"alias/b.bin", b}, {"sub/b.bin", b}},
         none},
        {"the running executable with a wrong hash",
         {{{"path", "bin/setup.exe"}, {"sha256", ha}}, {{"path", "a.txt"}, {"sha256", ha}}},
         {"bin/setup.exe", "文件哈希校验失败，跳过: bin/setup.exe", "a.txt"},
         {{"a.txt", a}},
         {{"bin/setup.exe", exe}}},
        {"the running executable listed twice",
         {{{"path", "bin/setup.exe"}, {"size", 9}}, {{"path", "bin//setup.exe"}, {"size", 9}}},
         {"bin/setup.exe", "bin//setup.exe"},
         {{"bin/setup.exe", exe}},
         {{"bin/setup.exe", exe}}},
        // the manifest itself travels last whatever its own listing says
        {"the manifest listed as a payload file",
         {{{"path", "install_manifest.json"}}, {{"path", "a.txt"}, {"size", 5}}},
         {"install_manifest.json", "a.txt"},
         {{"a.txt", a}},
         none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        write_file(f.installer / "a.txt", a);
        write_file(f.installer / "sub" / "b.bin", b);
        write_file(f.exe, exe);
        fs::create_directory_symlink("sub", f.installer / "alias");
        const std::string manifest_text = json{{"files", c.entries}}.dump();
        write_file(f.installer / pm::MANIFEST_FILE_NAME, manifest_text);
        auto options = f.options();
        options.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); };
        if (GetParam() == Way::Copy) options.same_volume = [](const fs::path&, const fs::path&) { return false; };

        Recorder r;
        ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, r.callbacks(), options));
        std::vector<std::string> expected_messages = {READING};
        expected_messages.insert(expected_messages.end(), c.messages.begin(), c.messages.end());
        EXPECT_THAT(r.messages, ElementsAreArray(expected_messages));

        auto destinations = files_under(f.work);
        EXPECT_EQ(destinations[pm::MANIFEST_FILE_NAME], fingerprint(manifest_text));
        destinations.erase(pm::MANIFEST_FILE_NAME);
        std::map<std::string, std::string> at_destination;
        for (const auto& [name, content] : c.at_destination) at_destination[name] = fingerprint(content);
        EXPECT_EQ(destinations, at_destination) << listing(destinations);
        auto sources = files_under(f.installer);
        // what the case did not list stays where it was
        std::map<std::string, std::string> left;
        for (const auto& [name, content] : c.left_behind) left[name] = fingerprint(content);
        for (const auto& [name, content] : std::map<std::string, std::string>{{"a.txt", a}, {"sub/b.bin", b}, {"bin/setup.exe", exe}}) {
            bool listed = false;
            for (const auto& e : c.entries) {
                std::string rel = e["path"];
                std::replace(rel.begin(), rel.end(), '\\', '/');
                listed = listed || fs::path(rel).lexically_normal() == fs::path(name) ||
                         (name == "sub/b.bin" && rel.starts_with("alias/"));
            }
            if (!listed) left[name] = fingerprint(content);
        }
        EXPECT_EQ(sources, left) << listing(sources);
    }
}

INSTANTIATE_TEST_SUITE_P(PayloadFaults, PayloadLies, ::testing::Values(Way::Rename, Way::Copy),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return info.param == Way::Rename ? "Rename" : "Copy";
                         });

TEST(PayloadFaults, SizesTooLargeToFitStopTheMoveBeforeAnythingMoves) {
    Folders f;
    write_file(f.installer / "a.txt", "alpha");
    write_file(f.installer / "b.txt", "beta");
    write_file(f.installer / pm::MANIFEST_FILE_NAME,
               R"({"files": [{"path": "a.txt", "size": 5}, {"path": "b.txt", "size": 18446744073709551615}]})");
    auto options = f.options();
    options.free_space = [](const fs::path&) { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); };
    Recorder r;
    EXPECT_FALSE(pm::unpack_resources(f.installer, f.work, r.callbacks(), options));
    EXPECT_THAT(r.messages, ElementsAre(READING, "磁盘空间不足: 需要 17179869184.00GB, 可用 1024.00GB"));
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(files_under(f.installer).size(), 3u);
    EXPECT_TRUE(files_under(f.work).empty());
}

// ---------------------------------------------------------------------------------
// The mover killed part way, then run again

constexpr int KILL_RUNS = 48;  // half on each path

// Where the killed move works: on one file system (renames) or across two (copies).
struct KillVolumes {
    korvane::test::TempWorkDir root;
    std::unique_ptr<TestMount> one;    // installer folders, and work folders of renaming runs
    std::unique_ptr<TestMount> other;  // work folders of copying runs
    bool mounted = false;

    KillVolumes() {
        one = TestMount::tmpfs(root.path() / "one", "size=256m");
        other = one ? TestMount::tmpfs(root.path() / "other", "size=256m") : nullptr;
        mounted = one && other;
        if (!mounted) std::cout << "note: cannot mount a tmpfs here; the copying runs are copies on one disk\n";
    }
    fs::path installer(int run) const { return root.path() / "one" / ("run" + std::to_string(run)) / "installer"; }
    fs::path work(int run, Way way) const {
        return root.path() / (way == Way::Copy && mounted ? "other" : "one") / ("run" + std::to_string(run)) / "work";
    }
};

struct KillRun {
    int index = 0;
    Way way = Way::Rename;
    bool exe_listed = false;
    int kill_at_call = 0;          // > 0: the child kills itself at its n-th callback
    std::chrono::microseconds delay{0};  // otherwise the parent kills it after this long
    Payload payload;

    std::string describe() const {
        std::ostringstream s;
        s << "run " << index << ": " << (way == Way::Rename ? "renaming" : "copying") << ", " << payload.files.size()
          << " files, " << payload.bytes() << " bytes" << (exe_listed ? ", executable listed" : "")
          << (payload.manifest_listed_at >= 0 ? ", the manifest listed at " + std::to_string(payload.manifest_listed_at) : "")
          << ", killed ";
        if (kill_at_call > 0) {
            s << "at callback " << kill_at_call;
        } else {
            s << "after " << delay.count() << " us";
        }
        return s.str();
    }
};

KillRun plan_kill(int index, std::uint64_t seed, std::chrono::microseconds copy_time_per_mib) {
    std::mt19937_64 rng(seed + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1));
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    KillRun r;
    r.index = index;
    r.way = index % 2 == 0 ? Way::Rename : Way::Copy;
    const std::size_t sizes[] = {0, 1, 4095, pm::COPY_CHUNK_SIZE - 1, pm::COPY_CHUNK_SIZE, pm::COPY_CHUNK_SIZE + 1};
    const char* folders[] = {"", "data/", "data/deep/", "assets/", "assets/x/y/"};
    const int count = static_cast<int>(pick(3, 14));
    r.exe_listed = pick(0, 2) == 0;
    const int exe_at = static_cast<int>(pick(0, count - 1));
    for (int i = 0; i < count; ++i) {
        PayloadFile f;
        if (r.exe_listed && i == exe_at) {
            f.rel = "bin/setup.exe";
        } else {
            f.rel = std::string(folders[pick(0, 4)]) + "f" + std::to_string(i) + ".bin";
        }
        const std::size_t size = pick(0, 3) == 0 ? pick(0, 3 * MIB) : sizes[pick(0, 5)];
        f.content = random_bytes(rng, size);
        if (pick(0, 4) == 0) f.earlier = "the user's earlier " + f.rel;
        r.payload.files.push_back(std::move(f));
    }
    if (pick(0, 7) == 0) r.payload.manifest_listed_at = static_cast<int>(pick(0, count));
    if (pick(0, 1) == 0) {
        // callbacks: the reading line, two per file (message, progress), the cleanup's
        r.kill_at_call = static_cast<int>(pick(1, 2 * count + 3));
    } else {
        const double mib = static_cast<double>(r.payload.bytes()) / MIB + 1;
        const auto span = static_cast<std::size_t>(mib * static_cast<double>(copy_time_per_mib.count()));
        r.delay = std::chrono::microseconds(pick(0, span));
    }
    return r;
}

// Runs the move in a forked child that dies by SIGKILL at the planned point. The
// child's messages go to `log` line by line as they come. Returns the wait status.
int run_killed_child(const KillRun& run, const fs::path& installer, const fs::path& work, const fs::path& log,
                     const pm::UnpackOptions& options) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int calls = 0;
        auto callback_point = [&] {
            if (run.kill_at_call > 0 && ++calls == run.kill_at_call) ::raise(SIGKILL);
        };
        pm::UnpackCallbacks cb;
        cb.log_message = [&](const std::string& m) {
            const std::string line = m + "\n";
            if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
            callback_point();
        };
        cb.progress_changed = [&](int, int) { callback_point(); };
        cb.cleanup_progress = [&](int, int) { callback_point(); };
        const bool ok = pm::unpack_resources(installer, work, cb, options);
        ::_exit(ok ? 0 : 1);
    }
    if (run.kill_at_call == 0) {
        std::this_thread::sleep_for(run.delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct KillOutcome {
    bool killed = false;
    int leftovers_after_kill = 0;
    std::vector<std::string> problems;
};

KillOutcome execute_kill_run(const KillRun& run, const KillVolumes& volumes) {
    KillOutcome out;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) out.problems.push_back(what);
    };
    const fs::path installer = volumes.installer(run.index);
    const fs::path work = volumes.work(run.index, run.way);
    const fs::path log = installer.parent_path() / "child.log";
    run.payload.write(installer, work);
    if (!run.exe_listed) write_file(installer / "bin" / "setup.exe", "the unlisted running executable");
    const std::string exe_content = read_file(installer / "bin" / "setup.exe");
    pm::UnpackOptions options;
    options.running_executable = installer / "bin" / "setup.exe";
    if (run.way == Way::Copy && !volumes.mounted) {
        options.same_volume = [](const fs::path&, const fs::path&) { return false; };
    }
    std::vector<std::string> listed = {READING};
    const json manifest = run.payload.manifest();
    for (const auto& e : manifest["files"]) listed.push_back(e["path"].get<std::string>());

    // The kill.
    const int status = run_killed_child(run, installer, work, log, options);
    out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    expect(out.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0),
           "the child neither died by the kill nor succeeded (status " + std::to_string(status) + ")");
    // Up to the kill, the messages are the listed files in order, none a failure.
    const auto child_messages = lines_of(log);
    std::size_t next = 0;
    for (const auto& m : child_messages) {
        while (next < listed.size() && listed[next] != m) ++next;
        expect(next < listed.size(), "unexpected message before the kill: " + m);
        if (next < listed.size()) ++next;
    }
    check_nothing_lost(run.payload, installer, work, out.problems);
    expect(read_file(installer / "bin" / "setup.exe") == exe_content, "the running executable changed");
    // Nothing else appears: payload files, the user's earlier files, the manifest and
    // the mover's temporary names only.
    std::set<std::string> known = {pm::MANIFEST_FILE_NAME};
    for (const auto& f : run.payload.files) known.insert(f.rel);
    for (const auto& [name, content] : files_under(work)) {
        if (is_mover_leftover(name)) {
            ++out.leftovers_after_kill;
        } else {
            expect(known.contains(name), "unexpected file in the work folder after the kill: " + name);
        }
    }
    // The manifest leaves the installer folder last: if it is gone, the move was done.
    if (!fs::exists(installer / pm::MANIFEST_FILE_NAME)) {
        expect(fs::exists(work / pm::MANIFEST_FILE_NAME), "the manifest is in neither folder");
        for (const auto& f : run.payload.files) {
            expect(read_file(work / f.rel) == f.content, f.rel + ": not at its destination although the manifest moved");
        }
    }

    // The move run again, to the end.
    Recorder again;
    const bool ok = pm::unpack_resources(installer, work, again.callbacks(), options);
    expect(ok, "the second run failed");
    for (const auto& m : again.messages) expect(!is_failure_message(m), "second run: " + m);
    for (const auto& f : run.payload.files) {
        expect(read_file(work / f.rel) == f.content, f.rel + ": not whole at its destination after the second run");
    }
    expect(read_file(installer / "bin" / "setup.exe") == exe_content, "the running executable changed");
    auto sources = files_under(installer);
    sources.erase("bin/setup.exe");
    expect(sources.empty(), "left in the installer folder: " + listing(sources));
    expect(fs::exists(work / pm::MANIFEST_FILE_NAME), "the manifest did not move");
    for (const auto& [name, content] : files_under(work)) {
        expect(!is_mover_leftover(name), "left in the work folder after the second run: " + name);
    }
    return out;
}

// How long copying one MiB takes here, the scale of the random kill delays: one
// whole copying move of 16 MiB, timed in a child like the killed ones.
std::chrono::microseconds time_per_mib(const KillVolumes& volumes) {
    KillRun probe;
    probe.index = 1000;
    probe.way = Way::Copy;
    probe.kill_at_call = 1000000;  // never reached
    std::mt19937_64 rng(1);
    for (int i = 0; i < 8; ++i) probe.payload.files.push_back({"f" + std::to_string(i), random_bytes(rng, 2 * MIB), {}});
    const fs::path installer = volumes.installer(probe.index);
    const fs::path work = volumes.work(probe.index, probe.way);
    probe.payload.write(installer, work);
    pm::UnpackOptions options;
    options.running_executable = installer / "setup.exe";
    if (!volumes.mounted) options.same_volume = [](const fs::path&, const fs::path&) { return false; };
    const auto start = std::chrono::steady_clock::now();
    run_killed_child(probe, installer, work, installer.parent_path() / "child.log", options);
    const auto spent = std::chrono::steady_clock::now() - start;
    std::error_code ec;
    fs::remove_all(installer.parent_path(), ec);
    fs::remove_all(work.parent_path(), ec);
    return std::max<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(spent) / 16, 100us);
}

TEST(PayloadFaults, AManifestListingItselfStillLeavesLast) {
    // The manifest is the second run's only guide: even when it lists itself, it must
    // stay in the installer folder until every file is in place, or a move killed
    // after its own entry could never be finished.
    KillVolumes volumes;
    for (Way way : {Way::Rename, Way::Copy}) {
        SCOPED_TRACE(way == Way::Rename ? "renaming" : "copying");
        KillRun run;
        run.index = way == Way::Rename ? 0 : 1;
        run.way = way;
        std::mt19937_64 rng(19);
        for (int i = 0; i < 4; ++i) run.payload.files.push_back({"d/f" + std::to_string(i), random_bytes(rng, 5000), {}});
        run.payload.manifest_listed_at = 0;
        run.kill_at_call = 6;  // the reading line, the manifest's two callbacks, f0's two: killed at f1
        const KillOutcome outcome = execute_kill_run(run, volumes);
        EXPECT_TRUE(outcome.killed);
        EXPECT_THAT(outcome.problems, ElementsAre());
    }
}

TEST(PayloadFaults, KilledInTheMiddleOfACopyTheNextRunRemovesThePart) {
    // The source of the second file is a pipe the test feeds: the child is killed
    // once part of it has reached its temporary file, never under its own name. The
    // second run (the pipe replaced by the real file) removes that part and moves
    // everything; names that only look like the mover's stay.
    Folders f;
    std::mt19937_64 rng(23);
    const std::string first = random_bytes(rng, 70000);
    const std::string second = random_bytes(rng, 3 * MIB);
    write_file(f.installer / "first.bin", first);
    fs::create_directories(f.installer / "sub");
    ASSERT_EQ(::mkfifo((f.installer / "sub" / "second.bin").c_str(), 0644), 0) << std::strerror(errno);
    write_file(f.installer / pm::MANIFEST_FILE_NAME,
               json{{"files", json::array({{{"path", "first.bin"}, {"sha256", sha256_hex(first)}},
                                           {{"path", "sub/second.bin"}, {"size", second.size()}, {"sha256", sha256_hex(second)}}})}}
                   .dump());
    const std::vector<std::string> lookalikes = {"sub/.second.bin.kr-0123.part", "sub/second.bin.kr-0123456789abcdef.part",
                                                 "sub/.second.bin.kr-0123456789ABCDEF.part", ".kr-volume-probe-1"};
    for (const auto& name : lookalikes) write_file(f.work / name, "the user's");

    const pid_t pid = ::fork();
    if (pid == 0) {
        pm::UnpackOptions options = f.options();
        options.same_volume = [](const fs::path&, const fs::path&) { return false; };
        ::_exit(pm::unpack_resources(f.installer, f.work, {}, options) ? 0 : 1);
    }
    {
        std::ofstream feed(f.installer / "sub" / "second.bin", std::ios::binary);  // opens once the child reads
        feed.write(second.data(), static_cast<std::streamsize>(MIB + 5));
        feed.flush();
        fs::path part;
        for (int i = 0; i < 1000 && part.empty(); ++i) {
            for (const auto& e : fs::directory_iterator(f.work / "sub")) {
                if (is_mover_leftover("sub/" + e.path().filename().string()) && fs::file_size(e.path()) >= MIB) part = e.path();
            }
            if (part.empty()) std::this_thread::sleep_for(5ms);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_FALSE(part.empty()) << "the copy never got under way";
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    EXPECT_FALSE(fs::exists(f.work / "sub" / "second.bin"));
    EXPECT_TRUE(read_file(f.work / "first.bin") == first);
    EXPECT_TRUE(read_file(f.installer / "first.bin") == first);  // copied sources go at the end

    fs::remove(f.installer / "sub" / "second.bin");
    write_file(f.installer / "sub" / "second.bin", second);
    Recorder again;
    ASSERT_TRUE(pm::unpack_resources(f.installer, f.work, again.callbacks(), f.options()));
    EXPECT_THAT(again.messages, ElementsAre(READING, "first.bin", "sub/second.bin"));
    std::map<std::string, std::string> expected = {{"first.bin", fingerprint(first)},
                                                   {"sub/second.bin", fingerprint(second)},
                                                   {pm::MANIFEST_FILE_NAME, fingerprint(read_file(f.work / pm::MANIFEST_FILE_NAME))}};
    for (const auto& name : lookalikes) expected[name] = fingerprint("the user's");
    EXPECT_EQ(files_under(f.work), expected);
    EXPECT_TRUE(files_under(f.installer).empty()) << listing(files_under(f.installer));
}

TEST(PayloadFaults, KilledMidMoveAndRunAgainLosesNothing) {
    const std::uint64_t seed = korvane::test::faults_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KR_FAULTS_SEED=" + std::to_string(seed) + ")");
    std::cout << "seed " << seed << "\n";
    KillVolumes volumes;
    const auto per_mib = time_per_mib(volumes);
    std::cout << "one MiB copied in about " << per_mib.count() << " us\n";

    int killed = 0;
    int left_parts = 0;
    for (int i = 0; i < KILL_RUNS; ++i) {
        const KillRun run = plan_kill(i, seed, per_mib);
        KillOutcome outcome;
        try {
            outcome = execute_kill_run(run, volumes);
        } catch (const std::exception& e) {
            outcome.problems.push_back(std::string("exception: ") + e.what());
        }
        for (const auto& p : outcome.problems) ADD_FAILURE() << run.describe() << ": " << p;
        killed += outcome.killed ? 1 : 0;
        left_parts += outcome.leftovers_after_kill > 0 ? 1 : 0;
        std::error_code ec;
        fs::remove_all(volumes.installer(i).parent_path(), ec);
        fs::remove_all(volumes.work(i, run.way).parent_path(), ec);
    }
    // How the kills fell: a child that finished first was not killed at all, and a
    // temporary file left behind shows a kill in the middle of a copy.
    std::cout << KILL_RUNS << " runs: " << killed << " killed part way, " << left_parts
              << " left a temporary file for the second run\n";
    EXPECT_GT(killed, KILL_RUNS / 4) << "the kills came too late to test much";
}

}  // namespace

#endif  // __linux__
