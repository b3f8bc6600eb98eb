/*
 * Runs an install method or a display check on its own thread and hands the outcome over as a
 * signal carrying Qt types. A runner reports progress while it works and then one result, also
 * when the method throws; a checker may end without reporting a state. The colour helpers below
 * turn a reported state into something to paint.
 */
#include "korvane_qt/widgets/install_card/install_runner.h"

#include <exception>

#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/icons.h"

namespace korvane_qt {

InstallRunner::InstallRunner(InstallMethod method, QObject* parent) : QThread(parent), method_(std::move(method)) {
    qRegisterMetaType<korvane_qt::DisplayColour>();
}

void InstallRunner::progress_callback(double progress, const std::string& message) {
    emit progress_changed(static_cast<float>(progress), QString::fromStdString(message));
}

void InstallRunner::run() {
    // Starts as a failure, so a missing method or an exception still leaves a result to report.
    InstallResult result{false, korvane::gt("安装失败")};
    try {
        if (method_) {
            result = method_([this](double progress, const std::string& message) {
                progress_callback(progress, message);
            });
        }
    } catch (const std::exception& ex) {
        // Install methods report through their result; one that throws still ends as a failure
        // the card can show, instead of ending the thread with nothing said.
        KR_LOG_EXCEPTION(ex, "安装失败");
    } catch (...) {
        KR_LOG_ERROR("安装失败");
    }
    // Emitted from inside run(), so the thread can still be running when a slot receives it; wait
    // for the thread before deleting the runner.
    emit finished(result.first, QString::fromStdString(result.second));
}

DisplayChecker::DisplayChecker(DisplayCheck check, QObject* parent) : QThread(parent), check_(std::move(check)) {
    // A queued connection copies its arguments, and for that Qt must know DisplayColour as a
    // metatype.
    qRegisterMetaType<korvane_qt::DisplayColour>();
}

void DisplayChecker::run() {
    std::optional<DisplayState> state;
    try {
        if (check_) {
            state = check_();
        }
    } catch (const std::exception& ex) {
        // A check that throws leaves the display as it is.
        KR_LOG_EXCEPTION(ex, "检查安装状态失败");
    }
    // Without a state this signal stays silent, so it cannot be used to detect the end of the
    // thread.
    if (state) {
        emit finished(state->colour, QString::fromStdString(state->text));
    }
}

QColor display_colour(DisplayColour colour) {
    switch (colour) {
        case DisplayColour::Blue:
            return QColor(0x00, 0x78, 0xd4);
        case DisplayColour::Gold:
            return QColor(QStringLiteral("gold"));
        case DisplayColour::Red:
            return QColor(QStringLiteral("red"));
    }
    // Reached only by a value outside the enum; the result is an invalid QColor.
    return {};
}

QIcon display_icon(DisplayColour colour) {
    return kit::icon(kit::KitIcon::Info, display_colour(colour));
}

}  // namespace korvane_qt
