/*
 * Builds the installer's source page and ties its cards to the keys of the environment settings.
 * The base class's show hook leads to the content being built; the cards are then bound to their
 * settings adapters, and bound again on later shows. A region choice writes several settings
 * directly and rebinds the cards, while a repository choice goes on to the git remote. The proxy
 * type decides which key the single address card edits. The handlers share the settings held by
 * ctx, so ctx must outlive the page.
 */
#include "korvane_qt/view/source_config_interface.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QUrl>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/cards.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/column.h"
#include "korvane_qt/widgets/horizontal_setting_card_group.h"
#include "korvane_qt/widgets/setting_card/combo_box_setting_card.h"
#include "korvane_qt/widgets/setting_card/text_setting_card.h"

namespace korvane_qt {

namespace {
QString tr_text(const char* text) {
    return QString::fromStdString(korvane::gt(text));
}
}  // namespace

SourceConfigInterface::SourceConfigInterface(korvane::operation::KorvaneEnvContext& ctx, QWidget* parent)
    : VerticalScrollInterface(nullptr, QStringLiteral("source_config_interface"), QStringLiteral("源配置"),
                              kit::KitIcon::Globe, parent),
      ctx(ctx),
      remote_updater([&ctx] { ctx.git_service().update_remote(); }) {}

// Creates the widgets and fills in the member pointers, which stay null until this has run. The
// option lists are taken from the repository configuration here and this page does not rebuild
// them later, so the source named in the "自动" entry is the one preferred at build time.
QWidget* SourceConfigInterface::get_content_widget() {
    auto* content = new Column(content_host(), 10, Margins{40, 40, 40, 40});
    set_transparent_sheet(content);

    auto* title = new kit::TitleLabel(tr_text("配置源"), content);
    content->add_widget(title, 0, Qt::AlignHCenter);

    korvane::envs::EnvConfig& env = ctx.env_config();
    const korvane::envs::RepoConfig& repo = ctx.repo_config();

    auto* top_row_widget = new QWidget(content);
    auto* top_row = new QHBoxLayout(top_row_widget);
    top_row->setContentsMargins(0, 0, 0, 0);
    top_row->setSpacing(10);
    top_row->setAlignment(Qt::AlignCenter);
    // The region card gets no settings adapter: it only triggers on_region_changed, and
    // bind_all_cards leaves it alone.
    region_opt = new ComboBoxSettingCard(kit::KitIcon::Globe, QStringLiteral("地区选择"), {}, IconSize{16, 16},
                                         Margins{16, 16, 0, 16}, nullptr, repo.region_options(), {}, top_row_widget);
    connect(region_opt, &ComboBoxSettingCard::value_changed, this,
            [this](int, const korvane::config::YamlNode& value) {
                // A value that is not a string is passed on as an empty region id, so as_string is
                // called only on strings.
                on_region_changed(QString::fromStdString(value.is_string() ? value.as_string() : std::string()));
            });
    top_row->addWidget(region_opt, 1);
    confirm_button = new kit::PrimaryPushButton(tr_text("确认配置"), top_row_widget);
    confirm_button->setFixedSize(120, 40);
    connect(confirm_button, &QPushButton::clicked, this, [this] { on_confirm_clicked(); });
    top_row->addWidget(confirm_button, 0);
    content->add_widget(top_row_widget, 0, Qt::AlignTop);

    // Every card is created in its final place (see content_host()): a card moved under
    // another parent afterwards is polished again.
    source_group = new kit::SettingCardGroup(tr_text("配置源"), content);
    // The page title above already shows the same text.
    source_group->titleLabel->hide();
    auto* sources = new kit::SettingCardGroup(tr_text("源"), source_group);
    // Shared shape of the cards below. A null content_text gives an empty description, and
    // options_enum is for a card whose choices come from an enumeration instead of a list, as with
    // the proxy type.
    const auto combo = [](kit::KitIcon icon, const char* title, const char* content_text,
                          const std::vector<korvane::config::ConfigItem>& options, QWidget* parent,
                          const korvane::config::ConfigEnum* options_enum = nullptr) {
        return new ComboBoxSettingCard(icon, QString::fromUtf8(title),
                                       content_text ? QString::fromUtf8(content_text) : QString(), IconSize{16, 16},
                                       Margins{16, 16, 0, 16}, options_enum, options, {}, parent);
    };
    auto* repository_row = new HorizontalSettingCardGroup({}, 2, sources);
    repository_url_opt = combo(kit::KitIcon::Code, "代码仓库", "自动模式优先使用上次成功源", repo.repository_options(),
                               repository_row);
    // Among the source cards only this one needs a follow-up, because the git remote has to match
    // the stored address. The download sources have no handler here.
    connect(repository_url_opt, &ComboBoxSettingCard::value_changed, this, [this] { on_repository_changed(); });
    repository_row->add_card(repository_url_opt);
    auto* download_row = new HorizontalSettingCardGroup({}, 2, sources);
    env_source_opt = combo(kit::KitIcon::CloudDownload, "环境下载源", nullptr, repo.get_source_options("env_source"),
                           download_row);
    pip_source_opt = combo(kit::KitIcon::Application, "Pip源", nullptr, repo.get_source_options("pip_source"),
                           download_row);
    download_row->add_cards({env_source_opt, pip_source_opt});
    resource_source_opt = combo(kit::KitIcon::Cloud, "资源下载源", "模型等资源的下载源 自动模式按系统语言推荐",
                                build_resource_source_options(env), sources);
    sources->addSettingCards({repository_row, download_row, resource_source_opt});

    auto* proxy = new kit::SettingCardGroup(tr_text("网络代理设置"), source_group);
    proxy_type_opt = combo(kit::KitIcon::Globe, "代理类型", nullptr, {}, proxy, &korvane::envs::ProxyTypeEnum::members());
    // A new type means another settings key for the address card, so that card is bound again at
    // once.
    connect(proxy_type_opt, &ComboBoxSettingCard::value_changed, this, [this] { update_proxy_url_input(); });
    proxy_url_input = new TextSettingCard(kit::KitIcon::Wifi, QStringLiteral("代理地址"), {}, IconSize{16, 16},
                                          Margins{16, 16, 0, 16}, {}, 300, false, proxy);
    proxy->addSettingCards({proxy_type_opt, proxy_url_input});
    source_group->addSettingCards({sources, proxy});
    content->add_widget(source_group, 0, Qt::AlignTop);

    auto* links_widget = new QWidget(content);
    auto* links = new QHBoxLayout(links_widget);
    links->setContentsMargins(0, 0, 0, 0);
    links->setSpacing(60);
    links->setAlignment(Qt::AlignCenter);
    // The outer lambda runs only during this call and may capture locals by reference. The click
    // handler runs after the function has returned, so it holds its own copy of key. The keys must
    // match the ones compared in open_project_link; an unmatched key opens nothing.
    const auto add_link = [&](kit::KitIcon icon, const char* text, const QString& key) {
        auto* button = new kit::PushButton(icon, tr_text(text), links_widget);
        button->setMinimumWidthHint(140);  // wider when a translated text needs it
        button->setFixedHeight(35);
        connect(button, &QPushButton::clicked, this, [this, key] { open_project_link(key); });
        links->addWidget(button);
        return button;
    };
    home_page_button = add_link(kit::KitIcon::Home, "官网", QStringLiteral("home_page_link"));
    github_button = add_link(kit::KitIcon::GitHub, "开源地址", QStringLiteral("github_homepage"));
    doc_button = add_link(kit::KitIcon::Dictionary, "帮助文档", QStringLiteral("doc_link"));
    community_button = add_link(kit::KitIcon::Chat, "官方社区", QStringLiteral("qq_link"));
    content->add_widget(links_widget, 0, Qt::AlignTop);
    return content;
}

// The base call has to come first: before the first build the cards are null and bind_all_cards
// would return without binding anything. Binding on each show also picks up settings changed
// elsewhere in the meantime.
void SourceConfigInterface::on_interface_shown() {
    VerticalScrollInterface::on_interface_shown();
    bind_all_cards();
}

void SourceConfigInterface::bind_all_cards() {
    // One pointer stands for the whole set, since get_content_widget creates these cards together.
    // A new card bound here must be created there too.
    if (!repository_url_opt) {
        return;
    }
    korvane::envs::EnvConfig& env = ctx.env_config();
    repository_url_opt->init_with_adapter(env.get_prop_adapter("repository_url"));
    resource_source_opt->init_with_adapter(env.get_prop_adapter("resource_source"));
    env_source_opt->init_with_adapter(env.get_prop_adapter("env_source"));
    pip_source_opt->init_with_adapter(env.get_prop_adapter("pip_source"));
    proxy_type_opt->init_with_adapter(env.get_prop_adapter("proxy_type"));
    // Reads the proxy type from the settings, not from the type card, so it does not depend on
    // that card having loaded its value.
    update_proxy_url_input();
}

// Applies a region preset as a batch of settings writes. The writes bypass the cards, so the cards
// must be bound again afterwards to show them. An id without a preset returns early and changes
// nothing.
void SourceConfigInterface::on_region_changed(const QString& region_id) {
    korvane::envs::EnvConfig& env = ctx.env_config();
    const korvane::envs::RepoConfig& repo = ctx.repo_config();
    const korvane::envs::RegionPreset* preset = repo.get_region_preset(region_id.toStdString());
    if (!preset) {
        return;
    }
    // The preset names its repository by id while the setting stores the address, hence the
    // lookup. If the id is not found the stored address stays, and the remaining preset values are
    // still written.
    if (const korvane::envs::RepositoryItem* repository = repo.find_repository(preset->repository_id)) {
        env.set_repository_url(repository->url);
    }
    // Each pair is a settings key and its value: a pair with the key "pip_source" replaces the
    // stored pip source. Keys absent from the preset keep their values.
    for (const auto& [key, value] : preset->values) {
        env.update(key, korvane::config::YamlNode(value));
    }
    bind_all_cards();
}

void SourceConfigInterface::on_repository_changed() {
    // Calling an empty std::function throws std::bad_function_call, so a cleared updater means no
    // refresh.
    if (remote_updater) {
        remote_updater();
    }
}

// Relies on the new type being in the settings already, because it asks the settings and ignores
// the value carried by the signal. The null check covers calls made before the content exists.
void SourceConfigInterface::update_proxy_url_input() {
    if (!proxy_url_input) {
        return;
    }
    korvane::envs::EnvConfig& env = ctx.env_config();
    const std::string type = env.proxy_type();
    // Each type has its own key, so switching from "personal" to "ghproxy" moves the card from
    // personal_proxy to gh_proxy_url and leaves the personal address stored. Title and placeholder
    // change together with the binding.
    if (type == "personal") {
        proxy_url_input->init_with_adapter(env.get_prop_adapter("personal_proxy"));
        proxy_url_input->setTitle(tr_text("个人代理地址"));
        proxy_url_input->line_edit->setPlaceholderText(QString::fromLatin1(PERSONAL_PROXY_PLACEHOLDER));
        proxy_url_input->show();
    } else if (type == "ghproxy") {
        proxy_url_input->init_with_adapter(env.get_prop_adapter("gh_proxy_url"));
        proxy_url_input->setTitle(tr_text("免费代理地址"));
        proxy_url_input->line_edit->setPlaceholderText(QString::fromLatin1(GH_PROXY_PLACEHOLDER));
        proxy_url_input->show();
    } else {
        // Any other type has no address to edit. The card is only hidden and is bound afresh when
        // one of the two types above returns.
        proxy_url_input->hide();
    }
}

void SourceConfigInterface::on_confirm_clicked() {
    // Slots connected directly run to their end before the next line, so they cannot count on the
    // proxy being applied yet.
    emit finished(true);
    ctx.env_config().init_system_proxy();
}

void SourceConfigInterface::open_project_link(const QString& key) {
    const korvane::envs::ProjectConfig& project = ctx.project_config();
    // Points at the project's own optional, so three cases end without opening anything: an
    // unknown key (null pointer), an unset address and an empty one.
    const std::optional<std::string>* link = nullptr;
    if (key == QStringLiteral("home_page_link")) {
        link = &project.home_page_link;
    } else if (key == QStringLiteral("github_homepage")) {
        link = &project.github_homepage;
    } else if (key == QStringLiteral("doc_link")) {
        link = &project.doc_link;
    } else if (key == QStringLiteral("qq_link")) {
        link = &project.qq_link;
    }
    if (link && *link && !(*link)->empty()) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(**link)));
    }
}

}  // namespace korvane_qt
