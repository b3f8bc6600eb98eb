#pragma once
// The first page of the installer window: region preset, code and download sources, proxy,
// and "确认配置". Every choice is saved as it is made; confirming moves on to the wizard and
// applies the proxy to the process.

#include <QString>

#include "korvane_qt/view/resource_source_options.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

namespace kit {
class PrimaryPushButton;
class PushButton;
}  // namespace kit

class SourceConfigInterface : public VerticalScrollInterface {
    Q_OBJECT
public:
    explicit SourceConfigInterface(korvane::operation::KorvaneEnvContext& ctx, QWidget* parent = nullptr);

    // The base hook (builds the content on the first show), then every bound card reloads.
    void on_interface_shown() override;
    QWidget* get_content_widget() override;

    // "确认配置": finished(true), then the proxy applied to the process.
    void on_confirm_clicked();
    // Opens the project address of the key in the web browser (nothing for an unset one).
    void open_project_link(const QString& key);

    korvane::operation::KorvaneEnvContext& ctx;
    kit::PrimaryPushButton* confirm_button = nullptr;
    kit::PushButton* home_page_button = nullptr;
    kit::PushButton* github_button = nullptr;
    kit::PushButton* doc_button = nullptr;
    kit::PushButton* community_button = nullptr;

signals:
    void finished(bool success);

private:
    void bind_all_cards();
};

}  // namespace korvane_qt
