// The frame window: page stack signals, page hooks, navigation entries, title-bar placement,
// and the installer window's settings.

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/temp_work_dir.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane_qt/app/installer_window_base.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/services/styles_manager.h"
#include "korvane_qt/widgets/base_interface.h"
#include "korvane_qt/windows/app_window_base.h"
#include "korvane_qt/windows/navigation_button.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

using namespace korvane_qt;

namespace {

using Log = std::vector<std::string>;

// Turns page hooks into text, so that the order of calls across several pages can be compared as
// one list: page "a" writes "a shown", "a leave" and "a hidden". The overrides do nothing else and
// do not call the base versions.
class RecordingPage : public BaseInterface {
public:
    RecordingPage(const QString& key, Log& log, QWidget* parent = nullptr)
        : BaseInterface(key, key + "_text", kit::KitIcon::Home, parent), log_(log) {}
    void on_interface_leave() override { log_.push_back(objectName().toStdString() + " leave"); }
    void on_interface_shown() override { log_.push_back(objectName().toStdString() + " shown"); }
    void on_interface_hidden() override { log_.push_back(objectName().toStdString() + " hidden"); }

private:
    // Held by reference, so the log must outlive the page. The tests declare it before the window
    // and delete the window while the log still exists.
    Log& log_;
};

// Has to be built through AppWindowBase::make. A base constructor could reach neither the override
// below nor log_, so the pages are created in a separate step once the object is complete.
class TwoPageWindow : public AppWindowBase {
public:
    explicit TwoPageWindow(Log& log) : AppWindowBase("two pages", nullptr), log_(log) {}
    void create_sub_interface() override {
        a = new RecordingPage("a", log_, this);
        add_sub_interface(a);
        // Written after add_sub_interface has returned. An entry such as "a shown" that stands
        // before "a added" was therefore produced during the call itself.
        log_.push_back("a added");
        b = new RecordingPage("b", log_, this);
        add_sub_interface(b);
        log_.push_back("b added");
        stackedWidget->setCurrentWidget(a);
    }
    // Both pointers stay null until create_sub_interface has run. The pages are children of the
    // window, which deletes them.
    RecordingPage* a = nullptr;
    RecordingPage* b = nullptr;

private:
    Log& log_;
};

}  // namespace

TEST(ZuvaStackedWidgetTest, AnnouncesBeforeSwitchingAndSkipsTheSamePage) {
    ZuvaStackedWidget stack;
    // Declared after the stack and therefore destroyed before it. As pages they become its
    // children, and a stack that went first would try to delete these local objects.
    QLabel first("1"), second("2");
    std::vector<std::string> events;
    // The current index is read inside the slot to prove the timing: "before 0->1 current 0" can
    // only be recorded while the old page is still in place.
    QObject::connect(&stack, &ZuvaStackedWidget::beforeCurrentChanged, &stack, [&](int o, int n) {
        events.push_back("before " + std::to_string(o) + "->" + std::to_string(n) + " current " +
                         std::to_string(stack.currentIndex()));
    });
    QObject::connect(&stack, &kit::StackedWidget::currentChanged, &stack,
                     [&](int i) { events.push_back("changed " + std::to_string(i)); });
    stack.addWidget(&first);
    stack.addWidget(&second);
    EXPECT_EQ(events, (std::vector<std::string>{"changed 0"}));  // the first page becomes current at once

    // Selecting the page that is already current must send neither signal, so the list still holds
    // the single entry from adding the first page.
    stack.setCurrentWidget(&first);
    EXPECT_EQ(events.size(), 1u);

    // One switch goes by widget and the next by index. Both must announce themselves first, since
    // a listener that relies on the early signal would otherwise miss one of the two ways.
    stack.setCurrentWidget(&second, true);
    stack.setCurrentIndex(0);
    EXPECT_EQ(events, (std::vector<std::string>{"changed 0", "before 0->1 current 0", "changed 1",
                                                "before 1->0 current 1", "changed 0"}));
    EXPECT_EQ(stack.currentWidget(), &first);
    stack.removeWidget(&first);
    stack.removeWidget(&second);
}

TEST(ZuvaStackedWidgetTest, ScrollAreaIsResetToTheTop) {
    ZuvaStackedWidget stack;
    stack.resize(200, 100);
    auto* label = new QLabel("first");
    auto* area = new QScrollArea();
    auto* tall = new QWidget();
    // 2000 of content in a stack 100 high leaves plenty to scroll, so the offset of 500 below lies
    // within the range.
    tall->setMinimumHeight(2000);
    area->setWidget(tall);
    stack.addWidget(label);
    stack.addWidget(area);
    stack.show();
    area->verticalScrollBar()->setValue(500);
    // Without this check the test could pass for the wrong reason: if the area had never scrolled,
    // the final value would be 0 with no reset at all.
    ASSERT_GT(area->verticalScrollBar()->value(), 0);
    stack.setCurrentWidget(area);
    EXPECT_EQ(area->verticalScrollBar()->value(), 0);
}

TEST(AppWindowBaseTest, PageHooksRunInOrder) {
    Log log;
    auto* window = AppWindowBase::make<TwoPageWindow>(log);
    // the first page is shown while pages are still being added; the explicit switch to it changes nothing
    EXPECT_EQ(log, (Log{"a shown", "a added", "b added"}));
    EXPECT_EQ(window->last_stacked_index(), 0);

    log.clear();
    // The old page hears both its hooks, leave and then hidden, before the new page hears shown.
    // The switch back further down goes by index and has to give the same order.
    window->stackedWidget->setCurrentWidget(window->b);
    EXPECT_EQ(log, (Log{"a leave", "a hidden", "b shown"}));

    log.clear();
    window->stackedWidget->setCurrentIndex(0);
    EXPECT_EQ(log, (Log{"b leave", "b hidden", "a shown"}));

    log.clear();
    // make has already finished the window. Were the step repeated, create_sub_interface would run
    // again and leave "a added" and "b added" in the cleared log.
    window->finish_construction();  // runs once
    EXPECT_TRUE(log.empty());
    delete window;
}

TEST(AppWindowBaseTest, DefaultWindowGeometryTitleAndNavigation) {
    Log log;
    auto* window = AppWindowBase::make<TwoPageWindow>(log);
    EXPECT_EQ(window->size(), QSize(960, 820));
    EXPECT_EQ(window->pos(), QPoint(100, 100));
    EXPECT_EQ(window->windowTitle(), "two pages");
    EXPECT_TRUE(window->isVisible());
    // The entry is found by the page's key "b", which is also its object name; its text "b_text"
    // is the second argument that RecordingPage passes to BaseInterface.
    kit::NavigationBarPushButton* item = window->navigationInterface->widget("b");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "b_text");
    EXPECT_EQ(window->navigationInterface->currentItem(), "a");
    // The click has to travel the whole way: the entry switches the stack, and the marked entry
    // moves from "a" to "b" with it.
    item->click();
    EXPECT_EQ(window->stackedWidget->currentWidget(), window->b);
    EXPECT_EQ(window->navigationInterface->currentItem(), "b");
    // no project settings: no issue link
    EXPECT_TRUE(window->titleBar()->issue_url.isEmpty());
    delete window;
}

TEST(AppWindowBaseTest, NavigationButtonsRunTheirCallbackOnceAndAreNotSelectable) {
    Log log;
    auto* window = AppWindowBase::make<TwoPageWindow>(log);
    int clicks = 0;
    auto* first = new NavigationButton("settings", "设置", kit::KitIcon::Setting, [&clicks] { ++clicks; });
    auto* second = new NavigationButton("help", "帮助", kit::KitIcon::Info, [] {});
    // One button is appended and the other inserted at index 0; both must be found by key
    // afterwards, whichever way they came in.
    window->add_nav_widget(first);
    window->insert_nav_widget(0, second);
    ASSERT_EQ(window->navigationInterface->widget("settings"), first);
    ASSERT_EQ(window->navigationInterface->widget("help"), second);
    // The count must be exactly 1; a callback connected both by the button and by the navigation
    // bar would run twice. As the button stands for no page, the mark stays on "a".
    first->click();
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(first->isSelected());
    EXPECT_EQ(window->navigationInterface->currentItem(), "a");
    delete window;
}

TEST(AppWindowBaseTest, ToggleButtonSwapsIconTooltipAndPaintsSelectedWhileActive) {
    NavigationToggleButton toggle("theme", "主题", kit::KitIcon::Brightness, kit::KitIcon::Accept, "off", "on", [] {});
    EXPECT_FALSE(toggle.active());
    EXPECT_EQ(toggle.toolTip(), "off");
    EXPECT_FALSE(toggle.paintsSelected());
    // Icons cannot be compared directly, so their cache keys stand in: a different key after
    // set_active shows that the icon was really swapped.
    const qint64 off_key = toggle.icon().cacheKey();
    toggle.set_active(true);
    EXPECT_TRUE(toggle.active());
    EXPECT_EQ(toggle.toolTip(), "on");
    EXPECT_TRUE(toggle.paintsSelected());
    EXPECT_NE(toggle.icon().cacheKey(), off_key);
    // While active the button is painted as selected, so the selected icon has to be the "on" icon
    // too. Painting and selection are separate: isSelectable stays false throughout.
    EXPECT_EQ(toggle.selectedIcon().cacheKey(), toggle.icon().cacheKey());
    toggle.set_active(false);
    EXPECT_EQ(toggle.toolTip(), "off");
    EXPECT_FALSE(toggle.paintsSelected());
    EXPECT_FALSE(toggle.isSelectable());
}

TEST(ZuvaWindowTest, TitleBarStaysFromX88AfterEveryResize) {
    ZuvaWindow window;
    // The sizes go down and then up again, so a title bar that kept the width of an earlier size
    // would be caught. For 960 the bar covers x from 88 with a width of 872.
    for (QSize size : {QSize(960, 640), QSize(500, 300), QSize(1400, 900)}) {
        window.resize(size);
        window.show();
        QCoreApplication::processEvents();
        QWidget* bar = window.titleBar();
        EXPECT_EQ(bar->geometry(), QRect(88, 0, size.width() - 88, 32)) << size.width();
    }
}

TEST(ZuvaWindowTest, LayoutAndBackgroundColours) {
    // The theme is shared by the whole process, so the test sets the one it needs first and puts
    // Light back at the end for the tests that follow.
    kit::set_theme(kit::Theme::Light);
    ZuvaWindow window;
    EXPECT_FALSE(window.isMicaEffectEnabled());
    EXPECT_EQ(window.hBoxLayout->spacing(), 0);
    EXPECT_EQ(window.hBoxLayout->itemAt(0)->widget(), window.navigationInterface);
    EXPECT_EQ(window.hBoxLayout->itemAt(1)->widget(), window.areaWidget);
    // The page area is the item with a stretch of 1, so it takes up the width that the navigation
    // bar leaves.
    EXPECT_EQ(window.hBoxLayout->stretch(1), 1);
    EXPECT_EQ(window.areaWidget->objectName(), "areaWidget");
    EXPECT_EQ(window.areaLayout->contentsMargins(), QMargins(11, 32, 11, 0));
    EXPECT_EQ(window.areaLayout->itemAt(0)->widget(), window.stackedWidget);
    EXPECT_EQ(window.normalBackgroundColor(), QColor(248, 249, 252));
    kit::set_theme(kit::Theme::Dark);
    // The same window returns the dark colour right after the switch; the colour follows the
    // current theme and is not fixed at construction.
    EXPECT_EQ(window.normalBackgroundColor(), QColor(39, 39, 39));
    kit::set_theme(kit::Theme::Light);
}

TEST(InstallerWindowBaseTest, SizesNamesMarginsSheetsVersionAndIssueLink) {
    korvane::test::TempWorkDir twd;
    // The project file is put in place before the context and the window are built, because the
    // title bar's issue link is derived from it.
    std::filesystem::create_directories(twd.path() / "config");
    std::ofstream(twd.path() / "config" / "project.yml")
        << "project_name: Korvane\n"
           "github_homepage: https://example.invalid/korvane\n"
           "screen_standard_width: 1920\n"
           "screen_standard_height: 1080\n";
    korvane::operation::KorvaneEnvContext ctx;
    auto* window = AppWindowBase::make<InstallerWindowBase>(ctx, QString("Korvane-installer"));
    // The addresses are compared to show that the window refers to the caller's context and holds
    // no copy. The context must therefore outlive the window, which is deleted at the end of the
    // test.
    EXPECT_EQ(&window->ctx, &ctx);
    EXPECT_EQ(window->size(), QSize(960, 640));
    EXPECT_EQ(window->minimumSize(), QSize(960, 640));
    EXPECT_EQ(window->pos(), QPoint(100, 100));
    EXPECT_EQ(window->objectName(), "ZuvaWindow");
    EXPECT_EQ(window->navigationInterface->objectName(), "NavigationInterface");
    EXPECT_EQ(window->stackedWidget->objectName(), "StackedWidget");
    ZuvaTitleBar* bar = window->titleBar();
    EXPECT_EQ(bar->objectName(), "TitleBar");
    EXPECT_EQ(window->hBoxLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(window->stackedWidget->contentsMargins(), QMargins(0, 28, 0, 0));
    EXPECT_EQ(window->navigationInterface->contentsMargins(), QMargins(0, 28, 0, 0));
    // The pointers are compared, not the contents: each part has to be registered with the shared
    // sheet object itself, and an equal copy would fail.
    EXPECT_EQ(kit::registered_style_sheet(window->navigationInterface).get(), &KrQtStyleSheet::NAVIGATION_INTERFACE);
    EXPECT_EQ(kit::registered_style_sheet(window->stackedWidget).get(), &KrQtStyleSheet::STACKED_WIDGET);
    EXPECT_EQ(kit::registered_style_sheet(bar).get(), &KrQtStyleSheet::TITLE_BAR);
    EXPECT_FALSE(bar->launcherVersionButton->isHidden());
    // The installer shows its own label instead of the launcher's, on the same button. The version
    // is spelled out here and in the next check, so raising it means changing both.
    EXPECT_EQ(bar->launcherVersionButton->text(), "ⓘ 安装器版本 v2.5.2");
    EXPECT_EQ(bar->launcher_version, "v2.5.2");
    // The link is the github_homepage value from the file above with "/issues" appended.
    EXPECT_EQ(bar->issue_url, "https://example.invalid/korvane/issues");
    EXPECT_EQ(window->windowTitle(), "Korvane-installer");
    delete window;
}
