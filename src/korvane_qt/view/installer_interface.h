#pragma once
// The page on which the installation happens: quick mode (one button) and the step wizard.

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

#include "korvane_qt/widgets/log_receiver.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"

class QStackedWidget;
class QTimer;

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

namespace kit {
class BodyLabel;
class HyperlinkButton;
class IndeterminateProgressBar;
class PrimaryPushButton;
class ProgressBar;
class ProgressRing;
class PushButton;
class SubtitleLabel;
}  // namespace kit

class AllInstallCard;
class BaseInstallCard;
class CodeInstallCard;
class InstallStepWidget;
class LauncherInstallCard;
class PythonInstallCard;
class StepIndicator;
class UVInstallCard;
class VenvInstallCard;

class InstallerInterface : public VerticalScrollInterface {
    Q_OBJECT
public:
    // extra_install_cards: the product's own install cards, shown as the optional last step.
    InstallerInterface(korvane::operation::KorvaneEnvContext& ctx,
                       QList<BaseInstallCard*> extra_install_cards = {}, QWidget* parent = nullptr);
    ~InstallerInterface() override;

    QWidget* get_content_widget() override;
    void on_interface_shown() override;

    void show_install_options();
    void update_all_install_cards();
    void on_install_clicked();
    void update_progress_ring(double progress, const QString& message);
    void on_install_done(bool success);
    void start_current_install();
    void update_log_display();
    void launch_application();
    void show_advanced();
    void show_quick();
    void skip_current_step();
    void go_previous_step();
    void go_next_step();
    void on_step_completed(bool success);
    void on_step_skipped();
    void on_step_updated();
    void auto_next_step();
    void on_step_indicator_clicked(int index);
    void update_step_display();
    void update_progress(double progress, const QString& message);
    void show_completion_message();

    // A step or the one-click chain installs, or a card runs on its own.
    bool has_running_work() const;
    // The window closes during an install: the cards that are running are recorded as
    // interrupted (the next start shows them as not installed), every child program is ended
    // with what it started, and nothing more starts.
    void cancel_running_work();
    // Enables or disables everything that would start a run again or leave it.
    void update_run_controls();
    // A card's progress while the one-click chain runs it: the ring and the message line.
    void on_chain_card_progress(const BaseInstallCard* card, double progress, const QString& message);

    korvane::operation::KorvaneEnvContext& ctx;
    QList<BaseInstallCard*> extra_install_cards;
    CodeInstallCard* code_opt = nullptr;
    UVInstallCard* uv_opt = nullptr;
    PythonInstallCard* python_opt = nullptr;
    VenvInstallCard* venv_opt = nullptr;
    LauncherInstallCard* launcher_opt = nullptr;
    // The five base cards, then the extra ones.
    QList<BaseInstallCard*> all_install_cards;
    // Drives quick mode over the five base cards; in no layout.
    AllInstallCard* all_opt = nullptr;
    LogReceiver log_receiver;
    // The web browser and the launcher start; tests replace them.
    std::function<void(const QUrl&)> url_opener;
    std::function<void()> application_launcher;
    // Whether the launcher is installed (its file in the work directory); tests replace it.
    std::function<bool()> launcher_present;
    int current_step = 0;
    std::vector<InstallStepWidget*> install_steps;
    bool is_advanced_mode = false;
    bool one_click_done = false;
    int last_progress_value = 0;
    QTimer* log_timer;

    QStackedWidget* view_stack = nullptr;
    kit::PrimaryPushButton* install_button = nullptr;
    kit::HyperlinkButton* advanced_link = nullptr;
    kit::ProgressRing* progress_ring = nullptr;
    // Motion in quick mode while the running step reports no fraction.
    kit::IndeterminateProgressBar* quick_busy_bar = nullptr;
    kit::SubtitleLabel* progress_label = nullptr;
    kit::BodyLabel* log_label = nullptr;
    // After a failed one-click install: the failed step, its cause and the ways back.
    kit::BodyLabel* failure_label = nullptr;
    kit::HyperlinkButton* source_link = nullptr;
    StepIndicator* step_indicator = nullptr;
    QStackedWidget* step_stack = nullptr;
    kit::PushButton* back_button = nullptr;
    kit::PushButton* source_button = nullptr;
    kit::PushButton* previous_button = nullptr;
    kit::PrimaryPushButton* start_button = nullptr;
    kit::PushButton* skip_button = nullptr;
    kit::PushButton* next_button = nullptr;
    kit::ProgressBar* progress_bar = nullptr;
    kit::IndeterminateProgressBar* busy_bar = nullptr;

private:
    void schedule_auto_next(int delay_ms);
    void show_source_page();
    void show_quick_failure();
    void focus_main_button(const QWidget* focused_before);
    int focused_step_ = -1;
    // The step holding a card, -1 when none does.
    int step_of(const BaseInstallCard* card) const;
    QWidget* build_quick_view();
    QWidget* build_advanced_view();
};

}  // namespace korvane_qt
