// The payload-move runner: its signals reach the GUI thread queued, its result is readable.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThread>

#include <filesystem>
#include <fstream>

#include "fixtures/queued_spy.h"
#include "korvane_qt/services/unpack_runner.h"

using korvane_qt::UnpackResourceRunner;
namespace fs = std::filesystem;

// Runs the payload move on real temporary folders and checks what the runner tells the GUI thread
// and what can be read from it afterwards. Slots are connected before start(), then the event loop
// runs until unpack_done arrives, and only then are result and files examined. One test skips a
// file of the wrong size and still succeeds, the other fails on a manifest that cannot be parsed.
TEST(UnpackResourceRunnerTest, ReportsOnTheGuiThreadInOrder) {
    QTemporaryDir tmp;
    const fs::path installer = fs::path(tmp.path().toStdString()) / "installer";
    const fs::path target = fs::path(tmp.path().toStdString()) / "target";
    fs::create_directories(installer / "sub");
    std::ofstream(installer / "sub" / "a.dat") << "abc";
    // The file holds 3 bytes but the manifest says 99, which forces the size check to fail. Within
    // the raw string the doubled backslash is JSON's escape, so the path read is sub\a.dat.
    std::ofstream(installer / "install_manifest.json") << R"({"files": [{"path": "sub\\a.dat", "size": 99}]})";

    UnpackResourceRunner runner(QString::fromStdString(installer.string()), QString::fromStdString(target.string()));
    std::vector<QString> events;
    QThread* gui = QThread::currentThread();
    bool all_on_gui = true;
    // The runner as context object makes Qt call the lambda on the thread the runner lives in.
    // Without it the lambda would run on the emitting thread and touch the events vector from
    // there.
    QObject::connect(&runner, &UnpackResourceRunner::log_message, &runner, [&](const QString& m) {
        all_on_gui = all_on_gui && QThread::currentThread() == gui;
        events.push_back("log " + m);
    });
    QObject::connect(&runner, &UnpackResourceRunner::progress_changed, &runner, [&](int c, int t) {
        events.push_back(QStringLiteral("progress %1/%2").arg(c).arg(t));
    });
    korvane::test::QueuedSpy done(&runner, &UnpackResourceRunner::unpack_done);
    runner.start();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_TRUE(all_on_gui);
    EXPECT_TRUE(runner.is_done());
    EXPECT_TRUE(runner.is_success());
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(done.at(0).at(0).toBool());
    // a wrong size skips the file: it stays in the installer folder and the move still succeeds
    const std::vector<QString> expected = {"log 正在读取安装清单...", "log sub/a.dat", "progress 1/1",
                                           "log 文件大小校验失败，跳过: sub\\a.dat", "progress -1/-1"};
    // The whole list is compared, so order and number of the messages count too. The progress line
    // shows the path with a slash, the skip line as the manifest writes it.
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(fs::exists(installer / "sub" / "a.dat"));
    EXPECT_FALSE(fs::exists(target / "sub" / "a.dat"));
    // the file left behind is kept for the picker's box, as the manifest names it
    ASSERT_EQ(runner.skipped_files().size(), 1u);
    EXPECT_EQ(runner.skipped_files()[0].path, "sub\\a.dat");
    EXPECT_EQ(runner.skipped_files()[0].reason, korvane::payload_mover::SkipReason::SizeMismatch);
}

TEST(UnpackResourceRunnerTest, FailureIsReadableAfterTheSignal) {
    QTemporaryDir tmp;
    const fs::path installer = tmp.path().toStdString();
    std::ofstream(installer / "install_manifest.json") << "not json";
    UnpackResourceRunner runner(QString::fromStdString(installer.string()), tmp.path() + "/target");
    korvane::test::QueuedSpy done(&runner, &UnpackResourceRunner::unpack_done);
    // Connected before start(), or the failure's log line could be missed.
    korvane::test::QueuedSpy logs(&runner, &UnpackResourceRunner::log_message);
    runner.start();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_FALSE(done.at(0).at(0).toBool());
    EXPECT_TRUE(runner.is_done());
    EXPECT_FALSE(runner.is_success());
    ASSERT_GE(logs.count(), 1);
    // Only the beginning is fixed; the detail that follows it is left open.
    EXPECT_TRUE(logs.last().at(0).toString().startsWith(QStringLiteral("读取安装清单失败: ")));
}
