// A child whose grandchild escapes into a session of its own and keeps the output
// pipes open: killing the child's process group does not reach it.

#include "korvane/utils/cmd_utils.h"

#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace cu = korvane::cmd_utils;
using namespace std::chrono_literals;

#ifndef _WIN32
// Ends the escaped grandchild once the test is done with it, whatever the outcome.
struct KillPidFileOnExit {
    fs::path pid_file;
    ~KillPidFileOnExit() {
        if (!korvane::test::wait_for_file(pid_file, 5s)) return;
        if (const auto text = korvane::test::read_file(pid_file)) {
            const pid_t pid = static_cast<pid_t>(std::stoll(*text));
            if (pid > 1) ::kill(pid, SIGKILL);
            korvane::test::wait_for_process_end(pid, 5s);
        }
    }
};

TEST(CommandFaults, GrandchildInItsOwnSessionHoldingThePipes) {
    struct Case {
        const char* name;
        std::vector<std::string> actions;  // after the grandchild is started
        std::optional<std::string> result;
    };
    // The child runs past the limit and is killed; or it ends at once with 0 and its
    // grandchild alone keeps the pipes open until the limit.
    const std::vector<Case> cases = {
        {"child killed at the limit", {"out:started", "sleep-forever"}, std::nullopt},
        {"child ended, grandchild lingers", {"out:started", "exit:0"}, std::string("started")},
    };
    const auto limit = 800ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane::test::TempWorkDir twd;
        const fs::path pid_file = twd.path() / "grandchild.pid";
        std::future<std::optional<std::string>> call;  // outlives the cleanup, which may unblock it
        KillPidFileOnExit cleanup{pid_file};
        std::vector<std::string> argv{korvane::test::kr_child_path().string(),
                                      "session-grandchild:" + pid_file.string()};
        argv.insert(argv.end(), c.actions.begin(), c.actions.end());

        const auto start = std::chrono::steady_clock::now();
        call = std::async(std::launch::async, [&] { return cu::run_command(argv, std::nullopt, nullptr, limit); });
        // Far past the limit: the call hangs. Killing the grandchild then lets it return,
        // so the test can report instead of hanging too.
        if (call.wait_for(limit + 10s) != std::future_status::ready) {
            ADD_FAILURE() << "run_command did not return within 10 s past its time limit";
            continue;  // cleanup kills the grandchild; the future's destructor then joins
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(call.get(), c.result);
        EXPECT_GE(elapsed, limit - 50ms);  // it waited for the limit (the pipes stayed open)
        // the grandchild is still running: the call returned because the reading stopped
        ASSERT_TRUE(korvane::test::wait_for_file(pid_file, 5s));
        EXPECT_FALSE(korvane::test::wait_for_process_end(std::stoll(*korvane::test::read_file(pid_file)), 0ms));
    }
}
#endif

}  // namespace
