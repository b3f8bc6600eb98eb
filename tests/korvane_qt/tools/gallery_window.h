#pragma once
// The installer frame filled with pages that show every kit component.

#include <memory>

#include <QTemporaryDir>

#include "korvane_qt/app/installer_window_base.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt::tools {

// A work directory with a minimal config/project.yml and a context on it.
class GalleryEnvironment {
public:
    GalleryEnvironment();
    ~GalleryEnvironment();
    korvane::operation::KorvaneEnvContext& ctx() { return *ctx_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<korvane::operation::KorvaneEnvContext> ctx_;
};

class GalleryWindow : public InstallerWindowBase {
public:
    // full = false builds the bare frame: two small pages (the start-up probe).
    GalleryWindow(korvane::operation::KorvaneEnvContext& ctx, bool full = true);
    void create_sub_interface() override;

    QWidget* controls_page = nullptr;
    QWidget* cards_page = nullptr;
    QWidget* flyouts_page = nullptr;

private:
    bool full_;
};

}  // namespace korvane_qt::tools
