#include "korvane/utils/yaml_utils.h"

#include <gtest/gtest.h>

#include "fixtures/text_file.h"
#include "fixtures/yaml_print.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using korvane::yaml_utils::dump;
using korvane::yaml_utils::resolve_plain_scalar;
using korvane::yaml_utils::safe_load;
using korvane::yaml_utils::YamlError;
using korvane::yaml_utils::YamlMapping;
using korvane::yaml_utils::YamlNode;
using korvane::yaml_utils::YamlSequence;
using korvane::yaml_utils::YamlTimestamp;

std::string read_fixture(const std::string& rel) {
    std::ifstream in(std::string(KR_TEST_FIXTURES_DIR) + "/config/yaml/" + rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

YamlTimestamp date(int y, int m, int d) {
    YamlTimestamp t;
    t.year = y;
    t.month = m;
    t.day = d;
    return t;
}

YamlTimestamp datetime(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> off) {
    YamlTimestamp t = date(y, mo, d);
    t.has_time = true;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.microsecond = us;
    t.utc_offset_minutes = off;
    return t;
}

YamlNode map_of(std::initializer_list<std::pair<YamlNode, YamlNode>> entries) {
    YamlMapping m;
    for (const auto& [k, v] : entries) {
        m.set(k, v);
    }
    return YamlNode(m);
}

// Plain scalars resolve by YAML 1.1 rules, as the usual Python safe loader does.
TEST(YamlResolverTest, PlainScalarsResolveLikeTheUsualSafeLoader) {
    struct Case {
        const char* text;
        YamlNode expected;
    };
    const Case cases[] = {
        {"yes", true}, {"No", false}, {"TRUE", true}, {"off", false}, {"On", true}, {"y", "y"}, {"n", "n"},
        {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr},
        {"0", 0}, {"-0", 0}, {"+12", 12}, {"1_000", 1000}, {"0b1010", 10}, {"-0b11", -3}, {"017", 15},
        {"0o17", "0o17"}, {"08", "08"}, {"0x1F", 31}, {"0x_1f", 31}, {"1:30", 90}, {"-1:30:05", -5405},
        {"190:20:30", 685230}, {"12:30", 750}, {"1__0", 10}, {"0_", 0}, {"0b", "0b"}, {"_1", "_1"},
        {"1.5", 1.5}, {"1.", 1.0}, {".5", 0.5}, {"-.5", "-.5"}, {"+1.5e+3", 1500.0}, {"1e5", "1e5"},
        {"1.0e5", "1.0e5"}, {"6.8523015e+5", 685230.15}, {"1:30.5", 90.5}, {"1_2.3_4", 12.34}, {"0.0", 0.0},
        {"3.14.15", "3.14.15"}, {"abc", "abc"},
        {".inf", std::numeric_limits<double>::infinity()}, {"-.Inf", -std::numeric_limits<double>::infinity()},
        {"+.INF", std::numeric_limits<double>::infinity()},
        {"2001-12-14", date(2001, 12, 14)}, {"2001-1-4", "2001-1-4"},
        {"2001-12-14t21:59:43.10-05:00", datetime(2001, 12, 14, 21, 59, 43, 100000, -300)},
        {"2001-12-14 21:59:43.10 -5", datetime(2001, 12, 14, 21, 59, 43, 100000, -300)},
        {"2001-12-15T02:59:43.1Z", datetime(2001, 12, 15, 2, 59, 43, 100000, 0)},
        {"2001-12-14 2:59:43", datetime(2001, 12, 14, 2, 59, 43, 0, std::nullopt)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_plain_scalar(c.text), c.expected) << "text: '" << c.text << "'";
    }
    EXPECT_TRUE(std::isnan(resolve_plain_scalar(".nan").as_float()));
    EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").as_float()));
}

TEST(YamlLoadTest, QuotingTagsAliasesAndMergeKeys) {
    const YamlNode doc = safe_load(
        "quoted: '123'\n"
        "dq: \"yes\"\n"
        "tagged_str: !!str 0x10\n"
        "tagged_int: !!int '42'\n"
        "bang: ! 12\n"
        "base: &b {x: 1, y: 2}\n"
        "merged:\n"
        "  <<: *b\n"
        "  y: 3\n"
        "  z: 4\n"
        "multi_merge:\n"
        "  <<: [{a: 1}, {a: 2, b: 2}]\n"
        "alias: *b\n"
        "dup: 1\n"
        "dup: 2\n"
        "7: seven\n");
    EXPECT_EQ(doc.find("quoted")->as_string(), "123");
    EXPECT_EQ(doc.find("dq")->as_string(), "yes");
    EXPECT_EQ(doc.find("tagged_str")->as_string(), "0x10");
    EXPECT_EQ(doc.find("tagged_int")->as_int(), 42);
    EXPECT_EQ(doc.find("bang")->as_string(), "12");
    EXPECT_EQ(*doc.find("merged"), map_of({{"x", 1}, {"y", 3}, {"z", 4}}));
    // merged keys come first, in their own order
    EXPECT_EQ(doc.find("merged")->as_mapping().begin()->key, YamlNode("x"));
    // earlier mappings in a merge list win over later ones
    EXPECT_EQ(*doc.find("multi_merge"), map_of({{"a", 1}, {"b", 2}}));
    EXPECT_EQ(*doc.find("alias"), map_of({{"x", 1}, {"y", 2}}));
    // a repeated key keeps its first position and its last value
    EXPECT_EQ(doc.find("dup")->as_int(), 2);
    EXPECT_EQ(*doc.as_mapping().find(YamlNode(7)), YamlNode("seven"));
    EXPECT_EQ(doc.find("7"), nullptr);  // the key is an integer, not a text
}

TEST(YamlLoadTest, EmptyAndCommentOnlyDocumentsAreNull) {
    EXPECT_TRUE(safe_load("").is_null());
    EXPECT_TRUE(safe_load("# only a comment\n\n# another\n").is_null());
    EXPECT_EQ(safe_load("\xEF\xBB\xBFk: v\n"), map_of({{"k", "v"}}));  // a UTF-8 byte-order mark is skipped
}

TEST(YamlLoadTest, RejectsWhatTheSafeLoaderRejects) {
    const char* bad[] = {
        "k: [1, 2\n",                 // unterminated flow sequence
        "a: b: c\n",                  // mapping values not allowed here
        "k: \xff\xfe\n",              // invalid UTF-8
        "---\na: 1\n---\nb: 2\n",     // two documents
        "k: !!python/object:os.system x\n",
        "k: !custom x\n",
        "k: *nowhere\n",              // undefined alias
        "k: =\n",                     // the value indicator has no constructor
        "k: !!int abc\n",
        "k: 2001-02-30\n",            // not a calendar date
        "? [a, b]\n: v\n",            // a sequence as a key
        "<<: 5\n",                    // merge of a scalar
    };
    for (const char* text : bad) {
        EXPECT_THROW(safe_load(text), YamlError) << text;
    }
}

TEST(YamlLoadTest, AliasExpansionBombIsRefused) {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) {
            text += (j ? ", *a" : "*a") + std::to_string(i - 1);
        }
        text += "]\n";
    }
    EXPECT_THROW(safe_load(text), YamlError);
}

// A file written by the usual Python dumper (allow_unicode, unsorted keys) loads as
// that tool loads it, and our writer reproduces it byte for byte.
TEST(YamlDumpTest, DumperStyleFileLoadsAndReEmitsByteIdentical) {
    const std::string text = read_fixture("dumper_style.yml");
    ASSERT_FALSE(text.empty());
    const YamlNode doc = safe_load(text);

    const YamlNode expected = map_of({
        {"name", "中文 项目"}, {"num_text", "123"}, {"float_text", "1.5"}, {"bool_text", "yes"},
        {"null_text", "null"}, {"empty", ""}, {"tilde", "~"}, {"date_text", "2024-01-02"},
        {"spaces", " lead and trail "}, {"colon", "a: b"}, {"hash", "a #b"}, {"multi", "line1\nline2\n"},
        {"octal_like", "0o17"}, {"sexa", "1:30"}, {"eq", "="}, {"merge", "<<"}, {"int", 42}, {"neg", -7},
        {"float", 1.5}, {"big_float", 1e16}, {"small", 1e-05}, {"inf", std::numeric_limits<double>::infinity()},
        {"bool", true}, {"none", nullptr}, {"list", YamlSequence{1, "two", map_of({{"k", "v"}})}},
        {"empty_map", YamlNode::mapping()}, {"empty_list", YamlNode::sequence()},
        {"nested", map_of({{"a", map_of({{"b", YamlSequence{true, "on"}}})}})},
        {"ts", datetime(2001, 12, 14, 21, 59, 43, 100000, -300)}, {"d", date(2002, 12, 14)},
        {"url", "https://example.com/a?b=c"}, {"long", [] {
             std::string s;
             for (int i = 0; i < 30; ++i) s += "word ";
             return s;
         }()},
        {"star", "*x"}, {"dash", "- x"}, {"quote", "it's"}, {"tab", "a\tb"}, {"bell", "x\ay"}, {5, "int key"},
    });
    EXPECT_EQ(doc, expected);
    // key order is the file's
    std::vector<std::string> keys;
    for (const auto& e : doc.as_mapping()) keys.push_back(e.key.scalar_text());
    EXPECT_EQ(keys.front(), "name");
    EXPECT_EQ(keys.back(), "5");
    EXPECT_EQ(dump(doc, "\n"), text);
}

TEST(YamlDumpTest, TrickyStringsRoundTripAsText) {
    const char* strings[] = {
        "123", "-1.5", "1e5", "0x1F", "0o17", "1:30", "yes", "No", "on", "OFF", "true", "null", "~", "",
        "2024-01-02", "2001-12-14 21:59:43", " lead", "trail ", "a: b", "a:b", "- x", "? q", "#c", "x #c",
        "&anchor", "*alias", "!tag", "%p", "@at", "`tick", "{a}", "[a]", "'single'", "\"double\"", "=", "<<",
        "中文 测试：值", "line1\nline2", "trailing newline\n", "\n", " ", "tab\there", "back\\slash",
        "emoji 😀", "\x01control", "https://example.com/x?y=1#z",
    };
    YamlMapping m;
    for (const char* s : strings) {
        m.set(std::string("k_") + std::to_string(m.size()), YamlNode(s));
    }
    const YamlNode doc(m);
    for (const char* le : {"\n", "\r\n"}) {
        const std::string text = dump(doc, le);
        EXPECT_EQ(safe_load(text), doc) << text;
    }
    // Chinese text is written as is, not escaped
    EXPECT_NE(dump(doc, "\n").find("中文 测试：值"), std::string::npos);
}

TEST(YamlDumpTest, NonTextValuesRoundTripWithTheirKinds) {
    const YamlNode doc = map_of({
        {"i", 9223372036854775807LL}, {"n", -42}, {"f", 0.1}, {"f2", 1e-7}, {"f3", 123456789012345678.0},
        {"f4", -0.0}, {"ni", -std::numeric_limits<double>::infinity()}, {"b", false}, {"z", nullptr},
        {"d", date(1999, 1, 31)}, {"dt", datetime(2020, 2, 29, 23, 5, 1, 7, 330)},
        {"seq", YamlSequence{YamlSequence{1, 2}, YamlNode::mapping(), map_of({{"a", YamlSequence{}}})}},
    });
    EXPECT_EQ(safe_load(dump(doc, "\n")), doc);
}

TEST(YamlDumpTest, LayoutAndLineEnds) {
    const YamlNode doc = map_of({{"a", map_of({{"b", YamlSequence{1, "x"}}})}, {"e", YamlNode::mapping()}});
    EXPECT_EQ(dump(doc, "\n"), "a:\n  b:\n  - 1\n  - x\ne: {}\n");
    EXPECT_EQ(dump(doc, "\r\n"), "a:\r\n  b:\r\n  - 1\r\n  - x\r\ne: {}\r\n");
    EXPECT_EQ(dump(YamlNode::mapping(), "\n"), "{}\n");
    EXPECT_EQ(dump(YamlSequence{"a"}, "\n"), "- a\n");
    EXPECT_THROW(dump(map_of({{"k", "bad \xff utf8"}}), "\n"), YamlError);
}

TEST(YamlNodeTest, MappingKeepsOrderAndComparesWithoutIt) {
    YamlMapping m;
    m.set("b", 1);
    m.set("a", 2);
    m.set("b", 3);  // replaced in place
    m["c"] = "new";
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(e.key.as_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(m.find("b")->as_int(), 3);
    EXPECT_EQ(YamlNode(m), map_of({{"c", "new"}, {"a", 2}, {"b", 3}}));
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    // kinds never compare equal across, NaN never equals itself
    EXPECT_NE(YamlNode(1), YamlNode(1.0));
    EXPECT_NE(YamlNode(1), YamlNode(true));
    EXPECT_NE(YamlNode("1"), YamlNode(1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(YamlNode(nan), YamlNode(nan));
}

// Hostile settings files: each shape must end as a YamlError (the caller's
// "use defaults" path), never as a crash or gigabytes of memory.
TEST(YamlLoadTest, HostileNestingAndAnchorsAreRefused) {
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // anchors on every level of a deep chain, each level holding many scalars: the
    // stored anchor copies alone add up to more than the alias budget
    std::string anchored;
    for (int level = 0; level < 127; ++level) {
        anchored += "&a" + std::to_string(level) + " [" + repeat("x, ", 400);
    }
    anchored += "x" + repeat("]", 127) + "\n";
    // the "billion laughs": nine levels, each nine aliases of the one before
    std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int level = 1; level < 10; ++level) {
        const std::string prev = "*l" + std::to_string(level - 1);
        laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + repeat(prev + ", ", 8) +
                  prev + "]\n";
    }
    // the same through merge keys
    std::string merges = "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8}\n";
    for (int level = 1; level < 10; ++level) {
        const std::string prev = "*m" + std::to_string(level - 1);
        merges += "m" + std::to_string(level) + ": &m" + std::to_string(level) + " {";
        for (int k = 0; k < 9; ++k) merges += "k" + std::to_string(k) + ": " + prev + ", ";
        merges += "<<: " + prev + "}\n";
    }
    // an alias does not escape the depth bound: 100 levels whose innermost value
    // is an alias of a 100-level anchor
    const std::string deep_alias = "a: &d " + repeat("[", 100) + repeat("]", 100) + "\nb: " + repeat("[", 100) +
                                   "*d" + repeat("]", 100) + "\n";
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"flow sequences, 100000 levels", repeat("[", 100000) + repeat("]", 100000), "nesting deeper"},
        {"flow mappings, 100000 levels", repeat("{a: ", 100000) + "x" + repeat("}", 100000), "nesting deeper"},
        {"block sequences, 20000 levels", repeat("- ", 20000) + "x\n", "nesting deeper"},
        {"one level past the bound",
         repeat("[", korvane::yaml_utils::MAX_NESTING_DEPTH + 1) + repeat("]", korvane::yaml_utils::MAX_NESTING_DEPTH + 1),
         "nesting deeper"},
        {"alias expanding past the bound", deep_alias, "nesting deeper"},
        {"nested anchors", anchored, "anchors and aliases expand to more than"},
        {"billion laughs", laughs, "anchors and aliases expand to more than"},
        {"billion laughs through merge keys", merges, "anchors and aliases expand to more than"},
    };
    for (const auto& c : cases) {
        try {
            safe_load(c.text);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const YamlError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // the bound itself still loads, and shallow anchors still expand
    EXPECT_NO_THROW(safe_load(repeat("[", korvane::yaml_utils::MAX_NESTING_DEPTH) +
                              repeat("]", korvane::yaml_utils::MAX_NESTING_DEPTH)));
    EXPECT_EQ(safe_load("a: &x [&y {k: 1}]\nb: *x\nc: *y\n"),
              map_of({{"a", YamlSequence{map_of({{"k", 1}})}},
                      {"b", YamlSequence{map_of({{"k", 1}})}},
                      {"c", map_of({{"k", 1}})}}));
}

// Big files that are no bombs load: a flat mapping of more keys than a million nodes,
// and a hundred thousand aliases of a small mapping. Each budget names itself when it
// is what stops a load: the text's own nodes make a file too large, expansions count
// against the alias budget only.
TEST(YamlLoadTest, LargeFilesLoadAndEachBudgetSaysWhatStoppedIt) {
    std::string flat;
    for (int i = 0; i < 600'000; ++i) flat += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    const YamlNode flat_doc = safe_load(flat);
    ASSERT_EQ(flat_doc.as_mapping().size(), 600'000u);
    EXPECT_EQ(flat_doc.find("key599999")->as_int(), 599999);

    std::string aliases = "base: &base {proxy_type: personal, port: 7890, host: 127.0.0.1, user: me, retry: 3, "
                          "timeout: 30, verify: true, mirror: a, branch: main, lang: zh}\n";
    for (int i = 0; i < 100'000; ++i) aliases += "p" + std::to_string(i) + ": *base\n";
    const YamlNode alias_doc = safe_load(aliases);
    ASSERT_EQ(alias_doc.as_mapping().size(), 100'001u);
    EXPECT_EQ(*alias_doc.find("p99999"), *alias_doc.find("base"));
    EXPECT_EQ(alias_doc.find("p99999")->find("port")->as_int(), 7890);

    // the same shapes against small budgets: 7 nodes of text, 2 aliases of 3 nodes
    const korvane::yaml_utils::LoadLimits small{7, 8};
    const struct {
        const char* name;
        std::string text;
        const char* reason;  // empty: loads
    } cases[] = {
        {"text at the budget", "{a: 1, b: 2, c: 3}", ""},
        {"one node of text more", "{a: 1, b: 2, c: 3, d: 4}", "file too large (more than 7 nodes)"},
        {"aliases within both", "a: &x [1, 2]\nb: *x\n", ""},  // 6 nodes of text, 3 + 3 of the alias
        {"one expansion more", "a: &x [1, 2]\nb: *x\nc: *x\n", "anchors and aliases expand to more than 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.reason == '\0') {
            EXPECT_NO_THROW(safe_load(c.text, small));
            continue;
        }
        try {
            safe_load(c.text, small);
            ADD_FAILURE() << "loaded";
        } catch (const YamlError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // the defaults are the product's budgets
    EXPECT_EQ(korvane::yaml_utils::LoadLimits{}.max_nodes, korvane::yaml_utils::MAX_DOCUMENT_NODES);
    EXPECT_EQ(korvane::yaml_utils::LoadLimits{}.max_alias_nodes, korvane::yaml_utils::MAX_ALIAS_NODES);
}

// Windows editors save "Unicode" as UTF-16 with a byte-order mark; such a file reads
// like its UTF-8 form. Broken UTF-16 is refused.
TEST(YamlLoadTest, Utf16WithAByteOrderMarkReadsLikeUtf8) {
    const auto& utf16 = korvane::test::utf16_with_bom;
    const YamlNode expected = map_of({{"name", "值 \U0001F600"}, {"list", YamlSequence{1, "é"}}});
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        EXPECT_EQ(safe_load(utf16(u"name: 值 \U0001F600\r\nlist:\r\n- 1\r\n- é\r\n", big_endian)), expected);
        EXPECT_EQ(safe_load(utf16(u"# only a comment\n", big_endian)), YamlNode());
    }
    const struct {
        const char* name;
        std::string bytes;
    } broken[] = {
        {"odd byte count", std::string("\xFF\xFE" "a\0:\0 \0b", 9)},
        {"lone high surrogate", utf16(u"a: ", false) + std::string("\x3D\xD8", 2)},
        {"lone low surrogate", std::string("\xFE\xFF\xDE\x00\x00\x0A", 6)},
        {"high surrogate before another", std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8)},
    };
    for (const auto& b : broken) {
        EXPECT_THROW(safe_load(b.bytes), YamlError) << b.name;
    }
}

// Editors on Windows start UTF-8 files with a byte-order mark.
TEST(YamlLoadTest, LeadingByteOrderMarkIsSkipped) {
    EXPECT_EQ(safe_load("\xEF\xBB\xBF" "name: 值\nn: 1\n"), map_of({{"name", "值"}, {"n", 1}}));
    EXPECT_EQ(safe_load("\xEF\xBB\xBF" "# only a comment\n"), YamlNode());
    // the writer never adds one
    EXPECT_EQ(dump(map_of({{"a", 1}}), "\n").rfind("\xEF\xBB\xBF", 0), std::string::npos);
}

// Integers beyond 64 bits keep their exact text through a load and a save.
TEST(YamlDumpTest, IntegersBeyond64BitsAreKeptExactly) {
    const char* texts[] = {
        "id: 123456789012345678901234567890\n",
        "id: 18446744073709551616\n",
        "id: -9223372036854775809\n",
        "id: 0x1_0000_0000_0000_0000\n",
        "id: 99999999999999999999:30\n",
    };
    for (const char* text : texts) {
        const YamlNode doc = safe_load(text);
        EXPECT_FALSE(doc.find("id")->is_float()) << text;
        EXPECT_FALSE(doc.find("id")->is_string()) << text;
        EXPECT_EQ(dump(doc, "\n"), text);
        EXPECT_EQ(safe_load(dump(doc, "\n")), doc) << text;
    }
    // the 64-bit range itself stays a plain integer
    EXPECT_EQ(safe_load("a: 9223372036854775807\nb: -9223372036854775808\n"),
              map_of({{"a", std::numeric_limits<std::int64_t>::max()},
                      {"b", std::numeric_limits<std::int64_t>::min()}}));
    // a quoted big number stays text
    EXPECT_EQ(safe_load("id: '123456789012345678901234567890'\n"),
              map_of({{"id", "123456789012345678901234567890"}}));
}

// Characters outside the Basic Multilingual Plane are written as they are, like
// every other non-ASCII character, whatever style the scalar needs.
TEST(YamlDumpTest, CharactersBeyondTheBasicPlaneAreWrittenUnescaped) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"𠮷野家", "k: 𠮷野家\n"},
        {"emoji 😀 and 中文", "k: emoji 😀 and 中文\n"},
        {"😀", "k: 😀\n"},
        {"- 😀", "k: '- 😀'\n"},
        {"😀: x", "k: '😀: x'\n"},
        {"\x01😀", "k: \"\\x01😀\"\n"},
        // a private-use character of the plane the writer works in stays as it is too
        {"\xEE\x80\x80 😀 \xEF\xA3\xBF", "k: \xEE\x80\x80 😀 \xEF\xA3\xBF\n"},
    };
    for (const auto& c : cases) {
        const YamlNode doc = map_of({{"k", c.value}});
        EXPECT_EQ(dump(doc, "\n"), c.written) << c.value;
        EXPECT_EQ(safe_load(dump(doc, "\n")), doc) << c.value;
    }
    // many distinct characters, and as keys
    YamlMapping m;
    for (char32_t cp = 0x1F600; cp < 0x1F600 + 64; ++cp) {
        std::string ch;
        ch += static_cast<char>(0xF0 | (cp >> 18));
        ch += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        ch += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        ch += static_cast<char>(0x80 | (cp & 0x3F));
        m.set(ch, ch + "x");
    }
    const std::string text = dump(YamlNode(m), "\n");
    EXPECT_EQ(text.find("\\U"), std::string::npos) << text;
    EXPECT_EQ(safe_load(text), YamlNode(m));
}

// Text and integer keys are found through an index; it must follow every change.
TEST(YamlNodeTest, MappingIndexFollowsEveryChange) {
    YamlMapping m;
    for (int i = 0; i < 1000; ++i) m.set("k" + std::to_string(i), i);
    m.set(YamlNode(7), "int key");
    m.set(YamlNode(true), "bool key");
    m.set(YamlNode(1.5), "float key");
    EXPECT_TRUE(m.erase("k10"));
    m.set("k10", "again");  // goes to the end
    EXPECT_EQ(m.size(), 1003u);
    EXPECT_EQ(std::prev(m.end())->key, YamlNode("k10"));
    for (int i = 0; i < 1000; ++i) {
        const YamlNode* v = m.find("k" + std::to_string(i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i == 10 ? YamlNode("again") : YamlNode(i)) << i;
    }
    EXPECT_EQ(*m.find(YamlNode(7)), YamlNode("int key"));
    EXPECT_EQ(m.find(YamlNode(7.0)), nullptr);       // kinds never match across
    EXPECT_EQ(m.find("7"), nullptr);
    EXPECT_EQ(*m.find(YamlNode(true)), YamlNode("bool key"));
    EXPECT_EQ(*m.find(YamlNode(1.5)), YamlNode("float key"));

    YamlMapping copy = m;
    copy.set("k0", "changed");
    copy.erase("k1");
    EXPECT_EQ(*m.find("k0"), YamlNode(0));
    EXPECT_NE(m.find("k1"), nullptr);
    EXPECT_EQ(copy.find("k1"), nullptr);
    YamlMapping moved = std::move(copy);
    EXPECT_EQ(*moved.find("k0"), YamlNode("changed"));
    EXPECT_EQ(*moved.find("k999"), YamlNode(999));
    moved.clear();
    EXPECT_EQ(moved.find("k999"), nullptr);
    moved["z"] = 1;
    EXPECT_EQ(*moved.find("z"), YamlNode(1));

    // duplicate keys in a file: the last value wins, in the first key's place
    const YamlNode doc = safe_load("a: 1\nb: 2\na: 3\n1: x\n1: y\n");
    std::vector<YamlNode> keys;
    for (const auto& e : doc.as_mapping()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<YamlNode>{"a", "b", 1}));
    EXPECT_EQ(*doc.find("a"), YamlNode(3));
    EXPECT_EQ(*doc.as_mapping().find(YamlNode(1)), YamlNode("y"));
}

}  // namespace
