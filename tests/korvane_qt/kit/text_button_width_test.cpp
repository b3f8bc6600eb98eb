// Text buttons are as wide as their text needs, with a described width as the minimum: a
// longer (English) text widens the button instead of being clipped.

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QApplication>
#include <QHBoxLayout>
#include <QStyleOptionButton>
#include <QTest>

#include <string>

#include "korvane_qt/kit/theme.h"
#include "korvane_qt/kit/widgets.h"

namespace kit = korvane_qt::kit;

namespace {

// Room the button's style gives its label, and what the label needs (icon, gap, text).
struct Room {
    int available;
    int needed;
};

Room label_room(QPushButton* b) {
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    option.icon = b->icon();
    option.iconSize = b->iconSize();
    const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
    const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
    return {contents.width(), icon + QFontMetrics(b->font()).horizontalAdvance(b->text())};
}

}  // namespace

TEST(KitTextButtonTest, MinimumWidthHoldsAndLongerTextsWiden) {
    kit::set_theme(kit::Theme::Light);
    struct Row {
        const char* text;
        bool with_icon;
    };
    const Row rows[] = {{"帮助文档", true}, {"官网", true}, {"Documentation", true}, {"Community", true},
                        {"Source code repository", true}, {"A long text without an icon", false}};
    QWidget host;
    auto* layout = new QHBoxLayout(&host);
    layout->setSpacing(60);
    layout->setAlignment(Qt::AlignCenter);
    std::vector<kit::PushButton*> buttons;
    for (const Row& row : rows) {
        auto* b = row.with_icon ? new kit::PushButton(kit::KitIcon::Dictionary, row.text) : new kit::PushButton(row.text);
        // what the source configuration page asks: 140 x 35, the width as a minimum
        b->setMinimumWidthHint(140);
        b->setFixedHeight(35);
        layout->addWidget(b);
        buttons.push_back(b);
    }
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // a crowded row: far narrower than the buttons want
    host.resize(400, 80);
    QApplication::processEvents();
    for (kit::PushButton* b : buttons) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_EQ(b->height(), 35);
        EXPECT_EQ(b->minimumWidthHint(), 140);
        EXPECT_GE(b->width(), 140);
        const Room room = label_room(b);
        EXPECT_GE(room.available, room.needed) << "the label is clipped";
        // no wider than the text needs, where the text needs more than the minimum
        if (b->sizeHint().width() > 140) {
            EXPECT_EQ(b->width(), b->sizeHint().width());
        } else {
            EXPECT_EQ(b->width(), 140);
        }
    }
}
