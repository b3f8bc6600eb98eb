#pragma once
// The virtual gamepad's dependency group. Not part of the one-click chain: the wizard
// offers it as an extra step after the base install.

#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace ossel_kr {

class GamepadInstallCard : public korvane_qt::BaseInstallCard {
    Q_OBJECT
public:
    explicit GamepadInstallCard(korvane_qt::KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~GamepadInstallCard() override;

    korvane_qt::InstallResult install_requirements(
        const korvane::operation::InstallProgressCallback& progress_callback);

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<korvane_qt::DisplayState> get_display_content() override;
};

}  // namespace ossel_kr
