/*
 * Shows one wizard step and runs its cards in turn: start_install() starts the first, and
 * on_card_finished() starts the next after a success, until the last card or a failure ends the
 * run and step_completed goes out. installing_card_index tells whose turn it is and guards the
 * run: at -1 a card's finished signal is ignored. failed_card keeps a failure on display, since
 * check_status() does nothing while it is set.
 */
#include "korvane_qt/view/install_step_widget.h"

#include <QDesktopServices>
#include <QVBoxLayout>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/project_config.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_wizard_rules.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane_qt {

InstallStepWidget::InstallStepWidget(const QString& description, const QList<BaseInstallCard*>& install_cards,
                                     bool is_optional, QWidget* parent)
    : QWidget(parent),
      description(description),
      install_cards(install_cards),
      is_optional(is_optional),
      url_opener([](const QUrl& url) { QDesktopServices::openUrl(url); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 40);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignCenter);
    auto* description_label = new kit::BodyLabel(QString::fromStdString(korvane::gt(description.toStdString())), this);
    description_label->setAlignment(Qt::AlignCenter);
    description_label->setWordWrap(true);
    layout->addWidget(description_label);
    cards_container = new QWidget(this);
    auto* cards_layout = new QVBoxLayout(cards_container);
    cards_layout->setContentsMargins(0, 0, 0, 0);
    for (BaseInstallCard* card : install_cards) {
        // The layout makes the card a child of cards_container, which owns it from here on.
        cards_layout->addWidget(card);
        // The signal does not say which card finished; on_card_finished() takes it to be the one
        // at installing_card_index.
        connect(card, &BaseInstallCard::finished, this, [this](bool success) { on_card_finished(success); });
        // The card shows its new status before this runs (it connected first).
        connect(card->display_checker, &DisplayChecker::finished, this, [this] { emit status_updated(); });
    }
    layout->addWidget(cards_container);
    status_label = new kit::BodyLabel(this);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setWordWrap(true);
    layout->addWidget(status_label);
}

void InstallStepWidget::set_status(const QString& source_text, const QString& style) {
    status_label->setText(QString::fromStdString(korvane::gt(source_text.toStdString())));
    status_label->setStyleSheet(style);
}

void InstallStepWidget::check_status() {
    if (!install_cards.isEmpty() && !is_installing() && !shows_failure()) {
        update_status_from_cards();
    }
}

void InstallStepWidget::clear_failure() {
    if (failed_card != nullptr) {
        // Has to be null before check_status(), which returns early while a failure is shown.
        failed_card = nullptr;
        check_status();
    }
}

void InstallStepWidget::abandon_install() {
    // A finished signal that still arrives now finds -1 in on_card_finished(), so no further card
    // starts and step_completed is not emitted.
    installing_card_index = -1;
}

void InstallStepWidget::update_status_from_cards() {
    QStringList texts;
    bool check_running = false;
    for (BaseInstallCard* card : install_cards) {
        texts << card->status_text();
        check_running = check_running || card->is_checking();
    }
    // The cards show their texts translated; the keywords are looked for in both languages.
    const auto translated = wizard_rules::translated_keywords(
        [](const char* word) { return QString::fromStdString(korvane::gt(word)); });
    const auto kind = wizard_rules::step_status_from_card_texts(texts, is_optional, translated, check_running);
    // Follows the cards in both directions: a completed step becomes open again when a later check
    // no longer finds all of them satisfied.
    is_completed = kind == wizard_rules::StepStatusKind::AllSatisfied;
    const auto status = wizard_rules::status_text(kind);
    set_status(status.text, status.style);
}

void InstallStepWidget::start_install() {
    if (is_installing()) {
        KR_LOG_WARNING("本步骤正在安装，忽略再次开始");
        return;
    }
    if (install_cards.isEmpty() || is_completed || is_skipped) {
        return;
    }
    failed_card = nullptr;
    const auto status = wizard_rules::installing_status();
    set_status(status.text, status.style);
    // Set before the card starts: one that finishes at once would otherwise find -1 and be
    // ignored.
    installing_card_index = 0;
    install_cards.front()->start_progress();
}

void InstallStepWidget::skip_step() {
    failed_card = nullptr;
    // Set before the signal, because the wizard redraws its buttons from this flag in its slot.
    // start_install() refuses the step from now on.
    is_skipped = true;
    const auto status = wizard_rules::skipped_status();
    set_status(status.text, status.style);
    emit step_skipped();
}

void InstallStepWidget::on_card_finished(bool success) {
    if (installing_card_index == -1) {
        return;  // a card started by quick mode or by its own button
    }
    if (!success) {
        // Taken while the index still points at the card. The index is then reset before
        // step_completed goes out, so that the wizard no longer counts the step as running.
        failed_card = install_cards[installing_card_index];
        installing_card_index = -1;
        korvane::operation::KorvaneEnvContext* ctx = nullptr;
        for (BaseInstallCard* card : install_cards) {
            if (card->ctx) {
                ctx = card->ctx;
                break;
            }
        }
        bool guide_opened = false;
        if (ctx) {
            const auto& doc_link = ctx->project_config().doc_link;
            if (doc_link && !doc_link->empty() && url_opener) {
                url_opener(QUrl(QString::fromStdString(*doc_link)));
                guide_opened = true;
                KR_LOG_INFO("步骤安装失败，已自动打开帮助文档");
            }
        } else {
            KR_LOG_WARNING("未找到可用的 ctx，无法打开帮助文档");
        }
        // The card has shown its failure text already (it does so before finished goes out):
        // the step names the card and repeats the cause, and mentions a guide only when one opened.
        QString text = QString::fromStdString(korvane::gt("✗ 安装失败：{name}")).replace(QStringLiteral("{name}"), failed_card->title);
        const QString cause = failed_card->status_text().trimmed();
        if (!cause.isEmpty()) {
            text += QLatin1Char('\n') + cause;
        }
        if (guide_opened) {
            text += QLatin1Char('\n') + QString::fromStdString(korvane::gt("已打开排障文档"));
        }
        // Not through set_status(), which would treat this finished, already translated text as a
        // source text to look up.
        status_label->setText(text);
        status_label->setStyleSheet(wizard_rules::failed_status().style);
        emit step_completed(false);
        return;
    }
    // With three cards the index goes 0, 1, 2; the third success makes it 3, equal to size(), and
    // the step is complete.
    ++installing_card_index;
    if (installing_card_index < install_cards.size()) {
        install_cards[installing_card_index]->start_progress();
        return;
    }
    is_completed = true;
    const auto status = wizard_rules::installed_status();
    set_status(status.text, status.style);
    // Reset before the signal, as the wizard asks is_installing() in its slot to decide which
    // controls to enable.
    installing_card_index = -1;
    emit step_completed(true);
}

}  // namespace korvane_qt
