// The wizard page's wiring: views, step display by state, skips, indicator jumps, completion.

#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/install_step_widget.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/step_indicator.h"
#include "korvane_qt/widgets/install_card/all_install_card.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"
#include "korvane_qt/widgets/install_card/code_install_card.h"
#include "korvane_qt/widgets/install_card/launcher_install_card.h"
#include "korvane_qt/widgets/install_card/uv_install_card.h"
#include "korvane/utils/log_utils.h"

using namespace korvane_qt;
using korvane::operation::InstallProgressCallback;
using korvane::operation::InstallResult;

namespace {

// An install card whose run ends as told (held while `hold` is set) and whose status check
// shows a given text; a failed run shows its message in red, as the real cards do.
class ScriptedCard : public BaseInstallCard {
public:
    explicit ScriptedCard(korvane::operation::KorvaneEnvContext* ctx, bool ok = true, std::string text = "未安装")
        : BaseInstallCard(ctx, "测试", [this](const InstallProgressCallback& progress) {
              ++runs;
              for (const auto& [fraction, message] : reports) progress(fraction, message);
              while (hold) QThread::msleep(5);
              return InstallResult{ok_.load(), ok_ ? "好了" : "坏了"};
          }) {
        ok_ = ok;
        set_text(std::move(text));
    }
    ~ScriptedCard() override { wait_for_workers(); }
    void set_text(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::atomic<int> runs{0};
    std::atomic<int> checks{0};
    std::atomic<bool> ok_{true};
    std::atomic<bool> hold{false};
    std::atomic<bool> hold_checks{false};
    // Progress reported at the start of a run (set before the run starts).
    std::vector<std::pair<double, std::string>> reports;

protected:
    std::optional<DisplayState> get_display_content() override {
        while (hold_checks) QThread::msleep(5);
        ++checks;
        std::lock_guard lock(mutex_);
        return DisplayState{DisplayColour::Blue, text_};
    }
    void after_progress_done(bool success, const QString& msg) override { check_again_or_show_failure(success, msg); }

private:
    std::mutex mutex_;
    std::string text_;
};

class InstallerInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(twd.path() / "config");
        std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                 "doc_link: https://docs.example.invalid/help\n"
                                                                 "screen_standard_width: 1920\n"
                                                                 "screen_standard_height: 1080\n";
        ctx = std::make_unique<korvane::operation::KorvaneEnvContext>();
    }

    std::unique_ptr<InstallerInterface> make_page(bool with_extra_card) {
        QList<BaseInstallCard*> extra;
        if (with_extra_card) extra << new ScriptedCard(ctx.get());
        auto page = std::make_unique<InstallerInterface>(*ctx, extra);
        page->url_opener = [this](const QUrl& url) { opened.push_back(url); };
        page->application_launcher = [this] { ++launches; };
        page->launcher_present = [] { return true; };
        page->resize(900, 600);
        page->on_interface_shown();
        return page;
    }
    std::vector<QUrl> opened;
    int launches = 0;

    korvane::test::TempWorkDir twd;
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
};

}  // namespace

TEST_F(InstallerInterfaceTest, QuickViewFirstThenAdvancedWithThreeOrFourSteps) {
    auto page = make_page(false);
    EXPECT_EQ(page->view_stack->currentIndex(), 0);
    EXPECT_FALSE(page->install_button->isHidden());
    EXPECT_FALSE(page->advanced_link->isHidden());
    EXPECT_TRUE(page->progress_ring->isHidden());
    EXPECT_EQ(page->install_steps.size(), 3u);
    EXPECT_EQ(page->step_indicator->step_widgets.size(), 3u);

    page->advanced_link->click();
    EXPECT_TRUE(page->is_advanced_mode);
    EXPECT_EQ(page->view_stack->currentIndex(), 1);
    // a required open first step: start and skip, no next, "返回" instead of "上一步"
    EXPECT_FALSE(page->start_button->isHidden());
    EXPECT_FALSE(page->skip_button->isHidden());
    EXPECT_TRUE(page->next_button->isHidden());
    EXPECT_FALSE(page->back_button->isHidden());
    EXPECT_TRUE(page->previous_button->isHidden());
    EXPECT_EQ(page->step_indicator->step_widgets[0].first->text(), "1");

    page->back_button->click();
    EXPECT_FALSE(page->is_advanced_mode);
    EXPECT_EQ(page->view_stack->currentIndex(), 0);

    auto with_extra = make_page(true);
    EXPECT_EQ(with_extra->install_steps.size(), 4u);
    EXPECT_TRUE(with_extra->install_steps[3]->is_optional);
}

TEST_F(InstallerInterfaceTest, SkipMarksTheStepAndAdvancesAfterHalfASecond) {
    auto page = make_page(false);
    page->show_advanced();
    page->skip_button->click();
    EXPECT_TRUE(page->install_steps[0]->is_skipped);
    EXPECT_EQ(page->install_steps[0]->status_label->text(), QStringLiteral("⚠ 已跳过此步骤"));
    EXPECT_EQ(page->step_indicator->step_widgets[0].first->text(), "!");
    // a skipped step offers only the next button
    EXPECT_TRUE(page->start_button->isHidden());
    EXPECT_FALSE(page->next_button->isHidden());
    EXPECT_EQ(page->current_step, 0);
    QTRY_COMPARE_WITH_TIMEOUT(page->current_step, 1, 2000);
    // the skipped step keeps "!" before the current one
    EXPECT_EQ(page->step_indicator->step_widgets[0].first->text(), "!");
    EXPECT_FALSE(page->previous_button->isHidden());
    EXPECT_TRUE(page->back_button->isHidden());
}

TEST_F(InstallerInterfaceTest, NextAfterASkipAdvancesOnlyOnce) {
    auto page = make_page(false);
    page->show_advanced();
    page->skip_button->click();  // schedules the timed advance
    page->next_button->click();  // the user is quicker
    EXPECT_EQ(page->current_step, 1);
    QTest::qWait(800);
    EXPECT_EQ(page->current_step, 1);
}

TEST_F(InstallerInterfaceTest, IndicatorJumpsOnlyOverFinishedSteps) {
    auto page = make_page(false);
    page->show_advanced();
    QTest::mouseClick(page->step_indicator->step_widgets[2].first, Qt::LeftButton);
    EXPECT_EQ(page->current_step, 0);
    page->install_steps[1]->is_completed = true;
    page->install_steps[2]->is_skipped = true;
    QTest::mouseClick(page->step_indicator->step_widgets[2].first, Qt::LeftButton);
    EXPECT_EQ(page->current_step, 2);
    QTest::mouseClick(page->step_indicator->step_widgets[0].first, Qt::LeftButton);
    EXPECT_EQ(page->current_step, 0);
}

TEST_F(InstallerInterfaceTest, NextOnTheOptionalLastStepSkipsItAndShowsCompletion) {
    auto page = make_page(true);
    page->show_advanced();
    // a forward jump needs the target finished too, so the extension step is reached by "下一步"
    page->on_step_indicator_clicked(3);
    EXPECT_EQ(page->current_step, 0);
    for (int i = 0; i < 3; ++i) {
        page->install_steps[static_cast<std::size_t>(i)]->is_completed = true;
        page->update_step_display();
        page->next_button->click();
    }
    ASSERT_EQ(page->current_step, 3);
    // optional open step: start and "完成", no skip button
    EXPECT_FALSE(page->start_button->isHidden());
    EXPECT_TRUE(page->skip_button->isHidden());
    EXPECT_FALSE(page->next_button->isHidden());
    EXPECT_EQ(page->next_button->text(), QStringLiteral("完成"));

    page->next_button->click();
    EXPECT_TRUE(page->install_steps[3]->is_skipped);
    EXPECT_EQ(page->step_indicator->step_widgets[3].first->text(), "!");
    EXPECT_FALSE(page->is_advanced_mode);
    EXPECT_EQ(page->view_stack->currentIndex(), 0);
    EXPECT_EQ(page->install_button->text(), QStringLiteral("启动程序"));
    EXPECT_FALSE(page->install_button->isHidden());
    EXPECT_TRUE(page->advanced_link->isHidden());
    EXPECT_TRUE(page->progress_ring->isHidden());
}

TEST_F(InstallerInterfaceTest, ProgressBarsInAdvancedModeOnly) {
    auto page = make_page(false);
    page->update_progress(0.5, "x");
    EXPECT_TRUE(page->progress_bar->isHidden());
    page->show_advanced();
    page->update_progress(-1, "x");
    EXPECT_TRUE(page->progress_bar->isHidden());
    EXPECT_FALSE(page->busy_bar->isHidden());
    EXPECT_TRUE(page->busy_bar->isStarted());
    page->update_progress(0.25, "x");
    EXPECT_FALSE(page->progress_bar->isHidden());
    EXPECT_DOUBLE_EQ(page->progress_bar->value(), 0.25);
    EXPECT_TRUE(page->busy_bar->isHidden());
    EXPECT_FALSE(page->busy_bar->isStarted());
}

TEST(StepIndicatorTest, LooksByStateAndClicks) {
    StepIndicator indicator({"代码同步", "环境配置", "安装启动器"});
    indicator.set_current_step(1);
    EXPECT_EQ(indicator.step_widgets[0].first->text(), QStringLiteral("✓"));
    EXPECT_TRUE(indicator.step_widgets[0].first->styleSheet().contains("#00a86b"));
    EXPECT_EQ(indicator.step_widgets[0].second->styleSheet(), "color: #00a86b; font-weight: bold;");
    EXPECT_EQ(indicator.step_widgets[1].first->text(), "2");
    EXPECT_TRUE(indicator.step_widgets[1].first->styleSheet().contains("#0078d4"));
    EXPECT_EQ(indicator.step_widgets[2].first->text(), "3");
    EXPECT_EQ(indicator.step_widgets[2].second->styleSheet(), "color: #666;");
    indicator.set_step_skipped(2);
    EXPECT_EQ(indicator.step_widgets[2].first->text(), "!");
    indicator.set_step_skipped(7);  // no such step: nothing happens
    EXPECT_EQ(indicator.step_widgets[0].first->size(), QSize(30, 30));

    std::vector<int> clicked;
    QObject::connect(&indicator, &StepIndicator::step_clicked, [&](int i) { clicked.push_back(i); });
    QTest::mouseClick(indicator.step_widgets[1].first, Qt::LeftButton);
    QTest::mouseClick(indicator.step_widgets[1].first, Qt::RightButton);
    EXPECT_EQ(clicked, std::vector<int>{1});
}

TEST_F(InstallerInterfaceTest, QuickInstallWithExtraCardsEndsOnTheExtensionStepAlone) {
    auto page = make_page(true);
    page->on_install_done(true);
    EXPECT_EQ(page->progress_label->text(), QStringLiteral("安装完成！"));
    EXPECT_TRUE(page->is_advanced_mode);
    EXPECT_EQ(page->current_step, 3);
    EXPECT_EQ(page->step_stack->currentWidget(), page->install_steps[3]);
    EXPECT_TRUE(page->step_indicator->isHidden());
    EXPECT_TRUE(page->back_button->isHidden());
    EXPECT_TRUE(page->previous_button->isHidden());
    EXPECT_FALSE(page->start_button->isHidden());
    EXPECT_EQ(page->next_button->text(), QStringLiteral("完成"));
    EXPECT_TRUE(page->log_label->isHidden());
    EXPECT_FALSE(page->log_timer->isActive());
}

TEST_F(InstallerInterfaceTest, QuickInstallWithoutExtraCardsShowsTheLaunchButton) {
    auto page = make_page(false);
    page->on_install_done(true);
    EXPECT_FALSE(page->is_advanced_mode);
    EXPECT_EQ(page->install_button->text(), QStringLiteral("启动程序"));
    page->install_button->click();
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(opened.empty());
}

TEST_F(InstallerInterfaceTest, FailedQuickInstallOpensTheDocumentOnceAndOffersTheButtonAgain) {
    auto page = make_page(true);
    page->progress_ring->show();
    page->on_install_done(false);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl("https://docs.example.invalid/help"));
    EXPECT_EQ(page->progress_label->text(), QStringLiteral("安装失败！已自动打开排障文档"));
    EXPECT_EQ(page->progress_label->styleSheet(), QStringLiteral("color: #d13438;"));
    EXPECT_FALSE(page->progress_label->isHidden());
    EXPECT_FALSE(page->install_button->isHidden());
    EXPECT_EQ(page->install_button->text(), QStringLiteral("一键安装"));
    // the ways back: the wizard and the source page
    EXPECT_FALSE(page->advanced_link->isHidden());
    EXPECT_FALSE(page->source_link->isHidden());
    EXPECT_TRUE(page->progress_ring->isHidden());
    EXPECT_FALSE(page->is_advanced_mode);
}

TEST_F(InstallerInterfaceTest, ProgressRingAndTheLatestLogLines) {
    auto page = make_page(false);
    page->update_progress_ring(0.456, QString());
    EXPECT_EQ(page->progress_ring->value(), 45);
    EXPECT_EQ(page->progress_label->text(), QStringLiteral("安装进度: 45%"));
    page->update_progress_ring(0.6, QStringLiteral("正在安装 uv"));
    EXPECT_EQ(page->progress_label->text(), QStringLiteral("正在安装 uv"));
    EXPECT_EQ(page->last_progress_value, 60);

    page->log_label->setText("old");
    page->update_log_display();  // nothing new: the label keeps its text
    EXPECT_EQ(page->log_label->text(), "old");
    page->log_receiver.set_update(true);
    page->log_receiver.handle("开始同步代码");
    page->log_receiver.handle("fetch 10%");
    page->update_log_display();
    EXPECT_EQ(page->log_label->text(), QStringLiteral("开始同步代码\n\nfetch 10%"));
}

TEST_F(InstallerInterfaceTest, BaseCardsSitInTheirStepsAndTheChainCardInNone) {
    auto page = make_page(true);
    ASSERT_EQ(page->all_install_cards.size(), 6);
    EXPECT_EQ(page->all_install_cards[0], page->code_opt);
    EXPECT_EQ(page->all_install_cards[4], page->launcher_opt);
    EXPECT_EQ(page->install_steps[0]->install_cards, QList<BaseInstallCard*>{static_cast<BaseInstallCard*>(page->code_opt)});
    EXPECT_EQ(page->install_steps[1]->install_cards.size(), 3);
    EXPECT_EQ(page->install_steps[2]->install_cards, QList<BaseInstallCard*>{static_cast<BaseInstallCard*>(page->launcher_opt)});
    EXPECT_EQ(page->install_steps[3]->install_cards, QList<BaseInstallCard*>{page->all_install_cards[5]});
    EXPECT_TRUE(page->all_opt->isHidden());
    EXPECT_EQ(page->all_opt->install_cards.size(), 5);
}

TEST_F(InstallerInterfaceTest, StepStatusFollowsTheCardChecks) {
    auto* done = new ScriptedCard(ctx.get(), true, "检查中");
    InstallStepWidget step(QStringLiteral("说明"), {done});
    QSignalSpy updated(&step, &InstallStepWidget::status_updated);
    step.check_status();  // the card's first text: "未安装"
    EXPECT_EQ(step.status_label->text(), QStringLiteral("需要安装或配置"));
    done->hold_checks = true;
    done->check_and_update_display();
    step.check_status();  // while the check runs
    EXPECT_EQ(step.status_label->text(), QStringLiteral("状态检查中..."));
    done->hold_checks = false;
    ASSERT_TRUE(updated.wait(5000));
    // the check has ended with a text in neither list: a plain "needs installing", not "checking"
    step.check_status();
    EXPECT_EQ(step.status_label->text(), QStringLiteral("需要安装或配置"));
    EXPECT_FALSE(step.is_completed);
    done->set_text("uv 已安装");
    done->check_and_update_display();
    ASSERT_TRUE(updated.wait(5000));
    // the card showed its text before the step heard of it
    step.check_status();
    EXPECT_TRUE(step.is_completed);
    EXPECT_EQ(step.status_label->text(), QStringLiteral("✓ 已满足所有条件"));
}

TEST_F(InstallerInterfaceTest, StepInstallRunsItsCardsInOrderAndStopsAtAFailure) {
    auto* first = new ScriptedCard(ctx.get(), true);
    auto* second = new ScriptedCard(ctx.get(), false);
    auto* third = new ScriptedCard(ctx.get(), true);
    InstallStepWidget step(QStringLiteral("说明"), {first, second, third});
    std::vector<QUrl> urls;
    step.url_opener = [&](const QUrl& url) { urls.push_back(url); };
    QSignalSpy completed(&step, &InstallStepWidget::step_completed);
    step.start_install();
    EXPECT_EQ(step.status_label->text(), QStringLiteral("正在安装..."));
    ASSERT_TRUE(completed.wait(10000));
    EXPECT_FALSE(completed.at(0).at(0).toBool());
    EXPECT_EQ(first->runs, 1);
    EXPECT_EQ(second->runs, 1);
    EXPECT_EQ(third->runs, 0);
    // the failed card by name, its own failure text, and the guide that was opened
    EXPECT_EQ(step.status_label->text(), QStringLiteral("✗ 安装失败：测试\n坏了\n已打开排障文档"));
    EXPECT_EQ(second->status_text(), QStringLiteral("坏了"));
    EXPECT_EQ(step.installing_card_index, -1);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], QUrl("https://docs.example.invalid/help"));

    // a card run on its own does not move the step
    first->start_progress();
    QTest::qWait(300);
    EXPECT_EQ(completed.count(), 1);

    // the failed step starts again from its first card
    second->ok_ = true;
    step.start_install();
    ASSERT_TRUE(completed.wait(10000));
    EXPECT_TRUE(completed.at(1).at(0).toBool());
    EXPECT_TRUE(step.is_completed);
    EXPECT_EQ(step.status_label->text(), QStringLiteral("✓ 安装完成"));
    EXPECT_EQ(third->runs, 1);
}

// A double click on "开始安装" while the step runs: nothing starts again, nothing leaves the
// step, and the status reads "installing" even when a card check reports meanwhile.
TEST_F(InstallerInterfaceTest, WhileAStepInstallsNothingStartsItAgainOrLeavesIt) {
    auto page = make_page(true);
    auto* card = static_cast<ScriptedCard*>(page->extra_install_cards.front());
    page->show_advanced();
    page->current_step = 3;
    page->update_step_display();
    card->hold = true;
    page->start_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->runs == 1; }, 5000));
    EXPECT_TRUE(page->has_running_work());
    for (QWidget* w : {static_cast<QWidget*>(page->start_button), static_cast<QWidget*>(page->next_button),
                       static_cast<QWidget*>(page->source_button), static_cast<QWidget*>(page->step_indicator),
                       static_cast<QWidget*>(card->install_btn), static_cast<QWidget*>(page->uv_opt->install_btn)}) {
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    }
    // a second start by any way in is refused
    page->start_current_install();
    page->install_steps[3]->start_install();
    page->on_install_clicked();
    card->start_progress();
    page->go_next_step();
    page->on_step_indicator_clicked(0);
    EXPECT_EQ(page->current_step, 3);
    EXPECT_FALSE(page->all_opt->chain_running());
    // a status check reporting meanwhile does not turn "installing" into "checking"
    page->code_opt->check_and_update_display();
    QTest::qWait(300);
    emit page->install_steps[3]->status_updated();
    EXPECT_EQ(page->install_steps[3]->status_label->text(), QStringLiteral("正在安装..."));

    card->hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->install_steps[3]->is_completed; }, 5000));
    EXPECT_EQ(card->runs, 1);
    EXPECT_FALSE(page->has_running_work());
    EXPECT_TRUE(page->next_button->isEnabled());
    EXPECT_TRUE(page->source_button->isEnabled());
    EXPECT_TRUE(page->uv_opt->install_btn->isEnabled());
}

// A failed step keeps its failure (card and cause) while other checks report, until the user
// acts; before any install a step whose cards use words outside the keyword lists reads as
// needing an install, not as checking for good.
TEST_F(InstallerInterfaceTest, AFailedStepKeepsItsCauseAndAPlainStateBeforeTheFirstInstall) {
    auto* failing = new ScriptedCard(ctx.get(), false, "需下载");
    auto* other = new ScriptedCard(ctx.get(), true, "已安装");
    InstallStepWidget step(QStringLiteral("说明"), {failing, other});
    QSignalSpy updated(&step, &InstallStepWidget::status_updated);
    failing->check_and_update_display();
    other->check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() >= 2; }, 5000));
    step.check_status();
    EXPECT_EQ(step.status_label->text(), QStringLiteral("需要安装或配置"));
    failing->set_text("请稍候");  // a wording in neither list, once no check runs any more
    failing->check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() >= 3; }, 5000));
    step.check_status();
    EXPECT_EQ(step.status_label->text(), QStringLiteral("需要安装或配置"));

    QSignalSpy completed(&step, &InstallStepWidget::step_completed);
    step.url_opener = nullptr;
    step.start_install();
    ASSERT_TRUE(completed.wait(5000));
    const QString failure = QStringLiteral("✗ 安装失败：测试\n坏了");
    EXPECT_EQ(step.status_label->text(), failure);  // no guide opened, none mentioned
    other->check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return updated.count() >= 4; }, 5000));
    step.check_status();
    EXPECT_EQ(step.status_label->text(), failure);
    EXPECT_EQ(failing->status_text(), QStringLiteral("坏了"));
    // the user acts: the step checks again
    step.clear_failure();
    EXPECT_EQ(step.status_label->text(), QStringLiteral("需要安装或配置"));
}

// A failed one-click install names the failed step and its cause, mentions the guide only
// when one opened, and offers the button again, the wizard at that step and the source page.
TEST_F(InstallerInterfaceTest, AFailedOneClickInstallNamesTheStepAndOffersTheWaysBack) {
    for (const bool with_guide : {true, false}) {
        opened.clear();
        auto page = make_page(true);
        if (!with_guide) page->url_opener = nullptr;  // no guide can be opened
        auto* first = new ScriptedCard(ctx.get(), true);
        auto* second = new ScriptedCard(ctx.get(), false);
        first->setParent(page.get());
        second->setParent(page.get());
        // the chain over two scripted cards, wired as the page wires its own
        page->all_opt = new AllInstallCard(ctx.get(), {first, second}, page.get());
        page->all_opt->hide();
        QObject::connect(page->all_opt, &AllInstallCard::finished, page.get(), [&page](bool ok) { page->on_install_done(ok); });
        QSignalSpy chain_done(page->all_opt, &AllInstallCard::finished);
        page->install_button->click();
        page->install_button->click();  // hidden by now; a second start would restart the chain
        ASSERT_TRUE(chain_done.wait(5000));
        EXPECT_EQ(first->runs, 1);
        EXPECT_EQ(second->runs, 1);
        EXPECT_EQ(page->all_opt->failed_card(), second);
        EXPECT_EQ(page->progress_label->text(),
                  with_guide ? QStringLiteral("安装失败！已自动打开排障文档") : QStringLiteral("安装失败！"));
        EXPECT_EQ(opened.size(), with_guide ? 1u : 0u);
        EXPECT_FALSE(page->failure_label->isHidden());
        EXPECT_EQ(page->failure_label->text(), QStringLiteral("✗ 安装失败：测试\n坏了"));
        EXPECT_FALSE(page->install_button->isHidden());
        EXPECT_FALSE(page->advanced_link->isHidden());
        EXPECT_FALSE(page->source_link->isHidden());
        EXPECT_TRUE(page->source_link->isEnabled());
    }
}

// "启动程序" only with a launcher: without one the button is disabled and the page says why.
TEST_F(InstallerInterfaceTest, LaunchIsOfferedOnlyWithALauncher) {
    auto page = make_page(false);
    bool present = false;
    page->launcher_present = [&] { return present; };
    page->show_completion_message();
    EXPECT_EQ(page->install_button->text(), QStringLiteral("启动程序"));
    EXPECT_FALSE(page->install_button->isEnabled());
    EXPECT_EQ(page->failure_label->text(), QStringLiteral("启动器未安装，无法启动程序。请在自定义安装中安装启动器。"));
    EXPECT_FALSE(page->failure_label->isHidden());
    EXPECT_FALSE(page->advanced_link->isHidden());
    page->launch_application();
    EXPECT_EQ(launches, 0);

    present = true;
    page->show_completion_message();
    EXPECT_TRUE(page->install_button->isEnabled());
    EXPECT_TRUE(page->failure_label->isHidden());
    page->install_button->click();
    EXPECT_EQ(launches, 1);
}

// After a wizard step and after the one-click chain every card checks again (the gamepad card
// must stop saying "未配置 UV" once uv is there).
TEST_F(InstallerInterfaceTest, CardsAreCheckedAgainAfterAStepAndAfterTheChain) {
    auto page = make_page(true);
    auto* card = static_cast<ScriptedCard*>(page->extra_install_cards.front());
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->checks >= 1 && !page->uv_opt->is_checking(); }, 5000));
    QTest::qWait(50);
    const int checks_before = card->checks;
    ASSERT_NE(page->uv_opt->status_text(), QStringLiteral("检查中"));

    page->on_step_completed(true);  // a step (here any) finished
    EXPECT_EQ(page->uv_opt->status_text(), QStringLiteral("检查中"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->checks > checks_before; }, 5000));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->is_checking() && !page->uv_opt->is_checking(); }, 5000));
    QTest::qWait(50);
    const int after_step = card->checks;
    page->on_install_done(true);  // the chain finished
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->checks > after_step; }, 5000));
}

// Quick mode moves while a step cannot tell its fraction, moves within a step that can, and
// shows the step's own progress messages, not the raw lines of the log.
TEST_F(InstallerInterfaceTest, QuickModeShowsMotionAndTheStepsOwnMessages) {
    auto page = make_page(false);
    auto* first = new ScriptedCard(ctx.get(), true);
    auto* second = new ScriptedCard(ctx.get(), true);
    for (ScriptedCard* card : {first, second}) {
        card->setParent(page.get());
        card->hold = true;
    }
    first->reports = {{-1, "正在下载 uv..."}};
    second->reports = {{0.5, "正在安装 Python 50%"}};
    // the chain over two scripted cards, wired as the page wires its own
    page->all_opt = new AllInstallCard(ctx.get(), {first, second}, page.get());
    page->all_opt->hide();
    QObject::connect(first, &BaseInstallCard::progress_changed, page.get(),
                     [&page, first](float f, const QString& m) { page->on_chain_card_progress(first, f, m); });
    QObject::connect(second, &BaseInstallCard::progress_changed, page.get(),
                     [&page, second](float f, const QString& m) { page->on_chain_card_progress(second, f, m); });

    page->install_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->log_label->text() == QStringLiteral("正在下载 uv..."); }, 5000));
    EXPECT_FALSE(page->quick_busy_bar->isHidden());
    EXPECT_TRUE(page->quick_busy_bar->isStarted());
    EXPECT_EQ(page->progress_ring->value(), 0);
    KR_LOG_INFO("Git fetch 超时设置: server_connect_timeout=30000ms");
    QTest::qWait(700);  // longer than the log label's old refresh
    EXPECT_EQ(page->log_label->text(), QStringLiteral("正在下载 uv..."));

    first->hold = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->log_label->text() == QStringLiteral("正在安装 Python 50%"); }, 5000));
    EXPECT_TRUE(page->quick_busy_bar->isHidden());
    EXPECT_EQ(page->progress_ring->value(), 75);  // half of the second of two steps
    second->hold = false;
    QSignalSpy done(page->all_opt, &AllInstallCard::finished);
    ASSERT_TRUE(done.wait(5000));
}

// Keyboard in the wizard: the step circles take the focus and answer Space and Enter; Enter
// activates a focused button; after a step change the focus lands on the step's main button.
TEST_F(InstallerInterfaceTest, TheWizardWorksFromTheKeyboard) {
    auto page = make_page(false);
    page->show();
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    page->show_advanced();
    EXPECT_TRUE(page->start_button->hasFocus());

    auto* circle = page->step_indicator->step_widgets[0].first;
    EXPECT_EQ(circle->focusPolicy(), Qt::StrongFocus);
    std::vector<int> clicked;
    QObject::connect(page->step_indicator, &StepIndicator::step_clicked, [&](int i) { clicked.push_back(i); });
    QTest::keyClick(circle, Qt::Key_Space);
    QTest::keyClick(circle, Qt::Key_Return);
    EXPECT_EQ(clicked, (std::vector<int>{0, 0}));

    // Enter on the focused "跳过此步骤" skips; the focus goes to "下一步", then (after the timed
    // advance) to the next step's "开始安装"
    page->skip_button->setFocus();
    QTest::keyClick(page->skip_button, Qt::Key_Return);
    EXPECT_TRUE(page->install_steps[0]->is_skipped);
    EXPECT_TRUE(page->next_button->hasFocus());
    QTRY_COMPARE_WITH_TIMEOUT(page->current_step, 1, 2000);
    EXPECT_TRUE(page->start_button->hasFocus());
}

// Step names in the dark theme keep a contrast of at least 4.5:1 against the dark window.
TEST(StepIndicatorTest, DarkStepNamesReachTheContrastOfReadableText) {
    korvane_qt::kit::set_theme(korvane_qt::kit::Theme::Dark);
    StepIndicator indicator({"代码同步", "环境配置", "安装启动器", "扩展安装"});
    indicator.set_current_step(1);  // done, current, pending, pending
    indicator.set_step_skipped(3);
    const QColor window(39, 39, 39);
    for (const auto& [circle, name] : indicator.step_widgets) {
        static const QRegularExpression colour(QStringLiteral("color:\\s*(#[0-9a-fA-F]{6})"));
        const auto match = colour.match(name->styleSheet());
        ASSERT_TRUE(match.hasMatch()) << name->styleSheet().toStdString();
        EXPECT_GE(contrast_ratio(QColor(match.captured(1)), window), 4.5) << name->styleSheet().toStdString();
    }
    // switching back re-colours the names as they stand
    korvane_qt::kit::set_theme(korvane_qt::kit::Theme::Light);
    EXPECT_EQ(indicator.step_widgets[0].second->styleSheet(), "color: #00a86b; font-weight: bold;");
    EXPECT_EQ(indicator.step_widgets[2].second->styleSheet(), "color: #666;");
    // the ratio itself: black on white is 21:1, the light theme's grey name on its window 5.4:1
    EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(QColor("#666666"), QColor(248, 249, 252)), 5.4, 0.1);
}
