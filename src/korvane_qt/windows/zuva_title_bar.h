#pragma once
// The window's title bar: icon, title, version buttons, download queue and issue feedback.

#include <QPushButton>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

#include "korvane_qt/kit/frameless_window.h"

class QLabel;

namespace korvane_qt {

// A title-bar button that the bar may give less width than its text needs (a long English
// version text at the window's minimum width): it then paints its text elided at the right
// and offers the whole text as its tooltip. text() always holds the whole text.
class TitleBarTextButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    // The text as painted at the current width.
    QString shownText() const;
    // The narrowest width the bar gives it: the first character and an ellipsis.
    int leastWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int text_room() const;
};

class ZuvaTitleBar : public kit::TitleBar {
    Q_OBJECT
public:
    explicit ZuvaTitleBar(QWidget* parent);

    void setIcon(const QIcon& icon);
    void setTitle(const QString& title);
    // Each stores the version and, when it is non-empty, shows the launcher/code button
    // with its text. None of them hides a button.
    void setLauncherVersion(const QString& version);
    void setCodeVersion(const QString& version);
    void setInstallerVersion(const QString& version);
    void setVersion(const QString& version);

    // "下载 {active}", else "下载 {failed}", else "下载"; red while anything failed.
    void set_download_queue_counts(int active, int failed);
    void set_home_mode(bool enable);
    bool is_home_mode() const { return home_mode_; }
    void open_github();
    // Copies the text to the clipboard and confirms it with an info bar.
    void copy_version(const QString& text);

    // Monotonic time in seconds used by the developer-mode click rule (tests inject their own).
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    QLabel* iconLabel;
    QLabel* titleLabel;
    QPushButton* launcherVersionButton;
    QPushButton* codeVersionButton;
    QPushButton* downloadQueueButton;
    QPushButton* questionButton;

    // When the bar is narrower than its contents want, these buttons give way, first to
    // last, each down to its least width: code version, launcher version, issue feedback.
    // The icon, the title, the download-queue button and the caption buttons keep theirs.
    std::vector<TitleBarTextButton*> giving_way_order() const;

    QString issue_url;
    QString launcher_version;
    QString code_version;

signals:
    void download_queue_requested();
    void developer_mode_requested();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void on_code_version_clicked();
    // Caps the widths of the giving-way buttons so that the row fits the bar.
    void fit_buttons();

    bool home_mode_ = false;
    bool fit_pending_ = false;  // a fit was skipped while the bar was hidden
    std::deque<double> code_clicks_;
    std::vector<QWidget*> shadow_targets_;
    std::function<double()> clock_;
};

}  // namespace korvane_qt
