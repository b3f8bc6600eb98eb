// The TCP connection under libgit2's HTTPS transport keeps libgit2's server time-outs and
// reports refused connections the way libgit2 does. (Fetches over it are every other git
// test; how much sooner they finish is measured in bench/compare_git_clone.sh.)

#include <gtest/gtest.h>

#include <git2.h>

#include <chrono>
#include <future>
#include <string>

#include "fixtures/silent_tcp_server.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/tcp_socket.h"

namespace {

using korvane::envs::GitService;

struct ConnectResult {
    int rc = 0;
    int error_class = 0;
    std::string message;
};

// Connects a detached remote for fetching, as the first step of every fetch does.
ConnectResult connect_remote(const std::string& url) {
    ConnectResult out;
    git_remote* remote = nullptr;
    out.rc = git_remote_create_detached(&remote, url.c_str());
    if (out.rc == 0) {
        git_remote_callbacks callbacks;
        git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
        out.rc = git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr);
    }
    if (const git_error* err = git_error_last(); out.rc < 0 && err) {
        out.error_class = err->klass;
        out.message = err->message ? err->message : "";
    }
    git_remote_free(remote);
    return out;
}

class GitSocketStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        GitService::_ensure_config_search_path();  // libgit2 set up as the service uses it
        ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &saved_timeout_), 0);
    }
    void TearDown() override { git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, saved_timeout_); }
    int saved_timeout_ = 0;
};

TEST_F(GitSocketStreamTest, SilentServerRunsIntoTheServerTimeout) {
    korvane::test::SilentTcpServer silent;
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, 300), 0);
    auto pending = std::async(std::launch::async, [&] {
        return connect_remote("https://127.0.0.1:" + std::to_string(silent.port()) + "/git/silent.git");
    });
    // Far beyond the 300 ms limit: only a stream that ignores it still waits then.
    const bool finished = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!finished) silent.stop();  // frees the blocked read so the thread can end
    const ConnectResult result = pending.get();
    EXPECT_TRUE(finished) << "the read ignored the server time-out";
    EXPECT_LT(result.rc, 0);
    EXPECT_GE(silent.accepted(), 1);
}

TEST_F(GitSocketStreamTest, RefusedConnectionNamesTheHost) {
    int port = 0;
    {
        auto listener = korvane::platform::TcpListener::listen_loopback();
        port = listener.port();
    }  // closed again: nothing listens there now
    const ConnectResult result = connect_remote("https://127.0.0.1:" + std::to_string(port) + "/git/none.git");
    EXPECT_LT(result.rc, 0);
    EXPECT_EQ(result.error_class, GIT_ERROR_NET);
    EXPECT_EQ(result.message.rfind("failed to connect to 127.0.0.1: ", 0), 0u) << result.message;
}

}  // namespace
