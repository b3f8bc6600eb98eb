#pragma once
// The uv package manager: the default install, or a uv the user already has.

#include "korvane_qt/widgets/install_card/with_existed_install_card.h"

namespace korvane_qt {

class UVInstallCard : public WithExistedInstallCard {
    Q_OBJECT
public:
    explicit UVInstallCard(KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~UVInstallCard() override;

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<DisplayState> get_display_content() override;
    std::optional<std::string> get_existed_os_path() override;
    void on_existed_chosen(const QString& file_path) override;
};

}  // namespace korvane_qt
