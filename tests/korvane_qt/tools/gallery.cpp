// The kit gallery: every component and the window frame in one window.
//   kr_gallery [--theme light|dark] [--shots DIR]
// With --shots it walks through its pages, saves screen grabs DIR/<theme>_<nn>_<name>.png and exits.

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <vector>

#include "gallery_window.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/services/styles_manager.h"
#include "korvane_qt/widgets/base_interface.h"
#include "korvane_qt/windows/zuva_window.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QVBoxLayout>
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

using namespace korvane_qt;

namespace {

// Opens the gallery window for use by hand or, with a shots folder, photographs it step by step. A
// repeating timer drives the steps: each tick saves the screen as the last step left it, then
// prepares the next, so a step has one interval to settle. The steps share the main window, a
// tooltip and a small second window, and later ones close or undo what earlier ones opened, so
// their order matters. After the last picture the program quits.
struct Step {
    const char* name;
    std::function<void()> prepare;
};

// Takes the whole screen and not one widget, so that popups, tooltips and the second window are in
// the picture. A missing screen gives a null pixmap and is reported like a failed save, and the
// run goes on.
void save_screen(const QString& path) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
    } else {
        std::printf("%s\n", qPrintable(path));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString theme = QStringLiteral("light");
    QString shots;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        // An option takes the argument after it, and ++i keeps that value from being read as an
        // option. An option at the very end has no value and is ignored, so a lone --shots opens
        // the gallery for use by hand.
        if (args[i] == "--theme" && i + 1 < args.size()) {
            theme = args[++i];
        } else if (args[i] == "--shots" && i + 1 < args.size()) {
            shots = args[++i];
        }
    }
    // "auto" is accepted as well, and any other text means light.
    kit::set_theme(theme == "dark" ? kit::Theme::Dark : theme == "auto" ? kit::Theme::Auto : kit::Theme::Light);

    // Declared before the window that uses its context, so it is destroyed after it.
    tools::GalleryEnvironment env;
    tools::GalleryWindow window(env.ctx());
    window.resize(1000, 720);

    if (shots.isEmpty()) {
        return app.exec();
    }
    QDir().mkpath(shots);
    // Fixed before the steps run, so the picture taken after the theme switch still carries the
    // name of the theme the program started with.
    const QString prefix = QDir(shots).filePath(kit::theme_name(kit::theme()) + "_");
    auto* tooltip = new kit::ToolTip("悬停提示：模型等资源的下载源");
    tooltip->setDuration(0);
    tooltip->setShadowEffect(QColor(0, 0, 0, 15), QPointF(0, 1));

    // A small window with the kit's split title bar over the plain frame, hidden navigation.
    ZuvaWindow small;
    small.setTitleBar(new kit::SplitTitleBar(&small));
    small.resize(600, 240);
    small.move(620, 560);
    small.hBoxLayout->setContentsMargins(0, 0, 0, 0);
    small.stackedWidget->setContentsMargins(0, 0, 0, 0);
    small.navigationInterface->setContentsMargins(0, 0, 0, 0);
    KrQtStyleSheet::NAVIGATION_INTERFACE.apply(small.navigationInterface);
    KrQtStyleSheet::STACKED_WIDGET.apply(small.stackedWidget);
    // The qualified call reaches the base class's accessor. The bar was replaced by a
    // SplitTitleBar above and is not the ZuvaTitleBar that window.titleBar() hands out.
    KrQtStyleSheet::TITLE_BAR.apply(small.kit::FramelessWindow::titleBar());
    small.navigationInterface->hide();
    auto* pick = new BaseInterface("directory_picker_interface", "");
    auto* pick_layout = new QVBoxLayout(pick);
    pick_layout->setContentsMargins(40, 10, 40, 40);
    pick_layout->setSpacing(20);
    pick_layout->addWidget(new kit::ToolButton(kit::KitIcon::Language), 0, Qt::AlignLeft);
    pick_layout->addWidget(new kit::SubtitleLabel("请选择安装路径"), 0, Qt::AlignHCenter);
    auto* path_row = new QHBoxLayout();
    path_row->setSpacing(10);
    auto* path = new kit::LineEdit();
    path->setReadOnly(true);
    path->setPlaceholderText("选择安装路径...");
    path_row->addWidget(path, 1);
    path_row->addWidget(new kit::PrimaryPushButton(kit::KitIcon::FolderAdd, "浏览"));
    pick_layout->addLayout(path_row);
    pick_layout->addStretch(1);
    small.addSubInterface(pick, kit::icon(kit::KitIcon::FolderAdd), QString());

    // Moves the focus by the Tab key onto the first control under `root` that shows `text`.
    const auto tab_to = [&](QWidget* root, const QString& text) {
        // The small window from an earlier step would cover the main one and keep the keyboard
        // focus.
        small.hide();
        window.activateWindow();
        // Only controls on the controls page need that page in front. For the navigation, which is
        // outside it, the current page is left alone.
        if (window.controls_page->isAncestorOf(root) || root == window.controls_page) {
            window.stackedWidget->setCurrentWidget(window.controls_page);
        }
        QWidget* target = nullptr;
        for (QWidget* w : root->findChildren<QWidget*>()) {
            auto* button = qobject_cast<QAbstractButton*>(w);
            auto* combo = qobject_cast<QComboBox*>(w);
            // Buttons are matched by their label, combo boxes by the entry they show now. The
            // first match ends the search.
            if ((button && button->text() == text) || (combo && combo->currentText() == text)) {
                target = w;
                break;
            }
        }
        if (!target) {
            std::fprintf(stderr, "no control %s\n", qPrintable(text));
            return;
        }
        // the control before it in the Tab chain, then Tab
        QWidget* before = target->previousInFocusChain();
        // Goes back past widgets that do not take Tab focus or are not visible. The chain is a
        // ring, so coming back to the target ends the loop when there is no such widget.
        while (before != target && !(before->focusPolicy() & Qt::TabFocus && before->isVisible())) {
            before = before->previousInFocusChain();
        }
        // once the window is active again (a hidden window had it)
        QTimer::singleShot(150, &window, [before] {
            // Setting the focus on the neighbour and sending Tab makes the focus reach the target
            // by keyboard; setting it there directly would not go through the Tab handling. The
            // delay of 150 ms is well within the timer's 900, so the result is in the step's
            // picture.
            before->setFocus(Qt::MouseFocusReason);
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(before, &tab);
        });
    };
    const auto close_popups = [] {
        // A popup can open another, so they are closed from the top until none is left.
        while (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    };

    std::vector<Step> steps = {
        {"controls", [&] { window.stackedWidget->setCurrentWidget(window.controls_page); }},
        {"cards", [&] { window.stackedWidget->setCurrentWidget(window.cards_page); }},
        {"flyouts",
         [&] {
             window.stackedWidget->setCurrentWidget(window.flyouts_page);
             // Leaves the page a moment to be shown and laid out before the bar is opened and the
             // tooltip placed over it.
             QTimer::singleShot(50, [&] {
                 for (auto* b : window.flyouts_page->findChildren<QPushButton*>()) {
                     if (b->text() == "显示消息条") {
                         b->click();
                     }
                 }
                 tooltip->adjustSize();
                 tooltip->move(window.mapToGlobal(QPoint(140, 230)));
                 tooltip->show();
             });
         }},
        {"message_box",
         [&] {
             tooltip->hide();
             for (auto* b : window.flyouts_page->findChildren<QPushButton*>()) {
                 if (b->text() == "打开对话框") {
                     b->click();
                 }
             }
         }},
        {"home_mode",
         [&] {
             // Closes what the last two steps opened, such as the dialog. The tooltip is left out
             // because it has been hidden already.
             for (QWidget* w : QApplication::topLevelWidgets()) {
                 if (w != &window && w->isVisible() && w != tooltip) {
                     w->close();
                 }
             }
             window.titleBar()->set_home_mode(true);
         }},
        {"split_title_bar",
         [&] {
             close_popups();
             window.titleBar()->set_home_mode(false);
             small.show();
             small.raise();
         }},
        // keyboard focus: Tab onto a button, a check box, a combo box and a navigation entry
        {"focus_button", [&] { tab_to(window.controls_page, "一键安装"); }},
        {"focus_check_box", [&] { tab_to(window.controls_page, "以后自动下载，不再询问"); }},
        {"focus_combo_box", [&] { tab_to(window.controls_page, "自动"); }},
        {"focus_navigation", [&] { tab_to(window.navigationInterface, "消息"); }},
        {"context_menu",
         [&] {
             window.stackedWidget->setCurrentWidget(window.controls_page);
             if (auto* edit = window.controls_page->findChild<kit::LineEdit*>()) {
                 // The menu is asked for by an event sent straight to the edit, without a real
                 // mouse. Qt wants the position twice, in the widget's own coordinates and in the
                 // screen's.
                 QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 10), edit->mapToGlobal(QPoint(20, 10)));
                 QApplication::sendEvent(edit, &event);
             }
         }},
        {"combo_drop_down",
         [&] {
             // The context menu of the last step is still open and would otherwise be in this
             // picture too.
             close_popups();
             if (auto* combo = window.controls_page->findChild<kit::ComboBox*>()) {
                 combo->showPopup();
             }
         }},
        {"title_bar_tooltip",
         [&] {
             close_popups();
             window.titleBar()->set_download_queue_counts(0, 2);
             QPushButton* b = window.titleBar()->downloadQueueButton;
             // Asks for the tooltip as hovering would, after the counts are set so that it speaks
             // of them.
             QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), b->mapToGlobal(QPoint(4, 4)));
             QApplication::sendEvent(b, &help);
         }},
        {"english_minimum_width",
         [&] {
             // No real pointer was over the button, so its leaving has to be sent as well before
             // the labels are changed.
             QEvent leave(QEvent::Leave);
             QApplication::sendEvent(window.titleBar()->downloadQueueButton, &leave);
             small.hide();
             ZuvaTitleBar* bar = window.titleBar();
             bar->launcherVersionButton->setText("ⓘ Installer version v2.5.2");
             bar->codeVersionButton->setText("ⓘ Code version 2026-12-14 1a2b3c4");
             bar->downloadQueueButton->setText("Downloads 2");
             bar->questionButton->setText("ⓘ Report an issue");
             window.setWindowTitle("Korvane-installer");
             window.resize(960, 640);
             window.stackedWidget->setCurrentWidget(window.cards_page);
         }},
        {"narrow_title_bar",
         [&] {
             // below the installer's minimum, to show the order in which the buttons give way
             window.setMinimumSize(600, 400);
             window.resize(700, 640);
         }},
        {"theme_toggled",
         [&] {
             // live switch: every themed sheet and painter follows without being applied again
             window.setMinimumSize(960, 640);
             window.resize(1000, 720);
             window.stackedWidget->setCurrentWidget(window.cards_page);
             kit::toggle_theme();
         }},
    };
    auto index = std::make_shared<size_t>(0);
    auto* timer = new QTimer(&app);
    timer->setInterval(900);
    int number = 0;
    QObject::connect(timer, &QTimer::timeout, [&, index] {
        // The first tick has no step behind it and saves nothing. The second saves step 0 as
        // "00_controls" and then prepares step 1, so the pictures lag one tick behind the steps.
        if (*index > 0) {
            save_screen(prefix + QStringLiteral("%1_%2.png").arg(number++, 2, 10, QChar('0')).arg(steps[*index - 1].name));
        }
        // Reached one tick after the last step was prepared, when its picture has just been saved.
        // With 16 steps this is the 17th tick, about 15 seconds after the start.
        if (*index == steps.size()) {
            timer->stop();
            QTimer::singleShot(0, &app, &QApplication::quit);
            return;
        }
        // The index goes up before prepare() is called. Should a step run an event loop of its
        // own, a tick in it would go on with the next step and not repeat this one.
        steps[(*index)++].prepare();
    });
    timer->start();
    return app.exec();
}
