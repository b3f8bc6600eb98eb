// The product window: page order and hooks, the confirm -> wizard -> "源配置" -> confirm round
// trip on the same wizard object, and the title bar over the whole width.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "fixtures/process_helpers.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/queued_spy.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/envs/env_config.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"
#include "korvane_qt/windows/zuva_window.h"
#include "ossel_kr/gui/ossel_installer_window.h"

using namespace korvane_qt;
using ossel_kr::OsselInstallerWindow;

namespace {

class OsselInstallerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(twd.path() / "config");
        std::ofstream(twd.path() / "config" / "project.yml") << "project_name: Korvane\n"
                                                                 "screen_standard_width: 1920\n"
                                                                 "screen_standard_height: 1080\n";
        ctx = std::make_unique<korvane::operation::KorvaneEnvContext>();
        window = std::make_unique<OsselInstallerWindow>(*ctx, QStringLiteral("Korvane-installer"));
    }
    void TearDown() override {
        window.reset();
        ctx.reset();
    }

    korvane::test::TempWorkDir twd;
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
    std::unique_ptr<OsselInstallerWindow> window;
};

}  // namespace

TEST_F(OsselInstallerWindowTest, SourcePageFirstWizardSecondNavigationHidden) {
    ASSERT_EQ(window->stackedWidget->count(), 2);
    EXPECT_EQ(window->stackedWidget->widget(0), window->source_config_interface);
    EXPECT_EQ(window->stackedWidget->widget(1), window->main_installer_interface);
    EXPECT_EQ(window->stackedWidget->currentWidget(), window->source_config_interface);
    EXPECT_EQ(window->source_config_interface->objectName(), "source_config_interface");
    EXPECT_EQ(window->main_installer_interface->objectName(), "install_interface");
    // the source page was shown (its content built) at construction; the wizard not yet
    EXPECT_TRUE(window->source_config_interface->is_layout_initialized());
    EXPECT_FALSE(window->main_installer_interface->is_layout_initialized());
    EXPECT_TRUE(window->navigationInterface->isHidden());
    EXPECT_EQ(window->windowTitle(), "Korvane-installer");
}

TEST_F(OsselInstallerWindowTest, ConfirmGoesToTheWizardAndSourceConfigComesBack) {
    SourceConfigInterface* source = window->source_config_interface;
    InstallerInterface* wizard = window->main_installer_interface;

    emit source->finished(false);
    EXPECT_EQ(window->stackedWidget->currentWidget(), source);

    source->confirm_button->click();
    EXPECT_EQ(window->stackedWidget->currentWidget(), wizard);
    ASSERT_TRUE(wizard->is_layout_initialized());
    EXPECT_FALSE(wizard->install_button->isHidden());

    // the wizard's "源配置" returns to the first page; confirming again shows the very same wizard
    wizard->show_advanced();
    wizard->source_button->click();
    EXPECT_EQ(window->stackedWidget->currentIndex(), 0);
    EXPECT_EQ(window->stackedWidget->currentWidget(), source);
    source->confirm_button->click();
    EXPECT_EQ(window->stackedWidget->currentWidget(), wizard);
    EXPECT_EQ(window->main_installer_interface, wizard);
    EXPECT_EQ(window->stackedWidget->count(), 2);
}

TEST_F(OsselInstallerWindowTest, TitleBarSpansTheWholeWidthAfterEveryResize) {
    QWidget* bar = window->titleBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->x(), 0);
    EXPECT_EQ(bar->width(), window->width());
    window->resize(1200, 700);
    QTest::qWait(10);
    EXPECT_EQ(bar->x(), 0);
    EXPECT_EQ(bar->width(), 1200);

    // the plain frame keeps it from x = 88
    ZuvaWindow frame;
    frame.resize(900, 600);
    frame.show();
    QTest::qWait(10);
    EXPECT_EQ(frame.titleBar()->x(), 88);
}

namespace {

// Our own children whose command line holds every word (POSIX: read from /proc).
std::vector<std::int64_t> own_children_running(const std::vector<std::string>& words) {
    std::vector<std::int64_t> found;
#ifdef __linux__
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long long ppid = 0;
        rest >> state >> ppid;
        if (ppid != static_cast<long long>(getpid()) || state == "Z") continue;
        std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return args.find(w) != std::string::npos; })) {
            found.push_back(std::stoll(name));
        }
    }
#endif
    return found;
}

}  // namespace

// Closing the window while the extension step's `uv sync` runs: the window asks first; "continue"
// keeps everything running; "stop and close" ends the child (whole process group), closes the
// window and leaves the component recorded as interrupted, so a later check shows it not installed.
TEST_F(OsselInstallerWindowTest, ClosingDuringAnInstallAsksThenEndsTheChildAndMarksTheStep) {
#ifndef __linux__
    GTEST_SKIP() << "reads the process table from /proc";
#endif
    struct AllowCommandsAtEnd {
        ~AllowCommandsAtEnd() { korvane::cmd_utils::allow_commands(); }
    } allow_at_end;
    const std::filesystem::path state = twd.path() / "fake_uv_state";
    std::filesystem::create_directories(state);
    std::ofstream(state / "sync_sleep_ms") << "600000";
    korvane::test::ScopedEnv state_env("FAKE_UV_STATE_DIR", state.string());
    ctx->env_config().set_uv_path(korvane::test::copy_fake_uv(twd.path() / "uv").string());

    window->show();
    window->source_config_interface->confirm_button->click();
    InstallerInterface* wizard = window->main_installer_interface;
    ASSERT_TRUE(wizard->is_layout_initialized());
    wizard->show_advanced();
    wizard->current_step = 3;
    wizard->update_step_display();
    BaseInstallCard* gamepad = wizard->extra_install_cards.front();

    // Without a run, closing asks nothing.
    EXPECT_FALSE(wizard->has_running_work());

    wizard->start_button->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return !own_children_running({"sync", "--group", "gamepad"}).empty(); }, 10000));
    const auto sync_pids = own_children_running({"sync", "--group", "gamepad"});
    ASSERT_EQ(sync_pids.size(), 1u);
    EXPECT_TRUE(wizard->has_running_work());

    window->close();
    ASSERT_TRUE(window->close_question);
    EXPECT_TRUE(window->isVisible());
    // the safe answer is the default
    EXPECT_TRUE(window->close_question->cancelButton->isDefault());
    window->close_question->cancelButton->click();
    QTest::qWait(50);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(korvane::test::process_ended(sync_pids[0]));

    window->close();
    ASSERT_TRUE(window->close_question);
    window->close_question->yesButton->click();
    EXPECT_TRUE(korvane::test::wait_for_process_end(sync_pids[0], std::chrono::seconds(10)));
    EXPECT_FALSE(window->isVisible());
    // the runner ends without waiting for the hour-long command limit
    EXPECT_TRUE(gamepad->install_runner->wait(10000));

    // The next start (a fresh check with commands allowed again) shows the component as not installed.
    korvane::cmd_utils::allow_commands();
    std::filesystem::remove(state / "sync_sleep_ms");
    korvane::test::QueuedSpy checked(gamepad->display_checker, &DisplayChecker::finished);
    gamepad->check_and_update_display();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checked.size() >= 1; }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(gamepad->status_text(), QStringLiteral("上次安装被中断，未安装完成，请重新安装"));
    EXPECT_EQ(gamepad->status_colour(), DisplayColour::Red);
}
