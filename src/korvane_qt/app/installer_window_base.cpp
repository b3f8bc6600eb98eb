/*
 * Ties the page-hosting frame to the installer's environment context and gives the window its
 * size, margins, style sheets and title bar details.
 */
#include "korvane_qt/app/installer_window_base.h"

#include <QHBoxLayout>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/project_config.h"
#include "korvane/version.h"
#include "korvane_qt/services/styles_manager.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

namespace korvane_qt {

// The context is kept by reference and the address of its project configuration goes to the base
// class, so ctx must outlive the window.
InstallerWindowBase::InstallerWindowBase(korvane::operation::KorvaneEnvContext& ctx, const QString& win_title,
                                         const QString& app_icon, QWidget* parent)
    : AppWindowBase(win_title, &ctx.project_config(), app_icon, parent), ctx(ctx) {}

void InstallerWindowBase::init_window() {
    resize(960, 640);
    setMinimumSize(960, 640);
    move(100, 100);

    // The names are set before the sheets are applied below, because Qt does not restyle a widget
    // when its object name changes later.
    setObjectName(QStringLiteral("ZuvaWindow"));
    navigationInterface->setObjectName(QStringLiteral("NavigationInterface"));
    stackedWidget->setObjectName(QStringLiteral("StackedWidget"));
    // The title bar may be null, so each use of it is guarded.
    ZuvaTitleBar* bar = titleBar();
    if (bar) {
        bar->setObjectName(QStringLiteral("TitleBar"));
    }

    hBoxLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget->setContentsMargins(0, 28, 0, 0);
    navigationInterface->setContentsMargins(0, 28, 0, 0);

    KrQtStyleSheet::NAVIGATION_INTERFACE.apply(navigationInterface);
    KrQtStyleSheet::STACKED_WIDGET.apply(stackedWidget);
    if (bar) {
        KrQtStyleSheet::TITLE_BAR.apply(bar);
        bar->setInstallerVersion(QString::fromLatin1(korvane::INSTALLER_VERSION));
        bar->issue_url = issue_url_of(project_config);
    }
}

}  // namespace korvane_qt
