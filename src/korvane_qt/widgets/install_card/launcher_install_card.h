#pragma once
// The project's launcher program: downloads the latest plain launcher into the work
// directory, with an archive downloader built once at card creation.

#include <memory>

#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane::web {
class ZipDownloader;
}

namespace korvane_qt {

class LauncherInstallCard : public BaseInstallCard {
    Q_OBJECT
public:
    explicit LauncherInstallCard(KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~LauncherInstallCard() override;

    InstallResult install_launcher(const korvane::operation::InstallProgressCallback& progress_callback);
    bool check_launcher_exist() const;

    std::unique_ptr<korvane::web::ZipDownloader> downloader;

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<DisplayState> get_display_content() override;
};

}  // namespace korvane_qt
