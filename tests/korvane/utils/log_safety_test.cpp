#include "korvane/utils/log_safety.h"

#include "fixtures/captured_log.h"
#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/utils/cmd_utils.h"

#include <gtest/gtest.h>

namespace korvane::log_safety {
namespace {

TEST(LogSafety, MasksCredentialsInEveryUrl) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"http://bob:s3cret@proxy:8080", "http://bob:***@proxy:8080"},
        {"https://ghp_abcdef123@host/x", "https://gh*********23@host/x"},
        {"http://u:p@a@h:1/path@x", "http://u:***@h:1/path@x"},  // unencoded '@' in the password
        {"拉取失败 http://a:b@h1/ 与 socks5://c:d@h2", "拉取失败 http://a:***@h1/ 与 socks5://c:***@h2"},
        {"https://example.com/a@b", "https://example.com/a@b"},  // '@' in the path is no userinfo
        {"no url here: x@y", "no url here: x@y"},
        {"://x:y@z", "://x:y@z"},  // no scheme
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
    }
}

TEST(LogSafety, EscapesControlCharactersButKeepsText) {
    EXPECT_EQ(escape_control("a\r\n[12:00:00.000] [x.cpp 1] [INFO]: fake"),
              "a\\r\\n[12:00:00.000] [x.cpp 1] [INFO]: fake");
    EXPECT_EQ(escape_control("tab\tesc\x1b[31m del\x7f"), "tab\\tesc\\x1b[31m del\\x7f");
    EXPECT_EQ(escape_control("c1 \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9"), "c1 \\u0085 ls \\u2028 ps \\u2029");
    EXPECT_EQ(escape_control("中文 🙂 é"), "中文 🙂 é");
    EXPECT_EQ(outside_text("http://u:pw@h/\n"), "http://u:***@h/\\n");
}

// A text quoting a URL that cannot be parsed (a blank in the password, no scheme)
// still loses the secret that URL carries.
TEST(LogSafety, MasksTheSecretOfAGivenUrlWhereverItAppears) {
    struct Case {
        const char* text;
        const char* url;
        const char* out;
    };
    const Case cases[] = {
        {"Unsupported proxy syntax in 'http://bob:s3 cret@h:1'", "http://bob:s3 cret@h:1",
         "Unsupported proxy syntax in 'http://bob:***@h:1'"},
        {"proxy bob:s3cret@h:1 and again s3cret", "bob:s3cret@h:1", "proxy bob:***@h:1 and again ***"},
        {"x https://tok12345@h/y", "https://tok12345@h/y", "x https://to****45@h/y"},
        {"nothing secret", "http://h:1/a@b", "nothing secret"},
        {"empty password bob:@h", "http://bob:@h", "empty password bob:@h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_credentials_of(c.text, c.url), c.out) << c.text;
    }
    EXPECT_EQ(shortened("abc", 3), "abc");
    EXPECT_EQ(shortened("abcdef", 3), "abc…(6 bytes)");
    EXPECT_EQ(shortened("中文", 4), "中…(6 bytes)");  // never splits a character
}

// Index and download URLs carry tokens in their query as often as in their userinfo.
TEST(LogSafety, MasksTheValuesOfEveryUrlQuery) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://idx.example/simple?token=s3cret", "https://idx.example/simple?token=***"},
        {"uv sync --index-url https://u:pw@idx/simple/?token=s3cret&page=2 --frozen",
         "uv sync --index-url https://u:***@idx/simple/?token=***&page=*** --frozen"},
        {"Failed to fetch: `https://idx/simple/pkg/?token=s3cret`", "Failed to fetch: `https://idx/simple/pkg/?token=***`"},
        {"'http://h?k=v;k2=v2' 与 http://h2/y?sig=abc#top", "'http://h?k=***;k2=***' 与 http://h2/y?sig=***#top"},
        {"https://h/?s3cret", "https://h/?***"},   // a bare part may be the token itself
        {"https://h/?empty=&x", "https://h/?empty=&***"},
        {"https://h/a? and what?", "https://h/a? and what?"},  // no query, and '?' outside a URL
        {"https://h/a#frag?x=1", "https://h/a#frag?x=1"},     // a '?' in the fragment is no query
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
    }
    EXPECT_EQ(outside_text("https://h/?t=s3cret\nforged"), "https://h/?t=***\\nforged");
}

// The child's logged command line and its output lines lose the token of an index URL.
TEST(LogSafety, ChildCommandLineAndOutputKeepNoQueryToken) {
    korvane::test::TempWorkDir twd;
    korvane::test::CapturedLog logs;
    const std::string url = "https://reader:pw123@idx.example/simple/?token=s3cret-token";
    const auto result = korvane::cmd_utils::run_command(
        {korvane::test::kr_child_path().string(), "err:error: Failed to fetch `" + url + "`", "out:" + url});
    ASSERT_TRUE(result);
    EXPECT_FALSE(logs.contains("s3cret-token"));
    EXPECT_FALSE(logs.contains("pw123"));
    int masked = 0;
    for (const auto& record : logs.records()) masked += record.message.find("?token=***") != std::string::npos;
    EXPECT_EQ(masked, 3);  // the command line and both output lines
}

}  // namespace
}  // namespace korvane::log_safety
