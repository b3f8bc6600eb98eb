// The wizard page's wiring: views, step display by state, skips, indicator jumps, completion.

#include <gtest/gtest.h>

#include <QLabel>
#include <QStackedWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/install_step_widget.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/step_indicator.h"

using namespace korvane_qt;

namespace {

class InstallerInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(twd.path() / "config");
        std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                 "screen_standard_width: 1920\n"
                                                                 "screen_standard_height: 1080\n";
        ctx = std::make_unique<korvane::operation::KorvaneEnvContext>();
    }

    std::unique_ptr<InstallerInterface> make_page(bool with_extra_card) {
        QList<QWidget*> extra;
        if (with_extra_card) extra << new QLabel("extra card");
        auto page = std::make_unique<InstallerInterface>(*ctx, extra);
        page->resize(900, 600);
        page->on_interface_shown();
        return page;
    }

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
