/*
 * Checks how the context creates its configuration objects and how its background executor runs
 * and stops work. The context tests start from an empty or prepared temporary work directory, then
 * compare object addresses to prove that each configuration is created on demand and once, even
 * when threads race for it. Another writes differing packaged and local files to see which copy
 * each configuration reads. The executor tests submit tasks that record their order and thread,
 * then block the single worker to observe what shutdown does to the queue. The last test stops the
 * process-wide executor and leaves it stopped.
 */
#include "korvane/base/operation/korvane_env_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "fixtures/config_test_support.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/repo_config.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace {

namespace fs = std::filesystem;
using korvane::operation::ContextExecutor;
using korvane::operation::KorvaneEnvContext;
using korvane::test::PackagedResources;
using korvane::test::TempWorkDir;
using korvane::test::write_text_file;

const fs::path kFixtures = fs::path(KR_TEST_FIXTURES_DIR) / "config" / "repository";

TEST(KorvaneEnvContextTest, ConstructionCreatesNothingAndMembersAreCreatedOnce) {
    TempWorkDir twd;
    KorvaneEnvContext ctx;
    EXPECT_FALSE(ctx.installer_dir().has_value());
    EXPECT_FALSE(ctx.prefer_bundled_config());
    // Looks for the folder before any configuration is accessed, as a later access might create
    // it.
    EXPECT_FALSE(fs::exists(twd.path() / "config"));

    ctx.set_installer_dir("/opt/installer");
    EXPECT_EQ(ctx.installer_dir(), "/opt/installer");

    // The first access to env_config creates repo_config first; later accesses return the same objects.
    auto& env = ctx.env_config();
    EXPECT_EQ(&env.repo_config(), &ctx.repo_config());
    EXPECT_EQ(&ctx.env_config(), &env);
    EXPECT_EQ(&ctx.project_config(), &ctx.project_config());
    EXPECT_FALSE(ctx.project_config().project_name.empty());
}

// Concurrent first accesses from several threads create exactly one instance.
TEST(KorvaneEnvContextTest, ConcurrentFirstAccessCreatesOneInstance) {
    TempWorkDir twd;
    // The race exists only on the first access, so each round needs a new context.
    for (int round = 0; round < 5; ++round) {
        KorvaneEnvContext ctx;
        constexpr int kThreads = 6;
        // Holds the threads until all six have arrived, so that their first accesses overlap as
        // closely as possible.
        std::barrier start(kThreads);
        std::vector<std::future<korvane::envs::EnvConfig*>> results;
        for (int i = 0; i < kThreads; ++i) {
            // std::launch::async is required: a deferred task would run only inside get(), and the
            // first one would then wait at the barrier for five others that never start.
            results.push_back(std::async(std::launch::async, [&] {
                start.arrive_and_wait();
                return &ctx.env_config();
            }));
        }
        std::set<korvane::envs::EnvConfig*> seen;
        for (auto& r : results) seen.insert(r.get());
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(*seen.begin(), &ctx.env_config());
    }
}

TEST(KorvaneEnvContextTest, PreferBundledReachesProjectAndRepositoryOnly) {
    TempWorkDir work;
    TempWorkDir package_root;
    PackagedResources pkg(package_root.path());
    // package_root is a second TempWorkDir constructed after work, so the work directory is set to
    // work explicitly before the contexts are used.
    korvane::os_utils::set_work_dir(work.path());
    write_text_file(pkg.resources() / "config" / "project.yml",
                    "project_name: Packaged\nscreen_standard_width: 1\nscreen_standard_height: 1\n");
    write_text_file(work.path() / "config" / "project.yml",
                    "project_name: Local\nscreen_standard_width: 1\nscreen_standard_height: 1\n");
    write_text_file(pkg.resources() / "config" / "repository.yml",
                    korvane::test::read_text_file(kFixtures / "valid_full.yml"));
    write_text_file(work.path() / "config" / "repository.yml",
                    korvane::test::read_text_file(kFixtures / "valid_minimal.yml"));
    // Both places get an env.yml, so reading "local" below is a real choice between two files and
    // not a fallback for a missing one.
    write_text_file(pkg.resources() / "config" / "env.yml", "git_remote: packaged\n");
    write_text_file(work.path() / "config" / "env.yml", "git_remote: local\n");

    KorvaneEnvContext bundled(true);
    EXPECT_EQ(bundled.project_config().project_name, "Packaged");
    EXPECT_EQ(bundled.repo_config().branches().size(), 2u);  // the packaged, fuller file
    EXPECT_EQ(bundled.env_config().git_remote(), "local");

    // Same files on disk, default argument: every value now comes from the work directory, which
    // shows that the flag alone made the difference.
    KorvaneEnvContext plain;
    EXPECT_EQ(plain.project_config().project_name, "Local");
    EXPECT_EQ(plain.repo_config().branches().size(), 1u);
}

TEST(ContextExecutorTest, OneNamedWorkerStartedByTheFirstTaskRunsTasksInOrder) {
    ContextExecutor executor;
    EXPECT_FALSE(executor.has_worker());
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::string name;
    std::promise<void> done;
    for (int i = 0; i < 20; ++i) {
        executor.submit([&, i] {
            // The lock lets the test thread read the records later; the order itself must come
            // from the executor.
            std::lock_guard lock(m);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
#ifdef __linux__
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
#endif
            if (i == 19) done.set_value();
        });
    }
    EXPECT_TRUE(executor.has_worker());
    // The time limit turns a lost task into a test failure instead of an endless wait.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The last task signals while it still holds the mutex, so taking it here waits until that
    // task has finished with the shared records.
    std::lock_guard lock(m);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads.size(), 1u);
#ifdef __linux__
    // Linux limits thread names to 15 characters plus the terminator, and "korvane_context" is
    // exactly 15, so anything appended to it would not show.
    EXPECT_EQ(name.rfind("korvane_context", 0), 0u) << name;
#endif
}

TEST(ContextExecutorTest, ShutdownReturnsAtOnceAndCancelsQueuedTasks) {
    ContextExecutor executor;
    // The worker is detached and may still be inside the blocking task (or, wrongly, run a
    // queued one) after this test returns: everything the tasks touch is shared with them.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> running_f = running->get_future();
    std::promise<void> release;
    std::shared_future<void> release_f = release.get_future().share();
    auto queued_ran = std::make_shared<std::atomic<int>>(0);
    // Both captures are copies. The shared_future keeps its state alive even after the release
    // promise in the test is gone.
    executor.submit([running, release_f] {
        running->set_value();
        release_f.wait();
    });
    // These can only queue up, because the one worker is held by the blocking task.
    for (int i = 0; i < 5; ++i) executor.submit([queued_ran] { ++*queued_ran; });
    // Makes sure the blocking task has really begun; otherwise shutdown could cancel it along with
    // the queue and nothing would be running.
    running_f.wait();

    executor.shutdown();  // the running task is still blocked: this must not wait for it
    EXPECT_TRUE(executor.is_shutdown());
    // A refused submit returns false, and this task raises the same counter, so the final zero
    // covers it as well as the five queued ones.
    EXPECT_FALSE(executor.submit([queued_ran] { ++*queued_ran; }));
    release.set_value();
    // Give a (wrongly) surviving queue every chance to run before checking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(queued_ran->load(), 0);
}

TEST(ContextExecutorTest, AfterAppShutdownStopsTheProcessExecutor) {
    TempWorkDir twd;
    KorvaneEnvContext ctx;
    // The context has no executor of its own to stop here: the effect is seen on the process-wide
    // one, and nothing in this test starts it again.
    ctx.after_app_shutdown();
    EXPECT_TRUE(korvane::operation::KORVANE_CONTEXT_EXECUTOR().is_shutdown());
    EXPECT_FALSE(korvane::operation::KORVANE_CONTEXT_EXECUTOR().submit([] {}));
}

}  // namespace
