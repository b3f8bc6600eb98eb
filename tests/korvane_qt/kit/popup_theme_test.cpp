// Pop-ups on theme: the editors' context menus inside a page, the combo box drop-down and
// its item rules, the kit's tooltips; and the dark disabled primary button's glyph.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTest>
#include <QVBoxLayout>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"

namespace kit = korvane_qt::kit;

namespace {

class PopupThemeTest : public ::testing::TestWithParam<kit::Theme> {
protected:
    void SetUp() override { kit::set_theme(GetParam()); }
    void TearDown() override {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
        kit::set_theme(kit::Theme::Light);
    }
    bool dark() const { return GetParam() == kit::Theme::Dark; }
    // The surface colour of the kit's pop-ups.
    QColor surface() const { return dark() ? QColor(43, 43, 43) : QColor(249, 249, 249); }
};

bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

std::string argb(const QColor& c) {
    return c.name(QColor::HexArgb).toStdString();
}

// A page as the installer builds them: its wrappers carry a transparent-background sheet.
class EditorPage : public korvane_qt::VerticalScrollInterface {
public:
    EditorPage() : VerticalScrollInterface(nullptr, "editor_page", "页面") {}
    QWidget* get_content_widget() override {
        auto* content = new QWidget();
        auto* layout = new QVBoxLayout(content);
        edit = new kit::LineEdit();
        edit->setText("https://example.invalid/mirror");
        layout->addWidget(edit);
        return content;
    }
    kit::LineEdit* edit = nullptr;
};

}  // namespace

TEST_P(PopupThemeTest, LineEditContextMenuInsideAPageIsPainted) {
    EditorPage page;
    page.resize(500, 300);
    page.show();
    page.on_interface_shown();
    ASSERT_NE(page.edit, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), page.edit->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(page.edit, &event);
    QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_FALSE(menu.isNull());
    const QImage image = menu->grab().toImage();
    // inside the border, beside the items: the menu's own opaque surface, not the page's transparency
    const QColor corner = image.pixelColor(2, 2);
    EXPECT_TRUE(near(corner, surface())) << argb(corner);
    const QColor bottom = image.pixelColor(image.width() / 2, image.height() - 3);
    EXPECT_TRUE(near(bottom, surface())) << argb(bottom);
    // the items' text in the theme's text colour
    EXPECT_EQ(menu->palette().color(QPalette::WindowText), kit::text_color());
    menu->close();
}

TEST_P(PopupThemeTest, ComboDropDownFollowsTheThemeAndItsItemRules) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* combo = new kit::ComboBox();
    combo->addItems({"自动", "镜像一", "镜像二"});
    layout->addWidget(combo);
    host.resize(300, 120);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    combo->showPopup();
    QAbstractItemView* view = combo->view();
    QWidget* container = view->parentWidget();
    ASSERT_TRUE(container->isVisible());
    EXPECT_NE(qobject_cast<QStyledItemDelegate*>(view->itemDelegate()), nullptr)
        << "items are drawn by a delegate that honours the sheet's item rules";
    // the item rule's minimum height of 30 px
    EXPECT_GE(view->visualRect(view->model()->index(0, 0)).height(), 30);

    // no band in another colour around the list: every edge row and column of the pop-up,
    // one pixel inside its border, is the surface (or the list's own border)
    const QImage image = container->grab().toImage();
    for (const QPoint p : {QPoint(image.width() / 2, 1), QPoint(image.width() / 2, image.height() - 2),
                           QPoint(1, image.height() / 2), QPoint(image.width() - 2, image.height() / 2)}) {
        const QColor c = image.pixelColor(p);
        EXPECT_LT(std::abs(c.lightness() - surface().lightness()), 40) << p.x() << "," << p.y() << " " << argb(c);
    }
    combo->hidePopup();
}

// A page of combo boxes builds none of their drop-downs until one is opened; the one built
// late is the same drop-down: the box's font (also one changed after the box was laid out),
// the sheet's item rules, the theme's surface after a theme change, a row that follows the
// pointer.
TEST_P(PopupThemeTest, ComboDropDownIsBuiltWhenFirstOpenedAndFollowsTheBox) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* opened = new kit::ComboBox(&host);
    auto* refonted = new kit::ComboBox(&host);
    for (kit::ComboBox* combo : {opened, refonted}) {
        combo->addItems({"自动", "镜像一", "镜像二"});
        layout->addWidget(combo);
    }
    host.resize(300, 160);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(host.findChildren<QAbstractItemView*>().size(), 0) << "a drop-down was built before it was opened";

    // a larger font from its sheet once the box is laid out: a new size hint, and the
    // drop-down takes the font, as with a plain QComboBox
    const QSize hint_before = refonted->sizeHint();
    refonted->setStyleSheet(refonted->styleSheet() + QStringLiteral("\nQComboBox { font: 24px; }"));
    EXPECT_EQ(refonted->font().pixelSize(), 24);
    EXPECT_GT(refonted->sizeHint().height(), hint_before.height()) << "the size hint kept the old font";
    ASSERT_NE(refonted->findChild<QAbstractItemView*>(), nullptr);
    EXPECT_EQ(refonted->view()->parentWidget()->font().pixelSize(), 24);
    EXPECT_EQ(opened->findChild<QAbstractItemView*>(), nullptr);

    // the other theme before the first opening: the drop-down is built on the theme of that moment
    kit::set_theme(dark() ? kit::Theme::Light : kit::Theme::Dark);
    opened->showPopup();
    QAbstractItemView* view = opened->view();
    QWidget* container = view->parentWidget();
    ASSERT_TRUE(container->isVisible());
    EXPECT_EQ(container->font(), opened->font());
    EXPECT_NE(qobject_cast<QStyledItemDelegate*>(view->itemDelegate()), nullptr);
    EXPECT_TRUE(view->hasMouseTracking());
    EXPECT_GE(view->visualRect(view->model()->index(0, 0)).height(), 30);
    const QColor other_surface = dark() ? QColor(249, 249, 249) : QColor(43, 43, 43);
    EXPECT_EQ(container->palette().color(QPalette::Window), other_surface);
    opened->hidePopup();
    // and follows the theme back
    kit::set_theme(GetParam());
    EXPECT_EQ(container->palette().color(QPalette::Window), surface());
}

TEST_P(PopupThemeTest, KitToolTipReplacesQtsAndIgnoresTheWidgetsSheet) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* button = new QPushButton("下载 2");
    button->setToolTip("下载队列");
    button->setStyleSheet("color: #d13438;");  // a failed-download state
    layout->addWidget(button);
    host.resize(300, 200);
    host.move(300, 300);
    kit::ToolTipFilter* filter = kit::install_tool_tip_filter(button);
    EXPECT_EQ(kit::install_tool_tip_filter(button), filter) << "one filter per widget";
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    const QPoint at(5, 5);
    QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
    QApplication::sendEvent(button, &help);
    QPointer<kit::ToolTip> tip = filter->toolTip();
    ASSERT_FALSE(tip.isNull());
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->text(), "下载队列");
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowType() == Qt::ToolTip && w != tip) {
            ADD_FAILURE() << "another tooltip window is shown: " << w->metaObject()->className();
        }
    }
    EXPECT_EQ(tip->label->palette().color(QPalette::WindowText), kit::text_color()) << "not red";
    const QImage image = tip->container->grab().toImage();
    const QColor inside = image.pixelColor(3, image.height() / 2);
    EXPECT_TRUE(near(inside, surface(), 6)) << argb(inside);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_FALSE(tip->isVisible());
}

TEST_P(PopupThemeTest, DisabledPrimaryButtonGlyphStandsOut) {
    kit::PrimaryPushButton button(kit::KitIcon::FolderAdd, "浏览");
    button.setEnabled(false);
    // the disabled fill of the sheet
    const QColor fill = dark() ? QColor(52, 52, 52) : QColor(205, 205, 205);
    QImage glyph = button.icon().pixmap(QSize(16, 16), QIcon::Disabled).toImage();
    QImage composed(glyph.size(), QImage::Format_ARGB32);
    composed.fill(fill);
    {
        QPainter painter(&composed);
        painter.drawImage(0, 0, glyph);
    }
    int strongest = 0;
    for (int y = 0; y < composed.height(); ++y) {
        for (int x = 0; x < composed.width(); ++x) {
            strongest = std::max(strongest, std::abs(composed.pixelColor(x, y).lightness() - fill.lightness()));
        }
    }
    // the disabled text of the button differs from the fill by about this much as well
    EXPECT_GE(strongest, 40) << "glyph contrast on the disabled fill";

    // enabled, the glyph is drawn like the text on the accent colour
    button.setEnabled(true);
    glyph = button.icon().pixmap(QSize(16, 16), QIcon::Normal).toImage();
    QColor ink;
    for (int y = 0; y < glyph.height() && !ink.isValid(); ++y) {
        for (int x = 0; x < glyph.width(); ++x) {
            if (glyph.pixelColor(x, y).alpha() == 255) {
                ink = glyph.pixelColor(x, y);
                break;
            }
        }
    }
    ASSERT_TRUE(ink.isValid());
    EXPECT_EQ(ink.lightness() > 128, !dark());
}

INSTANTIATE_TEST_SUITE_P(BothThemes, PopupThemeTest, ::testing::Values(kit::Theme::Light, kit::Theme::Dark),
                         [](const auto& info) { return info.param == kit::Theme::Dark ? "Dark" : "Light"; });
