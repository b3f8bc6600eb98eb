// The product window: page order and hooks, the confirm -> wizard -> "源配置" -> confirm round
// trip on the same wizard object, the title bar over the whole width, and a first frame that
// is already the final one.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_work_dir.h"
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

// The first frame is the window's final one: every part of the source page is painted where it
// stays once the queued work after the show has run (a page built inside the already visible
// window was first painted with a layout that its scroll area then moved).
TEST_F(OsselInstallerWindowTest, TheFirstFramePaintsTheSourcePageWhereItStays) {
    window.reset();
    using Places = std::map<const QWidget*, QRect>;
    const auto places_in = [](const QWidget* top) {
        Places places;
        for (const QWidget* w : top->findChildren<QWidget*>()) {
            if (w->isVisible()) places[w] = QRect(w->mapTo(top, QPoint(0, 0)), w->size());
        }
        return places;
    };
    struct FirstPaint : QObject {
        std::function<void()> on_paint;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (on_paint && event->type() == QEvent::Paint && watched->isWidgetType()) {
                auto run = std::move(on_paint);
                on_paint = nullptr;
                run();
            }
            return false;
        }
    } first_paint;
    std::unique_ptr<OsselInstallerWindow> built;
    Places at_first_paint;
    first_paint.on_paint = [&] { at_first_paint = places_in(built.get()); };
    qApp->installEventFilter(&first_paint);
    built = std::make_unique<OsselInstallerWindow>(*ctx, QStringLiteral("Korvane-installer"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(built.get()));
    QTest::qWait(200);
    qApp->removeEventFilter(&first_paint);
    ASSERT_FALSE(at_first_paint.empty()) << "the window was never painted";

    const Places settled = places_in(built.get());
    std::vector<std::string> moved;
    for (const auto& [widget, place] : settled) {
        const auto then = at_first_paint.find(widget);
        if (then == at_first_paint.end() || then->second != place) {
            moved.push_back(widget->metaObject()->className() + std::string(" ") + widget->objectName().toStdString());
        }
    }
    EXPECT_TRUE(moved.empty()) << moved.size() << " parts moved or appeared after the first frame, e.g. "
                               << (moved.empty() ? std::string() : moved.front());
    EXPECT_TRUE(built->source_config_interface->confirm_button->isVisible());
}
