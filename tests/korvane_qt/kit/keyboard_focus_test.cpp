// Keyboard use of the kit: a visible focus ring on every control that takes the focus, in
// both themes, and a Tab order that stops on controls only (no containers, no caption buttons).

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <vector>

#include "korvane_qt/kit/focus_ring.h"
#include "korvane_qt/kit/frameless_window.h"
#include "korvane_qt/kit/navigation.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/base_interface.h"
#include "korvane_qt/widgets/fast_scroll_area.h"
#include "korvane_qt/windows/zuva_window.h"

namespace kit = korvane_qt::kit;

namespace {

// Runs the focus-ring test once per theme: SetUp applies the parameter, and TearDown goes back to
// light because the theme outlives a single test. For each control a host window is shown, the
// focus is given first with a mouse reason and then by Tab, and single pixels of a grabbed image
// go through is_ring_pixel. The last test is not parameterised; it presses Tab through a whole
// window, records where the focus lands and checks that list afterwards. Both tests wait for the
// window to be exposed before they move the focus.
class KeyboardFocusTest : public ::testing::TestWithParam<kit::Theme> {
protected:
    void SetUp() override { kit::set_theme(GetParam()); }
    void TearDown() override { kit::set_theme(kit::Theme::Light); }
};

// The ring's colour, as it lands on the control: near-black in the light theme, white in the dark.
bool is_ring_pixel(const QColor& c, bool dark) {
    // A fully transparent pixel reads as 0,0,0, so without this check it would pass for the
    // near-black ring of the light theme.
    if (c.alpha() < 200) {
        return false;
    }
    return dark ? (c.red() > 248 && c.green() > 248 && c.blue() > 248)
                : (c.red() < 40 && c.green() < 40 && c.blue() < 40);
}

struct Control {
    const char* name;
    // Called after SetUp, so each widget is built on the theme under test. It comes without a
    // parent; the host's layout adopts it.
    std::function<QWidget*()> make;
    int ring_x;  // where the left side of the ring runs, at mid height
};

}  // namespace

TEST_P(KeyboardFocusTest, TabFocusDrawsARingThatAClickDoesNot) {
    const bool dark = GetParam() == kit::Theme::Dark;
    const std::vector<Control> controls = {
        {"push button", [] { return new kit::PushButton("确认"); }, 1},
        {"primary button", [] { return new kit::PrimaryPushButton("一键安装"); }, 1},
        {"transparent button", [] { return new kit::TransparentPushButton("取消"); }, 1},
        {"hyperlink button", [] { return new kit::HyperlinkButton("https://example.invalid", "链接"); }, 1},
        {"tool button", [] { return new kit::ToolButton(kit::KitIcon::Language); }, 1},
        {"check box", [] { return new kit::CheckBox("不再提示"); }, 1},
        {"combo box",
         [] {
             auto* combo = new kit::ComboBox();
             combo->addItems({"自动", "手动"});
             return combo;
         },
         1},
        // the entry's highlight box is inset by 4 px on each side
        {"navigation item",
         [] { return new kit::NavigationBarPushButton(kit::icon(kit::KitIcon::Home), "主页", true); }, 5},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.name);
        // Destroyed at the end of each round together with both widgets, so no focus state carries
        // over to the next control.
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* before = new kit::PushButton("前一个");
        QWidget* target = control.make();
        // on the theme's window colour, as in the installer
        QPalette palette = host.palette();
        // Neither colour can be taken for the ring of its own theme: 39 is far from above 248, and
        // 248 is far from below 40.
        palette.setColor(QPalette::Window, dark ? QColor(39, 39, 39) : QColor(248, 249, 252));
        for (QWidget* w : {&host, target}) {
            w->setPalette(palette);
            w->setAutoFillBackground(true);
        }
        layout->addWidget(before);
        layout->addWidget(target);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

        // a click-like focus: no ring
        target->setFocus(Qt::MouseFocusReason);
        // Qt sets this attribute on a window when the focus moves by Tab, Backtab or a shortcut.
        // Clearing it starts the check as if the keyboard had not been used.
        host.setAttribute(Qt::WA_KeyboardFocusChange, false);
        ASSERT_TRUE(target->hasFocus());
        QImage image = target->grab().toImage();
        // Reused for the later grabs, which relies on the control keeping its height when the ring
        // appears.
        const int mid = image.height() / 2;
        EXPECT_FALSE(is_ring_pixel(image.pixelColor(control.ring_x, mid), dark));
        EXPECT_FALSE(kit::has_keyboard_focus(target));

        // Tab from the control before it
        before->setFocus(Qt::MouseFocusReason);
        // The button was added to the layout before the target, so one Tab moves from it to the
        // target.
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(target->hasFocus());
        EXPECT_TRUE(kit::has_keyboard_focus(target));
        image = target->grab().toImage();
        // left and right sides at mid height, and the top at mid width
        EXPECT_TRUE(is_ring_pixel(image.pixelColor(control.ring_x, mid), dark))
            << image.pixelColor(control.ring_x, mid).name(QColor::HexArgb).toStdString();
        // The right side mirrors the left: with ring_x 5 in an image 100 pixels wide, column 94 is
        // read.
        EXPECT_TRUE(is_ring_pixel(image.pixelColor(image.width() - 1 - control.ring_x, mid), dark));
        // Row 1 holds for the navigation item too, as its larger inset applies to the sides only.
        EXPECT_TRUE(is_ring_pixel(image.pixelColor(image.width() / 2, 1), dark));

        // the ring leaves with the focus
        QTest::keyClick(target, Qt::Key_Backtab);
        ASSERT_TRUE(before->hasFocus());
        image = target->grab().toImage();
        EXPECT_FALSE(is_ring_pixel(image.pixelColor(control.ring_x, mid), dark));
    }
}

INSTANTIATE_TEST_SUITE_P(BothThemes, KeyboardFocusTest, ::testing::Values(kit::Theme::Light, kit::Theme::Dark),
                         [](const auto& info) { return info.param == kit::Theme::Dark ? "Dark" : "Light"; });

TEST(KitTabOrderTest, TabStopsOnControlsOnlyNotOnScrollAreasOrCaptionButtons) {
    kit::set_theme(kit::Theme::Light);
    korvane_qt::ZuvaWindow window;
    window.resize(900, 600);
    auto* page = new korvane_qt::BaseInterface("page", "页面");
    auto* page_layout = new QVBoxLayout(page);
    auto* area = new korvane_qt::FastScrollArea(Qt::Vertical);
    auto* content = new QWidget();
    auto* content_layout = new QVBoxLayout(content);
    auto* first = new kit::PushButton("第一个");
    auto* combo = new kit::ComboBox();
    combo->addItems({"甲", "乙"});
    auto* check = new kit::CheckBox("选项");
    auto* last = new kit::PrimaryPushButton("最后一个");
    // The list type is spelled out because the pointers have different types, from which a plain
    // braced list could not be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{first, combo, check, last}) {
        content_layout->addWidget(w);
    }
    area->setWidget(content);
    page_layout->addWidget(area);
    window.addSubInterface(page, kit::icon(kit::KitIcon::Home), "页面");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    first->setFocus(Qt::MouseFocusReason);
    std::vector<QWidget*> visited;
    // Twelve presses are more than the four controls and the navigation entry need, so the walk
    // can come round to the first button, which counts only once Tab returns to it. If the window
    // gains many more stops, this number has to grow.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget());
    }
    for (QWidget* w : visited) {
        // Has to come first, since the trace below dereferences the pointer.
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(w->metaObject()->className());
        EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(w), nullptr) << "a scroll area took the focus";
        EXPECT_EQ(qobject_cast<kit::TitleBarButton*>(w), nullptr) << "a caption button took the focus";
    }
    for (QWidget* control : std::initializer_list<QWidget*>{first, combo, check, last}) {
        // Only checks that the control was reached, not in which order.
        EXPECT_NE(std::find(visited.begin(), visited.end(), control), visited.end());
    }
    // the navigation entry is a control
    auto* entry = window.navigationInterface->widget("page");
    // A failed lookup is caught here as well: the loop above has established that no visited
    // pointer is null.
    EXPECT_NE(std::find(visited.begin(), visited.end(), entry), visited.end());
}
