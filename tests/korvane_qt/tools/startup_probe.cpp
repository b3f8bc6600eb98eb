// Time to the first frame, for bench/startup.sh.
//   kr_startup_probe bare|text   (text: a bare window with one line of Chinese text)
//   kr_frame_probe frame         (the kit's window frame with the gallery)
// Prints "first_frame_realtime_ns=<CLOCK_REALTIME in ns>" once the window's first paint is done, then exits.
// kr_startup_probe is the benchmark's reference, so it links Qt alone: built from the same file
// with KR_PROBE_FRAME, it would load every library the kit links to (git, curl, TLS...) and pay
// for them in its start-up as well.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <memory>

#ifdef KR_PROBE_FRAME
#include "gallery_window.h"
#include "korvane_qt/kit/theme.h"
#endif

namespace {

class FirstFrameWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint) {
            done_ = true;
            // After this paint the backing store is flushed; report from the next loop turn.
            QTimer::singleShot(0, [] {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
                std::printf("first_frame_realtime_ns=%lld\n", static_cast<long long>(ns));
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstFrameWatch watch;
#ifdef KR_PROBE_FRAME
    std::unique_ptr<korvane_qt::tools::GalleryEnvironment> env;  // outlives the window
#endif
    std::unique_ptr<QWidget> window;
#ifdef KR_PROBE_FRAME
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == "frame") {
        korvane_qt::kit::set_theme(korvane_qt::kit::Theme::Auto);
        QElapsedTimer t;
        t.start();
        env = std::make_unique<korvane_qt::tools::GalleryEnvironment>();
        if (qEnvironmentVariableIsSet("KR_PROBE_VERBOSE")) std::fprintf(stderr, "env %lld ms\n", t.restart());
        // The window shows itself during construction; watch it from the start.
        app.installEventFilter(&watch);
        window = std::make_unique<korvane_qt::tools::GalleryWindow>(env->ctx(), false);
        if (qEnvironmentVariableIsSet("KR_PROBE_VERBOSE")) std::fprintf(stderr, "window %lld ms\n", t.restart());
        return app.exec();
    }
#endif
    window = std::make_unique<QWidget>();
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == "text") {
        auto* label = new QLabel(QStringLiteral("一键安装 Korvane"), window.get());
        label->move(20, 20);
    }
    window->resize(960, 640);
    window->installEventFilter(&watch);
    window->show();
    return app.exec();
}
