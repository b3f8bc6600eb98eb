#pragma once
// The project's dependencies in the virtual environment (uv sync).

#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane_qt {

class VenvInstallCard : public BaseInstallCard {
    Q_OBJECT
public:
    explicit VenvInstallCard(KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~VenvInstallCard() override;

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<DisplayState> get_display_content() override;
};

}  // namespace korvane_qt
