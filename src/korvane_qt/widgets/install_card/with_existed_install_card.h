#pragma once
// An install card that also lets the user pick an executable they already have.

#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane_qt {

class WithExistedInstallCard : public BaseInstallCard {
    Q_OBJECT
public:
    WithExistedInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                           const kit::IconSource& install_btn_icon = kit::KitIcon::Download,
                           const QString& install_btn_text_cn = QStringLiteral("默认安装"),
                           const QString& content_cn = QStringLiteral("未安装"),
                           const QList<QWidget*>& left_widgets = {}, QWidget* parent = nullptr);

    // Opens the open-file dialog ("选择你的" + title) for the platform's executables, in
    // get_existed_os_path() or else the work directory.
    void choose_existed_file();
    // A path the dialog gave (also the test seam): an executable of this platform is
    // logged and passed on with native separators; anything else, or nothing, is ignored.
    void on_file_selected(const QString& file_path);

    kit::PushButton* existed_btn;

    // "Exe (*.exe)" on Windows; every file where executables carry no suffix.
    static QString executable_filter();
    static bool is_executable_choice(const QString& file_path);

protected:
    virtual std::optional<std::string> get_existed_os_path();
    // Emits finished(true) here.
    virtual void on_existed_chosen(const QString& file_path);

private:
    WithExistedInstallCard(KorvaneEnvContext* ctx, const QString& title_cn, InstallMethod install_method,
                           kit::PushButton* existed, const kit::IconSource& install_btn_icon,
                           const QString& install_btn_text_cn, const QString& content_cn,
                           const QList<QWidget*>& left_widgets, QWidget* parent);
};

}  // namespace korvane_qt
