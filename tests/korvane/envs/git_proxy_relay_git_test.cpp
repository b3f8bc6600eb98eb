// Fetches through a personal proxy that wants a user name and password (tinyproxy with
// BasicAuth in front of the loopback HTTPS git server), and the loopback relay that makes
// them possible: credentials reach the proxy and nothing else, and the relay ends with
// the fetch.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/silent_tcp_server.h"
#include "fixtures/tinyproxy_fixture.h"
#include "korvane/envs/git_proxy_relay.h"
#include "korvane/platform/tcp_socket.h"
#include "korvane/utils/log_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitFetchTimeoutError;
using korvane::envs::GitProxyRelay;
using korvane::platform::TcpSocket;
using korvane::test::expect_history_sound;
using korvane::test::git_cli;
using korvane::test::GitHttpsServer;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::ref_of;
using korvane::test::TempDir;
using korvane::test::TinyproxyFixture;
namespace lu = korvane::log_utils;

constexpr const char* kUser = "installer";
constexpr const char* kPassword = "pr0xy-s3cret";         // as tinyproxy knows it
constexpr const char* kPasswordInUrl = "pr0xy%2Ds3cret";  // as the settings hold it (encoded)

struct Served {
    TempDir dir;
    std::string name;
    GitRepoBuilder src;
    explicit Served(std::string project_name) : name(std::move(project_name)), src(dir.path() / "src") {
        src.linear(3);
        publish();
    }
    void publish() { GitHttpsServer::shared().publish(name, src.dir()); }
    std::string url() const { return GitHttpsServer::shared().url(name); }
};

// Whether something accepts connections on 127.0.0.1:port right now.
bool accepts(int port) {
    try {
        TcpSocket::connect("127.0.0.1", port, std::chrono::milliseconds(2000));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Ports of the relays started while the log was captured.
std::vector<int> relay_ports(korvane::test::CapturedLog& log) {
    static const std::regex re("Git 代理中转已启动: 127\\.0\\.0\\.1:(\\d+)");
    std::vector<int> ports;
    for (const auto& record : log.records()) {
        std::smatch match;
        if (std::regex_search(record.message, match, re)) ports.push_back(std::stoi(match[1]));
    }
    return ports;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing the relay started may outlive the fetch: no thread, no listening port.
void expect_relays_gone(korvane::test::CapturedLog& log) {
    EXPECT_EQ(GitProxyRelay::live_threads(), 0);
    const auto ports = relay_ports(log);
    EXPECT_FALSE(ports.empty());
    for (int port : ports) EXPECT_FALSE(accepts(port)) << "relay port " << port << " still listens";
}

class GitProxyAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        GitHttpsServer::shared();
        if (!TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
        proxy.require_basic_auth(kUser, kPassword);
        proxy.start();
    }
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }

    std::unique_ptr<GitServiceFixture> make_service(const std::string& url, const std::string& password_in_url) {
        auto f = std::make_unique<GitServiceFixture>(
            std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", url, false}});
        git_cli(f->work_dir(), {"init", "-q", "repo"});
        f->env_config->set_proxy_type("personal");
        f->env_config->set_personal_proxy(std::string("http://") + kUser + ":" + password_in_url + "@127.0.0.1:" +
                                          std::to_string(proxy.port()));
        return f;
    }

    TinyproxyFixture proxy;
};

TEST_F(GitProxyAuthTest, ShallowThenIncrementalFetchThroughTheAuthenticatingProxy) {
    Served project("auth_proxy_fetch");
    auto f = make_service(project.url(), kPasswordInUrl);
    korvane::test::CapturedLog log;

    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_history_sound(f->repo_path());
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), project.src.rev_parse("main"));
    EXPECT_EQ(GitProxyRelay::live_threads(), 0);

    // the next fetch builds on the local branch and only transfers what is new
    git_cli(f->repo_path(), {"branch", "main", "refs/remotes/origin/main"});
    project.src.linear(2);
    project.publish();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_history_sound(f->repo_path());
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), project.src.rev_parse("main"));

    // the tunnel really went through the proxy, once per fetch at least
    const std::string target = "127.0.0.1:" + std::to_string(GitHttpsServer::shared().port());
    EXPECT_NE(proxy.log_text().find(target), std::string::npos) << proxy.log_text();
    expect_relays_gone(log);
    EXPECT_EQ(relay_ports(log).size(), 2u);
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(kPasswordInUrl), std::string::npos) << record.message;
    }
}

TEST_F(GitProxyAuthTest, WrongPasswordIsAClearMaskedErrorAndNeverLogged) {
    Served project("auth_proxy_refused");
    const std::string wrong = "wr0ng-s3cret";
    auto f = make_service(project.url(), wrong);
    // the framework logger writes its file into this folder for the test's length
    TempDir log_dir;
    const fs::path log_file = log_dir.path() / "fetch.log";
    lu::LoggerConfig file_only;
    file_only.log_file_path = log_file.string();
    file_only.add_console_handler = false;
    lu::configure_logger(lu::get_logger(), file_only);
    korvane::test::CapturedLog log;
    std::string error;
    try {
        f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    } catch (const std::exception& ex) {
        error = ex.what();
    }
    lu::get_logger()->flush();
    const std::string file_text = read_file(log_file);
    lu::configure_logger(lu::get_logger(), lu::LoggerConfig{});

    const std::string shown = std::string("http://") + kUser + ":***@127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_NE(error.find("代理服务器拒绝了代理地址中的用户名和密码"), std::string::npos) << error;
    EXPECT_NE(error.find(shown), std::string::npos) << error;
    EXPECT_EQ(error.find(wrong), std::string::npos) << error;
    EXPECT_NE(file_text.find(shown), std::string::npos) << file_text;
    EXPECT_EQ(file_text.find(wrong), std::string::npos) << file_text;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(wrong), std::string::npos) << record.message;
    }
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), "");
    expect_history_sound(f->repo_path());
    expect_relays_gone(log);
}

// An abandoned fetch (a proxy that never answers) takes its relay down with it at once
// rather than after the minutes-long server time-out.
TEST_F(GitProxyAuthTest, RelayEndsWhenTheFetchIsAbandoned) {
    Served project("auth_proxy_silent");
    korvane::test::SilentTcpServer silent;
    auto f = make_service(project.url(), kPasswordInUrl);
    f->env_config->set_personal_proxy(std::string("http://") + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" +
                                      std::to_string(silent.port()));
    f->service->fetch_limits = {1.0, 30.0, 60.0, 2.0};
    korvane::test::CapturedLog log;
    EXPECT_THROW(f->service->_fetch_remote_once(project.url(), nullptr, 0, 1), GitFetchTimeoutError);
    EXPECT_GE(silent.accepted(), 1);  // the relay did reach the "proxy"
    // well inside libgit2's own 30 s server time-out
    EXPECT_TRUE(korvane::test::wait_for_fetch_workers(10));
    expect_relays_gone(log);
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), "");
}

// The relay is not an open proxy: it spends the credentials on this fetch's own tunnel
// only, and it refuses addresses it cannot serve with masked messages.
TEST_F(GitProxyAuthTest, RelayServesOnlyTheRemotesTunnel) {
    const std::string proxy_url = std::string("http://") + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" +
                                  std::to_string(proxy.port());
    const int git_port = GitHttpsServer::shared().port();
    const std::string remote = "https://127.0.0.1:" + std::to_string(git_port) + "/git/x.git";
    {
        GitProxyRelay relay(proxy_url, remote, std::chrono::milliseconds(5000));
        struct Case {
            const char* name;
            std::string request;
        };
        const std::vector<Case> refused = {
            {"other_port", "CONNECT 127.0.0.1:" + std::to_string(proxy.port()) + " HTTP/1.1\r\n\r\n"},
            {"other_host", "CONNECT localhost:" + std::to_string(git_port) + " HTTP/1.1\r\n\r\n"},
            {"plain_request", "GET http://127.0.0.1:" + std::to_string(git_port) + "/ HTTP/1.1\r\n\r\n"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            TcpSocket client = TcpSocket::connect("127.0.0.1", relay.port(), std::chrono::milliseconds(2000));
            ASSERT_TRUE(client.write_all(c.request));
            std::string answer;
            char buf[512];
            while (client.wait_readable(std::chrono::milliseconds(5000))) {
                const long n = client.read_some(buf, sizeof(buf));
                if (n == -2) continue;
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
            }
            EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
        }
        ASSERT_TRUE(relay.failure().has_value());
        EXPECT_NE(relay.failure()->find("Git 代理中转拒绝了请求"), std::string::npos) << *relay.failure();
        // none of them reached the proxy
        EXPECT_EQ(proxy.log_text().find("CONNECT"), std::string::npos) << proxy.log_text();
        EXPECT_EQ(proxy.log_text().find("localhost"), std::string::npos) << proxy.log_text();
    }
    EXPECT_EQ(GitProxyRelay::live_threads(), 0);

    struct Bad {
        const char* name;
        std::string proxy;
        std::string remote;
        std::string expected;
    };
    const std::vector<Bad> bad = {
        {"port_out_of_range", "http://installer:p0rt-s3cret@127.0.0.1:99999", remote, "代理地址无效"},
        {"unclosed_bracket", "http://installer:br4cket-s3cret@[::1:8080", remote, "代理地址无效"},
        {"empty_host", "http://installer:h0st-s3cret@:8080", remote, "代理地址无效"},
        {"plain_http_remote", proxy_url, "http://127.0.0.1:" + std::to_string(git_port) + "/git/x.git",
         "需要用户名和密码的代理只能用于 https 远程仓库"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            GitProxyRelay relay(c.proxy, c.remote, std::chrono::milliseconds(1000));
        } catch (const std::runtime_error& ex) {
            error = ex.what();
        }
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        const auto colon = c.proxy.find(':', 7);
        const std::string secret = c.proxy.substr(colon + 1, c.proxy.find('@') - colon - 1);
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
    EXPECT_EQ(GitProxyRelay::live_threads(), 0);
}

TEST(GitProxyRelayChoice, OnlyPlainHttpProxiesWithCredentialsAreRelayed) {
    EXPECT_TRUE(GitProxyRelay::wanted(std::string("http://u:p@127.0.0.1:8080")));
    EXPECT_TRUE(GitProxyRelay::wanted(std::string("HTTP://u@127.0.0.1:8080")));
    EXPECT_FALSE(GitProxyRelay::wanted(std::string("http://127.0.0.1:8080")));
    EXPECT_FALSE(GitProxyRelay::wanted(std::string("https://u:p@127.0.0.1:8080")));
    EXPECT_FALSE(GitProxyRelay::wanted(std::string("socks5://u:p@127.0.0.1:1080")));
    EXPECT_FALSE(GitProxyRelay::wanted(std::nullopt));
}

}  // namespace
