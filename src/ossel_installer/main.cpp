// The installer's entry: choose the install directory (the payload moves there), fix it as
// the work directory, build the installer window and run until it closes. With --headless
// (or --help) the unattended mode runs instead (unattended.h).
//
// Three environment variables serve the start-up benchmark and the end-to-end tests; a user
// never sets them:
//   KR_TEST_PICK_DIRECTORY  the picker's folder dialog answers this path once, a warning about
//                           a non-empty folder is answered "continue", and the move starts
//   KR_TEST_FIRST_FRAME     "picker" or "main": print "<which>_first_frame_realtime_ns=<ns>"
//                           once that window has painted, then close it; with "main", also
//                           "main_window_title=<title>" and "main_window_icon=present|missing"
//                           as the window is built (what a second start from an installed
//                           folder found of its resources)
//   KR_TEST_AUTOCLICK       comma-separated button labels (the catalogue keys, e.g.
//                           "确认配置,一键安装,启动程序"): once the main window exists, each is
//                           clicked in turn when a visible, enabled button of the window carries
//                           it, and only after the button clicked before was hidden, disabled or
//                           relabelled, so that a step's next button waits for the step's own run.
//                           Three entries are not labels: "@again" clicks the button clicked last
//                           once more at once, whatever its state (a user's double click);
//                           "@file:PATH" waits until PATH exists; "@close" closes the window

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/app/directory_picker_interface.h"
#include "korvane_qt/app/directory_picker_window.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/utils/icon_preload.h"
#include "ossel_installer/startup.h"
#include "ossel_installer/unattended.h"
#include "ossel_installer/win_console.h"
#include "ossel_kr/gui/ossel_installer_window.h"

namespace {

namespace fs = std::filesystem;
using korvane::platform::path_from_utf8;
using korvane::platform::path_to_utf8;

// How long shutdown waits for work still running on worker threads (an install card's run, a
// status check, a fetch worker abandoned after its time limit) before it ends the process
// without tearing down what they use.
constexpr std::chrono::milliseconds kShutdownWait{5000};

class FirstFrameWatch : public QObject {
public:
    FirstFrameWatch(QString which, std::function<void()> after) : which_(std::move(which)), after_(std::move(after)) {}

    // Paints of this window do not count (the picker, still on screen while the installer
    // window is built).
    void ignore_window(QWidget* window) { ignored_ = window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && !(ignored_ && watched->isWidgetType() &&
                                                             static_cast<QWidget*>(watched)->window() == ignored_)) {
            done_ = true;
            // The backing store is flushed after this paint; report from the next loop turn.
            QTimer::singleShot(0, this, [this] {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
                std::printf("%s_first_frame_realtime_ns=%lld\n", qPrintable(which_), static_cast<long long>(ns));
                std::fflush(stdout);
                if (after_) after_();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QString which_;
    std::function<void()> after_;
    QPointer<QWidget> ignored_;
    bool done_ = false;
};

// Keeps the directory picker on screen until the installer window has painted its first
// frame, then closes it: hiding a modal window waits for the display server, and the
// installer window, which covers the picker, need not wait for that. Should that window not
// be painted soon (started minimised), the picker goes after a second all the same.
class PickerCloser : public QObject {
public:
    PickerCloser(std::unique_ptr<korvane_qt::DirectoryPickerWindow> picker, QWidget* window)
        : QObject(window), picker_(std::move(picker)), window_(window) {
        window->installEventFilter(this);
        QTimer::singleShot(1000, this, [this] { close_picker(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && picker_ && !posted_) {
            posted_ = true;
            // after this paint has reached the screen
            QTimer::singleShot(0, this, [this] { close_picker(); });
        }
        return false;
    }

private:
    void close_picker() {
        if (!picker_) {
            return;
        }
        picker_->close();
        picker_.reset();
        // The window was shown while the modal picker held the input: hand it the focus
        // the picker had.
        if (window_->isVisible() && !window_->isMinimized()) {
            window_->activateWindow();
        }
    }

    std::unique_ptr<korvane_qt::DirectoryPickerWindow> picker_;
    QWidget* window_;
    bool posted_ = false;
};

std::unique_ptr<FirstFrameWatch> watch_first_frame(const QString& which, std::function<void()> after) {
    if (qEnvironmentVariable("KR_TEST_FIRST_FRAME") != which) {
        return nullptr;
    }
    auto watch = std::make_unique<FirstFrameWatch>(which, std::move(after));
    qApp->installEventFilter(watch.get());
    return watch;
}

void drive_picker_for_tests(korvane_qt::DirectoryPickerWindow& picker) {
    const QString path = qEnvironmentVariable("KR_TEST_PICK_DIRECTORY");
    if (path.isEmpty() || !picker.picker_interface) {
        return;
    }
    auto* page = picker.picker_interface;
    auto answers = std::make_shared<std::deque<QString>>(std::deque<QString>{path});
    page->folder_chooser = [answers](QWidget*, const QString&) {
        if (answers->empty()) return QString();
        QString next = answers->front();
        answers->pop_front();
        return next;
    };
    page->message_prompt = [](QWidget*, const QString&, const QString& content, const QString&,
                              const QString& cancel) {
        std::fprintf(stderr, "picker: %s\n", qPrintable(content));
        return !cancel.isEmpty();  // continue with a non-empty folder; a plain warning just closes
    };
    QTimer::singleShot(0, page, [page] {
        page->on_browse_clicked();
        page->on_confirm_clicked();
    });
}

void autoclick_for_tests(QWidget& window) {
    const QString spec = qEnvironmentVariable("KR_TEST_AUTOCLICK");
    if (spec.isEmpty()) {
        return;
    }
    struct Clicks {
        QStringList labels;
        QPointer<QAbstractButton> last;
        QString last_text;
        QPointer<QAbstractButton> clicked;  // the button clicked last, for "@again"
    };
    auto clicks = std::make_shared<Clicks>();
    clicks->labels = spec.split(QLatin1Char(','), Qt::SkipEmptyParts);
    auto* timer = new QTimer(&window);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, &window, [clicks, timer, w = &window] {
        const QAbstractButton* last = clicks->last;
        if (last && last->isVisible() && last->isEnabled() && last->text() == clicks->last_text) {
            return;
        }
        // Seen hidden, disabled or relabelled once: released, so that the same button can be
        // clicked again on the next step (the wizard's "开始安装" serves every step).
        clicks->last = nullptr;
        if (clicks->labels.isEmpty()) {
            timer->stop();
            return;
        }
        const QString key = clicks->labels.front();
        if (key == QLatin1String("@again")) {
            clicks->labels.pop_front();
            if (QAbstractButton* again = clicks->clicked) {
                std::fprintf(stderr, "autoclick: @again %s (%s)\n", qPrintable(again->text()),
                             again->isEnabled() ? "enabled" : "disabled");
                std::fflush(stderr);
                again->click();  // a disabled button ignores it, as it ignores a user's click
            }
            return;
        }
        if (key.startsWith(QLatin1String("@file:"))) {
            if (QFileInfo::exists(key.mid(6))) clicks->labels.pop_front();
            return;
        }
        if (key == QLatin1String("@close")) {
            clicks->labels.pop_front();
            clicks->last = nullptr;
            std::fprintf(stderr, "autoclick: @close\n");
            std::fflush(stderr);
            w->close();
            return;
        }
        const QString shown = QString::fromStdString(korvane::gt(key.toStdString()));
        for (QAbstractButton* button : w->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->isEnabled() && (button->text() == key || button->text() == shown)) {
                std::fprintf(stderr, "autoclick: %s\n", qPrintable(key));
                std::fflush(stderr);
                clicks->last = button;
                clicks->clicked = button;
                clicks->last_text = button->text();
                clicks->labels.pop_front();
                button->click();
                return;
            }
        }
    });
    timer->start();
}

void show_startup_error(const std::exception& error) {
    const std::string detail = korvane::log_safety::outside_text(error.what());
    try {
        KR_LOG_ERROR("安装器启动失败: {}", detail);
    } catch (...) {
        // nothing more to do: the box below still tells the user
    }
    QMessageBox::critical(nullptr, QString::fromStdString(korvane::gt("安装器启动失败")),
                          QString::fromStdString(detail));
}

// The end of the run. The executor stops without waiting; the window's worker threads and the
// fetch workers get one bounded wait (a fetch worker that ends removes its temporary
// repository). Whatever still runs after it keeps the window, the context and the process's
// static state alive: the process then ends at once instead of freeing what a worker may
// still touch, and a fetch directory left behind is swept by the next run.
int shut_down(std::unique_ptr<QWidget> window, std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx) {
    window->hide();
    ctx->after_app_shutdown();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    bool still_running = false;
    for (QThread* thread : window->findChildren<QThread*>()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->wait(QDeadlineTimer(std::max<long long>(0, left.count())))) {
            still_running = true;
        }
    }
    if (!ossel_installer::wait_for_fetch_workers(deadline)) {
        still_running = true;
    }
    if (still_running) {
        KR_LOG_WARNING("退出时仍有任务在运行，直接结束进程");
        korvane::log_utils::log().flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    window.reset();
    ctx.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // On Windows the arguments are read again as UTF-16 (Qt's WinMain hands them over in the
    // ANSI code page) and the text modes find the console they were started from.
    ossel_installer::Utf8Arguments utf8_args(argc, argv);
    argc = utf8_args.argc();
    argv = utf8_args.argv();
    ossel_installer::attach_parent_console_for_text_modes(argc, argv);
    // --headless and --help run without any window, so also where there is no display.
    if (const auto status = ossel_installer::run_unattended_if_requested(argc, argv)) {
        return *status;
    }
    QApplication app(argc, argv);
    const QString icon_path = ossel_installer::startup_icon_path();
    // The picker and the installer window show the logo: its decoding runs beside their building.
    korvane_qt::preload_icon_file(icon_path);
    korvane_qt::kit::set_theme(korvane_qt::kit::Theme::Auto);

    const fs::path installer_dir = ossel_installer::installer_dir_from_invocation(argc > 0 ? argv[0] : nullptr);

    // After a successful move the picker stays on screen until the installer window is up.
    auto picker = std::make_unique<korvane_qt::DirectoryPickerWindow>(
        nullptr, icon_path, QString::fromStdString(path_to_utf8(installer_dir)));
    picker->keep_open_after_success(true);
    QString chosen;
    {
        QPointer<korvane_qt::DirectoryPickerWindow> guard(picker.get());
        const auto watch = watch_first_frame(QStringLiteral("picker"), [guard] {
            if (guard) guard->close();
        });
        drive_picker_for_tests(*picker);
        picker->exec();
        if (watch) qApp->removeEventFilter(watch.get());
        chosen = picker->selected_directory;
    }
    if (chosen.isEmpty()) {
        return 0;
    }

    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx;
    std::unique_ptr<QWidget> window;
    try {
        ctx = ossel_installer::enter_work_dir(path_from_utf8(chosen.toStdString()), installer_dir);
        const QString title = ossel_installer::installer_window_title(*ctx);
        const auto watch = watch_first_frame(QStringLiteral("main"), [] { QApplication::quit(); });
        if (watch) watch->ignore_window(picker.get());
        window.reset(korvane_qt::AppWindowBase::make<ossel_kr::OsselInstallerWindow>(*ctx, title));
        new PickerCloser(std::move(picker), window.get());
        if (watch) {
            std::printf("main_window_title=%s\nmain_window_icon=%s\n", qPrintable(window->windowTitle()),
                        window->windowIcon().pixmap(QSize(16, 16)).isNull() ? "missing" : "present");
            std::fflush(stdout);
        }
        autoclick_for_tests(*window);
        app.exec();
    } catch (const std::exception& error) {
        window.reset();
        picker.reset();  // the box below must not wait behind the modal picker
        show_startup_error(error);
        return 1;
    }
    return shut_down(std::move(window), std::move(ctx));
}
