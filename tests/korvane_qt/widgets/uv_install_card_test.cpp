// The UV card's install keeps a uv the user chose: "一键安装" finds it, installs nothing, and
// the card then shows that uv, not the default path where nothing was put.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/queued_spy.h"
#include "korvane/base/config/yaml_operator.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane_qt/widgets/install_card/uv_install_card.h"

using namespace korvane_qt;

namespace {

namespace fs = std::filesystem;

TEST(UVInstallCardInstallTest, AUvChosenByTheUserStaysAfterTheInstall) {
    korvane::test::EnvSettingsFixture fx;
    korvane::operation::KorvaneEnvContext ctx;
    UVInstallCard card(&ctx);
    const fs::path uv = fx.work_dir() / "mine" / "uv";
    fs::create_directories(uv.parent_path());
    std::ofstream(uv) << "#!/bin/sh\necho 'uv 0.5.4'\n";
    fs::permissions(uv, fs::perms::owner_all);
    const std::string chosen = korvane::config::path_to_text(uv);
    korvane::test::QueuedSpy checked(card.display_checker, &DisplayChecker::finished);
    card.on_file_selected(QString::fromStdString(chosen));
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 10000));

    QSignalSpy finished(&card, &BaseInstallCard::finished);
    card.start_progress();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(ctx.env_config().uv_path(), chosen);
    // the check after the install shows the user's uv
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 2; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(card.status_text().toStdString(), "已安装 " + chosen);
    EXPECT_EQ(card.status_colour(), DisplayColour::Blue);
}

}  // namespace
