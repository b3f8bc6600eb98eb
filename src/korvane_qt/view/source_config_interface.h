#pragma once
// The first page of the installer window: region preset, code and download sources, proxy,
// and "确认配置". Every choice is saved as it is made; confirming moves on to the wizard and
// applies the proxy to the process.

#include <QString>

#include <functional>

#include "korvane_qt/view/resource_source_options.h"
#include "korvane_qt/widgets/vertical_scroll_interface.h"

namespace korvane::operation {
class KorvaneEnvContext;
}

namespace korvane_qt {

namespace kit {
class PrimaryPushButton;
class PushButton;
class SettingCardGroup;
}  // namespace kit

class ComboBoxSettingCard;
class TextSettingCard;

class SourceConfigInterface : public VerticalScrollInterface {
    Q_OBJECT
public:
    explicit SourceConfigInterface(korvane::operation::KorvaneEnvContext& ctx, QWidget* parent = nullptr);

    // The base hook (builds the content on the first show), then every bound card reloads.
    void on_interface_shown() override;
    QWidget* get_content_widget() override;

    // "确认配置": finished(true), then the proxy applied to the process.
    void on_confirm_clicked();
    // The user picked another region: its repository and preset values are written, then
    // every bound card reloads (without refreshing the repository remote).
    void on_region_changed(const QString& region_id);
    // The user picked another repository (the card has written it): the remote follows.
    void on_repository_changed();
    // Rebinds the proxy address card to the key of the proxy type, or hides it.
    void update_proxy_url_input();
    void bind_all_cards();
    // Opens the project address of the key in the web browser (nothing for an unset one).
    void open_project_link(const QString& key);

    korvane::operation::KorvaneEnvContext& ctx;
    // Makes the working copy's remote follow the chosen repository (the git service's
    // update_remote; tests count the calls).
    std::function<void()> remote_updater;
    ComboBoxSettingCard* region_opt = nullptr;
    ComboBoxSettingCard* repository_url_opt = nullptr;
    ComboBoxSettingCard* env_source_opt = nullptr;
    ComboBoxSettingCard* pip_source_opt = nullptr;
    ComboBoxSettingCard* resource_source_opt = nullptr;
    ComboBoxSettingCard* proxy_type_opt = nullptr;
    TextSettingCard* proxy_url_input = nullptr;
    kit::SettingCardGroup* source_group = nullptr;
    kit::PrimaryPushButton* confirm_button = nullptr;
    kit::PushButton* home_page_button = nullptr;
    kit::PushButton* github_button = nullptr;
    kit::PushButton* doc_button = nullptr;
    kit::PushButton* community_button = nullptr;

    // Placeholder of the proxy address card for each proxy type.
    static constexpr const char* PERSONAL_PROXY_PLACEHOLDER = "http://127.0.0.1:7890";
    static constexpr const char* GH_PROXY_PLACEHOLDER = "https://ghproxy.link";

signals:
    void finished(bool success);
};

}  // namespace korvane_qt
