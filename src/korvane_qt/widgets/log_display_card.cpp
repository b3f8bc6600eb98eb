/*
 * Shows log lines in a read-only text view. Loggers push lines into the receiver, and while the
 * card runs, the update timer drains it through update_logs(), which formats each batch as HTML
 * and appends it. start(), pause() and stop() switch the receiver and the update timer together,
 * and auto_scroll_ decides whether a tick jumps to the bottom. The mouse, wheel and scroll bar
 * handlers leave the update timer alone, so lines keep arriving while the user reads.
 */
#include "korvane_qt/widgets/log_display_card.h"

#include <QEvent>
#include <QScrollBar>
#include <QTimer>

#include "korvane/utils/log_utils.h"
#include "korvane/yolo/yolo_logger.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/widgets/log_format.h"

namespace korvane_qt {

LogDisplayCard::LogDisplayCard(QWidget* parent)
    : kit::PlainTextEdit(parent), update_timer(new QTimer(this)), scroll_reset_timer(new QTimer(this)) {
    setReadOnly(true);
    document()->setMaximumBlockCount(MAX_BLOCKS);
    choose_colours();

    receiver.attach(korvane::log_utils::get_logger());
    receiver.attach(korvane::yolo::get_yolo_logger());

    update_timer->setInterval(update_frequency);
    connect(update_timer, &QTimer::timeout, this, &LogDisplayCard::update_logs);
    scroll_reset_timer->setSingleShot(true);
    scroll_reset_timer->setInterval(SCROLL_RESET_MS);
    connect(scroll_reset_timer, &QTimer::timeout, this, &LogDisplayCard::on_scroll_reset);
    connect(this, &LogDisplayCard::userWheelScroll, this, &LogDisplayCard::on_user_wheel_scroll);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LogDisplayCard::on_scroll_value_changed);
}

LogDisplayCard::~LogDisplayCard() {
    // Later records are dropped at once, before the receiver's own destructor detaches it from the
    // loggers.
    receiver.set_update(false);
}

void LogDisplayCard::choose_colours() {
    const bool dark = kit::is_dark_theme();
    normal_colour_ = dark ? QStringLiteral("#00D9A3") : QStringLiteral("#00A064");
    error_colour_ = dark ? QStringLiteral("#FF6B6B") : QStringLiteral("#E74C3C");
}

void LogDisplayCard::start(bool clear_log) {
    // clear_log makes a difference only when is_pause_ is set, because any other start empties the
    // buffers and the view further down anyway.
    if (clear_log) {
        receiver.clear_logs();
        clear();
    }
    choose_colours();
    receiver.set_update(true);
    is_running_ = true;
    // A start that does not resume from a pause begins empty.
    if (!is_pause_) {
        receiver.clear_logs();
        clear();
    }
    auto_scroll_ = true;
    update_timer->start(update_frequency);
}

void LogDisplayCard::pause() {
    is_running_ = false;
    is_pause_ = true;
    auto_scroll_ = false;
    update_timer->stop();
    scroll_reset_timer->stop();
    receiver.set_update(false);
}

void LogDisplayCard::stop() {
    is_running_ = false;
    is_pause_ = false;
    auto_scroll_ = false;
    update_timer->stop();
    scroll_reset_timer->stop();
    // One last drain shows the lines that came in since the last tick; auto_scroll_ is already
    // false, so this call does not set the scroll bar.
    update_logs();
    receiver.set_update(false);
}

void LogDisplayCard::update_logs() {
    const std::vector<std::string> lines = receiver.get_new_logs();
    if (!lines.empty()) {
        QStringList batch;
        batch.reserve(static_cast<qsizetype>(lines.size()));
        for (const std::string& line : lines) {
            batch.push_back(QString::fromStdString(line));
        }
        appendHtml(format_log_lines(batch, normal_colour_, error_colour_));
    }
    if (auto_scroll_) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

bool LogDisplayCard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        // The filter runs before the watched widget handles the wheel, so auto_scroll_ is already
        // off when the scroll bar moves.
        emit userWheelScroll();
    }
    return kit::PlainTextEdit::eventFilter(watched, event);
}

void LogDisplayCard::mousePressEvent(QMouseEvent* event) {
    mouse_down_ = true;
    auto_scroll_ = false;
    kit::PlainTextEdit::mousePressEvent(event);
    scroll_reset_timer->stop();
}

void LogDisplayCard::mouseReleaseEvent(QMouseEvent* event) {
    mouse_down_ = false;
    kit::PlainTextEdit::mouseReleaseEvent(event);
    scroll_reset_timer->start(scroll_reset_ms);
}

void LogDisplayCard::on_user_wheel_scroll() {
    auto_scroll_ = false;
    scroll_reset_timer->start(scroll_reset_ms);
}

void LogDisplayCard::on_scroll_reset() {
    // With text selected the view stays put; the timer is single-shot, so a later release, wheel
    // turn or scroll to the bottom has to bring auto-scroll back.
    if (is_running_ && !is_pause_ && !textCursor().hasSelection()) {
        auto_scroll_ = true;
    }
}

void LogDisplayCard::on_scroll_value_changed(int value) {
    if (mouse_down_) {
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    // When all text fits, maximum equals minimum and the resting value would count as the bottom,
    // hence the last test.
    if (!auto_scroll_ && value == bar->maximum() && bar->maximum() > bar->minimum()) {
        if (is_running_ && !is_pause_) {
            auto_scroll_ = true;
        }
        scroll_reset_timer->stop();
    }
}

}  // namespace korvane_qt
