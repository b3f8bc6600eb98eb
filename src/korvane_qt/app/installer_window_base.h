#pragma once
// The installer's window settings on top of the page-hosting frame.

#include "korvane_qt/windows/app_window_base.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

// Like every AppWindowBase, the most-derived window calls finish_construction() at the end
// of its constructor (or is created through AppWindowBase::make<W>(...)).
class InstallerWindowBase : public AppWindowBase {
public:
    InstallerWindowBase(korvane::operation::KorvaneEnvContext& ctx, const QString& win_title,
                        const QString& app_icon = QString(), QWidget* parent = nullptr);

    // 960 × 640 (also the minimum) at (100, 100); object names, margins, the three sheets,
    // the installer version and the issue link.
    void init_window() override;

    korvane::operation::KorvaneEnvContext& ctx;
};

}  // namespace korvane_qt
