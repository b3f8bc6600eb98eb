#pragma once
// The standalone Python and the project's virtual environment; or a virtual environment
// the user created by hand in the default place.

#include "korvane_qt/widgets/install_card/with_existed_install_card.h"

namespace korvane_qt {

class PythonInstallCard : public WithExistedInstallCard {
    Q_OBJECT
public:
    explicit PythonInstallCard(KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~PythonInstallCard() override;

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<DisplayState> get_display_content() override;
    void on_existed_chosen(const QString& file_path) override;
};

}  // namespace korvane_qt
