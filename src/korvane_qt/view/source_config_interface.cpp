#include "korvane_qt/view/source_config_interface.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QUrl>

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/widgets/column.h"

namespace korvane_qt {

namespace {
QString tr_text(const char* text) {
    return QString::fromStdString(korvane::gt(text));
}
}  // namespace

SourceConfigInterface::SourceConfigInterface(korvane::operation::KorvaneEnvContext& ctx, QWidget* parent)
    : VerticalScrollInterface(nullptr, QStringLiteral("source_config_interface"), QStringLiteral("源配置"),
                              kit::KitIcon::Globe, parent),
      ctx(ctx) {}

QWidget* SourceConfigInterface::get_content_widget() {
    auto* content = new Column(nullptr, 10, Margins{40, 40, 40, 40});

    auto* title = new kit::TitleLabel(tr_text("配置源"), content);
    content->add_widget(title, 0, Qt::AlignHCenter);

    auto* top_row_widget = new QWidget(content);
    auto* top_row = new QHBoxLayout(top_row_widget);
    top_row->setContentsMargins(0, 0, 0, 0);
    top_row->setSpacing(10);
    top_row->setAlignment(Qt::AlignCenter);
    confirm_button = new kit::PrimaryPushButton(tr_text("确认配置"), top_row_widget);
    confirm_button->setFixedSize(120, 40);
    connect(confirm_button, &QPushButton::clicked, this, [this] { on_confirm_clicked(); });
    top_row->addWidget(confirm_button, 0);
    content->add_widget(top_row_widget, 0, Qt::AlignTop);

    auto* links_widget = new QWidget(content);
    auto* links = new QHBoxLayout(links_widget);
    links->setContentsMargins(0, 0, 0, 0);
    links->setSpacing(60);
    links->setAlignment(Qt::AlignCenter);
    const auto add_link = [&](kit::KitIcon icon, const char* text, const QString& key) {
        auto* button = new kit::PushButton(icon, tr_text(text), links_widget);
        button->setFixedSize(140, 35);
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

void SourceConfigInterface::on_interface_shown() {
    VerticalScrollInterface::on_interface_shown();
    bind_all_cards();
}

void SourceConfigInterface::bind_all_cards() {
    // The setting cards bound to the environment settings join here.
}

void SourceConfigInterface::on_confirm_clicked() {
    emit finished(true);
    ctx.env_config().init_system_proxy();
}

void SourceConfigInterface::open_project_link(const QString& key) {
    const korvane::envs::ProjectConfig& project = ctx.project_config();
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
