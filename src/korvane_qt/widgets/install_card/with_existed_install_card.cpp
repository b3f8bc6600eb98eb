/*
 * Adds a button for picking an existing executable to an install card. A click opens a file dialog
 * at the path get_existed_os_path suggests, or at the work directory; the answer is filtered and
 * passed to on_existed_chosen. Subclasses override those two hooks to suggest a start and to store
 * the choice.
 */
#include "korvane_qt/widgets/install_card/with_existed_install_card.h"

#include <QDir>
#include <QFileDialog>

#include "korvane/base/config/yaml_operator.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

namespace {

// The button goes first, ahead of the caller's widgets.
QList<QWidget*> with_existed(kit::PushButton* existed, const QList<QWidget*>& left_widgets) {
    QList<QWidget*> row{existed};
    row.append(left_widgets);
    return row;
}

}  // namespace

// Creates the button and delegates, because the base constructor needs it in its widget row before
// the existed_btn member can be initialised. The second constructor receives one pointer and uses
// it for both.
WithExistedInstallCard::WithExistedInstallCard(KorvaneEnvContext* ctx, const QString& title_cn,
                                               InstallMethod install_method, const kit::IconSource& install_btn_icon,
                                               const QString& install_btn_text_cn, const QString& content_cn,
                                               const QList<QWidget*>& left_widgets, QWidget* parent)
    : WithExistedInstallCard(ctx, title_cn, std::move(install_method),
                             new kit::PushButton(kit::KitIcon::Folder, ui_text("选择已有")), install_btn_icon,
                             install_btn_text_cn, content_cn, left_widgets, parent) {}

WithExistedInstallCard::WithExistedInstallCard(KorvaneEnvContext* ctx, const QString& title_cn,
                                               InstallMethod install_method, kit::PushButton* existed,
                                               const kit::IconSource& install_btn_icon,
                                               const QString& install_btn_text_cn, const QString& content_cn,
                                               const QList<QWidget*>& left_widgets, QWidget* parent)
    : BaseInstallCard(ctx, title_cn, std::move(install_method), install_btn_icon, install_btn_text_cn, content_cn,
                      with_existed(existed, left_widgets), parent),
      existed_btn(existed) {
    connect(existed_btn, &QPushButton::clicked, this, &WithExistedInstallCard::choose_existed_file);
}

QString WithExistedInstallCard::executable_filter() {
    const std::string suffix = korvane::platform::exe_suffix();
    // A suffix of ".exe" gives "Exe (*.exe)"; without a suffix the filter lets every file through.
    return suffix.empty() ? QStringLiteral("Executable (*)") : QStringLiteral("Exe (*%1)").arg(qs(suffix));
}

bool WithExistedInstallCard::is_executable_choice(const QString& file_path) {
    if (file_path.isEmpty()) {
        return false;
    }
    const std::string suffix = korvane::platform::exe_suffix();
    // Checked again after the dialog. Case is ignored, so "UV.EXE" passes for ".exe"; with no
    // suffix any path that is not empty passes.
    return suffix.empty() || file_path.endsWith(qs(suffix), Qt::CaseInsensitive);
}

void WithExistedInstallCard::choose_existed_file() {
    std::optional<std::string> start = get_existed_os_path();
    const QString start_dir = start ? qs(*start) : qs(korvane::config::path_to_text(korvane::os_utils::get_work_dir()));
    const QString file_path =
        QFileDialog::getOpenFileName(this, ui_text("选择你的") + title, start_dir, executable_filter());
    // A cancelled dialog returns an empty string, which on_file_selected drops without changing
    // anything.
    on_file_selected(file_path);
}

void WithExistedInstallCard::on_file_selected(const QString& file_path) {
    if (!is_executable_choice(file_path)) {
        return;
    }
    KR_LOG_INFO("选择路径 {}", korvane::log_safety::outside_text(file_path.toStdString()));
    // Qt's dialog returns forward slashes; the hook gets the platform's own separators, so that
    // form is what a subclass stores.
    on_existed_chosen(QDir::toNativeSeparators(file_path));
}

std::optional<std::string> WithExistedInstallCard::get_existed_os_path() {
    return std::nullopt;
}

// Default for cards that store nothing: the choice itself counts as a finished, successful
// install. An override replaces this signal as well, unless it emits it itself.
void WithExistedInstallCard::on_existed_chosen(const QString&) {
    emit finished(true);
}

}  // namespace korvane_qt
