// Behaviour of kit controls that pages rely on.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/frameless_window.h"
#include "korvane_qt/kit/navigation.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"

namespace kit = korvane_qt::kit;

// Drives single kit controls through their public calls and checks the state they are left in. The
// tests share no fixture, so each builds its own widgets and parent window. No event loop runs, so
// most checks expect a call to have taken effect by the time it returns. Where something depends
// on timers or deferred deletion, the test pumps those events itself and watches a QPointer turn
// null.
TEST(KitProgressTest, ValueIsClampedToARealRange) {
    kit::ProgressBar bar;
    bar.setRange(0, 1);
    bar.setValue(0.25);
    EXPECT_DOUBLE_EQ(bar.value(), 0.25);
    EXPECT_DOUBLE_EQ(bar.fraction(), 0.25);
    bar.setValue(3);
    EXPECT_DOUBLE_EQ(bar.value(), 1);
    bar.setValue(-1);
    EXPECT_DOUBLE_EQ(bar.value(), 0);
    // The range has to be widened before the value is set: under 0 to 1, the 5 would be cut to 1.
    // Here it stays 5, a fraction of about 0.042.
    bar.setRange(0, 120);
    bar.setValue(5);
    EXPECT_DOUBLE_EQ(bar.maximum(), 120);
    EXPECT_NEAR(bar.fraction(), 5.0 / 120, 1e-12);
    // Minimum and maximum are equal, so a plain division by the span would be by zero; the
    // fraction is expected to be 0.
    bar.setRange(10, 10);
    EXPECT_DOUBLE_EQ(bar.fraction(), 0);

    kit::ProgressRing ring;
    ring.setValue(42);
    EXPECT_EQ(ring.text(), "42%");
}

TEST(KitProgressTest, IndeterminateBarStartsAndStops) {
    // The second argument turns off starting at construction; the bar built with the defaults
    // below is running at once.
    kit::IndeterminateProgressBar idle(nullptr, false);
    EXPECT_FALSE(idle.isStarted());
    idle.start();
    EXPECT_TRUE(idle.isStarted());
    idle.stop();
    EXPECT_FALSE(idle.isStarted());
    EXPECT_DOUBLE_EQ(idle.phase(), 0);
    kit::IndeterminateProgressBar running;
    EXPECT_TRUE(running.isStarted());
}

TEST(KitLineEditTest, ClearButtonShowsWithTextAndClears) {
    kit::LineEdit edit;
    edit.setClearButtonEnabled(true);
    QAction* clear = edit.clearAction();
    ASSERT_NE(clear, nullptr);
    // Enabling the button is not enough: the action exists but belongs to the edit's actions only
    // while there is text. It must be removed rather than deleted, as the same pointer is used
    // again below.
    EXPECT_FALSE(edit.actions().contains(clear));
    edit.setText("abc");
    EXPECT_TRUE(edit.actions().contains(clear));
    clear->trigger();
    EXPECT_TRUE(edit.text().isEmpty());
    EXPECT_FALSE(edit.actions().contains(clear));
}

TEST(KitInfoBarTest, BarsAtOnePositionStackWithoutOverlap) {
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    auto* first = kit::InfoBar::success("一", "第一条", Qt::Horizontal, true, -1, kit::InfoBarPosition::TopRight, &parent);
    auto* second = kit::InfoBar::warning("二", "第二条", Qt::Horizontal, true, -1, kit::InfoBarPosition::TopRight, &parent);
    // QRect::right() is the last column inside the rectangle, hence the extra 1: with a margin of
    // 24 in 800 pixels it is 775.
    EXPECT_EQ(first->geometry().right(), 800 - 24 - 1);
    EXPECT_EQ(first->y(), 24);
    // bottom() is the last row inside, so equality would still share a row; the intersection check
    // below rules that out.
    EXPECT_GE(second->y(), first->geometry().bottom());
    EXPECT_FALSE(first->geometry().intersects(second->geometry()));

    // closing the first moves the second up
    QPointer<kit::InfoBar> gone = first;
    // No events are processed before the next check, so the second bar has to move up while this
    // one is being destroyed.
    delete first;
    EXPECT_EQ(second->y(), 24);

    // a resize keeps them at the right edge
    parent.resize(1000, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(second->geometry().right(), 1000 - 24 - 1);
}

TEST(KitInfoBarTest, DurationClosesTheBar) {
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    QPointer<kit::InfoBar> bar = kit::InfoBar::info("t", "c", Qt::Horizontal, true, 10, kit::InfoBarPosition::Top, &parent);
    // Gives up after 400 rounds, which with the 5 ms sleeps is at least two seconds for a duration
    // of 10 ms.
    for (int i = 0; i < 400 && !bar.isNull(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() does not deliver deferred deletions, so without this line a bar that
        // closes through deleteLater() would never go away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!bar.isNull()) {
            QThread::msleep(5);
        }
    }
    EXPECT_TRUE(bar.isNull());
}

namespace {

// Lets a test decide the outcome of validate() through allow and count the calls in checks. It
// refuses until told otherwise.
class GuardedBox : public kit::MessageBoxBase {
public:
    using kit::MessageBoxBase::MessageBoxBase;
    bool validate() override {
        ++checks;
        return allow;
    }
    bool allow = false;
    int checks = 0;
};

}  // namespace

TEST(KitMessageBoxTest, YesClosesOnlyWhenValidationPasses) {
    QWidget window;
    window.resize(600, 400);
    window.show();
    GuardedBox box(&window);
    // show() rather than exec(), so that the test goes on and can click the buttons itself.
    box.show();
    box.yesButton->click();
    EXPECT_EQ(box.checks, 1);
    EXPECT_TRUE(box.isVisible());
    // A dialog's result is Rejected from the start, so this only shows that no acceptance was
    // recorded; the visibility check shows that the box stayed open.
    EXPECT_EQ(box.result(), QDialog::Rejected);
    box.allow = true;
    box.yesButton->click();
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.result(), QDialog::Accepted);
    // the mask covers the window
    EXPECT_EQ(box.size(), window.size());

    GuardedBox cancelled(&window);
    cancelled.show();
    cancelled.cancelButton->click();
    // Cancel must not ask validate(), which would refuse here.
    EXPECT_EQ(cancelled.checks, 0);
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);
}

TEST(KitMessageBoxTest, MessageBoxWithoutCancel) {
    kit::MessageBox box("警告", "内容");
    box.yesButton->setText("我知道了");
    box.hideCancelButton();
    // The box is never shown, so isVisible() would be false for any button. isVisibleTo() tells
    // whether it would appear along with the box.
    EXPECT_FALSE(box.cancelButton->isVisibleTo(&box));
    EXPECT_EQ(box.titleLabel->text(), "警告");
    EXPECT_TRUE(box.contentLabel->wordWrap());
}

TEST(KitSplashScreenTest, CoversItsParentUntilFinished) {
    QWidget window;
    window.resize(500, 300);
    QPointer<kit::SplashScreen> splash = new kit::SplashScreen(QIcon(), &window);
    splash->setIconSize(QSize(144, 144));
    EXPECT_EQ(splash->size(), window.size());
    window.show();
    window.resize(700, 400);
    // Checked without pumping events: the splash has to follow while the parent handles its
    // resize.
    EXPECT_EQ(splash->size(), QSize(700, 400));
    splash->finish();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull());
}

TEST(KitNavigationTest, SelectingAnEntryDeselectsTheOthers) {
    kit::NavigationBar bar;
    int clicked = 0;
    auto* home = bar.addItem("home", kit::icon(kit::KitIcon::Home), "主页");
    auto* code = bar.addItem("code", kit::icon(kit::KitIcon::Code), "代码", [&clicked] { ++clicked; });
    // The last argument makes the entry unselectable: its click below leaves "code" as the current
    // item.
    auto* link = bar.addItem("link", kit::icon(kit::KitIcon::Link), "链接", {}, false);
    EXPECT_EQ(bar.addItem("home", QIcon(), "again"), nullptr) << "route keys are unique";
    bar.setCurrentItem("home");
    EXPECT_TRUE(home->isSelected());
    code->click();
    EXPECT_EQ(clicked, 1);
    EXPECT_TRUE(code->isSelected());
    EXPECT_FALSE(home->isSelected());
    link->click();
    EXPECT_FALSE(link->isSelected());
    EXPECT_EQ(bar.currentItem(), "code");
}

TEST(KitFramelessWindowTest, ReplacedTitleBarsAppearWithTheWindowOrAtOnce) {
    kit::FramelessWindow window;
    window.resize(600, 400);
    QPointer<QWidget> plain = window.titleBar();
    ASSERT_FALSE(plain.isNull());

    // set before the window is shown: not polished yet, visible once the window is
    auto* split = new kit::SplitTitleBar(&window);
    window.setTitleBar(split);
    // Qt polishes a widget when it is first shown, so an unset flag means that setTitleBar() did
    // not show the bar early.
    EXPECT_FALSE(split->testAttribute(Qt::WA_WState_Polished));
    window.show();
    EXPECT_TRUE(split->isVisible());
    EXPECT_EQ(split->geometry(), QRect(0, 0, 600, 32));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(plain.isNull()) << "the replaced bar is deleted";

    // set on a shown window, also one that was hidden or lived elsewhere: shown at once
    QWidget elsewhere;
    auto* hidden = new kit::TitleBar(&elsewhere);
    // An explicitly hidden widget stays hidden when its parent is shown, so setTitleBar() has to
    // show it itself.
    hidden->hide();
    window.setTitleBar(hidden);
    // The new parent also matters for lifetime: elsewhere is destroyed before window and would
    // delete the bar if it were still its child.
    EXPECT_EQ(hidden->parentWidget(), &window);
    EXPECT_TRUE(hidden->isVisible());
    EXPECT_EQ(window.titleBar(), hidden);
}
