#pragma once
// One installable component as a setting row: information icon, title, a one-line
// status and the install button (after any extra widgets). The install method runs on
// the card's InstallRunner, the display check on its DisplayChecker; both report back
// through queued signals, and everything that touches widgets runs on the GUI thread.
//
// Each card has exactly one runner and one checker, reused for every run; starting
// either while it runs is refused with a warning. The card's own display update is
// connected to its checker first, so every later receiver of the checker's completion
// already sees the new status text.

#include <QIcon>
#include <QPointer>

#include <optional>

#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/install_card/install_runner.h"
#include "korvane_qt/widgets/setting_card/multi_push_setting_card.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

using korvane::operation::KorvaneEnvContext;

class BaseInstallCard : public MultiPushSettingCard {
    Q_OBJECT
public:
    // title_cn, install_btn_text_cn and content_cn are localised here.
    BaseInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                    const kit::IconSource& install_btn_icon = kit::KitIcon::Download,
                    const QString& install_btn_text_cn = QStringLiteral("默认安装"),
                    const QString& content_cn = QStringLiteral("未安装"), const QList<QWidget*>& left_widgets = {},
                    QWidget* parent = nullptr);
    // Waits for the runner and the checker.
    ~BaseInstallCard() override;

    void start_progress();
    void update_progress(float progress, const QString& message);
    // The card shows the outcome (after_progress_done) before finished(bool) goes out, so
    // whoever hears of a failure reads the card's own failure text.
    virtual void on_progress_done(bool success, const QString& msg);
    // An explicit check (the user acted on the card): also ends the showing of a failure.
    void check_and_update_display();
    // The check the wizard runs over all cards at once. A card that shows the failure of its
    // last run keeps showing it until the user acts; a card whose check runs now checks once
    // more afterwards, so that the result covers what happened meanwhile.
    void refresh_display();
    bool last_run_failed() const { return last_run_failed_; }
    bool is_installing() const { return install_runner->isRunning(); }
    bool is_checking() const { return display_checker->isRunning(); }
    // The untranslated title: the key of this card in the record of interrupted installs.
    const QString title_cn;
    static constexpr int CONTENT_MAX_WIDTH_IN_STEP = 340;
    // A null message or icon leaves that part as it is.
    void update_display(const QIcon& icon, const QString& message);

    // The status line in full (the label may show it elided); the wizard reads it.
    QString status_text() const { return content(); }
    // The colour of the icon last set through the display (nullopt: the plain icon).
    std::optional<DisplayColour> status_colour() const { return status_colour_; }

    KorvaneEnvContext* ctx;
    QString title;
    kit::PrimaryPushButton* install_btn;
    InstallRunner* install_runner;
    DisplayChecker* display_checker;

signals:
    void progress_changed(float progress, const QString& message);
    void finished(bool success);

protected:
    // Hook after every completion; does nothing here.
    virtual void after_progress_done(bool success, const QString& msg);
    // The display check, run on the checker's thread; nothing here.
    virtual std::optional<DisplayState> get_display_content();

    // The completion rule of most cards: on success check the display again, on failure
    // show the install message in red.
    void check_again_or_show_failure(bool success, const QString& msg);
    // Shows a state from the GUI thread.
    void show_state(const DisplayState& state);
    void show_state(DisplayColour colour, const QString& text);
    // Blocks until neither worker runs. Cards whose workers reach their own members
    // call it in their destructor, before those members go.
    void wait_for_workers();

private:
    BaseInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                    kit::PrimaryPushButton* button, const QString& content_cn, const QList<QWidget*>& left_widgets,
                    QWidget* parent);

    std::optional<DisplayState> checked_display_content();

    std::optional<DisplayColour> status_colour_;
    bool last_run_failed_ = false;
    bool recheck_pending_ = false;
};

}  // namespace korvane_qt
