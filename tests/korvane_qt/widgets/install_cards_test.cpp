// Install cards: runner and checker wiring, the already-running refusal, the one-click
// chain with injected install methods, and the existing-file choice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/queued_spy.h"
#include "korvane/base/config/yaml_operator.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane_qt/widgets/install_card/all_install_card.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"
#include "korvane_qt/widgets/install_card/code_install_card.h"
#include "korvane_qt/widgets/install_card/launcher_install_card.h"
#include "korvane_qt/widgets/install_card/uv_install_card.h"
#include "korvane_qt/widgets/install_card/with_existed_install_card.h"

using namespace korvane_qt;
using korvane::operation::InstallProgressCallback;

namespace {

namespace fs = std::filesystem;

// An install method that counts its runs and ends as told.
struct FakeStep {
    // Atomic because the card's worker thread increments it while the test thread reads it.
    std::atomic<int> runs{0};
    // Read when the method runs, not when it is created, so a test can change the outcome between
    // two runs of the same card.
    bool ok = true;
    // The callable keeps a pointer to this object, so a FakeStep must outlive the runs of the card
    // that uses it. Each run reports 0.5 once before it returns.
    InstallMethod method() {
        return [this](const InstallProgressCallback& cb) {
            ++runs;
            cb(0.5, "一半");
            return InstallResult{ok, ok ? "好了" : "坏了"};
        };
    }
};

// A card whose display check returns whatever the test stored in state, with no install method
// behind it.
class StateCard : public BaseInstallCard {
public:
    StateCard() : BaseInstallCard(nullptr, "状态", nullptr) {}
    // The check thread calls the override below and reads state. Waiting here, while the derived
    // part still exists, keeps it from reaching a destroyed member; the base destructor would run
    // too late for that.
    ~StateCard() override { wait_for_workers(); }
    std::optional<DisplayState> state;

protected:
    std::optional<DisplayState> get_display_content() override { return state; }
};

TEST(BaseInstallCardTest, RunsTheMethodOnItsThreadAndReportsBack) {
    FakeStep step;
    BaseInstallCard card(nullptr, "步骤", step.method());
    EXPECT_EQ(card.status_text(), "未安装");
    EXPECT_EQ(card.install_btn->text(), "默认安装");
    EXPECT_EQ(card.title, "步骤");
    QSignalSpy progress(&card, &BaseInstallCard::progress_changed);
    QSignalSpy finished(&card, &BaseInstallCard::finished);
    card.install_btn->click();
    // The button is disabled during the click itself, before a result can come back from the
    // worker.
    EXPECT_FALSE(card.install_btn->isEnabled());
    // wait() runs the event loop, which is what lets results from the worker thread be delivered
    // to the card.
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(card.install_btn->isEnabled());
    // One report comes from the method (0.5 with its message) and one closes the run (1.0 with an
    // empty message).
    ASSERT_EQ(progress.size(), 2);
    EXPECT_FLOAT_EQ(progress.at(0).at(0).toFloat(), 0.5f);
    EXPECT_EQ(progress.at(0).at(1).toString(), "一半");
    EXPECT_FLOAT_EQ(progress.at(1).at(0).toFloat(), 1.0f);
    EXPECT_EQ(progress.at(1).at(1).toString(), "");
    EXPECT_EQ(card.status_text(), "一半");  // the base card leaves the last progress message

    step.ok = false;
    card.start_progress();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(finished.at(1).at(0).toBool());
    // A failed run closes at 0.0 instead of 1.0, so the last fraction alone tells the two endings
    // apart.
    EXPECT_FLOAT_EQ(progress.last().at(0).toFloat(), 0.0f);
    EXPECT_EQ(step.runs, 2);
}

TEST(BaseInstallCardTest, ASecondStartWhileRunningIsRefused) {
    korvane::test::CapturedLog log;
    // Holds the first run open until both starts have been issued, so the overlap does not depend
    // on timing.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    BaseInstallCard card(nullptr, "慢", [&](const InstallProgressCallback&) {
        ++runs;
        released.wait();
        return InstallResult{true, ""};
    });
    QSignalSpy finished(&card, &BaseInstallCard::finished);
    card.start_progress();
    // The first run is still blocked here. This call has to return with a warning; it must neither
    // wait for that run nor queue another.
    card.start_progress();
    EXPECT_EQ(log.level_of("我知道你很急 但你先别急 正在运行了"), korvane::log_utils::LogLevel::Warning);
    release.set_value();
    ASSERT_TRUE(finished.wait(5000));
    // Gives a second run, if one had been queued by mistake, time to finish and show up in the
    // counts below.
    QTest::qWait(50);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(runs, 1);
}

TEST(BaseInstallCardTest, AThrowingMethodEndsAsFailure) {
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // returning void.
    BaseInstallCard card(nullptr, "抛出", [](const InstallProgressCallback&) -> InstallResult {
        throw std::runtime_error("boom");
    });
    QSignalSpy finished(&card, &BaseInstallCard::finished);
    card.start_progress();
    ASSERT_TRUE(finished.wait(5000));
    // The exception must not leave the worker thread; it arrives as an ordinary failed finish, and
    // the button becomes usable again.
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(card.install_btn->isEnabled());
}

TEST(BaseInstallCardTest, DisplayCheckShowsCheckingThenTheStateBeforeOtherReceivers) {
    StateCard card;
    card.state = DisplayState{DisplayColour::Gold, "需更新"};
    QStringList seen_by_others;
    // Connected after the card's constructor, and Qt calls slots in connection order, so the
    // card's own update should come first. With the card as context object, the lambda runs on the
    // card's thread.
    QObject::connect(card.display_checker, &DisplayChecker::finished, &card,
                     [&] { seen_by_others << card.status_text(); });
    korvane::test::QueuedSpy done(card.display_checker, &DisplayChecker::finished);
    card.check_and_update_display();
    // Set during the call, before the event loop has run, so the user sees the check start at
    // once.
    EXPECT_EQ(card.status_text(), "检查中");
    // The checker emits on its own thread: it may have fired before the wait starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.size() >= 1; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text(), "需更新");
    EXPECT_EQ(card.status_colour(), DisplayColour::Gold);
    // A single entry with the final text shows that the card was already updated when the other
    // receiver ran; "检查中" here would mean the order was reversed.
    EXPECT_EQ(seen_by_others, QStringList{"需更新"});

    // A check that gives nothing leaves the display as it is (after "检查中").
    card.state.reset();
    card.check_and_update_display();
    // Waits for the thread to end and not for the signal, because a check without a result emits
    // none: the count stays at 1.
    card.display_checker->wait();
    QTest::qWait(20);
    EXPECT_EQ(card.status_text(), "检查中");
    EXPECT_EQ(done.size(), 1);
}

// The five chained cards with injected install methods.
class ChainTest : public ::testing::Test {
protected:
    ChainTest() {
        const char* titles[] = {"代码版本", "UV", "Python 虚拟环境", "运行环境", "启动器"};
        for (int i = 0; i < 5; ++i) {
            // The parent widget owns the cards; the list holds plain pointers in the order in
            // which the chain installs them.
            cards.push_back(new BaseInstallCard(nullptr, titles[i], steps[i].method(), kit::KitIcon::Download,
                                                "默认安装", "未安装", {}, &parent));
        }
        all = new AllInstallCard(nullptr, cards, &parent);
    }

    QWidget parent;
    FakeStep steps[5];
    QList<BaseInstallCard*> cards;
    AllInstallCard* all;
};

TEST_F(ChainTest, AllSucceedInOrderWithEqualSteps) {
    EXPECT_EQ(all->status_text(), "请先查看安装指南再继续");
    EXPECT_EQ(all->install_btn->text(), "一键安装");
    EXPECT_EQ(all->guide_btn->text(), "安装指南");
    EXPECT_EQ(all->run_btn->text(), "启动Korvane");
    std::vector<std::pair<double, std::string>> reports;
    QSignalSpy finished(all, &BaseInstallCard::finished);
    // Returns as soon as the first card has been started. This success means only that the chain
    // began; its real outcome comes with finished.
    const InstallResult started =
        all->install_all([&](double f, const std::string& m) { reports.emplace_back(f, m); });
    EXPECT_EQ(started, (InstallResult{true, "成功"}));
    EXPECT_EQ(all->status_text(), "安装中");
    EXPECT_EQ(all->installing_idx(), 0);
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    std::vector<double> fractions;
    for (const auto& [f, m] : reports) {
        fractions.push_back(f);
        EXPECT_EQ(m, "安装中");
    }
    // One report at the start, then one per finished card at finished count / 5: after the second
    // card that is 2 / 5 = 0.4, and after the fifth 1.0.
    EXPECT_THAT(fractions, ::testing::ElementsAre(0.0, 0.2, 0.4, 0.6, 0.8, 1.0));
    EXPECT_EQ(all->status_text(), "安装成功");
    EXPECT_EQ(all->status_colour(), DisplayColour::Blue);
    // -1 marks an idle chain, and a card that finishes in that state is ignored.
    EXPECT_EQ(all->installing_idx(), -1);
    for (auto& s : steps) EXPECT_EQ(s.runs, 1);
}

TEST_F(ChainTest, StopsAtTheThirdCardAndIgnoresACardRunOnItsOwn) {
    steps[2].ok = false;
    std::vector<double> fractions;
    QSignalSpy finished(all, &BaseInstallCard::finished);
    all->install_all([&](double f, const std::string&) { fractions.push_back(f); });
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_EQ(all->status_text(), "安装失败 Python 虚拟环境");
    // Two cards succeeded, giving 0.2 and 0.4. The failing third card adds no report, so progress
    // stays at the last success.
    EXPECT_THAT(fractions, ::testing::ElementsAre(0.0, 0.2, 0.4));
    // Leaves time for a fourth card that was started by mistake to run before its counter is read.
    QTest::qWait(50);
    EXPECT_EQ(steps[3].runs, 0);
    EXPECT_EQ(steps[4].runs, 0);

    // The Venv card run on its own afterwards does not touch the chain.
    QSignalSpy venv_done(cards[3], &BaseInstallCard::finished);
    // This card succeeds, and it is the one that would have come next, so a chain that still
    // listened would go on to the fifth card.
    cards[3]->start_progress();
    ASSERT_TRUE(venv_done.wait(5000));
    QTest::qWait(50);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(all->status_text(), "安装失败 Python 虚拟环境");
    EXPECT_EQ(steps[4].runs, 0);
}

TEST_F(ChainTest, ACardFinishingOutsideItsTurnDoesNotMoveTheChain) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Has no parent and is deleted by hand at the end. The shared future is captured by value, so
    // the worker waits on its own copy.
    BaseInstallCard* slow = new BaseInstallCard(nullptr, "慢", [released](const InstallProgressCallback&) {
        released.wait();
        return InstallResult{true, ""};
    });
    cards[0] = slow;  // replaced before the chain card is built
    AllInstallCard chain(nullptr, cards);
    QSignalSpy finished(&chain, &BaseInstallCard::finished);
    // The chain also runs without a progress callback.
    chain.install_all(nullptr);
    QSignalSpy other_done(cards[3], &BaseInstallCard::finished);
    cards[3]->start_progress();  // the user runs the Venv card meanwhile
    ASSERT_TRUE(other_done.wait(5000));
    QTest::qWait(20);
    // A success has just arrived from the card at index 3, but the chain still waits for index 0,
    // so it must neither advance nor start the second card.
    EXPECT_EQ(chain.installing_idx(), 0);
    EXPECT_EQ(steps[1].runs, 0);
    release.set_value();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    // Counted once: the early finish of the other card did not cause a second start of this step.
    EXPECT_EQ(steps[1].runs, 1);
    delete slow;
}

TEST_F(ChainTest, TheCardsOwnButtonRunsTheChainAndStaysDisabled) {
    QSignalSpy finished(all, &BaseInstallCard::finished);
    QSignalSpy progress(all, &BaseInstallCard::progress_changed);
    // Takes the ordinary button path, where the card's runner calls the chain as its install
    // method, instead of calling install_all directly.
    all->install_btn->click();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    QTest::qWait(20);
    // Differs from a plain card, which enables its button again after success as well as failure.
    EXPECT_FALSE(all->install_btn->isEnabled());
    // The chain's fractions reach the card's own progress signal through its runner.
    QList<float> fractions;
    for (const auto& args : progress) fractions << args.at(0).toFloat();
    // Six is the starting 0.0 plus one report for each of the five cards; the runner adds no
    // closing report of its own, as it does for a plain card.
    EXPECT_EQ(fractions.size(), 6);
    EXPECT_FLOAT_EQ(fractions.last(), 1.0f);
}

TEST(WithExistedInstallCardTest, AnExecutableChoiceIsPassedOnAndNothingElse) {
    korvane::test::CapturedLog log;
    WithExistedInstallCard card(nullptr, "工具", nullptr);
    EXPECT_EQ(card.existed_btn->text(), "选择已有");
    QSignalSpy finished(&card, &BaseInstallCard::finished);
    // An empty path is what a cancelled file dialog gives, and it must end without any signal.
    card.on_file_selected(QString());  // cancelled
    EXPECT_EQ(finished.size(), 0);
#ifdef _WIN32
    EXPECT_EQ(WithExistedInstallCard::executable_filter(), "Exe (*.exe)");
    card.on_file_selected("C:/tools/readme.txt");
    EXPECT_EQ(finished.size(), 0);
    // Only the .exe suffix decides here: the path need not exist, and the .txt before it was
    // refused silently.
    card.on_file_selected("C:/tools/uv.exe");
#else
    EXPECT_EQ(WithExistedInstallCard::executable_filter(), "Executable (*)");
    // Outside Windows a name without a suffix has to be accepted.
    card.on_file_selected("/opt/tools/uv");
#endif
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_TRUE(log.contains("选择路径 "));
}

TEST(UVInstallCardTest, AChosenUvIsStoredAndChecked) {
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    UVInstallCard card(&ctx);
    EXPECT_EQ(card.title, "UV");
    const fs::path uv = fx.work_dir() / "mine" / "uv";
    fs::create_directories(uv.parent_path());
    {
        // The inner scope closes the script before it is made executable and run, so the check
        // does not meet a half-written or still open file.
        std::ofstream out(uv);
        out << "#!/bin/sh\necho 'uv 0.5.4'\n";
    }
    fs::permissions(uv, fs::perms::owner_all);
    QSignalSpy finished(&card, &BaseInstallCard::finished);
    // Created before the choice, because choosing a file starts the check and its signal could
    // otherwise be missed.
    korvane::test::QueuedSpy checked(card.display_checker, &DisplayChecker::finished);
    card.on_file_selected(QString::fromStdString(korvane::config::path_to_text(uv)));
    // The path is stored during the call, ahead of the check that reads it from the configuration.
    EXPECT_EQ(ctx.env_config().uv_path(), korvane::config::path_to_text(uv));
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text().toStdString(), "已安装 " + korvane::config::path_to_text(uv));
    EXPECT_EQ(card.status_colour(), DisplayColour::Blue);
    EXPECT_EQ(finished.size(), 0);  // a choice is not an install
}

TEST(CodeInstallCardTest, BranchComboAndTheDisplayWithoutNetwork) {
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    CodeInstallCard card(&ctx);
    EXPECT_EQ(card.title, "代码版本");
    EXPECT_EQ(card.install_btn->text(), "代码同步");
    EXPECT_EQ(card.git_branch_opt->getValue(), korvane::config::YamlNode("main"));
    EXPECT_FALSE(card.updated());

    korvane::test::QueuedSpy checked(card.display_checker, &DisplayChecker::finished);
    card.check_and_update_display();  // no working copy yet
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text(), "未同步代码");
    EXPECT_EQ(card.status_colour(), DisplayColour::Red);

    // Another branch checked out: gold, and nothing is fetched.
    korvane::test::GitRepoBuilder repo(fx.work_dir());
    repo.commit("first", {{"a.txt", "a"}});
    repo.checkout("dev", true);
    // Index 0 is main, so the configured branch stays main while dev is checked out, and that
    // difference produces the gold row.
    card.on_git_branch_changed(0);  // stores the chosen branch and checks again
    EXPECT_EQ(ctx.env_config().git_branch(), "main");
    // The spy still holds the first check, so the second one is reached at a count of 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 2; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text(), "当前分支: dev; 建议分支: main; 不自动同步");
    EXPECT_EQ(card.status_colour(), DisplayColour::Gold);
}

TEST(LauncherInstallCardTest, DownloaderBuiltOnceAndDisplay) {
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    LauncherInstallCard card(&ctx);
    // Asserted, not just expected, because the next line dereferences it.
    ASSERT_NE(card.downloader, nullptr);
    EXPECT_EQ(card.downloader->param.save_file_name, "KrDemo-Launcher.zip");
    // The fixture's work directory starts without a launcher, which is also why the display check
    // below ends in red.
    EXPECT_FALSE(card.check_launcher_exist());
    korvane::test::QueuedSpy checked(card.display_checker, &DisplayChecker::finished);
    card.check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text(), "需下载");
    EXPECT_EQ(card.status_colour(), DisplayColour::Red);
}

}  // namespace
