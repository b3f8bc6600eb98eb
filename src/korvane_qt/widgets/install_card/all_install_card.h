#pragma once
// The one-click install: runs the chained cards one after the other in the order given
// (the wizard passes Code, UV, Python, Venv, Launcher), reports the chain's progress in
// equal steps at card boundaries and stops at the first failure. What decides lives in
// OneClickChain (install_steps.h); this card only starts cards and shows the outcome.

#include <QList>

#include "korvane/base/operation/install_steps.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane_qt {

class AllInstallCard : public BaseInstallCard {
    Q_OBJECT
public:
    AllInstallCard(KorvaneEnvContext* ctx, const QList<BaseInstallCard*>& install_cards, QWidget* parent = nullptr);

    // Starts the chain on the GUI thread and returns (true, "成功") at once; the outcome
    // comes as finished(bool) when the chain ends. While a chain runs, a second start is
    // refused (false, "正在安装"): restarting would run a card again under its running self.
    InstallResult install_all(const korvane::operation::InstallProgressCallback& progress_callback);
    // A chained card finished; ignored while no chain runs (a card run on its own).
    void on_install_done(bool success);
    // The chain reports through on_install_done; the card's own completion does nothing,
    // so its install button stays disabled after it was used.
    void on_progress_done(bool success, const QString& msg) override;

    int installing_idx() const { return chain_.installing_idx(); }
    bool chain_running() const { return chain_.running(); }
    // The card the last chain stopped at; null after a chain that succeeded (or before any).
    BaseInstallCard* failed_card() const { return failed_card_; }
    // Ends a running chain without starting another card and without finished(bool): the
    // window is closing and the running card's run is being cancelled.
    void abandon_chain();

    QList<BaseInstallCard*> install_cards;
    kit::HyperlinkButton* guide_btn;
    kit::PushButton* run_btn;

private:
    void _on_run_clicked();
    void finish_chain_success();
    InstallResult install_from_runner(const korvane::operation::InstallProgressCallback& progress_callback);

    korvane::operation::OneClickChain chain_;
    korvane::operation::InstallProgressCallback kept_callback_;
    BaseInstallCard* failed_card_ = nullptr;
};

}  // namespace korvane_qt
