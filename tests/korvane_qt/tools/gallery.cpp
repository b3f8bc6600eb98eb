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

#include <QHBoxLayout>
#include <QVBoxLayout>
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

using namespace korvane_qt;

namespace {

struct Step {
    const char* name;
    std::function<void()> prepare;
};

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
        if (args[i] == "--theme" && i + 1 < args.size()) {
            theme = args[++i];
        } else if (args[i] == "--shots" && i + 1 < args.size()) {
            shots = args[++i];
        }
    }
    kit::set_theme(theme == "dark" ? kit::Theme::Dark : theme == "auto" ? kit::Theme::Auto : kit::Theme::Light);

    tools::GalleryEnvironment env;
    tools::GalleryWindow window(env.ctx());
    window.resize(1000, 720);

    if (shots.isEmpty()) {
        return app.exec();
    }
    QDir().mkpath(shots);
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

    std::vector<Step> steps = {
        {"controls", [&] { window.stackedWidget->setCurrentWidget(window.controls_page); }},
        {"cards", [&] { window.stackedWidget->setCurrentWidget(window.cards_page); }},
        {"flyouts",
         [&] {
             window.stackedWidget->setCurrentWidget(window.flyouts_page);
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
             for (QWidget* w : QApplication::topLevelWidgets()) {
                 if (w != &window && w->isVisible() && w != tooltip) {
                     w->close();
                 }
             }
             window.titleBar()->set_home_mode(true);
         }},
        {"split_title_bar",
         [&] {
             window.titleBar()->set_home_mode(false);
             small.show();
             small.raise();
         }},
        {"theme_toggled",
         [&] {
             // live switch: every themed sheet and painter follows without being applied again
             window.stackedWidget->setCurrentWidget(window.cards_page);
             kit::toggle_theme();
         }},
    };
    auto index = std::make_shared<size_t>(0);
    auto* timer = new QTimer(&app);
    timer->setInterval(900);
    int number = 0;
    QObject::connect(timer, &QTimer::timeout, [&, index] {
        if (*index > 0) {
            save_screen(prefix + QStringLiteral("%1_%2.png").arg(number++, 2, 10, QChar('0')).arg(steps[*index - 1].name));
        }
        if (*index == steps.size()) {
            timer->stop();
            QTimer::singleShot(0, &app, &QApplication::quit);
            return;
        }
        steps[(*index)++].prepare();
    });
    timer->start();
    return app.exec();
}
