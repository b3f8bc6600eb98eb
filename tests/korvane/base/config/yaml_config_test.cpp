/*
 * Exercises YamlConfig on real files in two temporary folders, one used as the work directory and
 * the other as the installer's packaged resources. Each test points the process-wide work
 * directory at the first folder before it builds a config, because paths are resolved from there.
 * The tests then check which file a config reads, which one it writes, and at what moment a
 * backup, sample or packaged file is copied.
 */
#include "korvane/base/config/yaml_config.h"

#include <gtest/gtest.h>

#include "fixtures/config_test_support.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/yaml_print.h"

namespace {

namespace fs = std::filesystem;
using korvane::config::path_to_text;
using korvane::config::YamlConfig;
using korvane::config::YamlConfigOptions;
using korvane::config::YamlNode;
using korvane::log_utils::LogLevel;
using korvane::test::LogCapture;
using korvane::test::PackagedResources;
using korvane::test::read_text_file;
using korvane::test::TempWorkDir;
using korvane::test::write_text_file;

class YamlConfigTest : public ::testing::Test {
protected:
    fs::path config_dir() const { return twd_.path() / "config"; }
    std::string text(const fs::path& p) const { return path_to_text(p); }

    // Members are constructed in declaration order, so package_root_ is the work directory when a
    // test body starts. That is why the tests call set_work_dir with twd_ first.
    TempWorkDir twd_;
    TempWorkDir package_root_;  // a second folder standing in for the installer's own
};

TEST_F(YamlConfigTest, InstanceAndSubFoldersAndFolderNames) {
    YamlConfigOptions o;
    o.instance_idx = 3;
    o.sub_dir = std::vector<std::string>{"a"};
    // the second TempWorkDir made its own folder the work directory: go back to ours
    korvane::os_utils::set_work_dir(twd_.path());
    YamlConfig cfg("m", o);
    const fs::path expected = config_dir() / "03" / "a" / "m.yml";
    // The constructor has already created the nested folders; nothing has been saved yet.
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));
    EXPECT_EQ(cfg.file_path(), text(expected));
    cfg.update("k", 1);
    EXPECT_EQ(read_text_file(expected), "k: 1\n");

    EXPECT_EQ(YamlConfig::instance_folder_name(0), "00");
    EXPECT_EQ(YamlConfig::instance_folder_name(7), "07");
    // Two digits is a minimum width: 7 is padded to "07", while 123 keeps all its digits.
    EXPECT_EQ(YamlConfig::instance_folder_name(123), "123");
}

TEST_F(YamlConfigTest, MockCreatesNothing) {
    korvane::os_utils::set_work_dir(twd_.path());
    YamlConfigOptions o;
    o.is_mock = true;
    YamlConfig cfg("m", o);
    cfg.update("k", "v");
    cfg.save();
    cfg.save_diy("x: 1\n");
    // A mock keeps updates in memory, so the value can be read back although neither save nor
    // save_diy reaches the disk.
    EXPECT_EQ(cfg.get("k"), YamlNode("v"));
    EXPECT_FALSE(cfg.file_path().has_value());
    EXPECT_FALSE(cfg.is_file_exists());
    EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(YamlConfigTest, BackupFileIsCopiedWhenTheModuleFileIsMissing) {
    korvane::os_utils::set_work_dir(twd_.path());
    write_text_file(config_dir() / "old.yml", "from: backup\n");
    YamlConfigOptions o;
    o.backup_module_name = "old";
    YamlConfig cfg("m", o);
    // The copy happens during construction, without any save, and the module then works on its own
    // file, not on the backup.
    EXPECT_EQ(read_text_file(config_dir() / "m.yml"), "from: backup\n");
    EXPECT_EQ(cfg.file_path(), text(config_dir() / "m.yml"));
    EXPECT_EQ(cfg.get("from"), YamlNode("backup"));
}

TEST_F(YamlConfigTest, SampleFiles) {
    korvane::os_utils::set_work_dir(twd_.path());
    const fs::path sample = config_dir() / "s.sample.yml";
    const fs::path yml = config_dir() / "s.yml";
    write_text_file(sample, "from: sample\n");

    {  // read the sample, write the module file on the first save
        YamlConfigOptions o;
        o.sample = true;
        YamlConfig cfg("s", o);
        EXPECT_TRUE(cfg.is_sample());
        // Until the first save the sample is both the file being read and the recorded source to
        // copy from.
        EXPECT_EQ(cfg.copy_on_write_source(), text(sample));
        cfg.update("k", 1);
        EXPECT_EQ(read_text_file(yml), "from: sample\nk: 1\n");
        EXPECT_EQ(read_text_file(sample), "from: sample\n");
        EXPECT_FALSE(cfg.is_sample());
        EXPECT_EQ(cfg.file_path(), text(yml));
    }
    // The three blocks share one folder. Without this removal the module file written by the first
    // block, with its k: 1, would still be there and the copy from the sample could not be
    // observed.
    fs::remove(yml);
    {  // copy the sample at construction
        YamlConfigOptions o;
        o.sample = true;
        o.copy_from_sample = true;
        YamlConfig cfg("s", o);
        EXPECT_EQ(read_text_file(yml), "from: sample\n");
        EXPECT_FALSE(cfg.is_sample());
    }
    {  // read and write the sample itself
        YamlConfigOptions o;
        o.read_sample_only = true;
        YamlConfig cfg("s", o);
        // s.yml exists here, left by the previous block, yet the sample is still the file in use.
        EXPECT_TRUE(cfg.is_sample());
        cfg.update("k", 2);
        EXPECT_EQ(read_text_file(sample), "from: sample\nk: 2\n");
        // Still the content copied in the second block, which shows that the update went to the
        // sample alone.
        EXPECT_EQ(read_text_file(yml), "from: sample\n");
    }
}

// A packaged default is read until the first change, which copies it to the work
// directory and writes there; the packaged file is never written.
TEST_F(YamlConfigTest, PackagedDefaultIsCopiedOnFirstWrite) {
    PackagedResources pkg(package_root_.path());
    korvane::os_utils::set_work_dir(twd_.path());
    const fs::path packaged = pkg.resources() / "config" / "p.yml";
    write_text_file(packaged, "# packaged\nfrom: package\n");

    YamlConfig cfg("p");
    EXPECT_EQ(cfg.file_path(), text(packaged));
    // Before the first change the read path and the write path differ: reads come from the
    // package, while writes are aimed at the work directory.
    EXPECT_EQ(cfg.write_path(), text(config_dir() / "p.yml"));
    EXPECT_EQ(cfg.get("from"), YamlNode("package"));
    EXPECT_FALSE(fs::exists(config_dir() / "p.yml"));

    cfg.update("k", "v");
    // The "# packaged" comment is missing from the result because saving writes out the parsed
    // values, not the original text.
    EXPECT_EQ(read_text_file(config_dir() / "p.yml"), "from: package\nk: v\n");
    EXPECT_EQ(read_text_file(packaged), "# packaged\nfrom: package\n");
    EXPECT_EQ(cfg.file_path(), text(config_dir() / "p.yml"));
    // Once the copy is made its source is cleared, and reads and writes use the same file.
    EXPECT_FALSE(cfg.copy_on_write_source().has_value());

    YamlConfig again("p");  // later objects read the work-directory copy
    EXPECT_EQ(again.file_path(), text(config_dir() / "p.yml"));
    EXPECT_EQ(again.get("k"), YamlNode("v"));
}

TEST_F(YamlConfigTest, PreferBundledReadsThePackageOverTheWorkDirectoryCopy) {
    PackagedResources pkg(package_root_.path());
    korvane::os_utils::set_work_dir(twd_.path());
    write_text_file(pkg.resources() / "config" / "b.yml", "from: package\n");
    write_text_file(config_dir() / "b.yml", "from: work\n");

    YamlConfigOptions o;
    o.prefer_bundled_config = true;
    YamlConfig bundled("b", o);
    EXPECT_EQ(bundled.get("from"), YamlNode("package"));
    EXPECT_EQ(bundled.write_path(), text(config_dir() / "b.yml"));
    // With default options the order is reversed: the work-directory copy wins over the packaged
    // file.
    EXPECT_EQ(YamlConfig("b").get("from"), YamlNode("work"));

    // The work-directory file already exists: the first save simply overwrites it.
    bundled.update("k", 1);
    // The saved content is what was loaded from the package plus the new key, so "from: work" is
    // lost.
    EXPECT_EQ(read_text_file(config_dir() / "b.yml"), "from: package\nk: 1\n");
}

TEST_F(YamlConfigTest, MissingCopySourceIsLoggedAndRetriedOnTheNextSave) {
    PackagedResources pkg(package_root_.path());
    korvane::os_utils::set_work_dir(twd_.path());
    const fs::path packaged = pkg.resources() / "config" / "c.yml";
    write_text_file(packaged, "from: package\n");
    YamlConfig cfg("c");
    // The config has already loaded its values, so removing the file now breaks only the copy that
    // the first save needs.
    fs::remove(packaged);

    LogCapture log;
    cfg.update("k", 1);
    // The failure is logged once as an error with both paths; update itself does not throw.
    EXPECT_EQ(log.count(LogLevel::Error, "复制配置文件失败 来源文件不存在 source=" + text(packaged) +
                                             " write_path=" + text(config_dir() / "c.yml")),
              1);
    EXPECT_FALSE(fs::exists(config_dir() / "c.yml"));
    // The source stays recorded after the failed copy, which is what lets a later save try again.
    EXPECT_EQ(cfg.copy_on_write_source(), text(packaged));

    write_text_file(packaged, "from: package\n");
    cfg.save();
    // No second update was needed: k: 1 had stayed in memory through the failed save and is
    // written by this one.
    EXPECT_EQ(read_text_file(config_dir() / "c.yml"), "from: package\nk: 1\n");
}

TEST_F(YamlConfigTest, PlainConfigWithoutAnyFileStartsEmpty) {
    korvane::os_utils::set_work_dir(twd_.path());
    YamlConfig cfg("fresh");
    // The path names where the file would go; constructing the config does not create it.
    EXPECT_EQ(cfg.file_path(), text(config_dir() / "fresh.yml"));
    EXPECT_FALSE(cfg.is_file_exists());
    EXPECT_FALSE(cfg.get_prop("anything").has_value());  // no named getters in the base class
    EXPECT_FALSE(fs::exists(config_dir() / "fresh.yml"));
}

}  // namespace
