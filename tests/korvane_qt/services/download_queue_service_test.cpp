// The download queue's state machine, list placement and counters, with downloaders the
// test steers step by step on the queue's real worker threads.

#include "korvane_qt/services/download_queue_service.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/windows/zuva_title_bar.h"
#include "fixtures/scripted_downloader.h"

namespace {

using namespace korvane_qt;
using korvane::test::DownloadScript;
using korvane::test::ScriptedDownloader;
using State = ResourceDownloadTaskState;

// Drives a real DownloadQueueService on its worker threads and checks states, list order, counters
// and signals after each step. A test enqueues a spec whose factory builds a ScriptedDownloader,
// and the DownloadScript shared with it lets the test report progress, finish or fail the run when
// it chooses. The worker's news reaches the queue through the event loop, so the tests wait with
// helpers that handle events while they poll. The queue runs one task at a time: a script has to
// be finished before the next task can be expected to start, and the fixture ends what a test
// leaves running.
constexpr int WAIT_MS = 30000;  // generous: the machine may be busy; nothing is timed

// The fixture builds the queue on an environment context of its own and destroys the members in
// reverse order, so the queue goes before the context it points to. The helpers work with plain
// ids and add the ":v2" of the task key themselves.
class QueueTest : public ::testing::Test {
protected:
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    DownloadQueueService queue{&ctx};

    // A spec whose downloads follow `script`.
    static ResourceDownloadSpec spec(const std::string& id, const std::shared_ptr<DownloadScript>& script,
                                     const std::string& version = "v2") {
        ResourceDownloadSpec s;
        s.resource_id = id;
        s.resource_type = "model";
        s.title = "资源 " + id;
        s.current_version = "v1";
        s.target_version = version;
        // The lambda holds the script by shared pointer and makes a new downloader at each call.
        // Two runs of one task therefore follow the same script, which lets the retry test finish
        // "f" first with false and later with true.
        s.downloader_factory = [script] { return std::make_unique<ScriptedDownloader>(script); };
        return s;
    }

    // Enqueues a steered task and returns its script.
    std::shared_ptr<DownloadScript> add(const std::string& id, bool priority = false) {
        auto script = std::make_shared<DownloadScript>();
        queue.enqueue(spec(id, script), priority);
        scripts[id] = script;
        return script;
    }

    // Finds only tasks of version v2, the default of spec(). For id "a" it looks up "a:v2", so a
    // task enqueued as v3 is not seen through this helper. The result is null when the key is not
    // in the list.
    ResourceDownloadTaskPtr task(const std::string& id) { return queue.get_task(id + ":v2"); }

    // Handles events between polls, which is what lets the queue take in the worker's signals. The
    // state is only sampled, so wait for one that lasts until the test's next step; a state that
    // is passed through quickly can be missed.
    bool wait_state(const std::string& id, State state) {
        return QTest::qWaitFor([&] { return task(id) && task(id)->state == state; }, WAIT_MS);
    }
    // Waits for a report to arrive in the task. This is the way to know that a report was handled
    // when it leaves the state as it was.
    bool wait_message(const std::string& id, const std::string& message) {
        return QTest::qWaitFor([&] { return task(id) && task(id)->progress.message == message; }, WAIT_MS);
    }

    std::vector<std::string> order() const {
        std::vector<std::string> ids;
        for (const auto& t : queue.tasks()) ids.push_back(t->spec.resource_id);
        return ids;
    }

    // Ends whatever still runs, so that no worker outlives the test.
    void TearDown() override {
        // The cancel comes first, so that waiting tasks end here and do not start when the running
        // one is released. The running task is only marked as cancelling by this and stays active
        // until its downloader returns, which the finish calls below bring about.
        queue.cancel_all();
        for (auto& [id, script] : scripts) {
            // One script may have to end more than one run, since a retried task uses its script
            // again, so several finishes are handed out.
            for (int i = 0; i < 4; ++i) script->finish(false);
        }
        // Keeps handling events until the queue has taken in the worker's end; only then may the
        // fixture's members be destroyed.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !queue.has_active_tasks(); }, WAIT_MS));
    }

    // Scripts that TearDown has to finish. The map key is only a label: tests that enqueue a
    // second script for the same id store it under another name, such as "bad_again", so that the
    // first one is not replaced.
    std::map<std::string, std::shared_ptr<DownloadScript>> scripts;
};

// Pins the text of each listed state and the two groupings used by the queue. CANCELLING is the
// one row where they differ: it still counts as active, but cannot be cancelled a second time.
TEST(DownloadQueueStateTest, ValuesAndStateClasses) {
    const struct {
        State state;
        const char* value;
        bool active;
        bool cancellable;
    } rows[] = {
        {State::WAITING, "waiting", true, true},         {State::DOWNLOADING, "downloading", true, true},
        {State::EXTRACTING, "extracting", true, true},   {State::APPLYING, "applying", true, true},
        {State::CANCELLING, "cancelling", true, false},  {State::CANCELLED, "cancelled", false, false},
        {State::SUCCEEDED, "succeeded", false, false},   {State::FAILED, "failed", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(state_value(row.state), row.value);
        EXPECT_EQ(is_active_state(row.state), row.active);
        EXPECT_EQ(is_cancellable_state(row.state), row.cancellable);
    }
    // The key is made from the id and the target version alone: "det" and "v2.0" give "det:v2.0",
    // with type and title left unset.
    ResourceDownloadSpec s;
    s.resource_id = "det";
    s.target_version = "v2.0";
    EXPECT_EQ(s.task_key(), "det:v2.0");
}

// Progress while running: the table of transitions, each from-state crossed with each phase.
TEST_F(QueueTest, ProgressTransitionsOfARunningTask) {
    // Only "extracting" and "applying" have states of their own. Other phases, even "failed", lead
    // to DOWNLOADING, because a report does not end a run. A cancelling task is stricter: it moves
    // on for "extracting" and "applying" but stays CANCELLING for the rest.
    const struct {
        State from;
        const char* phase;
        State to;
    } rows[] = {
        {State::DOWNLOADING, "extracting", State::EXTRACTING}, {State::DOWNLOADING, "applying", State::APPLYING},
        {State::DOWNLOADING, "downloading", State::DOWNLOADING}, {State::DOWNLOADING, "connecting", State::DOWNLOADING},
        {State::EXTRACTING, "extracting", State::EXTRACTING},   {State::EXTRACTING, "applying", State::APPLYING},
        {State::EXTRACTING, "downloading", State::DOWNLOADING}, {State::APPLYING, "extracting", State::EXTRACTING},
        {State::APPLYING, "applying", State::APPLYING},         {State::APPLYING, "failed", State::DOWNLOADING},
        {State::CANCELLING, "extracting", State::EXTRACTING},   {State::CANCELLING, "applying", State::APPLYING},
        {State::CANCELLING, "downloading", State::CANCELLING},  {State::CANCELLING, "cancelled", State::CANCELLING},
    };
    int n = 0;
    for (const auto& row : rows) {
        // Each row needs a fresh id, because ended tasks stay in the list under their key.
        // Enqueuing one id again would reuse the old task instead of adding one.
        const std::string id = "r" + std::to_string(n++);
        SCOPED_TRACE(id + " " + state_value(row.from) + " + " + row.phase);
        auto script = add(id);
        ASSERT_TRUE(wait_state(id, State::DOWNLOADING));
        if (row.from == State::EXTRACTING || row.from == State::APPLYING) {
            // The state's text doubles as the phase name, so reporting "extracting" brings the
            // task into EXTRACTING. DOWNLOADING needs no such step, as a started task is already
            // there.
            script->report(state_value(row.from), "before");
            ASSERT_TRUE(wait_message(id, "before"));
        } else if (row.from == State::CANCELLING) {
            queue.cancel(id + ":v2");
        }
        ASSERT_EQ(task(id)->state, row.from);
        // The message is awaited and not the state, because in rows such as DOWNLOADING with
        // "downloading" the state does not change and a wait for it would return before the report
        // was handled.
        script->report(row.phase, "marker");
        ASSERT_TRUE(wait_message(id, "marker"));
        EXPECT_EQ(task(id)->state, row.to);
        EXPECT_EQ(task(id)->progress.phase, row.phase);
        script->finish(false);
        // The row's task must have left the active states before the next is added; otherwise the
        // next one would stay WAITING behind it. Whether it ends as failed or cancelled does not
        // matter here.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !is_active_state(task(id)->state); }, WAIT_MS));
    }
}

// The end of a run: success wins over a late cancel; the most specific failure text.
TEST_F(QueueTest, EndOfRunTransitions) {
    struct Row {
        const char* name;
        bool cancel_first;
        std::function<void(DownloadScript&)> run;
        State final_state;
        std::string message;
        std::string error_message;
    };
    // The failure rows show the order of choice for the message: the thrown text first, then the
    // last reported line, then the plain "下载失败". Only the thrown text also fills error_message;
    // with a reported line alone it stays empty.
    const std::vector<Row> rows = {
        {"success", false, [](DownloadScript& s) { s.finish(true); }, State::SUCCEEDED, "下载完成", ""},
        {"cancelled", true, [](DownloadScript& s) { s.finish(false); }, State::CANCELLED, "已取消", ""},
        {"success wins", true, [](DownloadScript& s) { s.finish(true); }, State::SUCCEEDED, "下载完成", ""},
        {"last line", false,
         [](DownloadScript& s) {
             s.report("failed", "下载失败 连接被重置");
             s.finish(false);
         },
         State::FAILED, "下载失败 连接被重置", ""},
        {"thrown text", false,
         [](DownloadScript& s) {
             s.report("failed", "下载失败 连接被重置");
             s.fail_with("磁盘已满");
         },
         State::FAILED, "磁盘已满", "磁盘已满"},
        {"nothing said", false, [](DownloadScript& s) { s.finish(false); }, State::FAILED, "下载失败", ""},
    };
    // Set up before the first run so that the log line of the failing rows is caught for the check
    // after the loop.
    korvane::test::CapturedLog log;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "e" + std::to_string(n++);
        auto script = add(id);
        ASSERT_TRUE(wait_state(id, State::DOWNLOADING));
        if (row.cancel_first) {
            queue.cancel(id + ":v2");
            // Checked without handling events: cancel() itself sets the state and raises the flag
            // on the progress signal, while the worker is still running.
            EXPECT_EQ(task(id)->state, State::CANCELLING);
            EXPECT_TRUE(task(id)->progress_signal->is_cancel());
        }
        row.run(*script);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !is_active_state(task(id)->state); }, WAIT_MS));
        EXPECT_EQ(task(id)->state, row.final_state);
        EXPECT_EQ(task(id)->progress.message, row.message);
        // The end replaces the phase of the last report with the text of the final state, so a
        // success shows "succeeded" even after a cancel.
        EXPECT_EQ(task(id)->progress.phase, state_value(row.final_state));
        EXPECT_EQ(task(id)->error_message, row.error_message);
        // The "nothing said" row sends no report of its own, so there are no earlier figures to
        // look for. In the other failed rows the report's 10 of 100 bytes must still be there as a
        // fraction of 0.1.
        if (row.final_state == State::FAILED && std::string(row.name) != "nothing said") {
            // source, bytes and fraction of the last report kept, speed 0
            EXPECT_EQ(task(id)->progress.source_id, "scripted");
            EXPECT_EQ(task(id)->progress.downloaded_bytes, 10);
            EXPECT_EQ(task(id)->progress.total_bytes, 100);
            EXPECT_DOUBLE_EQ(task(id)->progress.progress, 0.1);
            EXPECT_EQ(task(id)->progress.bytes_per_second, 0);
        }
        if (row.final_state == State::SUCCEEDED) {
            // Success sets the fraction to 1 by itself; the lambdas of these rows only finish and
            // do not report a full download.
            EXPECT_DOUBLE_EQ(task(id)->progress.progress, 1);
        }
    }
    EXPECT_TRUE(log.contains("下载队列任务失败"));
}

// A cancel that reaches the queue after the worker has already decided on a failure: the task
// fails with the download's own last line, not with the queue's "正在取消".
TEST_F(QueueTest, ACancelAfterTheWorkerFailedKeepsTheDownloadsText) {
    // Built by hand and not with add(), because the spec needs its after_download hook before it
    // is enqueued. The script is then put into the map so that TearDown can finish it.
    auto script = std::make_shared<DownloadScript>();
    std::atomic<QThread*> worker_thread{nullptr};
    ResourceDownloadSpec s = spec("late", script);
    // Runs on the worker's thread, so the current thread here is the one the test has to wait for.
    // The pointer is atomic because the test's thread reads it in a loop meanwhile.
    s.after_download = [&](bool) { worker_thread = QThread::currentThread(); };
    queue.enqueue(s);
    scripts["late"] = script;
    ASSERT_TRUE(wait_state("late", State::DOWNLOADING));
    script->report("failed", "下载失败 连接被重置");
    // The line must be in the task's progress before the run is ended, since this is the text the
    // later failure has to fall back on.
    ASSERT_TRUE(wait_message("late", "下载失败 连接被重置"));
    script->finish(false);
    // No event is handled meanwhile, so the queue has not seen the worker's end yet.
    while (worker_thread.load() == nullptr) std::this_thread::yield();
    // Blocks until the thread has ended, without running the event loop as the wait helpers do.
    // The news of the end stays undelivered, which is the situation the test needs.
    ASSERT_TRUE(worker_thread.load()->wait(WAIT_MS));
    queue.cancel("late:v2");
    // The queue still takes the task for a running one and marks it CANCELLING. The wait below
    // lets the pending end through, and its failure decides the final state.
    EXPECT_EQ(task("late")->state, State::CANCELLING);
    ASSERT_TRUE(wait_state("late", State::FAILED));
    EXPECT_EQ(task("late")->progress.message, "下载失败 连接被重置");
}

// Folding goes by task key: the same id and version give back the existing task and its spec is
// not run, while another version makes a new task.
TEST_F(QueueTest, ASecondEnqueueOfTheSameVersionIsFolded) {
    auto script = add("a");
    // The spies are made after the first enqueue, so a count of 0 means that the second one was
    // silent.
    QSignalSpy added(&queue, &DownloadQueueService::task_added);
    QSignalSpy updated(&queue, &DownloadQueueService::queue_updated);
    auto first = task("a");
    auto again = queue.enqueue(spec("a", std::make_shared<DownloadScript>()));
    EXPECT_EQ(again, first);
    EXPECT_EQ(queue.tasks().size(), 1u);
    EXPECT_EQ(added.size(), 0);
    EXPECT_EQ(updated.size(), 0);
    // another version is another task
    auto other = std::make_shared<DownloadScript>();
    scripts["a3"] = other;
    EXPECT_NE(queue.enqueue(spec("a", other, "v3")), first);
    EXPECT_EQ(queue.tasks().size(), 2u);
    // a finished task still blocks the key
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    script->finish(true);
    ASSERT_TRUE(wait_state("a", State::SUCCEEDED));
    // A succeeded task is handed back as it is and keeps its state. This differs from failed and
    // cancelled tasks, which an enqueue starts anew.
    EXPECT_EQ(queue.enqueue(spec("a", std::make_shared<DownloadScript>())), first);
    EXPECT_EQ(first->state, State::SUCCEEDED);
}

// Asking again for a failed or cancelled task (the resource dialog's "重新下载") runs it
// again with the new spec's downloader, placed as a retry is; no second task is made.
TEST_F(QueueTest, AFailedOrCancelledTaskEnqueuedAgainRunsAgain) {
    auto bad = add("bad");
    ASSERT_TRUE(wait_state("bad", State::DOWNLOADING));
    bad->finish(false);
    ASSERT_TRUE(wait_state("bad", State::FAILED));
    // Takes the only running place, so that "stop" and both later enqueues have to wait and their
    // positions can be checked before anything moves on.
    auto run = add("run");
    add("stop");
    ASSERT_TRUE(wait_state("run", State::DOWNLOADING));
    queue.cancel("stop:v2");
    ASSERT_EQ(task("stop")->state, State::CANCELLED);
    const auto failed = task("bad");

    QSignalSpy added(&queue, &DownloadQueueService::task_added);
    auto bad_again = std::make_shared<DownloadScript>();
    auto stop_again = std::make_shared<DownloadScript>();
    scripts["bad_again"] = bad_again;
    scripts["stop_again"] = stop_again;
    EXPECT_EQ(queue.enqueue(spec("bad", bad_again)), failed);
    EXPECT_EQ(failed->state, State::WAITING);
    // The list was bad, run, stop. The failed task leaves its old place and goes directly behind
    // the running one, which gives run, bad, stop.
    EXPECT_EQ(order(), (std::vector<std::string>{"run", "bad", "stop"}));
    queue.enqueue(spec("stop", stop_again));
    EXPECT_EQ(task("stop")->state, State::WAITING);
    // "stop" is also put directly behind the running task and so ahead of "bad". Of several tasks
    // asked for again, the latest runs first, as the waits below confirm.
    EXPECT_EQ(order(), (std::vector<std::string>{"run", "stop", "bad"}));
    EXPECT_EQ(added.size(), 0);

    run->finish(true);
    ASSERT_TRUE(wait_state("stop", State::DOWNLOADING));
    stop_again->finish(true);
    ASSERT_TRUE(wait_state("stop", State::SUCCEEDED));
    ASSERT_TRUE(wait_state("bad", State::DOWNLOADING));
    bad_again->finish(true);
    ASSERT_TRUE(wait_state("bad", State::SUCCEEDED));
    EXPECT_EQ(bad->started(), 1);  // the first downloader ran once, the new ones once each
    EXPECT_EQ(bad_again->started(), 1);
    EXPECT_EQ(stop_again->started(), 1);
}

// The next task starts only once the previous worker's thread has ended, not when its
// finished signal arrives: that signal is sent while the thread still cleans up. Here an
// object of the first worker's thread, deleted at that thread's end, holds the end back
// until the second task has started (or a good while has passed).
TEST_F(QueueTest, TheNextWorkerWaitsForTheOldThreadToEnd) {
    // Shared by the destructor on the first worker's thread and the hook on the second's; both
    // flags are read and written under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool second_started = false;
        bool first_thread_ended = false;
    };
    class HoldsTheThreadEnd : public QObject {
    public:
        explicit HoldsTheThreadEnd(Gate* gate) : gate_(gate) {}
        ~HoldsTheThreadEnd() override {
            std::unique_lock lock(gate_->mutex);
            // If the second worker started too early, its hook would wake this wait and would have
            // seen first_thread_ended still false. When the queue keeps the order, nobody wakes it
            // and it runs its full two seconds, which is the price of this test.
            gate_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return gate_->second_started; });
            gate_->first_thread_ended = true;
        }

    private:
        Gate* gate_;
    };
    Gate gate;
    // -1 means the second hook has not run yet, 0 that it ran while the first thread was still
    // ending, 1 that the thread had ended before.
    std::atomic<int> second_saw_first_ended{-1};
    auto first = std::make_shared<DownloadScript>();
    auto second = std::make_shared<DownloadScript>();
    scripts["first"] = first;
    scripts["second"] = second;
    ResourceDownloadSpec a = spec("first", first);
    // Created in the hook, the object belongs to the worker's thread. deleteLater() puts off its
    // deletion, so the destructor runs late in that thread's life and not inside the hook.
    a.after_download = [&](bool) { (new HoldsTheThreadEnd(&gate))->deleteLater(); };
    ResourceDownloadSpec b = spec("second", second);
    b.before_download = [&] {
        std::lock_guard lock(gate.mutex);
        // The flag is read before second_started is set, in one locked section. The destructor
        // therefore cannot wake and change the answer in between.
        second_saw_first_ended = gate.first_thread_ended ? 1 : 0;
        gate.second_started = true;
        gate.cv.notify_all();
    };
    queue.enqueue(a);
    queue.enqueue(b);
    ASSERT_TRUE(wait_state("first", State::DOWNLOADING));
    first->finish(true);
    ASSERT_TRUE(wait_state("second", State::DOWNLOADING));
    // DOWNLOADING alone does not show that the hook has run on its thread, so the value itself is
    // awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second_saw_first_ended.load() != -1; }, WAIT_MS));
    EXPECT_EQ(second_saw_first_ended.load(), 1);
    second->finish(true);
    ASSERT_TRUE(wait_state("second", State::SUCCEEDED));
}

// With a running and b waiting, a priority task c goes between them, so the list reads a, c, b and
// they run in that order. Priority does not interrupt a.
TEST_F(QueueTest, PriorityRunsRightAfterTheCurrentTask) {
    auto a = add("a");
    add("b");
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    QSignalSpy added(&queue, &DownloadQueueService::task_added);
    auto c = add("c", true);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b"}));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.at(0).at(0).value<ResourceDownloadTaskPtr>(), task("c"));
    EXPECT_EQ(task("c")->state, State::WAITING);
    a->finish(true);
    ASSERT_TRUE(wait_state("c", State::DOWNLOADING));
    EXPECT_EQ(task("b")->state, State::WAITING);
    c->finish(true);
    ASSERT_TRUE(wait_state("b", State::DOWNLOADING));
    scripts["b"]->finish(true);
    ASSERT_TRUE(wait_state("b", State::SUCCEEDED));

    // Nothing running: a priority task goes to the end and starts at once.
    EXPECT_EQ(queue.current_task(), nullptr);
    add("d", true);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b", "d"}));
    // Checked without a wait: enqueue() itself starts the task when nothing runs. The task is left
    // running for TearDown to end.
    EXPECT_EQ(task("d")->state, State::DOWNLOADING);
}

// A waiting task has no worker to wait for, so cancel() sets state, phase and message at once and
// sends a single task_updated.
TEST_F(QueueTest, CancellingAWaitingTaskEndsItAtOnceAndItNeverRuns) {
    auto a = add("a");
    auto b = add("b");
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    QSignalSpy updated(&queue, &DownloadQueueService::task_updated);
    queue.cancel("b:v2");
    EXPECT_EQ(task("b")->state, State::CANCELLED);
    EXPECT_EQ(task("b")->progress.phase, "cancelled");
    EXPECT_EQ(task("b")->progress.message, "已取消");
    EXPECT_EQ(updated.size(), 1);
    a->finish(true);
    ASSERT_TRUE(wait_state("a", State::SUCCEEDED));
    // Gives the queue time to start b by mistake after a has ended; without it the check for 0
    // starts could pass too early.
    QTest::qWait(50);
    EXPECT_EQ(b->started(), 0);
    EXPECT_EQ(queue.current_task(), nullptr);
    // finished tasks are left alone, unknown keys ignored
    queue.cancel("a:v2");
    queue.cancel("nope:v2");
    EXPECT_EQ(task("a")->state, State::SUCCEEDED);
    queue.clear_finished();
    EXPECT_TRUE(queue.tasks().empty());
}

// A retry moves the task in the list: directly behind the running one if there is one, otherwise
// to the front. The ended task f shows the first case, going from f, a, b to a, f, b.
TEST_F(QueueTest, RetryPlacementWithAndWithoutARunningTask) {
    auto f = add("f");
    ASSERT_TRUE(wait_state("f", State::DOWNLOADING));
    f->finish(false);
    ASSERT_TRUE(wait_state("f", State::FAILED));
    // Kept for comparison with the signal after the retry: each run needs its own, or a cancel
    // request from the last run would still be set.
    const auto failed_signal = task("f")->progress_signal;

    auto a = add("a");
    add("b");
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    EXPECT_EQ(order(), (std::vector<std::string>{"f", "a", "b"}));
    queue.retry("f:v2");
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "f", "b"}));
    EXPECT_EQ(task("f")->state, State::WAITING);
    EXPECT_EQ(task("f")->progress.phase, "waiting");
    EXPECT_TRUE(task("f")->error_message.empty());
    EXPECT_NE(task("f")->progress_signal, failed_signal);
    a->finish(true);
    ASSERT_TRUE(wait_state("f", State::DOWNLOADING));
    f->finish(true);
    ASSERT_TRUE(wait_state("f", State::SUCCEEDED));
    ASSERT_TRUE(wait_state("b", State::DOWNLOADING));
    queue.cancel("b:v2");
    scripts["b"]->finish(false);
    ASSERT_TRUE(wait_state("b", State::CANCELLED));

    // Nothing running: the retried task goes to the front and starts at once, with a fresh
    // progress signal (the old cancel request must not stop the new run).
    EXPECT_EQ(queue.current_task(), nullptr);
    queue.retry("b:v2");
    EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "f"}));
    // Like an enqueue on an idle queue, retry() starts the task before it returns, so no wait is
    // needed.
    EXPECT_EQ(task("b")->state, State::DOWNLOADING);
    EXPECT_FALSE(task("b")->progress_signal->is_cancel());
    // only failed or cancelled tasks are retried
    QSignalSpy updated(&queue, &DownloadQueueService::queue_updated);
    // a has succeeded and b is running again; neither may be retried, and the refusal sends no
    // queue_updated.
    queue.retry("a:v2");
    queue.retry("b:v2");
    EXPECT_EQ(updated.size(), 0);
    scripts["b"]->finish(true);
    ASSERT_TRUE(wait_state("b", State::SUCCEEDED));
}

// Sets up one task of each kind: ok succeeded, bad failed, run running, wait waiting and gone
// cancelled. Clearing takes succeeded and cancelled tasks, while a failed one stays until it is
// removed by key.
TEST_F(QueueTest, RemoveRefusesTheRunningTaskAndClearFinishedKeepsFailures) {
    auto ok = add("ok");
    ASSERT_TRUE(wait_state("ok", State::DOWNLOADING));
    ok->finish(true);
    ASSERT_TRUE(wait_state("ok", State::SUCCEEDED));
    auto bad = add("bad");
    ASSERT_TRUE(wait_state("bad", State::DOWNLOADING));
    bad->finish(false);
    ASSERT_TRUE(wait_state("bad", State::FAILED));
    auto run = add("run");
    add("wait");
    add("gone");
    ASSERT_TRUE(wait_state("run", State::DOWNLOADING));
    queue.cancel("gone:v2");

    QSignalSpy removed(&queue, &DownloadQueueService::task_removed);
    QSignalSpy updated(&queue, &DownloadQueueService::queue_updated);
    // Neither the running task nor an unknown key is removed, and no signal is sent for them.
    queue.remove("run:v2");
    queue.remove("nope:v2");
    EXPECT_EQ(removed.size(), 0);
    EXPECT_EQ(updated.size(), 0);
    EXPECT_TRUE(task("run"));

    queue.remove("wait:v2");  // a waiting task may go
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), "wait:v2");
    EXPECT_EQ(updated.size(), 1);

    queue.clear_finished();
    EXPECT_EQ(order(), (std::vector<std::string>{"bad", "run"}));
    // One removal of "wait" and two by the clearing make three. task_removed comes once per task,
    // queue_updated once per call that removed something, which gives two.
    EXPECT_EQ(removed.size(), 3);  // ok and gone
    EXPECT_EQ(updated.size(), 2);  // once for the clearing
    queue.clear_finished();
    EXPECT_EQ(updated.size(), 2);  // nothing removed, nothing said

    // The running task stays even when it has just been asked to stop.
    queue.cancel("run:v2");
    queue.clear_finished();
    queue.remove("run:v2");
    EXPECT_TRUE(task("run"));
    run->finish(false);
    ASSERT_TRUE(wait_state("run", State::CANCELLED));
    // Now that the worker has ended, the task is CANCELLED and no longer running, so the same call
    // that spared it before takes it.
    queue.clear_finished();
    EXPECT_EQ(order(), (std::vector<std::string>{"bad"}));
    queue.remove("bad:v2");
    EXPECT_TRUE(queue.tasks().empty());
}

// Follows the counters and the title bar's button through a cancel. The running task counts as
// active until its worker has ended, the waiting one stops counting at once.
TEST_F(QueueTest, CountersWhileCancelling) {
    ZuvaTitleBar title_bar(nullptr);
    follow_download_queue_counts(&queue, &title_bar);
    EXPECT_EQ(title_bar.downloadQueueButton->text(), "下载");

    auto bad = add("bad");
    ASSERT_TRUE(wait_state("bad", State::DOWNLOADING));
    bad->finish(false);
    ASSERT_TRUE(wait_state("bad", State::FAILED));
    auto a = add("a");
    add("b");
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    EXPECT_TRUE(queue.has_active_tasks());
    EXPECT_EQ(queue.active_count(), 2);
    EXPECT_EQ(queue.failed_count(), 1);

    queue.cancel_all();
    EXPECT_EQ(task("a")->state, State::CANCELLING);
    EXPECT_EQ(task("b")->state, State::CANCELLED);
    EXPECT_EQ(task("bad")->state, State::FAILED);  // not cancellable
    EXPECT_TRUE(queue.has_active_tasks());
    EXPECT_EQ(queue.active_count(), 1);
    EXPECT_EQ(queue.failed_count(), 1);
    // One task is active and one has failed, yet the label shows 1, so the two are not added up.
    // After a has ended only the failure is left, and it keeps the label at 1 until it is removed.
    EXPECT_EQ(title_bar.downloadQueueButton->text(), "下载 1");

    a->finish(false);
    ASSERT_TRUE(wait_state("a", State::CANCELLED));
    EXPECT_FALSE(queue.has_active_tasks());
    EXPECT_EQ(queue.active_count(), 0);
    EXPECT_EQ(queue.failed_count(), 1);
    EXPECT_EQ(title_bar.downloadQueueButton->text(), "下载 1");
    queue.remove("bad:v2");
    EXPECT_EQ(queue.failed_count(), 0);
    EXPECT_EQ(title_bar.downloadQueueButton->text(), "下载");
}

TEST_F(QueueTest, SignalsOfOneRun) {
    QSignalSpy added(&queue, &DownloadQueueService::task_added);
    QSignalSpy updated(&queue, &DownloadQueueService::task_updated);
    std::vector<std::string> states;
    // The state is copied at the moment of each signal. The signal carries a pointer to the shared
    // task, so reading the states afterwards would show "succeeded" for all of them.
    QObject::connect(&queue, &DownloadQueueService::task_updated, &queue,
            [&](const ResourceDownloadTaskPtr& t) { states.push_back(state_value(t->state)); });
    auto a = add("a");
    EXPECT_EQ(added.size(), 1);
    ASSERT_TRUE(wait_state("a", State::DOWNLOADING));
    a->report("downloading", "x");
    a->report("extracting", "y");
    a->finish(true);
    ASSERT_TRUE(wait_state("a", State::SUCCEEDED));
    // The first entry comes from the start, the next two from the reports and the last from the
    // end. Enqueuing is announced by task_added and leaves no "waiting" here.
    EXPECT_EQ(states, (std::vector<std::string>{"downloading", "downloading", "extracting", "succeeded"}));
}

}  // namespace
