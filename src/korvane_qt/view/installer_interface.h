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
    kit::SubtitleLabel* progress_label = nullptr;
    kit::BodyLabel* log_label = nullptr;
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
    QWidget* build_quick_view();
    QWidget* build_advanced_view();
};

}  // namespace korvane_qt
