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
        {"theme_toggled",
         [&] {
             // live switch: every themed sheet and painter follows without being applied again
             window.titleBar()->set_home_mode(false);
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
