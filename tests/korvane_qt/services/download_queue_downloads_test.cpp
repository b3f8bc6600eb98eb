// The download queue with real downloaders against the in-process HTTP server, on the
// queue's real worker threads: success, failure, cancellation mid-transfer, archives,
// the before/after hooks, and a load run that checks that no two workers ever overlap.

#include "korvane_qt/services/download_queue_service.h"

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/zip_builder.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane_qt;
using namespace std::chrono_literals;
using korvane::web::CommonDownloaderParam;
using State = ResourceDownloadTaskState;

constexpr int WAIT_MS = 60000;  // generous: the machine may be busy; nothing is timed

// Builds a body that can be computed again for comparison. The step of 31 is odd, so the bytes
// take 256 different values before the pattern repeats, and a shifted or missing block shows up
// unless it is a multiple of 256 bytes long. Different seeds give different bodies.
std::string body_of(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31);
    return s;
}

// Reads in binary mode so that no line ending is translated. A file that cannot be opened gives an
// empty string, which then fails the comparison with a body.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class QueueDownloadsTest : public ::testing::Test {
protected:
    // The server runs before the test body, because spec() asks it for the URL at once and not
    // when the download begins.
    void SetUp() override { server.start(); }
    // A test may end early on a failed assertion with work still running. Cancelling and then
    // waiting with the event loop alive lets the worker finish before the members it uses are
    // destroyed.
    void TearDown() override {
        queue.cancel_all();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !queue.has_active_tasks(); }, WAIT_MS));
    }

    fs::path dir() const { return fx.work_dir() / "res"; }

    CommonDownloaderParam param(const std::string& file_name, korvane::web::DownloadUrls urls) const {
        CommonDownloaderParam p;
        p.save_file_path = korvane::config::path_to_text(dir());
        p.save_file_name = file_name;
        p.download_urls = std::move(urls);
        return p;
    }

    // Describes a one-file download from a single source called "mirror", saved as the id plus
    // ".bin". The factory holds its own copy of the parameters, so it stays valid after this
    // function returns and can build a new downloader for each run, including a retry.
    ResourceDownloadSpec spec(const std::string& id, const std::string& path) const {
        ResourceDownloadSpec s;
        s.resource_id = id;
        s.resource_type = "model";
        s.title = id;
        s.target_version = "v1";
        const CommonDownloaderParam p = param(id + ".bin", {{"mirror", server.url(path)}});
        s.downloader_factory = [p] { return std::make_unique<korvane::web::CommonDownloader>(p); };
        return s;
    }

    // The queue's key is the resource id and the target version joined by a colon: "ok" is found
    // as "ok:v1". The version here must match the one spec() sets.
    ResourceDownloadTaskPtr task(const std::string& id) { return queue.get_task(id + ":v1"); }
    // Waits until the task exists and has left the active states, which include CANCELLING.
    // qWaitFor keeps processing events, so updates that need this thread's event loop can still
    // arrive. The result only says that the task ended, so callers check the state themselves.
    bool wait_final(const std::string& id) {
        return QTest::qWaitFor([&] { return task(id) && !is_active_state(task(id)->state); }, WAIT_MS);
    }

    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    korvane::test::HttpTestServer server;
    // Declared last so that it is destroyed first, while the context it points to and the server
    // its downloads talk to still exist.
    DownloadQueueService queue{&ctx};
};

TEST_F(QueueDownloadsTest, ADownloadSucceedsAndAFailureKeepsTheDownloadsText) {
    korvane::test::CapturedLog log;
    const std::string body = body_of(300 * 1024, 'a');
    server.serve_bytes("/ok.bin", body);
    server.serve_status("/missing.bin", 404);
    ResourceDownloadSpec fallback = spec("fallback", "/missing.bin");
    // The first source answers 404 and the second has the file, so success proves that a failed
    // source leads on to the next one. The factory made by spec() knows only one source and is
    // replaced.
    const CommonDownloaderParam two_sources =
        param("fallback.bin", {{"github", server.url("/missing.bin")}, {"mirror", server.url("/ok.bin")}});
    fallback.downloader_factory = [two_sources] { return std::make_unique<korvane::web::CommonDownloader>(two_sources); };

    queue.enqueue(spec("missing", "/missing.bin"));
    queue.enqueue(spec("ok", "/ok.bin"));
    queue.enqueue(fallback);
    ASSERT_TRUE(wait_final("missing"));
    ASSERT_TRUE(wait_final("ok"));
    ASSERT_TRUE(wait_final("fallback"));

    EXPECT_EQ(task("ok")->state, State::SUCCEEDED);
    EXPECT_EQ(task("ok")->progress.message, "下载完成");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
    EXPECT_TRUE(read_file(dir() / "ok.bin") == body);
    EXPECT_EQ(task("fallback")->state, State::SUCCEEDED);
    EXPECT_TRUE(read_file(dir() / "fallback.bin") == body);
    // the source callbacks reach the settings: the last success is remembered
    EXPECT_EQ(ctx.env_config().last_resource_source(), "mirror");

    EXPECT_EQ(task("missing")->state, State::FAILED);
    // A download that simply fails leaves error_message empty and explains itself in the progress
    // message. An exception from before_download, by contrast, fills error_message, as
    // FailingHooksFailTheTask shows.
    EXPECT_TRUE(task("missing")->error_message.empty());
    EXPECT_EQ(task("missing")->progress.source_id, "mirror");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message is left open.
    EXPECT_EQ(task("missing")->progress.message.rfind("下载失败 ", 0), 0u) << task("missing")->progress.message;
    EXPECT_FALSE(fs::exists(dir() / "missing.bin"));
    // The fallback task is not counted, although one of its sources failed: the count is of tasks
    // and not of attempts.
    EXPECT_EQ(queue.failed_count(), 1);
}

TEST_F(QueueDownloadsTest, CancellingARunningTransfer) {
    // about 4 MiB at a few hundred KiB/s: long enough to be cancelled mid-way
    server.serve_trickle("/slow.bin", 4 * 1024 * 1024, 8 * 1024, 20ms);
    server.serve_bytes("/next.bin", body_of(1024, 'n'));
    queue.enqueue(spec("slow", "/slow.bin"));
    queue.enqueue(spec("next", "/next.bin"));
    // Waits for real bytes and not just for the state, so the cancel lands inside the transfer and
    // the byte count checked after it is above zero.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return task("slow")->progress.phase == "downloading" && task("slow")->progress.downloaded_bytes > 0; },
        WAIT_MS));
    ASSERT_EQ(task("slow")->state, State::DOWNLOADING);

    queue.cancel("slow:v1");
    // These checks run before events are processed again, so cancel() itself must set the state,
    // phase and message. The bytes and the source already recorded are kept.
    EXPECT_EQ(task("slow")->state, State::CANCELLING);
    EXPECT_EQ(task("slow")->progress.phase, "cancelling");
    EXPECT_EQ(task("slow")->progress.message, "正在取消");
    EXPECT_GT(task("slow")->progress.downloaded_bytes, 0);
    EXPECT_EQ(task("slow")->progress.source_id, "mirror");
    EXPECT_TRUE(queue.has_active_tasks());
    // The two are the task being cancelled and the one waiting behind it. A cancelling task still
    // occupies the queue until its worker has ended.
    EXPECT_EQ(queue.active_count(), 2);
    EXPECT_EQ(queue.failed_count(), 0);

    ASSERT_TRUE(wait_final("slow"));
    EXPECT_EQ(task("slow")->state, State::CANCELLED);
    EXPECT_EQ(task("slow")->progress.message, "已取消");
    // A cancelled transfer leaves no file under the final name.
    EXPECT_FALSE(fs::exists(dir() / "slow.bin"));
    ASSERT_TRUE(wait_final("next"));
    EXPECT_EQ(task("next")->state, State::SUCCEEDED);
    EXPECT_FALSE(queue.has_active_tasks());
}

TEST_F(QueueDownloadsTest, AnArchiveIsExtractedAndAppliedWithTheHooksOnTheWorkerThread) {
    const fs::path archive = fx.work_dir() / "src.zip";
    // The directory entry comes first and has no content, and the file entry lies below it, so
    // extraction has to create model/ and then fill it.
    korvane::test::write_zip(archive, {{"model/", "", {}}, {"model/a.onnx", body_of(4096, 'z'), {}}});
    server.serve_bytes("/model.zip", read_file(archive));
    CommonDownloaderParam p = param("model.zip", {{"mirror", server.url("/model.zip")}});
    p.unzip_dir_path = korvane::config::path_to_text(dir() / "unzipped");
    // Names the file that the archive is expected to produce after extraction.
    p.check_existed_list = {korvane::config::path_to_text(dir() / "unzipped" / "model" / "a.onnx")};

    std::vector<std::string> calls;  // written on the worker thread, read after it ended
    QThread* gui = QThread::currentThread();
    // Starts true and is combined with each hook's result, so one call on the GUI thread is enough
    // to turn it false for good.
    std::atomic<bool> hooks_off_gui{true};
    ResourceDownloadSpec s = spec("model", "/model.zip");
    s.downloader_factory = [p] { return std::make_unique<korvane::web::ZipDownloader>(p); };
    s.before_download = [&] {
        hooks_off_gui = hooks_off_gui && QThread::currentThread() != gui;
        calls.push_back("before");
    };
    s.after_download = [&](bool ok) {
        hooks_off_gui = hooks_off_gui && QThread::currentThread() != gui;
        calls.push_back(ok ? "after(true)" : "after(false)");
    };
    std::vector<std::string> seen;
    std::vector<std::string> messages;
    QObject::connect(&queue, &DownloadQueueService::task_updated, &queue, [&](const ResourceDownloadTaskPtr& t) {
        // Progress updates repeat the same state many times, so only changes are recorded.
        // messages grows together with seen, which makes messages[1] the text shown on entering
        // "extracting" and messages[2] the one for "applying".
        if (seen.empty() || seen.back() != state_value(t->state)) {
            seen.push_back(state_value(t->state));
            messages.push_back(t->progress.message);
        }
    });
    queue.enqueue(s);
    ASSERT_TRUE(wait_final("model"));
    EXPECT_EQ(task("model")->state, State::SUCCEEDED);
    EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "extracting", "applying", "succeeded"}));
    EXPECT_EQ(messages[1], "正在解压");
    EXPECT_EQ(messages[2], "正在应用更新");
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "after(true)"}));
    EXPECT_TRUE(hooks_off_gui);
    EXPECT_TRUE(read_file(dir() / "unzipped" / "model" / "a.onnx") == body_of(4096, 'z'));
}

TEST_F(QueueDownloadsTest, FailingHooksFailTheTask) {
    korvane::test::CapturedLog log;
    server.serve_bytes("/a.bin", body_of(2048, 'a'));
    server.serve_bytes("/b.bin", body_of(2048, 'b'));

    std::vector<std::string> calls;
    ResourceDownloadSpec before = spec("before", "/a.bin");
    before.before_download = [] { throw std::runtime_error("准备失败"); };
    // Even when before_download throws, after_download is called, with false. Code that pairs the
    // two hooks, for example to release something, can rely on this.
    before.after_download = [&](bool ok) { calls.push_back(ok ? "after(true)" : "after(false)"); };
    ResourceDownloadSpec after = spec("after", "/b.bin");
    // Throws after the transfer has succeeded, so the failure can come only from the applying
    // step.
    after.after_download = [](bool) { throw std::runtime_error("应用失败"); };
    std::set<std::string> after_states;
    QObject::connect(&queue, &DownloadQueueService::task_updated, &queue, [&](const ResourceDownloadTaskPtr& t) {
        if (t->spec.resource_id == "after") after_states.insert(state_value(t->state));
    });

    queue.enqueue(before);
    queue.enqueue(after);
    ASSERT_TRUE(wait_final("before"));
    ASSERT_TRUE(wait_final("after"));

    EXPECT_EQ(task("before")->state, State::FAILED);
    // The exception's text goes both to error_message and to the message shown as progress.
    EXPECT_EQ(task("before")->error_message, "准备失败");
    EXPECT_EQ(task("before")->progress.message, "准备失败");
    EXPECT_EQ(calls, (std::vector<std::string>{"after(false)"}));
    EXPECT_EQ(server.request_count("/a.bin"), 0u);  // nothing was downloaded

    EXPECT_EQ(task("after")->state, State::FAILED);  // even though the file arrived
    EXPECT_EQ(task("after")->progress.message, "应用失败");
    EXPECT_TRUE(after_states.count("applying"));
    // The failed hook does not undo the download: the file stays where it was saved.
    EXPECT_TRUE(read_file(dir() / "after.bin") == body_of(2048, 'b'));

    EXPECT_TRUE(log.contains("下载队列任务失败"));
    EXPECT_TRUE(log.contains("下载任务后处理失败"));
}

TEST_F(QueueDownloadsTest, ACancelAfterTheDownloadCompletedStillSucceeds) {
    server.serve_bytes("/done.bin", body_of(2048, 'd'));
    // Holds the worker inside after_download, so the task stays in APPLYING until the test lets
    // go. A shared_future is used because a std::function needs a copyable callable. If an
    // assertion ends the test early, destroying the promise also makes the future ready, so the
    // worker does not stay blocked.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ResourceDownloadSpec s = spec("done", "/done.bin");
    s.after_download = [released](bool) { released.wait(); };
    queue.enqueue(s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task("done")->state == State::APPLYING; }, WAIT_MS));
    queue.cancel("done:v1");
    // The cancel is accepted and shown at once, although the transfer is already complete. Only
    // the final state reveals that it came too late, and the message then changes from cancelling
    // back to success.
    EXPECT_EQ(task("done")->state, State::CANCELLING);
    EXPECT_EQ(task("done")->progress.message, "正在取消");
    release.set_value();
    ASSERT_TRUE(wait_final("done"));
    EXPECT_EQ(task("done")->state, State::SUCCEEDED);
    EXPECT_EQ(task("done")->progress.message, "下载完成");
}

// A queued download is an update: a file already there (even one its check list names) is
// downloaded again, never skipped and reported "下载完成".
TEST_F(QueueDownloadsTest, AnExistingFileIsDownloadedAgain) {
    const std::string body = body_of(4096, 'u');
    server.serve_bytes("/update.bin", body);
    fs::create_directories(dir());
    std::ofstream(dir() / "update.bin") << "old version";
    ResourceDownloadSpec s = spec("update", "/update.bin");
    CommonDownloaderParam p = param("update.bin", {{"mirror", server.url("/update.bin")}});
    // Names the very file that was just written, which would let a downloader conclude that
    // nothing needs doing. The single request and the new content below show that the queue does
    // not accept this.
    p.check_existed_list = {korvane::config::path_to_text(dir() / "update.bin")};
    s.downloader_factory = [p] { return std::make_unique<korvane::web::CommonDownloader>(p); };
    queue.enqueue(s);
    ASSERT_TRUE(wait_final("update"));
    EXPECT_EQ(task("update")->state, State::SUCCEEDED);
    EXPECT_EQ(server.request_count("/update.bin"), 1u);
    EXPECT_TRUE(read_file(dir() / "update.bin") == body);
}

// A task whose source order is empty follows the configured order, not the order in which
// its downloader happens to list its sources.
TEST_F(QueueDownloadsTest, AnEmptySourceOrderMeansTheConfiguredOrder) {
    std::ofstream(fx.work_dir() / "config" / "repository.yml", std::ios::app) << "resource_download:\n"
                                                                                "  sources:\n"
                                                                                "    alpha:\n"
                                                                                "      label: 甲\n"
                                                                                "    beta:\n"
                                                                                "      label: 乙\n";
    // Choosing beta moves it to the front, ahead of alpha, which the file lists first. The
    // assertion after this confirms the order, since the rest of the test means nothing without
    // it.
    ctx.env_config().set_resource_source("beta");
    ASSERT_EQ(ctx.env_config().get_resource_source_order(), (std::vector<std::string>{"beta", "alpha"}));
    server.serve_bytes("/alpha.bin", body_of(1024, 'a'));
    server.serve_bytes("/beta.bin", body_of(1024, 'b'));
    ResourceDownloadSpec s = spec("ordered", "/beta.bin");
    // Lists alpha first on purpose, the reverse of the configured order. Both URLs work, so the
    // request counts alone tell which order was followed.
    const CommonDownloaderParam p =
        param("ordered.bin", {{"alpha", server.url("/alpha.bin")}, {"beta", server.url("/beta.bin")}});
    s.downloader_factory = [p] { return std::make_unique<korvane::web::CommonDownloader>(p); };
    s.source_order = std::vector<std::string>{};
    queue.enqueue(s);
    ASSERT_TRUE(wait_final("ordered"));
    EXPECT_EQ(task("ordered")->state, State::SUCCEEDED);
    EXPECT_EQ(server.request_count("/beta.bin"), 1u);
    EXPECT_EQ(server.request_count("/alpha.bin"), 0u);
}

// A resource whose size the caller knows is capped at it: a body that grows past it (no
// length) or announces more is stopped, with the cause as the task's text; one of exactly
// that size arrives.
TEST_F(QueueDownloadsTest, AKnownSizeCapsTheDownload) {
    constexpr std::int64_t size = 128 * 1024;
    // Without a length the excess can be noticed only while receiving, whereas announced.bin
    // states its 1 MiB in advance. The two rows cover both ways of exceeding the cap, and
    // exact.bin shows that the limit itself is allowed.
    server.serve_no_length("/grows.bin", body_of(1024 * 1024, 'g'));
    server.serve_bytes("/announced.bin", body_of(1024 * 1024, 'a'));
    server.serve_no_length("/exact.bin", body_of(size, 'e'));
    const struct {
        const char* id;
        State state;
    } rows[] = {{"grows", State::FAILED}, {"announced", State::FAILED}, {"exact", State::SUCCEEDED}};
    for (const auto& row : rows) {
        ResourceDownloadSpec s = spec(row.id, std::string("/") + row.id + ".bin");
        s.expected_bytes = size;
        queue.enqueue(s);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_TRUE(wait_final(row.id));
        EXPECT_EQ(task(row.id)->state, row.state);
        // A body over the limit is not requested a second time.
        EXPECT_EQ(server.request_count(std::string("/") + row.id + ".bin"), 1u);
        const fs::path file = dir() / (std::string(row.id) + ".bin");
        if (row.state == State::FAILED) {
            // 131072 is 128 * 1024, the expected size set above, so the message quotes the cap and
            // not the amount received.
            EXPECT_NE(task(row.id)->progress.message.find("下载内容超过上限：131072 bytes"), std::string::npos)
                << task(row.id)->progress.message;
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_TRUE(read_file(file) == body_of(size, 'e'));
        }
    }
}

// A queue destroyed mid-transfer stops its worker instead of leaving a thread running.
TEST_F(QueueDownloadsTest, AQueueDestroyedMidTransferStopsItsWorker) {
    server.serve_trickle("/long.bin", 8 * 1024 * 1024, 8 * 1024, 20ms);
    // Declared outside the inner block because the hook refers to them and runs while the queue is
    // being destroyed. after_success starts true, so only a hook that really received false can
    // satisfy the check.
    std::atomic<int> after_calls{0};
    std::atomic<bool> after_success{true};
    {
        DownloadQueueService short_lived(&ctx);
        ResourceDownloadSpec s = spec("long", "/long.bin");
        s.after_download = [&](bool ok) {
            after_success = ok;
            ++after_calls;
        };
        auto t = short_lived.enqueue(s);
        // Ensures that the transfer has begun. The task is read through the returned pointer,
        // because task() looks in the fixture's queue and not in this one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return t->progress.downloaded_bytes > 0; }, WAIT_MS));
    }
    // the destructor waited for the worker: its last step has run, with the failure
    EXPECT_EQ(after_calls.load(), 1);
    EXPECT_FALSE(after_success.load());
    EXPECT_FALSE(fs::exists(dir() / "long.bin"));
}

// 50 resources enqueued, cancelled and retried at random while they download. At no moment
// may two runs overlap: neither on the worker threads (from before_download to the end of
// after_download) nor in the task list (two tasks in a running state).
TEST_F(QueueDownloadsTest, LoadNoTwoWorkersEverOverlap) {
    constexpr int TASKS = 50;
    // A new seed for each run. The trace prints it with a failure, so the same sequence of
    // operations can be repeated, though thread timing will still differ.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    std::vector<std::string> paths(TASKS);
    for (int i = 0; i < TASKS; ++i) {
        const std::string path = "/r" + std::to_string(i);
        // Of the 50 resources, ten answer 404, ten trickle 192 KiB in steps of 16 KiB every 20 ms,
        // about a quarter of a second each, and thirty arrive at once. The slow ones give cancels
        // a transfer to hit.
        switch (i % 5) {
            case 0:
                server.serve_status(path, 404);
                break;
            case 1:
                server.serve_trickle(path, 192 * 1024, 16 * 1024, 20ms);
                break;
            default:
                server.serve_bytes(path, body_of(16 * 1024 + i, static_cast<char>('a' + i % 26)));
        }
        paths[i] = path;
    }

    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    std::atomic<int> runs{0};
    std::atomic<int> ends{0};
    int max_running_tasks = 0;
    // Counts the tasks that are active but not merely waiting, so one in CANCELLING still counts
    // as running. It is evaluated on each task update and again after each step, which also covers
    // states that last only briefly.
    auto running_tasks = [&] {
        return static_cast<int>(std::count_if(queue.tasks().begin(), queue.tasks().end(), [](const auto& t) {
            return is_active_state(t->state) && t->state != State::WAITING;
        }));
    };
    QObject::connect(&queue, &DownloadQueueService::task_updated, &queue,
                     [&](const ResourceDownloadTaskPtr&) { max_running_tasks = std::max(max_running_tasks, running_tasks()); });

    auto make_spec = [&](int i) {
        ResourceDownloadSpec s = spec("r" + std::to_string(i), paths[i]);
        // Takes addresses of the counters and not the local index i, which is gone when the hook
        // runs on the worker.
        s.before_download = [in = &in_flight, max = &max_in_flight, started = &runs] {
            const int now = ++*in;
            int seen = max->load();
            // Raises the maximum without a lock. When the exchange fails, compare_exchange_weak
            // loads the current value into seen and the loop tests again, so a larger value stored
            // by another worker is not overwritten.
            while (now > seen && !max->compare_exchange_weak(seen, now)) {
            }
            ++*started;
        };
        s.after_download = [in = &in_flight, ended = &ends](bool) {
            --*in;
            ++*ended;
        };
        return s;
    };

    int enqueued = 0;
    int running_cancels = 0;
    // Chooses among the resources enqueued so far. The range needs at least one, which the loop
    // guarantees by enqueuing whenever the count is still zero.
    auto pick = [&]() -> std::string {
        std::uniform_int_distribution<int> d(0, enqueued - 1);
        return "r" + std::to_string(d(rng)) + ":v1";
    };
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_int_distribution<int> pause(0, 15);
    // Runs at least 400 steps, and longer if some resources have not been enqueued by then. At
    // first 0 to 2 add a resource, 3 cancels the current task, 4 and 5 cancel a random one, 6 to 8
    // retry and 9 enqueues a known id again. Once all 50 are in, 0 to 2 fall through to the random
    // cancel.
    for (int step = 0; step < 400 || enqueued < TASKS; ++step) {
        const int o = op(rng);
        if (enqueued < TASKS && (o <= 2 || enqueued == 0)) {
            queue.enqueue(make_spec(enqueued), o == 0);
            ++enqueued;
        } else if (o == 3 && queue.current_task()) {
            queue.cancel(queue.current_task()->task_key());  // mid-transfer, most of the time
            ++running_cancels;
        } else if (o <= 5) {
            queue.cancel(pick());
        } else if (o <= 8) {
            queue.retry(pick());
        } else {
            queue.enqueue(make_spec(std::uniform_int_distribution<int>(0, enqueued - 1)(rng)));  // folded
        }
        ASSERT_LE(running_tasks(), 1);
        // Processes events for 0 to 15 ms, so operations meet the queue at varying moments of a
        // run.
        QTest::qWait(pause(rng));
    }
    // The limit is longer than WAIT_MS because everything left over has to finish one after
    // another.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.has_active_tasks(); }, 180000)) << queue.active_count();

    std::printf("load: %d runs, %d cancels of the running task\n", runs.load(), running_cancels);
    // Enqueuing a known resource again and retrying must reuse its entry, so the list holds one
    // task for each resource.
    EXPECT_EQ(queue.tasks().size(), static_cast<std::size_t>(TASKS));
    // Exactly one: two would be an overlap, and zero would mean that no hook ran and nothing had
    // been tested.
    EXPECT_EQ(max_in_flight.load(), 1);
    EXPECT_LE(max_running_tasks, 1);
    // Each before_download has its after_download, including runs that were cancelled or failed.
    EXPECT_EQ(runs.load(), ends.load());
    EXPECT_GT(runs.load(), 0);
    EXPECT_EQ(queue.current_task(), nullptr);
    int succeeded = 0;
    for (int i = 0; i < TASKS; ++i) {
        const auto t = task("r" + std::to_string(i));
        ASSERT_TRUE(t);
        SCOPED_TRACE(t->task_key() + " " + state_value(t->state));
        EXPECT_TRUE(t->state == State::SUCCEEDED || t->state == State::FAILED || t->state == State::CANCELLED);
        // A 404 resource may end failed or cancelled, depending on what hit it last.
        if (i % 5 == 0) {
            EXPECT_NE(t->state, State::SUCCEEDED);
        }
        if (t->state == State::SUCCEEDED) {
            ++succeeded;
            EXPECT_TRUE(fs::exists(dir() / ("r" + std::to_string(i) + ".bin")));
        }
    }
    EXPECT_EQ(queue.failed_count(),
              std::count_if(queue.tasks().begin(), queue.tasks().end(),
                            [](const auto& t) { return t->state == State::FAILED; }));
    // the queue still works after the storm
    for (int i = 0; i < TASKS; ++i) queue.retry("r" + std::to_string(i) + ":v1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queue.has_active_tasks(); }, 180000));
    for (int i = 0; i < TASKS; ++i) {
        EXPECT_EQ(task("r" + std::to_string(i))->state, i % 5 == 0 ? State::FAILED : State::SUCCEEDED) << i;
    }
    // The counters were not reset, so these checks cover the random phase and the retries
    // together.
    EXPECT_EQ(max_in_flight.load(), 1);
    EXPECT_LE(max_running_tasks, 1);
}

}  // namespace
