#include "korvane_qt/view/install_step_widget.h"

#include <QVBoxLayout>

#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_wizard_rules.h"

namespace korvane_qt {

InstallStepWidget::InstallStepWidget(const QString& description, bool is_optional, QWidget* parent)
    : QWidget(parent), description(description), is_optional(is_optional) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 0, 40, 40);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignCenter);
    auto* description_label = new kit::BodyLabel(QString::fromStdString(korvane::gt(description.toStdString())), this);
    description_label->setAlignment(Qt::AlignCenter);
    description_label->setWordWrap(true);
    layout->addWidget(description_label);
    cards_container = new QWidget(this);
    cards_layout = new QVBoxLayout(cards_container);
    cards_layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cards_container);
    status_label = new kit::BodyLabel(this);
    status_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_label);
}

void InstallStepWidget::set_status(const QString& source_text, const QString& style) {
    status_label->setText(QString::fromStdString(korvane::gt(source_text.toStdString())));
    status_label->setStyleSheet(style);
}

void InstallStepWidget::check_status() {
    // The install cards of the step decide it; a step without cards has nothing to check.
}

void InstallStepWidget::skip_step() {
    is_skipped = true;
    const auto status = wizard_rules::skipped_status();
    set_status(status.text, status.style);
    emit step_skipped();
}

}  // namespace korvane_qt
