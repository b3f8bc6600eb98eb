/*
 * Runs one component's installation and status check on two worker objects and shows their results
 * in a setting row. start_progress launches the runner; its completion returns to the GUI thread
 * by a queued signal and goes through on_progress_done, whose hook usually starts a display check.
 * The checker's result sets the icon, text and status_colour_. The flags last_run_failed_ and
 * recheck_pending_ decide whether a general refresh is skipped, postponed or run at once.
 */
#include "korvane_qt/widgets/install_card/base_install_card.h"

#include <QLabel>

#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/widgets/install_card/interrupted_installs.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

namespace {

constexpr const char* ALREADY_RUNNING = "我知道你很急 但你先别急 正在运行了";

QList<QWidget*> row_widgets(const QList<QWidget*>& left_widgets, QWidget* install_btn) {
    QList<QWidget*> row = left_widgets;
    row.push_back(install_btn);
    return row;
}

kit::PrimaryPushButton* make_install_button(const kit::IconSource& icon, const QString& text_cn) {
    auto* button = new kit::PrimaryPushButton(ui_text(text_cn));
    if (!kit::is_empty_icon(icon)) {
        button->setIcon(kit::to_icon(icon));
    }
    return button;
}

}  // namespace

// Delegates so that the button is created once and can go both into the base class's row and into
// install_btn.
BaseInstallCard::BaseInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                                 const kit::IconSource& install_btn_icon, const QString& install_btn_text_cn,
                                 const QString& content_cn, const QList<QWidget*>& left_widgets, QWidget* parent)
    : BaseInstallCard(ctx, title_cn, std::move(install_method), make_install_button(install_btn_icon, install_btn_text_cn),
                      content_cn, left_widgets, parent) {}

BaseInstallCard::BaseInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                                 kit::PrimaryPushButton* button, const QString& content_cn,
                                 const QList<QWidget*>& left_widgets, QWidget* parent)
    : MultiPushSettingCard(row_widgets(left_widgets, button), kit::KitIcon::Info, title_cn, content_cn,
                           IconSize{16, 16}, Margins{16, 16, 0, 16}, parent),
      title_cn(title_cn),
      ctx(ctx),
      title(ui_text(title_cn)),
      install_btn(button),
      install_runner(new InstallRunner(std::move(install_method), this)),
      display_checker(new DisplayChecker([this] { return checked_display_content(); }, this)) {
    // A long status (a path, a server's message) is elided with its full text as tooltip, so
    // that a card never holds its page wider than the window.
    contentLabel->setMaximumWidth(CONTENT_MAX_WIDTH_IN_STEP);
    setContent(content());
    connect(install_btn, &QPushButton::clicked, this, &BaseInstallCard::start_progress);
    // The signals come from worker threads; the queued connection moves the slot to the card's
    // thread, where widgets may be touched.
    connect(install_runner, &InstallRunner::progress_changed, this, &BaseInstallCard::update_progress,
            Qt::QueuedConnection);
    connect(
        install_runner, &InstallRunner::finished, this,
        [this](bool success, const QString& msg) {
            // run() has returned when this arrives; the wait only covers the thread's last
            // steps, so the card counts as idle again from here on.
            install_runner->wait();
            on_progress_done(success, msg);
        },
        Qt::QueuedConnection);
    connect(
        display_checker, &DisplayChecker::finished, this,
        [this](DisplayColour colour, const QString& message) {
            // Once the wait is over the checker no longer counts as running, so the recheck below
            // is not refused.
            display_checker->wait();
            status_colour_ = colour;
            update_display(display_icon(colour), message);
            if (recheck_pending_) {
                recheck_pending_ = false;
                check_and_update_display();
            }
        },
        Qt::QueuedConnection);
}

// Runs on the checker's thread, so it returns a state instead of touching widgets. A mark left by
// an interrupted install takes precedence and the card's own check is not asked.
std::optional<DisplayState> BaseInstallCard::checked_display_content() {
    // A run abandoned when the window closed may have left files that look complete.
    if (interrupted_installs::is_marked(title_cn.toStdString())) {
        return DisplayState{DisplayColour::Red, korvane::gt("上次安装被中断，未安装完成，请重新安装")};
    }
    return get_display_content();
}

BaseInstallCard::~BaseInstallCard() {
    wait_for_workers();
}

void BaseInstallCard::wait_for_workers() {
    // Both workers call back into the card and have it as parent, so they must have stopped before
    // it is destroyed.
    install_runner->wait();
    display_checker->wait();
}

void BaseInstallCard::start_progress() {
    if (install_runner->isRunning()) {
        KR_LOG_WARNING("{}", ALREADY_RUNNING);
        return;
    }
    // The button stays disabled until on_progress_done enables it again. Clearing the failure flag
    // lets refresh_display check this card again.
    install_btn->setEnabled(false);
    last_run_failed_ = false;
    install_runner->start();
}

void BaseInstallCard::update_progress(float progress, const QString& message) {
    emit progress_changed(progress, message);
    setContent(message);
}

void BaseInstallCard::on_progress_done(bool success, const QString& msg) {
    last_run_failed_ = !success;
    if (success) {
        // This must come before the hook: the hook may start a check, which would still find the
        // mark and report an interrupted install. A failed run keeps its mark.
        interrupted_installs::clear(title_cn.toStdString());
    }
    emit progress_changed(success ? 1.0f : 0.0f, QString());
    // Enabled before the hook and the signal, so that a receiver which starts the card again
    // leaves the button disabled for the new run.
    install_btn->setEnabled(true);
    after_progress_done(success, msg);
    emit finished(success);
}

void BaseInstallCard::after_progress_done(bool, const QString&) {}

std::optional<DisplayState> BaseInstallCard::get_display_content() {
    return std::nullopt;
}

void BaseInstallCard::refresh_display() {
    if (last_run_failed_) {
        return;
    }
    if (display_checker->isRunning()) {
        // Requests made during one check share this flag: three calls lead to one further check,
        // not three.
        recheck_pending_ = true;
        return;
    }
    check_and_update_display();
}

void BaseInstallCard::check_and_update_display() {
    // Cleared ahead of the running test, so the failure stops holding back refreshes even when
    // this call is refused.
    last_run_failed_ = false;
    if (display_checker->isRunning()) {
        KR_LOG_WARNING("{}", ALREADY_RUNNING);
        return;
    }
    setContent(ui_text("检查中"));
    display_checker->start();
}

void BaseInstallCard::update_display(const QIcon& icon, const QString& message) {
    // Null and empty differ here: a null text is skipped, while an empty one that is not null
    // clears the line.
    if (!message.isNull()) {
        setContent(message);
    }
    if (!icon.isNull()) {
        iconLabel->setIcon(icon);
    }
}

void BaseInstallCard::check_again_or_show_failure(bool success, const QString& msg) {
    if (success) {
        // The check ends later on its own thread, so finished(true) goes out while the card still
        // shows that it is checking. On failure last_run_failed_ stays set, which keeps the red
        // message through refresh_display.
        check_and_update_display();
    } else {
        show_state(DisplayColour::Red, msg);
    }
}

void BaseInstallCard::show_state(DisplayColour colour, const QString& text) {
    // Recorded together with the icon, as the checker's completion does, so status_colour agrees
    // with the last state shown.
    status_colour_ = colour;
    update_display(display_icon(colour), text);
}

void BaseInstallCard::show_state(const DisplayState& state) {
    show_state(state.colour, qs(state.text));
}

}  // namespace korvane_qt
