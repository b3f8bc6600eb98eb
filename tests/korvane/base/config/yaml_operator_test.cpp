#include "korvane/base/config/yaml_operator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixtures/config_test_support.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/text_file.h"
#include "fixtures/yaml_print.h"

namespace {

namespace fs = std::filesystem;
using korvane::config::invalidate_cache;
using korvane::config::path_to_text;
using korvane::config::read_cache_or_load;
using korvane::config::YamlNode;
using korvane::config::YamlOperator;
using korvane::config::YamlSequence;
using korvane::log_utils::LogLevel;
using korvane::test::LogCapture;
using korvane::test::read_text_file;
using korvane::test::shift_mtime;
using korvane::test::TempWorkDir;
using korvane::test::write_text_file;

class YamlOperatorTest : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return twd_.path() / name; }
    std::string text(const std::string& name) const { return path_to_text(file(name)); }

    TempWorkDir twd_;
};

// Unreadable content leaves an empty document, is logged, and the next save replaces the file.
TEST_F(YamlOperatorTest, BadFilesLoadEmptyAndAreReplacedByTheNextSave) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"scalar_root.yml", "just a scalar\n"},
        {"not_yaml.yml", "a: [1, 2\nb: {\n"},
        {"not_utf8.yml", "k: \xC3\x28\xFF\n"},
        {"int_root.yml", "42\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(file(c.name), c.content);
        LogCapture log;
        YamlOperator op(text(c.name));
        EXPECT_EQ(log.count(LogLevel::Error, "文件读取失败 将使用默认值 " + text(c.name)), 1);
        EXPECT_EQ(op.data(), YamlNode::mapping());
        EXPECT_EQ(op.get("k", "fallback"), YamlNode("fallback"));
        op.update("k", "v");
        EXPECT_EQ(read_text_file(file(c.name)), "k: v\n");
    }
}

// Files a user meets that the loader cannot read: the values in them are the user's.
// The first save keeps the file beside the original before it writes, once.
TEST_F(YamlOperatorTest, FirstSaveKeepsAFileThatCouldNotBeReadBesideIt) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        // "代理: 个人" in GBK, as an editor set to the Chinese ANSI code page saves it
        {"gbk.yml", "proxy: \xB4\xFA\xC0\xED\nuser: \xB8\xF6\xC8\xCB\n"},
        {"tab.yml", "proxy:\n\ttype: personal\n\tport: 7890\n"},
        {"cut.yml", "uv_path: C:\\tools\\uv.exe\npersonal_proxy: 'http://127.0.0.1:78"},
        {"cut_in_character.yml", "name: \xE4\xB8\xAD\xE6"},
        // UTF-16 without its byte-order mark has no encoding a reader can tell
        {"utf16_no_mark.yml", std::string("k\0:\0 \0v\0\n\0", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text_file(file(c.name), c.content);
        YamlOperator op(text(c.name));
        EXPECT_EQ(op.data(), YamlNode::mapping());
        LogCapture log;
        op.update("k", "v");
        EXPECT_EQ(read_text_file(file(c.name)), korvane::yaml_utils::dump(op.data()));

        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(twd_.path())) {
            if (e.path().filename().string().rfind(std::string(c.name) + ".unreadable-", 0) == 0) {
                kept.push_back(e.path());
            }
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text_file(kept[0]), c.content);
        EXPECT_EQ(log.count(LogLevel::Warning, path_to_text(kept[0])), 1);
        // once kept, later saves just write
        op.update("k", "w");
        op.save_diy("k: x\n");
        int copies = 0;
        for (const auto& e : fs::directory_iterator(twd_.path())) {
            copies += e.path().filename().string().rfind(std::string(c.name) + ".unreadable-", 0) == 0;
        }
        EXPECT_EQ(copies, 1);
    }

    // The same file unreadable twice within a second: the second copy gets a name of its own.
    const std::string bad = "a:\n\tb: 1\n";
    for (int round = 0; round < 2; ++round) {
        write_text_file(file("twice.yml"), bad + std::to_string(round));
        YamlOperator op(text("twice.yml"));
        op.save_diy("fresh: true\n");  // save_diy keeps it as well
    }
    std::vector<std::string> contents;
    for (const auto& e : fs::directory_iterator(twd_.path())) {
        if (e.path().filename().string().rfind("twice.yml.unreadable-", 0) == 0) {
            contents.push_back(read_text_file(e.path()));
        }
    }
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{bad + "0", bad + "1"}));

    // A file that reads, or a file nobody wrote yet, is not copied anywhere.
    write_text_file(file("fine.yml"), "a: 1\n");
    YamlOperator fine(text("fine.yml"));
    fine.update("a", 2);
    YamlOperator fresh(text("fresh.yml"));
    fresh.update("a", 1);
    for (const auto& e : fs::directory_iterator(twd_.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.rfind("fine.yml.", 0) != 0 && name.rfind("fresh.yml.", 0) != 0) << name;
    }
}

// Notepad's "Unicode" is UTF-16 little endian with a byte-order mark (and "Unicode big
// endian" the other order): the values are read, and the next save writes them as UTF-8.
TEST_F(YamlOperatorTest, Utf16FilesWithAByteOrderMarkAreRead) {
    const auto& utf16 = korvane::test::utf16_with_bom;
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        const fs::path p = file(big_endian ? "be.yml" : "le.yml");
        write_text_file(p, utf16(u"proxy_type: personal\r\npersonal_proxy: 个人代理\r\nicon: \U0001F600\r\n", big_endian));
        LogCapture log;
        YamlOperator op(path_to_text(p));
        EXPECT_EQ(log.count(LogLevel::Error, "文件读取失败"), 0);
        EXPECT_EQ(op.get("proxy_type"), YamlNode("personal"));
        EXPECT_EQ(op.get("personal_proxy"), YamlNode("个人代理"));
        EXPECT_EQ(op.get("icon"), YamlNode("\U0001F600"));
        op.update("uv_path", "uv");
        // written back as UTF-8, no mark, every value kept
        const std::string written = read_text_file(p);
        EXPECT_EQ(written.rfind("proxy_type: personal", 0), 0u) << written;
        EXPECT_NE(written.find("personal_proxy: 个人代理"), std::string::npos) << written;
        EXPECT_EQ(korvane::yaml_utils::safe_load(written), op.data());
        EXPECT_EQ(op.data().as_mapping().size(), 4u);
    }
}

// A flat file of more keys than the old node budget allowed loads, and a save keeps
// every key (it used to shrink the file to the one key set).
TEST_F(YamlOperatorTest, LargeFlatFileLoadsAndKeepsEveryKeyOnSave) {
    constexpr int keys = 600'000;
    std::string content;
    content.reserve(keys * 16);
    for (int i = 0; i < keys; ++i) content += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    const fs::path p = file("large.yml");
    write_text_file(p, content);
    YamlOperator op(path_to_text(p));
    ASSERT_EQ(op.data().as_mapping().size(), static_cast<std::size_t>(keys));
    op.update("added", true);
    const YamlNode reread = read_cache_or_load(path_to_text(p));
    EXPECT_EQ(reread.as_mapping().size(), static_cast<std::size_t>(keys + 1));
    EXPECT_EQ(reread.find("k599999")->as_int(), 599999);
    EXPECT_TRUE(reread.find("added")->as_bool());
}

// A settings file that is a link to one shared by several installations: saves go to
// the shared file and the link stays a link, so every installation sees them.
TEST_F(YamlOperatorTest, SavesGoThroughALinkToItsTarget) {
    const fs::path shared = file("shared/env.yml");
    write_text_file(shared, "proxy_type: personal\n");
    fs::create_directories(file("a"));
    fs::create_directories(file("b"));
    fs::create_symlink("../shared/env.yml", file("a/env.yml"));            // relative
    fs::create_symlink(file("a/env.yml"), file("b/env.yml"));              // a link to the link
    YamlOperator a(text("a/env.yml"));
    YamlOperator b(text("b/env.yml"));
    a.update("uv_path", "uv-a");
    b.update("python_path", "py-b");  // b's copy has no uv_path: the last save wins, as for any file
    EXPECT_TRUE(fs::is_symlink(file("a/env.yml")));
    EXPECT_TRUE(fs::is_symlink(file("b/env.yml")));
    EXPECT_EQ(fs::read_symlink(file("a/env.yml")), fs::path("../shared/env.yml"));
    EXPECT_EQ(read_text_file(shared), "proxy_type: personal\npython_path: py-b\n");
    EXPECT_EQ(YamlOperator(text("a/env.yml")).get("python_path"), YamlNode("py-b"));
    // no temporary file left in any of the folders
    for (const char* dir : {"a", "b", "shared"}) {
        for (const auto& e : fs::directory_iterator(file(dir))) {
            EXPECT_EQ(e.path().filename(), "env.yml") << e.path();
        }
    }
}

// The replaced file keeps its permissions: a read-only file stays read-only, a private one private.
TEST_F(YamlOperatorTest, ReplacedFileKeepsItsPermissions) {
    using fs::perms;
    for (const perms mode : {perms::owner_read | perms::group_read | perms::others_read,
                             perms::owner_read | perms::owner_write}) {
        const fs::path p = file("mode.yml");
        write_text_file(p, "a: 1\n");
        fs::permissions(p, mode, fs::perm_options::replace);
        YamlOperator op(path_to_text(p));
        op.update("a", 2);
        EXPECT_EQ(read_text_file(p), "a: 2\n");
        EXPECT_EQ(fs::status(p).permissions() & perms::mask, mode);
        fs::permissions(p, perms::owner_all, fs::perm_options::replace);
        fs::remove(p);
    }
}

TEST_F(YamlOperatorTest, CommentOnlyAndMissingFilesGiveAnEmptyMapping) {
    write_text_file(file("comments.yml"), "# nothing here\n# at all\n");
    YamlOperator comments(text("comments.yml"));
    EXPECT_EQ(comments.data(), YamlNode::mapping());

    YamlOperator missing(text("missing.yml"));
    EXPECT_FALSE(missing.is_file_exists());
    EXPECT_EQ(missing.data(), YamlNode::mapping());
    missing.save();  // the first save creates the file with an empty mapping
    EXPECT_EQ(read_text_file(file("missing.yml")), "{}\n");
}

TEST_F(YamlOperatorTest, CacheParsesOnceHandsOutIndependentCopiesAndReloadsAfterAChange) {
    const fs::path p = file("cached.yml");
    write_text_file(p, "k: one\nlist:\n- 1\n");
    const auto mtime = fs::last_write_time(p);

    YamlOperator first(path_to_text(p));
    // Same size, same modification time: the cache still holds the first parse.
    write_text_file(p, "k: two\nlist:\n- 1\n");
    fs::last_write_time(p, mtime);
    YamlOperator second(path_to_text(p));
    EXPECT_EQ(second.get("k"), YamlNode("one"));

    // Changes to one object's document are not seen by the other or by the cache.
    first.update("k", "changed", /*save=*/false);
    EXPECT_EQ(second.get("k"), YamlNode("one"));
    YamlNode copy = read_cache_or_load(path_to_text(p));
    copy.as_mapping().set("k", "mutated");
    EXPECT_EQ(read_cache_or_load(path_to_text(p)).find("k")->as_string(), "one");

    // Another modification time means another parse.
    shift_mtime(p, std::chrono::seconds(5));
    YamlOperator third(path_to_text(p));
    EXPECT_EQ(third.get("k"), YamlNode("two"));

    // A dropped entry is parsed again even with an unchanged time.
    write_text_file(p, "k: six\nlist:\n- 1\n");
    fs::last_write_time(p, mtime + std::chrono::seconds(5));
    invalidate_cache(path_to_text(p));
    EXPECT_EQ(YamlOperator(path_to_text(p)).get("k"), YamlNode("six"));
    invalidate_cache(std::nullopt);  // no effect, no failure
}

TEST_F(YamlOperatorTest, ReadCacheOrLoadRejectsScalarRoots) {
    write_text_file(file("s.yml"), "hello\n");
    try {
        read_cache_or_load(text("s.yml"));
        FAIL() << "expected a failure";
    } catch (const std::exception& ex) {
        EXPECT_EQ(std::string(ex.what()), "YAML root must be a dict or list: " + text("s.yml"));
    }
    write_text_file(file("seq.yml"), "- a\n- b\n");
    EXPECT_EQ(read_cache_or_load(text("seq.yml")), YamlNode(YamlSequence{"a", "b"}));
}

TEST_F(YamlOperatorTest, UpdateWritesOnlyWhenTheTextChanges) {
    const fs::path p = file("u.yml");
    YamlOperator op(path_to_text(p));
    op.update("k", 5);
    op.update("seq", YamlSequence{1, 2});
    ASSERT_EQ(read_text_file(p), "k: 5\nseq:\n- 1\n- 2\n");
    const auto old_time = fs::last_write_time(p) - std::chrono::hours(1);
    fs::last_write_time(p, old_time);

    op.update("k", 5);                     // equal value: nothing happens
    op.update("seq", YamlSequence{1, 2});  // a sequence always saves, but the text is unchanged
    op.save();
    EXPECT_EQ(fs::last_write_time(p), old_time);

    op.update("k", 5.0);  // another kind is another value
    EXPECT_EQ(read_text_file(p), "k: 5.0\nseq:\n- 1\n- 2\n");

    // An equal value does not even serialise: a hand-written file keeps its comment,
    // while an equal sequence goes through save and rewrites it.
    korvane::test::write_text_file(file("hand.yml"), "# mine\nk: 5\nseq: [1, 2]\n");
    YamlOperator hand(text("hand.yml"));
    hand.update("k", 5);
    EXPECT_EQ(read_text_file(file("hand.yml")), "# mine\nk: 5\nseq: [1, 2]\n");
    hand.update("seq", YamlSequence{1, 2});
    EXPECT_EQ(read_text_file(file("hand.yml")), "k: 5\nseq:\n- 1\n- 2\n");

    op.update("later", "x", /*save=*/false);
    EXPECT_EQ(read_text_file(p), "k: 5.0\nseq:\n- 1\n- 2\n");
    op.save();
    EXPECT_EQ(read_text_file(p), "k: 5.0\nseq:\n- 1\n- 2\nlater: x\n");
}

TEST_F(YamlOperatorTest, ExistingFileWithOtherLineEndsCountsAsUnchanged) {
    const fs::path p = file("crlf.yml");
    write_text_file(p, "a: 1\r\nb: two\r\n");
    YamlOperator op(path_to_text(p));
    op.save();
    EXPECT_EQ(read_text_file(p), "a: 1\r\nb: two\r\n");
}

TEST_F(YamlOperatorTest, UpdateOnASequenceRootDoesNothing) {
    write_text_file(file("seq.yml"), "- 1\n");
    YamlOperator op(text("seq.yml"));
    op.update("k", "v");
    EXPECT_EQ(op.get("k", "absent"), YamlNode("absent"));
    EXPECT_EQ(read_text_file(file("seq.yml")), "- 1\n");
}

TEST_F(YamlOperatorTest, SaveDiyDeleteAndMissingFolders) {
    const fs::path p = file("deep/er/d.yml");
    YamlOperator op(path_to_text(p));
    op.save_diy("raw: text # kept verbatim\n");
    EXPECT_EQ(read_text_file(p), "raw: text # kept verbatim\n");
    EXPECT_TRUE(op.is_file_exists());

    op.update("k", "v");
    EXPECT_EQ(read_text_file(p), "k: v\n");
    op.delete_file();
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(op.is_file_exists());
    EXPECT_EQ(op.get("k"), YamlNode("v"));  // the document stays

    YamlOperator none;  // no path: nothing is read or written
    none.update("k", "v");
    none.delete_file();
    EXPECT_FALSE(none.is_file_exists());
}

// Setters from several threads: every update lands, and a reader never sees a torn file.
TEST_F(YamlOperatorTest, ConcurrentUpdatesLoseNothingAndNeverTearTheFile) {
    const fs::path p = file("conc.yml");
    YamlOperator op(path_to_text(p));
    op.update("seed", 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            const std::string t = read_text_file(p);
            try {
                if (!korvane::yaml_utils::safe_load(t).is_mapping()) ++torn;
            } catch (const std::exception&) {
                ++torn;
            }
            ++reads;
        }
    });
    constexpr int kThreads = 4;
    constexpr int kKeys = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                op.update("t" + std::to_string(t) + "_" + std::to_string(i), i, /*save=*/i % 20 == 0);
            }
        });
    }
    for (auto& w : writers) w.join();
    op.save();
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    const YamlNode on_disk = korvane::yaml_utils::safe_load(read_text_file(p));
    EXPECT_EQ(on_disk.as_mapping().size(), static_cast<std::size_t>(kThreads * kKeys + 1));
    EXPECT_EQ(on_disk, op.data());
    // no temporary files left behind
    int files = 0;
    for (const auto& e : fs::directory_iterator(twd_.path())) {
        if (e.path().filename().string().rfind("conc.yml", 0) == 0) ++files;
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
