// The gamepad card without a configured uv.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/queued_spy.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "ossel_kr/gui/view/installer/gamepad_install_card.h"

namespace {

using korvane_qt::DisplayChecker;
using korvane_qt::DisplayColour;

// Takes one card through a direct install call, then the same failure through start_progress and
// its finished signal, and last the status check, whose text and colour must replace what the
// failed install left.
TEST(GamepadInstallCardTest, WithoutUvTheInstallFailsAndTheDisplayAsksForIt) {
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    ossel_kr::GamepadInstallCard card(&ctx);
    EXPECT_EQ(card.title, "虚拟手柄");

    std::vector<std::pair<double, std::string>> reports;
    const auto result = card.install_requirements([&](double f, const std::string& m) { reports.emplace_back(f, m); });
    EXPECT_EQ(result, (korvane_qt::InstallResult{false, "未配置UV"}));
    // Fatal because the next lines index reports[0]; a count of one also means no progress follows
    // the opening message.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, -1);
    EXPECT_EQ(reports[0].second, "正在安装...安装过程可能需要安装驱动 正常安装即可");

    // Connected before the start, since a spy records only emissions made after its construction.
    QSignalSpy finished(&card, &korvane_qt::BaseInstallCard::finished);
    card.start_progress();
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_EQ(card.status_text(), "未配置UV");
    EXPECT_EQ(card.status_colour(), DisplayColour::Red);

    korvane::test::QueuedSpy checked(card.display_checker, &DisplayChecker::finished);
    card.check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 5000));
    QTest::qWait(20);
    // The space sets this text apart from the install failure's 未配置UV, so a leftover status cannot
    // pass.
    EXPECT_EQ(card.status_text(), "未配置 UV");
    EXPECT_EQ(card.status_colour(), DisplayColour::Gold);
}

}  // namespace
