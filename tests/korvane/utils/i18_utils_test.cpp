#include "korvane/utils/i18_utils.h"

#include "fixtures/log_i18_support.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/mo_catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace korvane::i18_utils {
namespace {

using test::log_i18::read_file;
using test::log_i18::RecordCollector;
using test::TempWorkDir;
using test::log_i18::write_file;
namespace fs = std::filesystem;

const fs::path kSamplePo = fs::path(KR_TEST_FIXTURES_DIR) / "i18" / "sample_en.po";

// Compiles a .po file with msgfmt; big_endian picks the byte order of the result.
fs::path compile_po(const fs::path& po, const fs::path& mo, std::optional<bool> big_endian = std::nullopt) {
    fs::create_directories(mo.parent_path());
    std::string cmd = "msgfmt";
    if (big_endian) {
        cmd += *big_endian ? " --endianness=big" : " --endianness=little";
    }
    cmd += " -o '" + mo.string() + "' '" + po.string() + "'";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return mo;
}

void put_u32(std::string& out, std::uint32_t v, bool big_endian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

// A catalogue written by hand: header, both tables, then the NUL-terminated strings.
std::string make_mo(const std::vector<std::pair<std::string, std::string>>& entries, bool big_endian) {
    const auto n = static_cast<std::uint32_t>(entries.size());
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + 8 * n;
    std::uint32_t next = translations + 8 * n;
    std::string tables_o, tables_t, strings;
    for (const auto& [id, str] : entries) {
        put_u32(tables_o, static_cast<std::uint32_t>(id.size()), big_endian);
        put_u32(tables_o, next, big_endian);
        strings += id;
        strings.push_back('\0');
        next += static_cast<std::uint32_t>(id.size() + 1);
    }
    for (const auto& [id, str] : entries) {
        put_u32(tables_t, static_cast<std::uint32_t>(str.size()), big_endian);
        put_u32(tables_t, next, big_endian);
        strings += str;
        strings.push_back('\0');
        next += static_cast<std::uint32_t>(str.size() + 1);
    }
    std::string out;
    put_u32(out, MoCatalogue::MAGIC, big_endian);
    put_u32(out, 0, big_endian);  // revision
    put_u32(out, n, big_endian);
    put_u32(out, originals, big_endian);
    put_u32(out, translations, big_endian);
    put_u32(out, 0, big_endian);  // no hash table
    put_u32(out, 0, big_endian);
    return out + tables_o + tables_t + strings;
}

void set_u32(std::string& data, std::size_t offset, std::uint32_t v) {
    std::string word;
    put_u32(word, v, false);
    data.replace(offset, 4, word);
}

void expect_sample_lookups(const MoCatalogue& catalogue) {
    const std::pair<std::string, std::string> cases[] = {
        {"自动", "Auto"},
        {"默认", "Default"},
        {"确认配置", "Confirm settings"},
        {"多行\n文本", "Multi\nline"},
        {"文件", "文件"},                  // only known with a context
        {"{} 个文件", "{} 个文件"},        // a plural entry isn't a singular translation
        {"模糊", "模糊"},                  // fuzzy entries aren't compiled
        {"未翻译", "未翻译"},
        {"不在目录里", "不在目录里"},
    };
    for (const auto& [msgid, expected] : cases) {
        EXPECT_EQ(catalogue.gettext(msgid), expected) << msgid;
    }
    EXPECT_EQ(catalogue.lookup("菜单\x04文件"), std::optional<std::string_view>("File (menu)"));
    EXPECT_EQ(catalogue.charset(), "utf-8");
    EXPECT_EQ(catalogue.header_field("language"), std::optional<std::string>("en"));
}

TEST(MoCatalogueTest, ReadsMsgfmtOutputInBothByteOrders) {
    TempWorkDir work;
    for (const bool big : {false, true}) {
        const auto mo = compile_po(kSamplePo, work.path() / (big ? "big.mo" : "little.mo"), big);
        const std::string data = read_file(mo);
        ASSERT_GE(data.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(data[0]), big ? 0x95 : 0xde);
        std::string error;
        auto catalogue = MoCatalogue::load_file(mo, &error);
        ASSERT_NE(catalogue, nullptr) << error;
        expect_sample_lookups(*catalogue);
    }
}

TEST(MoCatalogueTest, ReadsHandWrittenCatalogues) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"", "Content-Type: text/plain; charset=UTF-8\n"},
        {"源配置", "Source settings"},
        {"完成", "Done"},
        {"空", ""},
    };
    for (const bool big : {false, true}) {
        std::string error;
        auto catalogue = MoCatalogue::parse(make_mo(entries, big), &error);
        ASSERT_TRUE(catalogue.has_value()) << error;
        EXPECT_EQ(catalogue->size(), 3u);
        EXPECT_EQ(catalogue->gettext("源配置"), "Source settings");
        EXPECT_EQ(catalogue->gettext("完成"), "Done");
        EXPECT_EQ(catalogue->gettext("空"), "空");
        EXPECT_EQ(catalogue->charset(), "utf-8");
    }
    auto empty = MoCatalogue::parse(make_mo({}, false));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->charset(), "");
}

TEST(MoCatalogueTest, RejectsDamagedData) {
    const std::string valid = make_mo({{"源配置", "Source settings"}, {"完成", "Done"}}, false);
    ASSERT_TRUE(MoCatalogue::parse(valid).has_value());
    // header words: 0 magic, 4 revision, 8 count, 12 originals, 16 translations; first table entry at 28
    struct Case {
        const char* what;
        std::string data;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", ""});
    cases.push_back({"shorter than the header", valid.substr(0, 19)});
    {
        std::string d = valid;
        d[0] = 'X';
        cases.push_back({"wrong magic", d});
    }
    {
        std::string d = valid;
        set_u32(d, 4, 2u << 16);
        cases.push_back({"unknown major revision", d});
    }
    {
        std::string d = valid;
        set_u32(d, 8, 0xFFFFFFFFu);
        cases.push_back({"huge entry count", d});
    }
    {
        std::string d = valid;
        set_u32(d, 12, static_cast<std::uint32_t>(valid.size()) - 4);
        cases.push_back({"original table past the end", d});
    }
    {
        std::string d = valid;
        set_u32(d, 16, 0xFFFFFFF8u);
        cases.push_back({"translation table offset wrapping", d});
    }
    {
        std::string d = valid;
        set_u32(d, 28 + 4, static_cast<std::uint32_t>(valid.size()));
        cases.push_back({"string offset at the end", d});
    }
    {
        std::string d = valid;
        set_u32(d, 28, 0xFFFFFFF0u);
        cases.push_back({"string length wrapping", d});
    }
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(MoCatalogue::parse(c.data, &error).has_value()) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(MoCatalogueTest, EveryTruncationOfARealFileIsRejected) {
    TempWorkDir work;
    const std::string data = read_file(compile_po(kSamplePo, work.path() / "x.mo"));
    ASSERT_TRUE(MoCatalogue::parse(data).has_value());
    // the last byte is the final string's terminator, which the lengths don't cover
    for (std::size_t cut = 0; cut + 1 < data.size(); ++cut) {
        EXPECT_FALSE(MoCatalogue::parse(std::string_view(data).substr(0, cut)).has_value()) << cut;
    }
}

// ---- lookup through the work directory ------------------------------------------------------

// Each test uses its own domain: the catalogue cache lives as long as the process.
std::string unique_domain(const std::string& stem) {
    static std::atomic<int> counter{0};
    return "t_" + stem + "_" + std::to_string(counter.fetch_add(1));
}

class I18Test : public ::testing::Test {
protected:
    I18Test() {
        log_utils::LoggerConfig config;
        config.add_console_handler = false;
        log_utils::configure_logger(log_utils::get_logger(), config);
    }
    ~I18Test() override {
        update_default_lang("zh");
        work_.reset();
        log_utils::configure_logger(log_utils::get_logger(), log_utils::LoggerConfig{});
    }
    fs::path catalogue_path(const std::string& lang, const std::string& domain) const {
        return work_->path() / "assets" / "text" / "output" / lang / "LC_MESSAGES" / (domain + ".mo");
    }
    fs::path install_sample(const std::string& lang, const std::string& domain) const {
        return compile_po(kSamplePo, catalogue_path(lang, domain));
    }

    std::unique_ptr<TempWorkDir> work_ = std::make_unique<TempWorkDir>();
};

TEST_F(I18Test, GtTranslatesThroughTheCatalogueOfTheLanguage) {
    const auto domain = unique_domain("gt");
    install_sample("en", domain);

    EXPECT_EQ(gt("自动", domain, "en"), "Auto");
    EXPECT_EQ(gt("自动", domain, "zh"), "自动");  // no catalogue for zh
    EXPECT_EQ(gt("没有这条", domain, "en"), "没有这条");
    EXPECT_EQ(gt("", domain, "en"), "");
    EXPECT_EQ(gt(std::string_view(), domain, "en"), "");
    const char* no_text = nullptr;  // a null text gives the empty text, not a crash
    EXPECT_EQ(gt(no_text, domain, "en"), "");
    EXPECT_EQ(gt(nullptr), "");
    EXPECT_EQ(gt("自动", unique_domain("none"), "en"), "自动");

    EXPECT_EQ(coalesce_gt(std::nullopt, "默认", domain, "en"), "Default");
    EXPECT_EQ(coalesce_gt(std::string("自动"), "默认", domain, "en"), "Auto");
    EXPECT_EQ(coalesce_gt(std::string(""), "默认", domain, "en"), "");
    EXPECT_EQ(coalesce_gt(std::nullopt, "", domain, "en"), "");

    // without a language, the default one
    EXPECT_EQ(get_default_lang(), "zh");
    EXPECT_EQ(gt("自动", domain), "自动");
    update_default_lang("en");
    EXPECT_EQ(get_default_lang(), "en");
    EXPECT_EQ(gt("自动", domain), "Auto");
    EXPECT_EQ(coalesce_gt(std::nullopt, "默认", domain), "Default");
}

TEST_F(I18Test, TheCacheRemembersMissingCataloguesAndNeverReloads) {
    const auto missing = unique_domain("missing");
    EXPECT_EQ(get_translations(missing, "en"), nullptr);
    EXPECT_EQ(gt("自动", missing, "en"), "自动");
    install_sample("en", missing);
    EXPECT_NE(get_translations(missing, "en"), nullptr);  // the loader itself sees the new file
    EXPECT_EQ(gt("自动", missing, "en"), "自动");           // the cache doesn't

    const auto loaded = unique_domain("loaded");
    const auto mo = install_sample("en", loaded);
    EXPECT_EQ(gt("自动", loaded, "en"), "Auto");
    write_file(mo, make_mo({{"自动", "Automatic"}}, false));
    EXPECT_EQ(gt("自动", loaded, "en"), "Auto");
}

TEST_F(I18Test, DamagedCatalogueCountsAsNoneAndIsLoggedOnce) {
    const auto domain = unique_domain("damaged");
    const std::string valid = read_file(install_sample("en", domain));
    write_file(catalogue_path("en", domain), valid.substr(0, valid.size() / 2));

    RecordCollector collected;
    auto logger = log_utils::get_logger();
    auto receiver = log_utils::attach_receiver(logger, collected.callback());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (gt("自动", domain, "en") != "自动") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    log_utils::detach_receiver(logger, receiver);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(collected.count_containing(domain + ".mo"), 1) << testing::PrintToString(collected.messages());
}

TEST_F(I18Test, CatalogueInAnotherCharsetIsIgnored) {
    const auto domain = unique_domain("charset");
    write_file(catalogue_path("en", domain),
               make_mo({{"", "Content-Type: text/plain; charset=GBK\n"}, {"auto", "Auto"}}, false));
    EXPECT_EQ(get_translations(domain, "en"), nullptr);
    EXPECT_EQ(gt("auto", domain, "en"), "auto");
}

TEST_F(I18Test, WorkDirectoryCataloguesHideThePackagedOnes) {
    const fs::path packaged = fs::path(KR_STAGED_RESOURCES_DIR) / "assets" / "text" / "output" / "en" /
                              "LC_MESSAGES" / "ui.mo";
    ASSERT_TRUE(fs::exists(packaged)) << "the build stages the compiled catalogues";
    auto staged = get_translations("ui", "en");
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->charset(), "utf-8");

    fs::create_directories(work_->path() / "assets" / "text" / "output");
    EXPECT_EQ(get_translations("ui", "en"), nullptr);
    EXPECT_FALSE(fs::exists(catalogue_path("en", "ui")));
}

// ---- language detection -----------------------------------------------------------------------

// The locale variables, cleared for the test and put back afterwards.
class ScopedLocaleEnv {
public:
    ScopedLocaleEnv() {
        for (const char* name : kNames) {
            test::log_i18::unset_env(name);
        }
    }
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

private:
    test::log_i18::ScopedEnv lc_all_{"LC_ALL"};
    test::log_i18::ScopedEnv lc_messages_{"LC_MESSAGES"};
    test::log_i18::ScopedEnv lang_{"LANG"};
};

TEST(DetectLanguage, FollowsTheUserLocale) {
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* expected;
    };
    const Case cases[] = {
        {"zh_CN.UTF-8", nullptr, nullptr, "zh"},
        {nullptr, nullptr, "zh_TW.UTF-8", "zh"},
        {nullptr, "zh_HK", "en_US.UTF-8", "zh"},
        {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", "en"},
        {nullptr, nullptr, "en_US.UTF-8", "en"},
        {nullptr, nullptr, "C", "en"},
        {nullptr, nullptr, "de_DE", "en"},
        {nullptr, nullptr, nullptr, "en"},  // no locale named at all
    };
    for (const auto& c : cases) {
        ScopedLocaleEnv env;
        const char* values[] = {c.lc_all, c.lc_messages, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i] != nullptr) {
                test::log_i18::set_env(ScopedLocaleEnv::kNames[i], values[i]);
            }
        }
        EXPECT_EQ(detect_language(), c.expected)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

TEST_F(I18Test, EnglishLocaleSwitchesTheTextsToEnglish) {
    const auto domain = unique_domain("startup");
    install_sample("en", domain);
    ScopedLocaleEnv env;
    test::log_i18::set_env("LANG", "en_US.UTF-8");
    detect_and_set_default_language();
    EXPECT_EQ(get_default_lang(), "en");
    EXPECT_EQ(gt("确认配置", domain), "Confirm settings");

    test::log_i18::set_env("LANG", "zh_CN.UTF-8");
    detect_and_set_default_language();
    EXPECT_EQ(get_default_lang(), "zh");
    EXPECT_EQ(gt("确认配置", domain), "确认配置");
}

}  // namespace
}  // namespace korvane::i18_utils
