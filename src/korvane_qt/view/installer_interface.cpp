/*
 * Offers two ways to install with one set of cards: a quick view, where one button runs the base
 * cards as a chain, and a wizard that takes them step by step. get_content_widget() creates the
 * cards, the chain and both views, which share current_step and the record of what is done.
 * has_running_work() is the common gate against a second run or leaving the page during one, and
 * update_run_controls() shows its answer on the controls. A finished chain leads through
 * on_install_done() to the wizard's last step, the completion state or the failure display.
 */
#include "korvane_qt/view/installer_interface.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/project_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane_qt/kit/progress.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/utils/image_utils.h"
#include "korvane_qt/view/install_step_widget.h"
#include "korvane_qt/view/installer_wizard_rules.h"
#include "korvane_qt/view/step_indicator.h"
#include "korvane_qt/widgets/install_card/all_install_card.h"
#include "korvane_qt/widgets/install_card/code_install_card.h"
#include "korvane_qt/widgets/install_card/interrupted_installs.h"
#include "korvane_qt/widgets/install_card/launcher_install_card.h"
#include "korvane_qt/widgets/install_card/python_install_card.h"
#include "korvane_qt/widgets/install_card/uv_install_card.h"
#include "korvane_qt/widgets/install_card/venv_install_card.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_window.h"

namespace korvane_qt {

namespace {

QString tr_text(const char* text) {
    return QString::fromStdString(korvane::gt(text));
}

// name and description hold source texts and are handed on untranslated; InstallStepWidget
// translates the description itself.
struct StepSpec {
    const char* name;
    const char* description;
    bool optional;
};

// The order has to match step_cards in build_advanced_view(), which is read with the same index.
// The last entry is used only when there are extra cards.
const StepSpec kSteps[] = {
    {"代码同步", "从 GitHub 仓库同步最新项目代码，确保使用最新功能和修复。", false},
    {"环境配置", "配置 Python 运行环境和依赖管理工具，为项目运行做好准备。", false},
    {"安装启动器", "下载项目启动器，用于启动和管理Korvane应用。", false},
    {"扩展安装", "安装项目所需的扩展组件和特定功能模块，提供完整的功能体验。", true},
};

constexpr int kLogRefreshMs = 500;

}  // namespace

// Of the cards, just the extra ones exist at this point; the others are made in
// get_content_widget(). Until then all_opt is null, which is how the methods that may be called
// early tell that there is nothing to work on.
InstallerInterface::InstallerInterface(korvane::operation::KorvaneEnvContext& ctx,
                                       QList<BaseInstallCard*> extra_install_cards, QWidget* parent)
    : VerticalScrollInterface(nullptr, QStringLiteral("install_interface"), QStringLiteral("一键安装"),
                              kit::KitIcon::Download, parent),
      ctx(ctx),
      extra_install_cards(std::move(extra_install_cards)),
      url_opener([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      application_launcher([] { korvane::app_utils::start_korvane(true); }),
      launcher_present([] {
          // With an error code the file check gives false for a path it cannot read, instead of
          // throwing.
          std::error_code ec;
          return std::filesystem::is_regular_file(
              korvane::os_utils::get_work_dir() / korvane::platform::launcher_exe_name(), ec);
      }),
      log_timer(new QTimer(this)) {
    log_timer->setInterval(kLogRefreshMs);
    connect(log_timer, &QTimer::timeout, this, [this] { update_log_display(); });
    // Until the content is built the extra cards wait here, out of sight.
    for (BaseInstallCard* card : this->extra_install_cards) {
        // The loop goes over the member, as the parameter of the same name has been moved from. As
        // a child the card is deleted with the page even if the content is never built.
        card->setParent(this);
        card->hide();
    }
}

InstallerInterface::~InstallerInterface() = default;

// The order matters: the cards first, then the chain over them, then the views. Slots run in the
// order they were connected, and build_advanced_view() relies on the chain and the steps hearing
// of a finished card before the page does.
QWidget* InstallerInterface::get_content_widget() {
    // The cards get no parent here; the wizard's steps take them into their layouts, which gives
    // them an owner.
    code_opt = new CodeInstallCard(&ctx);
    uv_opt = new UVInstallCard(&ctx);
    python_opt = new PythonInstallCard(&ctx);
    venv_opt = new VenvInstallCard(&ctx);
    launcher_opt = new LauncherInstallCard(&ctx);
    const QList<BaseInstallCard*> base_cards = {code_opt, uv_opt, python_opt, venv_opt, launcher_opt};
    // The chain runs the base cards alone, and the extra ones are left to the wizard's last step.
    // all_install_cards holds both kinds, for whatever concerns every card: checks, refreshes,
    // enabling and cancelling.
    all_install_cards = base_cards + extra_install_cards;
    all_opt = new AllInstallCard(&ctx, base_cards, this);
    // Drives the chain out of sight; the quick view shows the progress in its place.
    all_opt->hide();
    connect(all_opt, &AllInstallCard::finished, this, [this](bool success) { on_install_done(success); });
    log_receiver.attach(korvane::log_utils::get_logger());

    // In its final place with its sheet first (see content_host()): the views are polished
    // once as they join it instead of once more when the whole stack is moved into the page.
    view_stack = new QStackedWidget(content_host());
    set_transparent_sheet(view_stack);
    view_stack->addWidget(build_quick_view());
    view_stack->addWidget(build_advanced_view());
    view_stack->setCurrentIndex(0);
    return view_stack;
}

// The controls share one column, and which of them are visible tells the state: ready, running,
// failed or complete. All but the logo start hidden, and show_install_options() brings out the
// install button and the wizard link when the page is shown.
QWidget* InstallerInterface::build_quick_view() {
    auto* view = new QWidget();
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* logo_column = new QVBoxLayout();
    auto* logo = new QLabel(view);
    logo->setFixedSize(160, 160);
    logo->setAlignment(Qt::AlignCenter);
    // A relative path, looked up from the working directory. Without the file the label stays
    // empty but keeps its 160 x 160 place.
    const QPixmap pixmap(QStringLiteral("assets/ui/logo.ico"));
    if (!pixmap.isNull()) {
        // On a screen with a ratio of 2 the logo is scaled to 320 x 320 pixels and still paints as
        // 160 x 160.
        logo->setPixmap(scale_pixmap_for_high_dpi(pixmap, QSize(160, 160), devicePixelRatioF()));
    }
    logo_column->addWidget(logo, 0, Qt::AlignCenter);
    row->addLayout(logo_column, 1);

    auto* button_column = new QVBoxLayout();
    button_column->setSpacing(24);
    button_column->addStretch(1);
    install_button = new kit::PrimaryPushButton(tr_text("一键安装"), view);
    install_button->setFixedSize(320, 60);
    QFont font = install_button->font();
    font.setPointSize(18);
    install_button->setFont(font);
    install_button->hide();
    connect(install_button, &QPushButton::clicked, this, [this] { on_install_clicked(); });
    advanced_link = new kit::HyperlinkButton(QString(), tr_text("自定义安装"), view);
    advanced_link->hide();
    connect(advanced_link, &QPushButton::clicked, this, [this] { show_advanced(); });
    progress_ring = new kit::ProgressRing(view);
    progress_ring->setFixedSize(64, 64);
    progress_ring->hide();
    quick_busy_bar = new kit::IndeterminateProgressBar(view, false);
    quick_busy_bar->setFixedWidth(240);
    quick_busy_bar->hide();
    progress_label = new kit::SubtitleLabel(view);
    progress_label->hide();
    log_label = new kit::BodyLabel(view);
    log_label->hide();
    failure_label = new kit::BodyLabel(view);
    failure_label->setWordWrap(true);
    failure_label->setAlignment(Qt::AlignCenter);
    failure_label->setMaximumWidth(460);
    failure_label->hide();
    source_link = new kit::HyperlinkButton(QString(), tr_text("返回源配置"), view);
    source_link->hide();
    connect(source_link, &QPushButton::clicked, this, [this] { show_source_page(); });
    // The casts give the list a single element type, which the loop needs. The order here is the
    // order on the page from top to bottom; hidden widgets take no room.
    for (QWidget* w : {static_cast<QWidget*>(install_button), static_cast<QWidget*>(advanced_link),
                       static_cast<QWidget*>(progress_ring), static_cast<QWidget*>(quick_busy_bar),
                       static_cast<QWidget*>(progress_label), static_cast<QWidget*>(failure_label),
                       static_cast<QWidget*>(source_link),
                       static_cast<QWidget*>(log_label)}) {
        button_column->addWidget(w, 0, Qt::AlignCenter);
    }
    button_column->addStretch(1);
    row->addLayout(button_column, 2);

    layout->addLayout(row);
    layout->addStretch(1);
    layout->addSpacing(40);
    return view;
}

QWidget* InstallerInterface::build_advanced_view() {
    auto* view = new QWidget();
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(20);

    auto* title = new kit::TitleLabel(tr_text("Korvane安装向导"), view);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 1);

    // Without extra cards the fourth step is left out, and the launcher step is the wizard's last.
    const int step_count = extra_install_cards.isEmpty() ? 3 : 4;
    QStringList names;
    for (int i = 0; i < step_count; ++i) {
        names << QString::fromUtf8(kSteps[i].name);
    }
    step_indicator = new StepIndicator(names, view);
    connect(step_indicator, &StepIndicator::step_clicked, this, [this](int i) { on_step_indicator_clicked(i); });
    layout->addWidget(step_indicator, 1);
    layout->addSpacing(-20);

    step_stack = new QStackedWidget(view);
    // Row i belongs to kSteps[i]. With no extra cards the fourth row is empty and is not read, as
    // step_count is then 3.
    const QList<BaseInstallCard*> step_cards[] = {
        {code_opt}, {uv_opt, python_opt, venv_opt}, {launcher_opt}, extra_install_cards};
    for (int i = 0; i < step_count; ++i) {
        for (BaseInstallCard* card : step_cards[i]) {
            // Takes back the explicit hide() from the constructor; without it an extra card would
            // stay invisible inside its step.
            card->show();
        }
        auto* step = new InstallStepWidget(QString::fromUtf8(kSteps[i].description), step_cards[i],
                                           kSteps[i].optional, step_stack);
        // Looks up the page's url_opener when it is called, so replacing that one reaches the
        // steps as well.
        step->url_opener = [this](const QUrl& url) {
            if (url_opener) url_opener(url);
        };
        connect(step, &InstallStepWidget::step_completed, this, [this](bool ok) { on_step_completed(ok); });
        connect(step, &InstallStepWidget::step_skipped, this, [this] { on_step_skipped(); });
        connect(step, &InstallStepWidget::status_updated, this, [this] { on_step_updated(); });
        // The position in install_steps is what current_step counts, and it is the step's number
        // in the indicator too.
        install_steps.push_back(step);
        step_stack->addWidget(step);
    }
    layout->addWidget(step_stack, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    // 120 px wide at least, wider where a translation needs it ("Skip This Step").
    const auto sized = [](auto* button) {
        button->setMinimumWidthHint(120);
        button->setFixedHeight(40);
        return button;
    };
    back_button = sized(new kit::PushButton(tr_text("返回"), view));
    source_button = sized(new kit::PushButton(tr_text("源配置"), view));
    previous_button = sized(new kit::PushButton(tr_text("上一步"), view));
    previous_button->hide();
    start_button = sized(new kit::PrimaryPushButton(tr_text("开始安装"), view));
    skip_button = sized(new kit::PushButton(tr_text("跳过此步骤"), view));
    next_button = sized(new kit::PushButton(tr_text("下一步"), view));
    buttons->addWidget(back_button);
    buttons->addWidget(source_button);
    buttons->addStretch(1);
    buttons->addWidget(previous_button);
    buttons->addWidget(start_button);
    buttons->addWidget(skip_button);
    buttons->addWidget(next_button);
    layout->addLayout(buttons);
    connect(back_button, &QPushButton::clicked, this, [this] { show_quick(); });
    connect(source_button, &QPushButton::clicked, this, [this] { show_source_page(); });
    connect(previous_button, &QPushButton::clicked, this, [this] { go_previous_step(); });
    connect(start_button, &QPushButton::clicked, this, [this] { start_current_install(); });
    connect(skip_button, &QPushButton::clicked, this, [this] { skip_current_step(); });
    connect(next_button, &QPushButton::clicked, this, [this] { go_next_step(); });

    progress_bar = new kit::ProgressBar(view);
    // Cards report fractions, so the full length of the bar is 1 and not 100.
    progress_bar->setRange(0, 1);
    progress_bar->hide();
    busy_bar = new kit::IndeterminateProgressBar(view, false);
    busy_bar->hide();
    layout->addWidget(progress_bar);
    layout->addWidget(busy_bar);
    for (BaseInstallCard* card : all_install_cards) {
        connect(card, &BaseInstallCard::progress_changed, this, [this, card](float progress, const QString& message) {
            // One signal serves both views: update_progress() returns at once outside the wizard,
            // and on_chain_card_progress() returns unless the chain is running.
            update_progress(progress, message);
            on_chain_card_progress(card, progress, message);
        });
        // After the step and the chain heard of it (they connected first): by then the next
        // card of a step or chain is running, so the controls stay disabled between cards.
        connect(card, &BaseInstallCard::finished, this, [this] { update_run_controls(); });
    }
    return view;
}

void InstallerInterface::on_chain_card_progress(const BaseInstallCard* card, double progress, const QString& message) {
    if (!all_opt->chain_running()) {
        return;
    }
    // Just the card whose turn it is may move the ring. The range test comes first, since the
    // index may point at no card.
    const int idx = all_opt->installing_idx();
    const auto count = all_opt->install_cards.size();
    if (idx < 0 || idx >= count || all_opt->install_cards[idx] != card) {
        return;
    }
    // Motion while the running step cannot tell its fraction; otherwise the ring moves within
    // the step's share of the chain instead of waiting for the step's end.
    if (progress < 0) {
        quick_busy_bar->show();
        quick_busy_bar->start();
    } else {
        quick_busy_bar->hide();
        quick_busy_bar->stop();
        // With 5 cards and the third one (idx 2) half done: (2 + 0.5) * 100 / 5 = 50. The clamp
        // keeps a card within its share, here 40 to 60, whatever fraction it reports.
        const int value = static_cast<int>((idx + std::clamp(progress, 0.0, 1.0)) * 100.0 / static_cast<double>(count));
        // A card may report a lower fraction than before; the ring then stays where it is instead
        // of running backwards.
        if (value > progress_ring->value()) {
            progress_ring->setValue(value);
            last_progress_value = value;
        }
    }
    // The step's own progress message (a user text), never raw log lines.
    if (!message.isEmpty()) {
        log_label->setText(wizard_rules::wrap_log_line(message));
    }
}

void InstallerInterface::show_source_page() {
    if (has_running_work()) {
        return;
    }
    // Relies on the source page being the first in the window's stack. Inside any other kind of
    // window the call does nothing.
    if (auto* frame = dynamic_cast<ZuvaWindow*>(window())) {
        frame->stackedWidget->setCurrentIndex(0);
    }
}

// Gives the index of the wizard step that holds the card, or -1 when none does.
int InstallerInterface::step_of(const BaseInstallCard* card) const {
    for (std::size_t i = 0; i < install_steps.size(); ++i) {
        // The cast is there because the list holds non-const pointers; contains() just compares
        // them and changes no card.
        if (install_steps[i]->install_cards.contains(const_cast<BaseInstallCard*>(card))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Asks three places because none covers every run: the chain and a step still count as running
// between two of their cards, when no card may be installing, and the cards themselves cover one
// started by its own button.
bool InstallerInterface::has_running_work() const {
    if (all_opt == nullptr) {
        return false;  // the content is not built: nothing can run
    }
    if (all_opt->chain_running()) {
        return true;
    }
    for (const InstallStepWidget* step : install_steps) {
        if (step->is_installing()) return true;
    }
    for (const BaseInstallCard* card : all_install_cards) {
        if (card->is_installing()) return true;
    }
    return false;
}

// The order matters. The running cards are marked as interrupted while they still read as
// installing; then the chain and the steps are abandoned, and the commands are cancelled last. A
// card that ends because its command was cancelled therefore starts no next one.
void InstallerInterface::cancel_running_work() {
    if (all_opt == nullptr) {
        return;
    }
    for (BaseInstallCard* card : all_install_cards) {
        if (card->is_installing()) {
            KR_LOG_WARNING("关闭窗口，中止安装: {}", card->title_cn.toStdString());
            interrupted_installs::mark(card->title_cn.toStdString());
        }
    }
    all_opt->abandon_chain();
    for (InstallStepWidget* step : install_steps) {
        step->abandon_install();
    }
    korvane::cmd_utils::cancel_running_commands();
}

// Has to run whenever work starts or ends, as nothing else here enables these controls again. It
// changes whether they can be used, not whether they are visible; the latter is up to
// update_step_display() and the quick view's methods.
void InstallerInterface::update_run_controls() {
    if (all_opt == nullptr) {
        return;
    }
    const bool busy = has_running_work();
    for (QWidget* w : {static_cast<QWidget*>(back_button), static_cast<QWidget*>(source_button),
                       static_cast<QWidget*>(previous_button), static_cast<QWidget*>(start_button),
                       static_cast<QWidget*>(skip_button), static_cast<QWidget*>(next_button),
                       static_cast<QWidget*>(step_indicator), static_cast<QWidget*>(source_link)}) {
        w->setEnabled(!busy);
    }
    for (BaseInstallCard* card : all_install_cards) {
        // The cards' own buttons follow too, so that no single card can be started beside a
        // running chain or step.
        card->install_btn->setEnabled(!busy);
    }
}

void InstallerInterface::on_interface_shown() {
    VerticalScrollInterface::on_interface_shown();
    if (has_running_work()) {
        return;  // the page shows the run; nothing may check over it
    }
    show_install_options();
    // Coming back (from the source page) is the user acting: failures shown so far give way
    // to fresh checks.
    for (BaseInstallCard* card : all_install_cards) {
        card->check_and_update_display();
    }
    for (InstallStepWidget* step : install_steps) {
        // Cleared directly and not through clear_failure(), which would check the step's status at
        // once; the loop below does that, and only in the wizard.
        step->failed_card = nullptr;
    }
    if (is_advanced_mode) {
        for (InstallStepWidget* step : install_steps) {
            step->check_status();
        }
    }
    update_run_controls();
}

// Brings the quick view back to its start state, with neither progress nor failure shown. The
// button's text and action are left alone, so after show_completion_message() it still launches
// the application.
void InstallerInterface::show_install_options() {
    install_button->show();
    advanced_link->show();
    progress_ring->hide();
    progress_label->hide();
    failure_label->hide();
    source_link->hide();
}

void InstallerInterface::update_all_install_cards() {
    for (BaseInstallCard* card : all_install_cards) {
        // A running card is left out, so that a refresh does not write over the progress it shows.
        if (!card->is_installing()) {
            card->refresh_display();
        }
    }
}

void InstallerInterface::on_install_clicked() {
    if (has_running_work()) {
        KR_LOG_WARNING("安装正在进行，忽略再次开始");
        return;
    }
    failure_label->hide();
    source_link->hide();
    install_button->hide();
    advanced_link->hide();
    progress_ring->show();
    progress_label->show();
    log_label->setText(QString());
    log_label->show();
    // A new try after a failure starts with the ring where the last run left it, until the chain
    // reports its own progress.
    progress_ring->setValue(last_progress_value);
    progress_label->setStyleSheet(QString());  // the red of an earlier failure goes
    progress_label->setText(tr_text("安装中"));
    // The view is set up before this call, because the chain may report progress while it is still
    // starting.
    all_opt->install_all([this](double progress, const std::string& message) {
        update_progress_ring(progress, QString::fromStdString(message));
    });
    // Comes after install_all(), so that has_running_work() already sees the chain and the
    // controls are disabled.
    update_run_controls();
}

// Cuts the fraction down to whole percent: 0.456 gives 45, and without a message the label reads
// "安装进度: 45%". Unlike on_chain_card_progress() it takes a lower value as well, so the chain's own
// report has the last word.
void InstallerInterface::update_progress_ring(double progress, const QString& message) {
    const int value = static_cast<int>(progress * 100);
    last_progress_value = value;
    const QString text = message.isEmpty() ? tr_text("安装进度") + QStringLiteral(": %1%").arg(value) : message;
    progress_ring->show();
    progress_label->show();
    progress_ring->setValue(value);
    progress_label->setText(text);
}

void InstallerInterface::on_install_done(bool success) {
    progress_label->setText(tr_text(success ? "安装完成！" : "安装失败！"));
    quick_busy_bar->hide();
    quick_busy_bar->stop();
    log_timer->stop();
    log_receiver.set_update(false);
    log_label->hide();
    // What the chain installed changes what the other cards find (the gamepad card needs uv).
    update_all_install_cards();
    update_run_controls();
    if (success && !extra_install_cards.isEmpty()) {
        // The extra cards sit in the wizard's last step, so the wizard opens there: with 4 steps
        // at index 3.
        current_step = static_cast<int>(install_steps.size()) - 1;
        // Set before show_advanced(), whose update_step_display() passes it on to the choice of
        // buttons.
        one_click_done = true;
        show_advanced();
    } else if (success) {
        show_completion_message();
    } else {
        show_quick_failure();
    }
}

// Reports a failed chain in the quick view. The cause is added when the chain names a failed card;
// otherwise the general text stands alone. The help document is mentioned only if the opener was
// called.
void InstallerInterface::show_quick_failure() {
    const auto& doc_link = ctx.project_config().doc_link;
    bool guide_opened = false;
    if (doc_link && !doc_link->empty() && url_opener) {
        url_opener(QUrl(QString::fromStdString(*doc_link)));
        guide_opened = true;
        KR_LOG_INFO("安装失败，已自动打开帮助文档");
    }
    progress_label->setText(tr_text(guide_opened ? "安装失败！已自动打开排障文档" : "安装失败！"));
    progress_label->setStyleSheet(QStringLiteral("color: #d13438;"));
    progress_label->show();
    // The failed step and its cause, as the card shows them, and the ways on: the button
    // again, the step in the wizard, the source page.
    if (BaseInstallCard* failed = all_opt->failed_card()) {
        QString text = tr_text("✗ 安装失败：{name}").replace(QStringLiteral("{name}"), failed->title);
        const QString cause = failed->status_text().trimmed();
        if (!cause.isEmpty()) {
            text += QLatin1Char('\n') + cause;
        }
        failure_label->setText(text);
        failure_label->show();
        const int step = step_of(failed);
        if (step >= 0) {
            // The wizard link then opens at the step that failed: for python_opt, which shares a
            // step with uv_opt and venv_opt, that is index 1.
            current_step = step;
        }
    }
    install_button->show();
    progress_ring->hide();
    advanced_link->show();
    source_link->show();
}

void InstallerInterface::start_current_install() {
    if (has_running_work()) {
        KR_LOG_WARNING("安装正在进行，忽略再次开始");
        return;
    }
    install_steps[static_cast<std::size_t>(current_step)]->start_install();
    // By now the step either runs, and the controls are disabled, or it has refused to start,
    // being completed, skipped or without cards, and they stay enabled.
    update_run_controls();
}

void InstallerInterface::update_log_display() {
    QStringList lines;
    for (const std::string& line : log_receiver.get_new_logs()) {
        lines << QString::fromStdString(line);
    }
    // Without a text the label keeps the line it had, instead of going blank between two messages.
    if (const auto text = wizard_rules::log_label_text(lines)) {
        log_label->setText(*text);
    }
}

void InstallerInterface::launch_application() {
    // Asked again at the click, since the file may have gone after the button was shown. An empty
    // launcher_present counts as a launcher being there.
    if (launcher_present && !launcher_present()) {
        show_completion_message();  // says why it cannot start
        return;
    }
    if (application_launcher) {
        application_launcher();
    }
}

void InstallerInterface::show_advanced() {
    // Set first, because update_step_display() returns at once outside the wizard.
    is_advanced_mode = true;
    view_stack->setCurrentIndex(1);
    update_step_display();
}

void InstallerInterface::show_quick() {
    if (has_running_work()) {
        return;
    }
    is_advanced_mode = false;
    view_stack->setCurrentIndex(0);
}

void InstallerInterface::skip_current_step() {
    if (has_running_work()) {
        return;
    }
    InstallStepWidget* step = install_steps[static_cast<std::size_t>(current_step)];
    if (!step->is_completed && !step->is_skipped) {
        // Emits step_skipped, so on_step_skipped() marks the indicator and schedules the move to
        // the next step.
        step->skip_step();
    }
}

void InstallerInterface::go_previous_step() {
    if (current_step > 0 && !has_running_work()) {
        --current_step;
        update_step_display();
    }
}

void InstallerInterface::go_next_step() {
    if (has_running_work()) {
        return;
    }
    InstallStepWidget* step = install_steps[static_cast<std::size_t>(current_step)];
    if (step->is_optional && !step->is_completed && !step->is_skipped) {
        // Sets is_skipped before it returns, so the test below passes and one click both skips an
        // optional step and moves on. A required step that is still open goes no further.
        step->skip_step();
    }
    if (step->is_completed || step->is_skipped) {
        if (current_step == static_cast<int>(install_steps.size()) - 1) {
            show_completion_message();
        } else {
            ++current_step;
            update_step_display();
        }
    }
}

void InstallerInterface::on_step_completed(bool success) {
    // What the step installed changes what the other cards find (the gamepad card needs uv).
    update_all_install_cards();
    update_step_display();
    // A failure stays on the page for the user to act on, and so does the last step, which has no
    // next one.
    if (success && current_step < static_cast<int>(install_steps.size()) - 1) {
        schedule_auto_next(1000);
    }
}

void InstallerInterface::on_step_skipped() {
    // The signal names no step, but it can only be the current one: both callers of skip_step()
    // take the step at current_step.
    step_indicator->set_step_skipped(current_step);
    update_step_display();
    if (current_step < static_cast<int>(install_steps.size()) - 1) {
        schedule_auto_next(500);
    }
}

void InstallerInterface::on_step_updated() {
    update_step_display();
}

void InstallerInterface::schedule_auto_next(int delay_ms) {
    // A timed advance belongs to the step that scheduled it: when the user has moved on
    // meanwhile (a skip through "下一步" advances at once), it must not advance a second time.
    QTimer::singleShot(delay_ms, this, [this, from = current_step] {
        if (current_step == from) {
            auto_next_step();
        }
    });
}

void InstallerInterface::auto_next_step() {
    // Tested again when the timer fires, since the user may have started a run during the delay.
    if (current_step < static_cast<int>(install_steps.size()) - 1 && !has_running_work()) {
        ++current_step;
        update_step_display();
    }
}

void InstallerInterface::on_step_indicator_clicked(int index) {
    if (has_running_work()) {
        return;
    }
    // One flag per step, in step order. A skipped step counts as finished just like a completed
    // one, so it does not block a jump.
    std::vector<bool> finished;
    for (InstallStepWidget* step : install_steps) {
        finished.push_back(step->is_completed || step->is_skipped);
    }
    if (wizard_rules::is_jump_allowed(index, current_step, finished)) {
        current_step = index;
        update_step_display();
    }
}

void InstallerInterface::update_step_display() {
    // Steps also report finished checks while the quick view is shown. The wizard is then left as
    // it is, and show_advanced() brings it up to date.
    if (!is_advanced_mode) {
        return;
    }
    // Taken before any button hides: Qt moves the focus off a hidden button at once.
    const QPointer<QWidget> focused_before = QApplication::focusWidget();
    step_indicator->set_current_step(current_step);
    for (int i = 0; i < static_cast<int>(install_steps.size()); ++i) {
        if (install_steps[static_cast<std::size_t>(i)]->is_skipped) {
            step_indicator->set_step_skipped(i);
        }
    }
    InstallStepWidget* step = install_steps[static_cast<std::size_t>(current_step)];
    step_stack->setCurrentWidget(step);
    // A completed or skipped step keeps its text; check_status() would write the cards' status
    // over it.
    if (!step->is_completed && !step->is_skipped) {
        step->check_status();
    }
    // Worked out after check_status(), which can change is_completed and with it the buttons to
    // show.
    const auto buttons = wizard_rules::step_buttons({.current_step = current_step,
                                                     .step_count = static_cast<int>(install_steps.size()),
                                                     .one_click_done = one_click_done,
                                                     .completed = step->is_completed,
                                                     .skipped = step->is_skipped,
                                                     .optional = step->is_optional,
                                                     .running = has_running_work()});
    previous_button->setVisible(buttons.show_previous);
    back_button->setVisible(buttons.show_back);
    step_indicator->setVisible(buttons.show_indicator);
    start_button->setVisible(buttons.show_start);
    skip_button->setVisible(buttons.show_skip);
    next_button->setVisible(buttons.show_next);
    next_button->setText(QString::fromStdString(korvane::gt(buttons.next_text.toStdString())));
    update_run_controls();
    // Comes last, because it picks the button by visibility and enabled state, and both have to be
    // final.
    focus_main_button(focused_before);
}

void InstallerInterface::focus_main_button(const QWidget* focused_before) {
    // After a step change, or when the focused control went away (the start button hides once
    // its step is done), the keyboard focus goes to the step's main button, not to whichever
    // control Qt picks next in the chain.
    const bool step_changed = current_step != focused_step_;
    // Stored before the early return, so that the next call compares with the step shown now.
    focused_step_ = current_step;
    const bool focus_lost = focused_before == nullptr || focused_before->isHidden() || !focused_before->isEnabled();
    if (!step_changed && !focus_lost) {
        return;
    }
    // The start button comes first, and the next button takes over where it is hidden or disabled.
    // isHidden() looks at the button's own state, so the choice also works while the page itself
    // is not on screen yet. If neither fits, the focus stays where it is.
    for (QWidget* main : {static_cast<QWidget*>(start_button), static_cast<QWidget*>(next_button)}) {
        if (!main->isHidden() && main->isEnabled()) {
            main->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void InstallerInterface::update_progress(double progress, const QString&) {
    if (!is_advanced_mode) {
        return;
    }
    // -1 means that the card cannot tell its fraction. The two bars replace each other, so just
    // one of them is visible; a fraction of 0.4 fills 40 percent of the progress bar.
    if (progress == -1) {
        progress_bar->hide();
        busy_bar->show();
        busy_bar->start();
    } else {
        progress_bar->show();
        progress_bar->setValue(progress);
        busy_bar->hide();
        busy_bar->stop();
    }
}

// Turns the quick view into its completion state, with the install button now launching the
// application. It is reached from the chain, from the wizard's last step and from a launch without
// a launcher, so it leaves the wizard itself and has to bear being called again.
void InstallerInterface::show_completion_message() {
    is_advanced_mode = false;
    view_stack->setCurrentIndex(0);
    install_button->setText(tr_text("启动程序"));
    install_button->show();
    // Drops the install action, and also a launch action from an earlier call; without this, one
    // click would run several of them.
    install_button->disconnect(this);
    connect(install_button, &QPushButton::clicked, this, [this] { launch_application(); });
    progress_ring->hide();
    advanced_link->hide();
    source_link->hide();
    // "启动程序" only with a launcher to start: after its step was skipped or failed, say why
    // and offer the wizard, where the launcher step can be installed.
    const bool can_launch = !launcher_present || launcher_present();
    install_button->setEnabled(can_launch);
    if (can_launch) {
        failure_label->hide();
    } else {
        failure_label->setText(tr_text("启动器未安装，无法启动程序。请在自定义安装中安装启动器。"));
        failure_label->show();
        advanced_link->show();
    }
}

}  // namespace korvane_qt
