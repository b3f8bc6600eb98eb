// The title bar: version buttons, the developer-mode click rule, the download-queue label, home mode.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/services/styles_manager.h"
#include "korvane_qt/windows/zuva_title_bar.h"
#include "korvane_qt/windows/zuva_window.h"

using korvane_qt::ZuvaTitleBar;
using korvane_qt::ZuvaWindow;
namespace kit = korvane_qt::kit;

namespace {

// Gives each test a window of its own, 900 by 600 in the light theme, together with a shortcut to
// its title bar. Tests that need a fresh bar for every row build further windows themselves.
class TitleBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        kit::set_theme(kit::Theme::Light);
        window = new ZuvaWindow();
        window->resize(900, 600);
        bar = window->titleBar();
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use bar
        // without checking it. TearDown still runs and deletes the window.
        ASSERT_NE(bar, nullptr);
    }
    void TearDown() override { delete window; }

    ZuvaWindow* window = nullptr;
    // Belongs to the window and is gone once TearDown has deleted that; tests must not delete it.
    ZuvaTitleBar* bar = nullptr;
};

}  // namespace

TEST_F(TitleBarTest, InitialState) {
    EXPECT_EQ(bar->height(), 32);
    EXPECT_EQ(bar->iconLabel->size(), QSize(18, 18));
    EXPECT_EQ(bar->titleLabel->objectName(), "titleLabel");
    EXPECT_EQ(bar->launcherVersionButton->objectName(), "launcherVersionButton");
    EXPECT_EQ(bar->launcherVersionButton->text(), "ⓘ 启动器版本 未知");
    // Both version buttons start hidden with a placeholder text and appear only when a version is
    // set, whereas the download button is there from the start.
    EXPECT_TRUE(bar->launcherVersionButton->isHidden());
    EXPECT_EQ(bar->codeVersionButton->objectName(), "codeVersionButton");
    EXPECT_EQ(bar->codeVersionButton->text(), "ⓘ 代码版本 未知");
    EXPECT_TRUE(bar->codeVersionButton->isHidden());
    EXPECT_EQ(bar->downloadQueueButton->objectName(), "downloadQueueButton");
    EXPECT_EQ(bar->downloadQueueButton->text(), "下载");
    EXPECT_EQ(bar->downloadQueueButton->toolTip(), "下载队列");
    EXPECT_EQ(bar->downloadQueueButton->iconSize(), QSize(12, 12));
    EXPECT_FALSE(bar->downloadQueueButton->isHidden());
    EXPECT_EQ(bar->questionButton->objectName(), "questionButton");
    EXPECT_EQ(bar->questionButton->text(), "ⓘ 问题反馈");
    EXPECT_TRUE(bar->issue_url.isEmpty());
    EXPECT_TRUE(bar->launcher_version.isEmpty());
    EXPECT_TRUE(bar->code_version.isEmpty());
    EXPECT_EQ(bar->property("homeMode").toString(), "false");
}

TEST_F(TitleBarTest, LayoutOrderPutsTheButtonRowAtPositionFour) {
    QHBoxLayout* layout = bar->hBoxLayout;
    // itemAt returns null past the end, so the count is asserted before the items are used. The
    // spacers count as items too, as does the nested row of buttons.
    ASSERT_EQ(layout->count(), 8);
    EXPECT_NE(layout->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(layout->itemAt(1)->widget(), bar->iconLabel);
    EXPECT_EQ(layout->itemAt(2)->widget(), bar->titleLabel);
    EXPECT_NE(layout->itemAt(3)->spacerItem(), nullptr);  // the stretch
    // The four buttons sit in a layout of their own, which takes up a single place in the outer
    // one. The two version buttons are still hidden here but keep their places in the row, so
    // their order is fixed before they appear.
    QLayout* row = layout->itemAt(4)->layout();
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->count(), 4);
    EXPECT_EQ(row->itemAt(0)->widget(), bar->launcherVersionButton);
    EXPECT_EQ(row->itemAt(1)->widget(), bar->codeVersionButton);
    EXPECT_EQ(row->itemAt(2)->widget(), bar->downloadQueueButton);
    EXPECT_EQ(row->itemAt(3)->widget(), bar->questionButton);
    EXPECT_EQ(layout->itemAt(5)->widget(), bar->minBtn);
    EXPECT_EQ(layout->itemAt(6)->widget(), bar->maxBtn);
    EXPECT_EQ(layout->itemAt(7)->widget(), bar->closeBtn);
}

TEST_F(TitleBarTest, FollowsWindowTitleAndIcon) {
    window->setWindowTitle("Korvane-installer");
    EXPECT_EQ(bar->titleLabel->text(), "Korvane-installer");
    QPixmap pm(32, 32);
    pm.fill(Qt::red);
    window->setWindowIcon(QIcon(pm));
    ASSERT_FALSE(bar->iconLabel->pixmap().isNull());
    // The icon of 32 is scaled down to the label's 18. The size is taken without the pixel ratio,
    // so the check also holds on a high-resolution screen.
    EXPECT_EQ(bar->iconLabel->pixmap().deviceIndependentSize().toSize(), QSize(18, 18));
}

TEST_F(TitleBarTest, VersionSettersSetTextAndOnlyEverShow) {
    // Member pointers let one loop run all four setters. Three of them share the launcher button
    // and the launcher_version field and differ only in the label they write.
    struct Row {
        void (ZuvaTitleBar::*setter)(const QString&);
        QPushButton* ZuvaTitleBar::*button;
        QString ZuvaTitleBar::*field;
        const char* label;
    };
    const Row rows[] = {
        {&ZuvaTitleBar::setLauncherVersion, &ZuvaTitleBar::launcherVersionButton, &ZuvaTitleBar::launcher_version,
         "ⓘ 启动器版本 "},
        {&ZuvaTitleBar::setCodeVersion, &ZuvaTitleBar::codeVersionButton, &ZuvaTitleBar::code_version, "ⓘ 代码版本 "},
        {&ZuvaTitleBar::setInstallerVersion, &ZuvaTitleBar::launcherVersionButton, &ZuvaTitleBar::launcher_version,
         "ⓘ 安装器版本 "},
        {&ZuvaTitleBar::setVersion, &ZuvaTitleBar::launcherVersionButton, &ZuvaTitleBar::launcher_version,
         "ⓘ 程序版本 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Every row needs a new window: three rows use the same button, and once shown it stays
        // shown, so the first check for a hidden button would fail from the second such row on.
        ZuvaWindow w;
        ZuvaTitleBar* b = w.titleBar();
        (b->*row.setter)("");
        EXPECT_TRUE((b->*row.button)->isHidden());
        (b->*row.setter)("v2.0.1");
        EXPECT_FALSE((b->*row.button)->isHidden());
        EXPECT_EQ((b->*row.button)->text(), QString::fromUtf8(row.label) + "v2.0.1");
        EXPECT_EQ(b->*row.field, "v2.0.1");
        (b->*row.setter)("");
        EXPECT_FALSE((b->*row.button)->isHidden()) << "no setter hides the button again";
        EXPECT_EQ(b->*row.field, "");
    }
}

TEST_F(TitleBarTest, SevenClicksWithinFiveSecondsRequestDeveloperMode) {
    // The times are seconds on a simulated clock, one click for each; expected is the number of
    // requests after the last click.
    struct Row {
        const char* name;
        std::vector<double> times;
        int expected;
    };
    // A request needs seven clicks of which the first and last are at most five seconds apart: 0
    // to 5 still counts, 0 to 5.01 does not. With clicks at 0 and 10 to 10.5 the first one drops
    // out and six remain; one more at 10.6 makes seven. A request also clears the count, or the
    // click at 0.7 would cause a second one.
    const Row rows[] = {
        {"seven quick clicks", {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 1},
        {"six clicks", {0, 0.1, 0.2, 0.3, 0.4, 0.5}, 0},
        {"the eighth click starts a new count", {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, 1},
        {"two full counts", {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6}, 2},
        {"first and last more than five seconds apart", {0, 1, 2, 3, 4, 5, 5.01}, 0},
        {"first and last exactly five seconds apart", {0, 1, 2, 3, 4, 4.5, 5}, 1},
        {"old clicks drop out", {0, 10, 10.1, 10.2, 10.3, 10.4, 10.5}, 0},
        {"old clicks drop out, then seven recent", {0, 10, 10.1, 10.2, 10.3, 10.4, 10.5, 10.6}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ZuvaWindow w;
        ZuvaTitleBar* b = w.titleBar();
        b->setCodeVersion("abc1234");
        double now = 0;
        // The bar asks this function for the time at each click. It captures now by reference, so
        // assigning to now below moves the clock and the test never has to wait.
        b->set_clock([&now] { return now; });
        QSignalSpy spy(b, &ZuvaTitleBar::developer_mode_requested);
        for (double t : row.times) {
            now = t;
            b->codeVersionButton->click();
        }
        EXPECT_EQ(spy.count(), row.expected);
    }
}

TEST_F(TitleBarTest, CodeVersionClickCopiesAndConfirms) {
    bar->setCodeVersion("abc1234");
    bar->codeVersionButton->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "abc1234");
    // The message is a child of the window and not of the bar, so the search starts there. A
    // single result also shows that one click gives one message.
    const auto bars = window->findChildren<kit::InfoBar*>();
    ASSERT_EQ(bars.size(), 1);
    kit::InfoBar* info = bars.front();
    EXPECT_EQ(info->parentWidget(), window);
    EXPECT_EQ(info->title(), "已复制版本号");
    EXPECT_TRUE(info->content().isEmpty());
    EXPECT_EQ(info->iconKind(), kit::InfoBarIcon::Success);
    EXPECT_EQ(info->duration(), 2000);
    EXPECT_EQ(info->position(), kit::InfoBarPosition::TopRight);
    EXPECT_TRUE(info->isClosable());
    EXPECT_EQ(info->orient(), Qt::Horizontal);
    EXPECT_EQ(info->backgroundColor(), QColor(Qt::white));
    // The message already on screen must follow a change of theme: its background goes from white
    // to 32, 32, 32. Light is restored afterwards because the setting outlives this window.
    kit::set_theme(kit::Theme::Dark);
    EXPECT_EQ(info->backgroundColor(), QColor(0x20, 0x20, 0x20));
    kit::set_theme(kit::Theme::Light);
}

TEST_F(TitleBarTest, LauncherVersionClickCopiesTheVersionReadAtClickTime) {
    bar->setInstallerVersion("v2.5.2");
    // Changes the field without the setter, so the button still reads "v2.5.2". Getting "v9" in
    // the clipboard proves that the click reads the field and neither the label nor a value
    // remembered earlier.
    bar->launcher_version = "v9";
    bar->launcherVersionButton->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "v9");
}

TEST_F(TitleBarTest, DownloadQueueLabelAndColour) {
    struct Row {
        int active;
        int failed;
        const char* text;
        bool red;
    };
    // The number is not a sum: 3 active and 1 failed give 3, and the failed count is shown only
    // when nothing is active, as with 0 and 2. The colour depends on the failures alone, so the
    // row with 3 and 1 is red.
    const Row rows[] = {
        {0, 0, "下载", false},
        {3, 1, "下载 3", true},
        {0, 2, "下载 2", true},
        {4, 0, "下载 4", false},
        {0, 0, "下载", false},  // back to the default after an error
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // All rows run on the same bar, so each one also has to undo the state of the row before.
        // The last row fails if the property or the colour is left behind.
        bar->set_download_queue_counts(row.active, row.failed);
        EXPECT_EQ(bar->downloadQueueButton->text(), QString::fromUtf8(row.text));
        EXPECT_EQ(bar->downloadQueueButton->property("hasError").toBool(), row.red);
        EXPECT_EQ(bar->downloadQueueButton->styleSheet(), row.red ? QString("color: #d13438;") : QString());
    }
    QSignalSpy spy(bar, &ZuvaTitleBar::download_queue_requested);
    bar->downloadQueueButton->click();
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(TitleBarTest, HomeModeSetsPropertyShadowsAndSheetRules) {
    // The sheet is applied and the window shown before anything is read, because the title's
    // colour comes from the sheet's rules and not from the bar's own code.
    korvane_qt::KrQtStyleSheet::TITLE_BAR.apply(bar);
    window->show();
    // The texts and the window buttons, eight widgets in all, carry the shadow; the icon label is
    // not among them.
    const QList<QWidget*> targets = {bar->titleLabel,        bar->launcherVersionButton, bar->codeVersionButton,
                                     bar->downloadQueueButton, bar->questionButton,      bar->minBtn,
                                     bar->maxBtn,              bar->closeBtn};
    const QString sheet_before = bar->styleSheet();

    bar->set_home_mode(false);  // never entered: nothing changes
    EXPECT_EQ(bar->property("homeMode").toString(), "false");
    EXPECT_EQ(bar->styleSheet(), sheet_before);
    for (QWidget* t : targets) {
        EXPECT_EQ(t->graphicsEffect(), nullptr);
    }
    EXPECT_EQ(bar->titleLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_EQ(bar->minBtn->normalColor(), QColor(Qt::black));

    // Each widget needs an effect object of its own, as Qt moves an effect that is installed on a
    // second widget away from the first. Setting a new one replaces the old, so the second round
    // must end with the same single shadow.
    for (int round = 0; round < 2; ++round) {  // enabling twice re-applies the shadows
        bar->set_home_mode(true);
        EXPECT_TRUE(bar->is_home_mode());
        EXPECT_EQ(bar->property("homeMode").toString(), "true");
        for (QWidget* t : targets) {
            auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(t->graphicsEffect());
            // The cast gives null for a missing effect and for one of another type, so both cases
            // stop here before the pointer is used.
            ASSERT_NE(shadow, nullptr) << t->objectName().toStdString();
            EXPECT_EQ(shadow->offset(), QPointF(1, 1));
            EXPECT_EQ(shadow->blurRadius(), 5);
            EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 255));
        }
    }
    // The title is coloured by a rule of the sheet, the window button through its own normalColor.
    // Both are checked because either could miss the change of mode while the other follows it.
    EXPECT_EQ(bar->titleLabel->palette().color(QPalette::WindowText), QColor(236, 240, 245, 230));
    EXPECT_EQ(bar->minBtn->normalColor(), QColor(Qt::white));

    bar->set_home_mode(false);
    EXPECT_FALSE(bar->is_home_mode());
    EXPECT_EQ(bar->property("homeMode").toString(), "false");
    // Leaving has to undo everything that entering did: shadows gone and both colours back to
    // black, the state recorded before the first round.
    for (QWidget* t : targets) {
        EXPECT_EQ(t->graphicsEffect(), nullptr);
    }
    EXPECT_EQ(bar->titleLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_EQ(bar->minBtn->normalColor(), QColor(Qt::black));
}

namespace {

// Plain checks of one row: every widget inside the bar, in order, none overlapping the next.
void expect_row_in_order(ZuvaTitleBar* bar, const std::vector<QWidget*>& row) {
    // Holds the first free x after the widgets seen so far. QRect::right() is x + width - 1, hence
    // the added 1: a widget at 10 with width 18 ends at 27, and the next may start at 28.
    int right = 0;
    for (QWidget* w : row) {
        // A hidden widget takes no room in the row and its geometry may be out of date, so it is
        // left out of the comparison.
        if (w->isHidden()) {
            continue;
        }
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_GE(w->x(), right);
        right = w->geometry().right() + 1;
    }
    EXPECT_LE(right, bar->width());
}

// A button shows its whole text when it has the width its text asks for; a giving-way
// button may instead show it elided.
void expect_text_shown(QPushButton* b) {
    SCOPED_TRACE(b->objectName().toStdString());
    // Null for a button that cannot shorten its text; such a button goes straight to the width
    // check at the end.
    auto* giving = dynamic_cast<korvane_qt::TitleBarTextButton*>(b);
    if (giving && giving->shownText() != b->text()) {
        EXPECT_TRUE(giving->shownText().endsWith(QChar(0x2026))) << giving->shownText().toStdString();
        // Even when shortened, a button may not shrink below its least width, and the full text
        // must still be reachable through the tooltip.
        EXPECT_GE(b->width(), giving->leastWidth());
        EXPECT_EQ(b->toolTip(), b->text()) << "the whole text as the tooltip";
        return;
    }
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString() << " is clipped";
}

}  // namespace

TEST_F(TitleBarTest, EnglishTextsAreNotClippedAndButtonsGiveWayInOrder) {
    korvane_qt::KrQtStyleSheet::TITLE_BAR.apply(bar);
    window->setWindowTitle("Korvane-installer");
    // The setters are called for their side effect of showing the two version buttons; the texts
    // they write are replaced just below, and setText alone would leave the buttons hidden.
    bar->setInstallerVersion("v2.5.2");
    bar->setCodeVersion("2026-12-14 1a2b3c4");
    // the English catalogue's texts
    bar->launcherVersionButton->setText("ⓘ Installer version v2.5.2");
    bar->codeVersionButton->setText("ⓘ Code version 2026-12-14 1a2b3c4");
    bar->downloadQueueButton->setText("Downloads");
    bar->questionButton->setText("ⓘ Report an issue");
    window->resize(960, 640);  // the installer window's minimum size
    window->show();
    // The new size and texts are laid out through events, so the widths are not final until these
    // have been processed.
    QApplication::processEvents();

    const std::vector<QWidget*> row = {bar->iconLabel,           bar->titleLabel,          bar->launcherVersionButton,
                                       bar->codeVersionButton,   bar->downloadQueueButton, bar->questionButton,
                                       bar->minBtn,              bar->maxBtn,              bar->closeBtn};
    auto* code = dynamic_cast<korvane_qt::TitleBarTextButton*>(bar->codeVersionButton);
    auto* launcher = dynamic_cast<korvane_qt::TitleBarTextButton*>(bar->launcherVersionButton);
    auto* question = dynamic_cast<korvane_qt::TitleBarTextButton*>(bar->questionButton);
    // Only these three buttons are expected to give way; the pointers are used below without
    // further checks. The download button is left out and has to keep its full width throughout.
    ASSERT_TRUE(code && launcher && question);
    const auto buttons = {bar->launcherVersionButton, bar->codeVersionButton, bar->downloadQueueButton,
                          bar->questionButton};

    // at the minimum width nothing is clipped: the code version may give way (elided, with
    // its whole text as the tooltip), everything else shows whole
    expect_row_in_order(bar, row);
    for (QPushButton* b : buttons) {
        expect_text_shown(b);
    }
    EXPECT_EQ(launcher->shownText(), launcher->text());
    EXPECT_EQ(question->shownText(), question->text());
    EXPECT_GE(bar->titleLabel->width(), bar->titleLabel->sizeHint().width());

    // narrower: the code version gives way first, then the launcher version, then the issue button
    bool seen_code = false;
    bool seen_launcher = false;
    bool seen_question = false;
    // Runs through 16 widths from 940 down to 640. The small steps make it likely that each stage
    // of giving way is met and not jumped over.
    for (int width = 940; width >= 640; width -= 20) {
        SCOPED_TRACE(width);
        window->resize(width, 640);
        QApplication::processEvents();
        expect_row_in_order(bar, row);
        for (QPushButton* b : buttons) {
            expect_text_shown(b);
        }
        const bool code_cut = code->shownText() != code->text();
        const bool launcher_cut = launcher->shownText() != launcher->text();
        const bool question_cut = question->shownText() != question->text();
        // A shortened launcher text is allowed only once the code version is at its least width.
        // The same rule links the issue button to the launcher button below.
        if (launcher_cut) {
            EXPECT_EQ(code->width(), code->leastWidth()) << "the code version gives way first";
        }
        if (question_cut) {
            EXPECT_EQ(launcher->width(), launcher->leastWidth()) << "the launcher version gives way second";
        }
        EXPECT_GE(bar->downloadQueueButton->width(), bar->downloadQueueButton->sizeHint().width());
        // Remembers whether each button was shortened at some width. The order checks above sit
        // inside conditions, so without these flags they could pass by never having run.
        seen_code |= code_cut;
        seen_launcher |= launcher_cut;
        seen_question |= question_cut;
    }
    EXPECT_TRUE(seen_code && seen_launcher && seen_question);

    // wide again: whole texts, no tooltips of their own
    window->resize(1200, 640);
    QApplication::processEvents();
    // Eliding set the full text as a tooltip; with room for the whole text that tooltip has to be
    // removed again, not only the elided text.
    for (auto* b : {code, launcher, question}) {
        EXPECT_EQ(b->shownText(), b->text());
        EXPECT_TRUE(b->toolTip().isEmpty());
    }
}

TEST_F(TitleBarTest, ABarHiddenWhileItsTextsChangeIsFittedWhenShownAgain) {
    korvane_qt::KrQtStyleSheet::TITLE_BAR.apply(bar);
    // Set before the long texts arrive and not changed again, so no later resize can trigger the
    // fitting. Showing the bar must do it.
    window->resize(700, 640);
    window->show();
    QApplication::processEvents();
    auto* code = dynamic_cast<korvane_qt::TitleBarTextButton*>(bar->codeVersionButton);
    ASSERT_NE(code, nullptr);

    // hidden on purpose, the bar is not measured; texts too long for the row arrive meanwhile
    bar->hide();
    bar->setInstallerVersion("v2.5.2-a-rather-long-pre-release-name");
    bar->setCodeVersion("2026-12-14 1a2b3c4 and a long branch description");
    QApplication::processEvents();

    bar->show();
    QApplication::processEvents();
    // At a width of 700 the two long versions cannot both be shown whole, so an uncut code text
    // would mean that the bar kept a layout from before it was hidden.
    EXPECT_NE(code->shownText(), code->text()) << "the code version gives way once the bar is back";
    EXPECT_EQ(code->toolTip(), code->text());
    int right = 0;
    // The casts give the braced list a single element type, which the loop needs since the buttons
    // are of different classes. All five are visible by now, the version buttons because their
    // setters showed them, so none is skipped.
    for (QWidget* w : {static_cast<QWidget*>(bar->launcherVersionButton), static_cast<QWidget*>(bar->codeVersionButton),
                       static_cast<QWidget*>(bar->downloadQueueButton), static_cast<QWidget*>(bar->questionButton),
                       static_cast<QWidget*>(bar->closeBtn)}) {
        EXPECT_GE(w->x(), right) << w->objectName().toStdString();
        right = w->geometry().right() + 1;
    }
    EXPECT_LE(right, bar->width());
}

TEST_F(TitleBarTest, DownloadQueueTooltipIsTheKitsAndNeverRed) {
    // Both themes are run because the tooltip's text and surface colours depend on the theme, and
    // the red of the button must leak into neither.
    for (const kit::Theme theme : {kit::Theme::Light, kit::Theme::Dark}) {
        SCOPED_TRACE(kit::theme_name(theme).toStdString());
        kit::set_theme(theme);
        korvane_qt::KrQtStyleSheet::TITLE_BAR.apply(bar);
        window->move(200, 200);
        window->show();
        // The red is set as a style sheet on the button itself. Qt's own tooltip takes over the
        // sheet of the widget it belongs to, so it would show red text; this is why the kit's
        // tooltip has to appear instead.
        bar->set_download_queue_counts(0, 2);  // failed downloads: the button turns red
        QPushButton* button = bar->downloadQueueButton;
        const QPoint at(4, 4);
        // Sending the help event directly stands in for resting the pointer on the button and
        // avoids the hover delay.
        QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
        QApplication::sendEvent(button, &help);

        kit::ToolTip* tip = nullptr;
        // A tooltip is a window of its own and cannot be found among the bar's children, so the
        // visible top-level windows are searched. One that is not the kit's type fails at once
        // with its class name.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowType() == Qt::ToolTip) {
                tip = dynamic_cast<kit::ToolTip*>(w);
                ASSERT_NE(tip, nullptr) << "Qt's own tooltip is shown: " << w->metaObject()->className();
            }
        }
        ASSERT_NE(tip, nullptr);
        EXPECT_EQ(tip->text(), "下载队列");
        const QColor text = tip->label->palette().color(QPalette::WindowText);
        EXPECT_EQ(text, kit::text_color()) << text.name().toStdString();
        const QImage image = tip->container->grab().toImage();
        // Samples a point 3 pixels from the left edge at half height, where the surface is
        // expected rather than the text.
        const QColor surface = image.pixelColor(3, image.height() / 2);
        // The difference must be below 8, which allows for small deviations in drawing: in the
        // dark theme a lightness from 36 to 50 passes, in the light theme 242 and above.
        EXPECT_LT(std::abs(surface.lightness() - (theme == kit::Theme::Dark ? 43 : 249)), 8)
            << surface.name().toStdString();
        // Hidden before the next round, so that the search there cannot pick up this tooltip with
        // the colours of the earlier theme.
        tip->hide();
    }
    kit::set_theme(kit::Theme::Light);
}
