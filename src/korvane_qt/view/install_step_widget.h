#pragma once
// One page of the installer wizard: a description, the step's install cards and its status.

#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace korvane_qt {

namespace kit {
class BodyLabel;
}

class InstallStepWidget : public QWidget {
    Q_OBJECT
public:
    // description is the Chinese source text; it is shown localised.
    explicit InstallStepWidget(const QString& description, bool is_optional = false, QWidget* parent = nullptr);

    // The status from the cards' texts, when the step has cards.
    void check_status();
    void skip_step();
    void set_status(const QString& source_text, const QString& style);

    const QString description;
    const bool is_optional;
    bool is_completed = false;
    bool is_skipped = false;
    int installing_card_index = -1;
    kit::BodyLabel* status_label;
    QWidget* cards_container;
    QVBoxLayout* cards_layout;

signals:
    void step_completed(bool success);
    void step_skipped();
    void status_updated();
};

}  // namespace korvane_qt
