#pragma once
// A read-only, colour-marked, self-scrolling log view. It owns a LogReceiver attached
// to the framework logger and the detector logger, and polls it every 100 ms while
// running; each tick appends one block, and the document keeps the last 192 blocks.
//
// Auto-scroll: a click into the view or a wheel turn (seen through eventFilter, when an
// owner installs the card on the widget that receives wheel events) suspends it; it
// comes back 15 s after the last release or wheel turn, or at once when the user scrolls
// back to the bottom.

#include <QString>

#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/log_receiver.h"

class QTimer;

namespace korvane_qt {

class LogDisplayCard : public kit::PlainTextEdit {
    Q_OBJECT
public:
    static constexpr int update_frequency = 100;
    static constexpr int SCROLL_RESET_MS = 15000;
    static constexpr int MAX_BLOCKS = 192;

    explicit LogDisplayCard(QWidget* parent = nullptr);
    ~LogDisplayCard() override;

    void start(bool clear_log = false);
    void pause();
    void stop();
    void update_logs();

    bool eventFilter(QObject* watched, QEvent* event) override;

    bool auto_scroll() const { return auto_scroll_; }
    bool is_running() const { return is_running_; }
    bool is_pause() const { return is_pause_; }
    QString normal_colour() const { return normal_colour_; }
    QString error_colour() const { return error_colour_; }

    // How long a click or wheel turn suspends auto-scroll (the product's 15 s; tests shorten it).
    int scroll_reset_ms = SCROLL_RESET_MS;

    LogReceiver receiver;
    QTimer* update_timer;
    QTimer* scroll_reset_timer;

signals:
    void userWheelScroll();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void choose_colours();
    void on_user_wheel_scroll();
    void on_scroll_reset();
    void on_scroll_value_changed(int value);

    bool auto_scroll_ = false;
    bool is_running_ = false;
    bool is_pause_ = false;
    bool mouse_down_ = false;
    QString normal_colour_;
    QString error_colour_;
};

}  // namespace korvane_qt
