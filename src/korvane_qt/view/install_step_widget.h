#pragma once
// One page of the installer wizard: a description, the step's install cards one under the
// other and the step's status. Installing a step runs its cards one after the other and
// stops at the first failure.

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace korvane_qt {

namespace kit {
class BodyLabel;
}

class BaseInstallCard;

class InstallStepWidget : public QWidget {
    Q_OBJECT
public:
    // description is the Chinese source text; it is shown localised.
    InstallStepWidget(const QString& description, const QList<BaseInstallCard*>& install_cards = {},
                      bool is_optional = false, QWidget* parent = nullptr);

    // The status from the cards' texts, when the step has cards. Not while the step installs
    // (it reads "正在安装...") nor while it shows a failure: both stay until the user acts.
    void check_status();
    void update_status_from_cards();
    // Starts the first card, when the step has cards, is neither completed nor skipped and
    // is not installing already (a second click is ignored with a word in the log).
    void start_install();
    void skip_step();
    void set_status(const QString& source_text, const QString& style);
    bool is_installing() const { return installing_card_index != -1; }
    // The failed card's title and failure text stay on the step until the user acts
    // (installs or skips again, or returns from the source page).
    bool shows_failure() const { return failed_card != nullptr; }
    void clear_failure();
    // The window closes: the running card's run is being cancelled; nothing more starts.
    void abandon_install();

    const QString description;
    const QList<BaseInstallCard*> install_cards;
    const bool is_optional;
    bool is_completed = false;
    bool is_skipped = false;
    // The card being installed, -1 while the step is not installing.
    int installing_card_index = -1;
    // The card the last install of this step failed at, until the user acts.
    BaseInstallCard* failed_card = nullptr;
    kit::BodyLabel* status_label;
    QWidget* cards_container;

    // Opens the troubleshooting document after a failure (the web browser; tests replace it).
    std::function<void(const QUrl&)> url_opener;

signals:
    void step_completed(bool success);
    void step_skipped();
    void status_updated();

private:
    void on_card_finished(bool success);
};

}  // namespace korvane_qt
