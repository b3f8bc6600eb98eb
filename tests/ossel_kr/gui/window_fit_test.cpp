// The installer window at its minimum size, in Chinese and in English, with the shipped source
// settings (their longest option texts included): every page of it is laid out, no page is
// wider than the window, every button lies within the window's width, and no button or
// one-line label is narrower than its text needs.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/widgets/fast_scroll_area.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "ossel_kr/gui/installer_window_setup.h"
#include "ossel_kr/gui/ossel_installer_window.h"

namespace {

using korvane_qt::InstallerInterface;
using korvane_qt::VerticalScrollInterface;

std::string describe(const QWidget* w, const QString& text) {
    return (QString::fromUtf8(w->metaObject()->className()) + " \"" + text + "\"").toStdString();
}

// What one view of the window shows must fit its width.
void expect_view_fits(QWidget& window, VerticalScrollInterface* page, const std::string& view) {
    SCOPED_TRACE(view);
    // the cards' status checks have reported, and the layouts their new texts asked for are done
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto cards = window.findChildren<korvane_qt::BaseInstallCard*>();
        return std::none_of(cards.begin(), cards.end(), [](const auto* c) { return c->is_checking(); });
    }, 20000));
    QTest::qWait(50);
    // no page wider than the window: its scroll area never scrolls sideways
    ASSERT_NE(page->scroll_area(), nullptr);
    EXPECT_EQ(page->scroll_area()->horizontalScrollBar()->maximum(), 0);
    if (QWidget* inner = page->scroll_area()->widget()) {
        const int room = page->scroll_area()->viewport()->width();
        EXPECT_LE(inner->width(), room);
        if (inner->width() > room) {
            // name the widgets that hold the page open: the deepest ones wider than the room
            for (QWidget* w : inner->findChildren<QWidget*>()) {
                if (!w->isVisibleTo(&window) || w->minimumSizeHint().width() <= room - 60) continue;
                bool has_wide_child = false;
                for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    has_wide_child = has_wide_child || (c->isVisibleTo(&window) && c->minimumSizeHint().width() > room - 60);
                }
                if (!has_wide_child) {
                    const auto* label = qobject_cast<QLabel*>(w);
                    const auto* button = qobject_cast<QAbstractButton*>(w);
                    ADD_FAILURE() << "too wide: " << describe(w, label ? label->text() : button ? button->text() : QString())
                                  << " minimum " << w->minimumSizeHint().width();
                }
            }
        }
    }
    int buttons = 0;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window) || !page->isAncestorOf(button)) continue;
        ++buttons;
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_GE(in_window.left(), 0) << describe(button, button->text());
        EXPECT_LE(in_window.right(), window.width() - 1) << describe(button, button->text());
        if (!button->text().isEmpty()) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << "clipped: " << describe(button, button->text());
        }
    }
    EXPECT_GT(buttons, 0);
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || !page->isAncestorOf(label) || label->wordWrap() || label->text().isEmpty()) {
            continue;
        }
        const QRect in_window(label->mapTo(&window, QPoint(0, 0)), label->size());
        EXPECT_LE(in_window.right(), window.width() - 1) << describe(label, label->text());
        EXPECT_GE(label->width(), label->sizeHint().width()) << "clipped: " << describe(label, label->text());
    }
    // a long option is elided in the closed box, in full in its tooltip
    for (QComboBox* combo : window.findChildren<QComboBox*>()) {
        if (!combo->isVisibleTo(&window) || !page->isAncestorOf(combo)) continue;
        combo->repaint();
        EXPECT_EQ(combo->toolTip(), combo->currentText());
    }
}

class WindowFitTest : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(WindowFitTest, EveryPageFitsTheMinimumWindow) {
    korvane::test::InstallerWindowSetup setup(GetParam());
    {
        korvane::operation::KorvaneEnvContext ctx;
        // the longest shipped option names: the second pip index and the personal proxy
        ctx.env_config().set_proxy_type("personal");
        ossel_kr::OsselInstallerWindow window(ctx, QStringLiteral("Korvane-installer"));
        window.resize(window.minimumSize());
        ASSERT_EQ(window.width(), 960);
        auto* source = window.source_config_interface;
        auto* pip = source->pip_source_opt->combo_box;
        QTest::qWait(50);
        pip->setCurrentIndex(pip->count() > 1 ? 1 : 0);
        expect_view_fits(window, source, "source page");

        source->on_confirm_clicked();
        InstallerInterface* wizard = window.main_installer_interface;
        expect_view_fits(window, wizard, "quick view");
        wizard->show_advanced();
        for (int step = 0; step < static_cast<int>(wizard->install_steps.size()); ++step) {
            wizard->current_step = step;
            wizard->update_step_display();
            expect_view_fits(window, wizard, "wizard step " + std::to_string(step));
        }
        wizard->url_opener = nullptr;
        wizard->show_quick();
        wizard->on_install_done(false);
        expect_view_fits(window, wizard, "failed quick install");
        wizard->launcher_present = [] { return false; };
        wizard->show_completion_message();
        expect_view_fits(window, wizard, "completion without a launcher");
    }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, WindowFitTest, ::testing::Values("zh", "en"));
