// Page containers and layout widgets.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/base_interface.h"
#include "korvane_qt/widgets/column.h"
#include "korvane_qt/widgets/fast_scroll_area.h"
#include "korvane_qt/widgets/horizontal_setting_card_group.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"

using namespace korvane_qt;

namespace {

// A page that supplies its content through the virtual hooks and counts how often it is asked,
// which is how the tests see whether the layout is built again. The flag decides whether it also
// has a fixed top widget.
class CountingPage : public VerticalScrollInterface {
public:
    explicit CountingPage(bool with_top = false)
        : VerticalScrollInterface(nullptr, "counting", "页面"), with_top_(with_top) {}
    QWidget* get_content_widget() override {
        ++content_calls;
        // The label is created without a parent; building the layout places it under the scroll
        // area's wrapper, which then owns it.
        return new QLabel("content");
    }
    // Returning null means that there is no top row, and the main layout then holds nothing but
    // the scroll area.
    QWidget* get_fixed_top_widget() override { return with_top_ ? new QLabel("top") : nullptr; }
    int content_calls = 0;

private:
    bool with_top_;
};

// Passes no content and overrides no hook, so asking it for content reaches the base class
// version, which throws.
class NoContentPage : public VerticalScrollInterface {
public:
    NoContentPage() : VerticalScrollInterface(nullptr, "empty", "空") {}
};

}  // namespace

TEST(BaseInterfaceTest, NavigationSettingsAndDefaultHooks) {
    BaseInterface page("source_config_interface", "源配置", kit::KitIcon::Globe);
    EXPECT_EQ(page.objectName(), "source_config_interface");
    EXPECT_EQ(page.nav_text, "源配置");
    // nav_icon is a variant, and std::get throws if it holds another alternative, so this line
    // checks the kind of icon as well as its value.
    EXPECT_EQ(std::get<kit::KitIcon>(page.nav_icon), kit::KitIcon::Globe);
    // The base hooks can be called on a plain page, and they leave it without a layout.
    page.on_interface_leave();
    page.on_interface_shown();
    page.on_interface_hidden();
    EXPECT_EQ(page.layout(), nullptr);
}

TEST(BaseInterfaceTest, ShowInfoBarDefaultsToThePage) {
    QWidget other;
    BaseInterface page("p", "页");
    page.resize(600, 400);
    // With just a title and a text given, the checks below pin the defaults: information icon,
    // horizontal, closable, 1000 ms, top right, and the page itself as parent.
    kit::InfoBar* bar = page.show_info_bar("标题", "内容");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parentWidget(), &page);
    EXPECT_EQ(bar->iconKind(), kit::InfoBarIcon::Information);
    EXPECT_EQ(bar->orient(), Qt::Horizontal);
    EXPECT_TRUE(bar->isClosable());
    EXPECT_EQ(bar->duration(), 1000);
    EXPECT_EQ(bar->position(), kit::InfoBarPosition::TopRight);
    EXPECT_EQ(bar->title(), "标题");
    EXPECT_EQ(bar->content(), "内容");
    kit::InfoBar* elsewhere = page.show_info_bar("x", "y", kit::InfoBarIcon::Error, Qt::Vertical, false, -1,
                                                 kit::InfoBarPosition::Bottom, &other);
    EXPECT_EQ(elsewhere->parentWidget(), &other);
    // Neither window is shown, so isVisible would be false for any button. isVisibleTo asks
    // whether the button would appear if its bar did, which shows that it was hidden on purpose.
    EXPECT_FALSE(elsewhere->closeButton->isVisibleTo(elsewhere));
}

TEST(VerticalScrollInterfaceTest, LayoutIsBuiltOnceOnFirstShow) {
    CountingPage page;
    EXPECT_FALSE(page.is_layout_initialized());
    EXPECT_EQ(page.layout(), nullptr);
    EXPECT_EQ(page.content_calls, 0);

    page.on_interface_shown();
    // The shown hook can run repeatedly during a page's life. The second call must find the layout
    // in place and not ask for the content again, hence one content call.
    page.on_interface_shown();
    EXPECT_TRUE(page.is_layout_initialized());
    EXPECT_EQ(page.content_calls, 1);

    auto* main_layout = qobject_cast<QVBoxLayout*>(page.layout());
    ASSERT_NE(main_layout, nullptr);
    // The 11 pixel border is split over three places: the top belongs to this layout, the sides to
    // the viewport and the bottom to the wrapper. The bottom gap is therefore part of what
    // scrolls.
    EXPECT_EQ(main_layout->contentsMargins(), QMargins(0, 11, 0, 0));
    EXPECT_EQ(main_layout->spacing(), 0);
    ASSERT_EQ(main_layout->count(), 1);
    EXPECT_EQ(main_layout->itemAt(0)->widget(), page.scroll_area());
    EXPECT_EQ(main_layout->stretch(0), 1);
    EXPECT_EQ(page.scroll_area()->viewportMargins(), QMargins(11, 0, 11, 0));

    QWidget* wrapper = page.scroll_area()->widget();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->layout()->contentsMargins(), QMargins(0, 0, 0, 11));
    EXPECT_EQ(page.content_widget()->parentWidget(), wrapper);
    const QString transparent = "QWidget { background-color: transparent; }";
    EXPECT_EQ(wrapper->styleSheet(), transparent);
    EXPECT_EQ(page.content_widget()->styleSheet(), transparent);
}

TEST(VerticalScrollInterfaceTest, GivenContentAndFixedTopWidget) {
    // Content handed to the constructor is used as it is, without a hook being overridden. Once
    // the page has been shown, it sits inside the scroll area's wrapper.
    auto* content = new QLabel("given");
    VerticalScrollInterface plain(content, "plain", "普通");
    plain.on_interface_shown();
    EXPECT_EQ(plain.content_widget(), content);
    EXPECT_EQ(content->parentWidget(), plain.scroll_area()->widget());

    CountingPage with_top(true);
    with_top.on_interface_shown();
    auto* main_layout = qobject_cast<QVBoxLayout*>(with_top.layout());
    // The top widget gets a wrapper of its own as item 0, outside the scroll area, so it stays put
    // while the content scrolls. Stretch 0 leaves the spare height to the scroll area.
    ASSERT_EQ(main_layout->count(), 2);
    QWidget* top_wrapper = main_layout->itemAt(0)->widget();
    EXPECT_EQ(main_layout->stretch(0), 0);
    // The same side margins as the viewport has, which line the top row up with the content below
    // it.
    EXPECT_EQ(top_wrapper->layout()->contentsMargins(), QMargins(11, 0, 11, 0));
    EXPECT_EQ(top_wrapper->styleSheet(), "QWidget { background-color: transparent; }");
    EXPECT_EQ(main_layout->itemAt(1)->widget(), with_top.scroll_area());
}

TEST(VerticalScrollInterfaceTest, MissingContentFailsWithNotImplemented) {
    NoContentPage page;
    // The failure must leave the page as it was, with no layout and the flag still false. Code
    // that builds the layout therefore has to obtain the content before it changes the page.
    EXPECT_THROW(page.on_interface_shown(), NotImplementedError);
    EXPECT_FALSE(page.is_layout_initialized());
    EXPECT_EQ(page.layout(), nullptr);
}

TEST(ColumnTest, MarginsAndSpacing) {
    Column plain;
    EXPECT_EQ(plain.v_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    QWidget reference;
    // The default spacing comes from the current widget style, so it is read from a bare layout
    // instead of being written as a number. Passing no spacing to Column has to leave that default
    // alone.
    const int default_spacing = (new QVBoxLayout(&reference))->spacing();
    EXPECT_EQ(plain.v_layout->spacing(), default_spacing);
    Column custom(nullptr, 7, Margins{1, 2, 3, 4});
    EXPECT_EQ(custom.v_layout->contentsMargins(), QMargins(1, 2, 3, 4));
    EXPECT_EQ(custom.v_layout->spacing(), 7);
}

TEST(ColumnTest, AddRemoveAndClearDefersDeletion) {
    Column column;
    // QPointer turns null when its object is destroyed, which lets the test watch the moment of
    // deletion without touching freed memory.
    QPointer<QLabel> first = new QLabel("1");
    QPointer<QLabel> second = new QLabel("2");
    auto* kept = new QLabel("kept");
    column.add_widget(first);
    column.add_widget(kept, 2, Qt::AlignLeft);
    column.add_widget(second);
    column.add_stretch(1);
    // No alignment was given for this widget, so the column applied its default, the top.
    EXPECT_EQ(column.v_layout->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(column.v_layout->stretch(1), 2);
    column.remove_widget(kept);
    // Three widgets and a stretch make four items. Removing one widget leaves three, because the
    // stretch counts as an item too.
    EXPECT_EQ(column.v_layout->count(), 3);
    EXPECT_EQ(column.v_layout->indexOf(kept), -1);

    // Clearing schedules the widgets for deletion, whereas remove_widget just takes one out of the
    // layout. Code that still holds a pointer may use it until control returns to the event loop,
    // but not beyond that.
    column.clear_widgets();
    EXPECT_EQ(column.v_layout->count(), 0);
    EXPECT_FALSE(first.isNull()) << "deleted at once";
    EXPECT_FALSE(second.isNull());
    // No event loop is running here, so the deferred deletions have to be delivered explicitly;
    // otherwise both pointers would stay set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
    // A removed widget is still alive and left to the caller. Deleting it before the column is
    // harmless, since a widget takes itself off any parent it has.
    delete kept;
}

TEST(HorizontalSettingCardGroupTest, CardsShareTheWidthAtFixedHeight) {
    auto* left = new QWidget();
    auto* right = new QWidget();
    // Both cards ask for 70 pixels, one through its minimum and one through a fixed height, yet
    // the group must stay 50 high even after the resize to 200.
    left->setMinimumHeight(70);
    right->setFixedHeight(70);
    HorizontalSettingCardGroup group({left, right});
    EXPECT_EQ(left->parentWidget(), &group);
    EXPECT_EQ(group.h_layout->spacing(), 2);
    EXPECT_EQ(group.h_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(group.h_layout->stretch(0), 1);
    EXPECT_EQ(group.h_layout->stretch(1), 1);
    // The width is chosen to divide evenly: 402 less the spacing of 2 leaves 400, which equal
    // stretch splits into 200 for each card.
    group.resize(402, 200);
    group.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(group.height(), 50);
    EXPECT_EQ(left->width(), 200);
    EXPECT_EQ(right->width(), 200);
    EXPECT_EQ(left->y(), 0);

    auto* third = new QWidget();
    group.add_cards({third});
    EXPECT_EQ(third->parentWidget(), &group);
    EXPECT_EQ(group.h_layout->count(), 3);
}

TEST(FastScrollAreaTest, OrientationPoliciesAndNoSmoothScrolling) {
    struct Row {
        std::optional<Qt::Orientation> orient;
        Qt::ScrollBarPolicy horizontal;
        Qt::ScrollBarPolicy vertical;
    };
    // Naming an orientation keeps that scroll bar available and switches the other one off. An
    // empty optional leaves both available when needed.
    const Row rows[] = {
        {Qt::Vertical, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded},
        {Qt::Horizontal, Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff},
        {std::nullopt, Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded},
    };
    for (const Row& row : rows) {
        FastScrollArea area(row.orient);
        EXPECT_EQ(area.horizontalScrollBarPolicy(), row.horizontal);
        EXPECT_EQ(area.verticalScrollBarPolicy(), row.vertical);
        EXPECT_TRUE(area.widgetResizable());
        EXPECT_EQ(area.frameShape(), QFrame::NoFrame);
        EXPECT_EQ(area.styleSheet(), "QScrollArea { background-color: transparent; border: none; }");
        EXPECT_EQ(area.smoothMode(Qt::Vertical), kit::SmoothMode::NoSmooth);
        EXPECT_EQ(area.smoothMode(Qt::Horizontal), kit::SmoothMode::NoSmooth);
    }
}

TEST(FastScrollAreaTest, WheelMovesAtOnceWhileTheSmoothAreaAnimates) {
    auto make_tall = [] {
        auto* tall = new QWidget();
        // A minimum height of 3000 in a 200 pixel area guarantees a vertical range, even though
        // the area resizes its widget.
        tall->setMinimumHeight(3000);
        return tall;
    };
    auto wheel = [](QAbstractScrollArea* area) {
        QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers synchronously, so the scroll bar can be read right after the call.
        // The angle of -120 is one notch down, which raises the value.
        QCoreApplication::sendEvent(area->viewport(), &event);
    };
    FastScrollArea fast;
    fast.setWidget(make_tall());
    fast.resize(200, 200);
    fast.show();
    kit::ScrollArea smooth;
    smooth.setWidget(make_tall());
    smooth.setWidgetResizable(true);
    smooth.resize(200, 200);
    smooth.show();
    QCoreApplication::processEvents();

    wheel(&fast);
    EXPECT_GT(fast.verticalScrollBar()->value(), 0);
    wheel(&smooth);
    // No events are processed between the wheel and this check, so the animation has had no time
    // to advance. The fast area had already moved at the same point.
    EXPECT_EQ(smooth.verticalScrollBar()->value(), 0) << "smooth scrolling starts from where it was";
}
